import { describe, expect, it } from "vitest";
import { api } from "../bridge/api";
import { fakeHost } from "../testing/fakeHost";
import { LibraryStore } from "./library";
import { NoticeCentre } from "./notices";

const WORKSPACE = { schemaVersion: 1, workspaces: [], folders: [], lists: [], shortcuts: {} };

function setup(cloned: Record<string, unknown>) {
  const { host, calls } = fakeHost({
    git_clone: () => cloned,
    fs_exists: () => true,
    universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
    workspace_subscribe: () => WORKSPACE,
    app_set_last_root: () => null,
    app_get_recent_roots: () => [],
    menu_set_universe_state: () => null,
    menu_refresh_recent: () => null,
  });
  return { library: new LibraryStore(host, api(host), new NoticeCentre({})), calls };
}

describe("cloning a library", () => {
  it("opens the folder git cloned into, whatever name the native side chose", async () => {
    const { library, calls } = setup({ stdout: "", stderr: "Cloning into 'Ana Papers'...", exitCode: 0, targetPath: "/home/ana/Ana Papers" });
    expect(await library.clone("/home/ana", "https://git.example.test/ana/papers.git", null)).toBe(true);
    expect(library.store.get()).toMatchObject({ root: "/home/ana/Ana Papers", status: "open", cloneProgress: null, error: null });
    expect(calls.find((c) => c.cmd === "git_clone")?.args).toMatchObject({ destDir: "/home/ana", repoUrl: "https://git.example.test/ana/papers.git", folderName: null });
  });

  it("reports a clone that git refused with git's own last line and opens nothing", async () => {
    const { library, calls } = setup({
      stdout: "", stderr: "Cloning into 'papers'...\nfatal: repository 'https://git.example.test/ana/papers.git/' not found\n",
      exitCode: 128, targetPath: "/home/ana/papers",
    });
    expect(await library.clone("/home/ana", "https://git.example.test/ana/papers.git", "papers")).toBe(false);
    expect(library.store.get()).toMatchObject({ root: null, status: "none", cloneProgress: null });
    expect(library.store.get().error).toBe("The repository could not be cloned: fatal: repository 'https://git.example.test/ana/papers.git/' not found");
    expect(calls.map((c) => c.cmd)).toEqual(["git_clone"]);
  });
});
