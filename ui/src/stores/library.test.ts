import { describe, expect, it } from "vitest";
import { api } from "../bridge/api";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { LibraryStore } from "./library";
import { NoticeCentre } from "./notices";

const WORKSPACE = { schemaVersion: 1, workspaces: [], folders: [], lists: [], shortcuts: {} };

function setup(cloned: Record<string, unknown>, more: Handlers = {}) {
  const { host, calls, emit } = fakeHost({
    git_clone: () => cloned,
    fs_exists: () => true,
    universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
    workspace_subscribe: () => WORKSPACE,
    app_set_last_root: () => null,
    app_get_recent_roots: () => [],
    menu_set_universe_state: () => null,
    menu_refresh_recent: () => null,
    ...more,
  });
  return { library: new LibraryStore(host, api(host), new NoticeCentre({})), calls, emit, host };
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

describe("a library the native side opened read-only", () => {
  const ROOT = "/home/ana/papers";
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("becomes read-only only when the event names its own root", async () => {
    const { library, emit } = setup({}, { workspace_mutate: () => WORKSPACE });
    expect(await library.open(ROOT)).toBe(true);
    // Another window's library, and a payload of a shape the native side never sends.
    emit("workspace:read-only", "/home/ana/other");
    emit("workspace:read-only", { rootPath: ROOT });
    emit("workspace:read-only", null);
    expect(library.store.get().readOnly).toBe(false);
    emit("workspace:read-only", ROOT);
    expect(library.store.get().readOnly).toBe(true);
  });

  // The root's owner tells a new subscriber at once; that message can reach the
  // page on either side of the subscription's answer.
  it.each([
    ["before the subscription's answer", (send: () => void) => send()],
    ["right after the subscription's answer", (send: () => void) => queueMicrotask(send)],
  ])("keeps the first notice that arrives %s and refuses edits", async (_when, schedule) => {
    let emitNow: (event: string, payload: unknown) => void = () => {};
    const { library, calls, emit } = setup({}, {
      workspace_subscribe: (args) => {
        schedule(() => emitNow("workspace:read-only", args.rootPath));
        return WORKSPACE;
      },
      workspace_mutate: () => WORKSPACE,
    });
    emitNow = emit;
    expect(await library.open(ROOT)).toBe(true);
    await settle();
    expect(library.store.get()).toMatchObject({ root: ROOT, status: "open", readOnly: true });
    await library.mutate({ type: "deleteFolder", id: "f1" });
    expect(calls.some((c) => c.cmd === "workspace_mutate")).toBe(false);
  });

  it("opening another library after a read-only one starts writable", async () => {
    let readOnlyRoot: string | null = ROOT;
    let emitNow: (event: string, payload: unknown) => void = () => {};
    const { library, emit } = setup({}, {
      workspace_subscribe: (args) => {
        if (args.rootPath === readOnlyRoot) emitNow("workspace:read-only", args.rootPath);
        return WORKSPACE;
      },
      workspace_unsubscribe: () => null,
      universe_close: () => null,
      universe_lock_release: () => null,
    });
    emitNow = emit;
    expect(await library.open(ROOT)).toBe(true);
    await settle();
    expect(library.store.get().readOnly).toBe(true);
    readOnlyRoot = null;
    expect(await library.open("/home/ana/other")).toBe(true);
    await settle();
    expect(library.store.get()).toMatchObject({ root: "/home/ana/other", readOnly: false });
    // A late notice about the library closed just now changes nothing.
    emit("workspace:read-only", ROOT);
    expect(library.store.get().readOnly).toBe(false);
  });
});

describe("the index catch-up at the end of opening", () => {
  const ROOT = "/home/ana/papers";
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const report = (over: Record<string, unknown>) => ({ scanned: 3, reindexed: 0, relocated: 0, deleted: 0, backfilled: 0, connectionsRebuilt: false, complete: true, problem: null, unindexed: [], ...over });

  it.each([
    ["nothing changed", report({}), false],
    ["a folder was re-indexed", report({ reindexed: 1 }), true],
    ["a moved library's paths were rewritten", report({ relocated: 4 }), true],
    ["a vanished paper was removed", report({ deleted: 2 }), true],
    ["a date was filled in", report({ backfilled: 1 }), true],
  ])("reconciles once and reloads the documents only when %s", async (_what, answer, reloads) => {
    const { library, calls } = setup({}, { reconcile_index: () => answer });
    const reloaded: string[] = [];
    library.onIndexChanged = (root) => reloaded.push(root);
    expect(await library.open(ROOT)).toBe(true);
    await settle();
    expect(calls.filter((c) => c.cmd === "reconcile_index").map((c) => c.args)).toEqual([{ rootPath: ROOT }]);
    expect(reloaded).toEqual(reloads ? [ROOT] : []);
  });

  it("says so when the library could not be read in full", async () => {
    const notices = new NoticeCentre({});
    const { host } = fakeHost({
      fs_exists: () => true,
      universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
      workspace_subscribe: () => WORKSPACE, app_set_last_root: () => null, app_get_recent_roots: () => [],
      menu_set_universe_state: () => null, menu_refresh_recent: () => null,
      reconcile_index: () => report({ complete: false, problem: "/home/ana/papers/Reading: Input/output error" }),
    });
    const library = new LibraryStore(host, api(host), notices);
    await library.open(ROOT);
    await settle();
    expect(notices.store.get().items[0]).toMatchObject({ level: "warning", title: "Part of the library could not be read" });
  });

  it("names each paper it could not index, with the file and the reason", async () => {
    const reason = (n: number) => `parse metadata.yaml: ${ROOT}/p${n}/metadata.yaml: its YAML aliases repeat more than 10000 nodes or 1048576 bytes`;
    for (const count of [1, 7]) {
      const notices = new NoticeCentre({});
      const { host } = fakeHost({
        fs_exists: () => true,
        universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
        workspace_subscribe: () => WORKSPACE, app_set_last_root: () => null, app_get_recent_roots: () => [],
        menu_set_universe_state: () => null, menu_refresh_recent: () => null,
        reconcile_index: () => report({ scanned: 9, unindexed: Array.from({ length: count }, (_, i) => ({ folder: `${ROOT}/p${i}`, reason: reason(i) })) }),
      });
      const library = new LibraryStore(host, api(host), notices);
      await library.open(ROOT);
      await settle();
      const notice = notices.store.get().items.find((n) => n.key === `unindexed:${ROOT}`);
      expect(notice).toMatchObject({ level: "warning", title: count === 1 ? "A paper was left out of the index" : "7 papers were left out of the index" });
      expect(notice!.body).toContain(reason(0));
      if (count === 7) {
        expect(notice!.body).toContain(reason(4));
        expect(notice!.body).not.toContain(reason(5));
        expect(notice!.body).toContain("… and 2 more.");
      }
    }
  });

  it("moves the earlier analyses into notes once it is open, and says when they could not be moved", async () => {
    for (const writes of [true, false]) {
      const notices = new NoticeCentre({});
      const dir = (name: string, children: unknown[]) => ({ name, path: `${ROOT}/${name}`, isDirectory: true, children });
      const { host, calls } = fakeHost({
        fs_exists: (a) => !/\/notes\/|\.bak/.test(String(a.filePath)),
        universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
        workspace_subscribe: () => WORKSPACE, app_set_last_root: () => null, app_get_recent_roots: () => [],
        menu_set_universe_state: () => null, menu_refresh_recent: () => null, reconcile_index: () => report({}),
        fs_list_dir_tree: () => dir("analyses", [{ name: "a.md", path: `${ROOT}/analyses/a.md`, isDirectory: false }]),
        fs_read_text: () => "# A", fs_ensure_dir: () => null, fs_rename: () => null,
        fs_write_text: () => { if (!writes) throw "disk full"; return null; },
      });
      const library = new LibraryStore(host, api(host), notices);
      expect(await library.open(ROOT)).toBe(true);
      await settle();
      await settle();
      const renamed = calls.filter((c) => c.cmd === "fs_rename").map((c) => c.args);
      const said = notices.store.get().items.map((n) => n.title);
      if (writes) {
        expect(calls.find((c) => c.cmd === "fs_write_text")!.args).toEqual({ filePath: `${ROOT}/notes/migrated/a.md`, contents: "# A" });
        expect(renamed).toEqual([{ oldPath: `${ROOT}/analyses`, newPath: `${ROOT}/analyses.bak` }]);
        expect(said).toEqual(["Earlier analyses are now notes"]);
      } else {
        expect(renamed).toEqual([]);
        expect(said).toEqual(["Earlier analyses could not be moved into notes"]);
      }
      expect(library.store.get().status).toBe("open");
    }
  });

  it("stays quiet when the native side has no catch-up, and opens all the same", async () => {
    const { library } = setup({});
    const reloaded: string[] = [];
    library.onIndexChanged = (root) => reloaded.push(root);
    expect(await library.open(ROOT)).toBe(true);
    await settle();
    expect(library.store.get().status).toBe("open");
    expect(reloaded).toEqual([]);
  });
});

describe("the folder watch and the catch-up after the first rows", () => {
  const ROOT = "/home/ana/papers";
  const settle = () => new Promise((r) => setTimeout(r, 0));
  // The watch goes through the host; the calls list records both in their order.
  function withWatch(more: Handlers) {
    const made = setup({}, { workspace_unsubscribe: () => null, universe_close: () => null, tray_set_tabs: () => null, ...more });
    made.host.watchWorkspace = async (rootPath) => {
      made.calls.push({ cmd: "workspace_watch", args: { rootPath } });
      return 7;
    };
    return made;
  }
  const upkeep = (calls: { cmd: string; args: Record<string, unknown> }[]) =>
    calls.filter((c) => c.cmd === "workspace_watch" || c.cmd === "reconcile_index").map((c) => `${c.cmd} ${c.args.rootPath}`);

  it("start only once the first rows are shown, the watch before the catch-up", async () => {
    const { library, calls } = withWatch({ reconcile_index: () => ({ scanned: 0, reindexed: 0, deleted: 0, backfilled: 0, connectionsRebuilt: false, complete: true, problem: null }) });
    let shown = () => {};
    const asked: string[] = [];
    library.firstRowsShown = (root) => { asked.push(root); return new Promise<void>((r) => { shown = r; }); };
    expect(await library.open(ROOT)).toBe(true);
    await settle();
    // The library is open and its rows can show; nothing walks its folders yet.
    expect(library.store.get().status).toBe("open");
    expect(asked).toEqual([ROOT]);
    expect(upkeep(calls)).toEqual([]);
    shown();
    await settle();
    expect(upkeep(calls)).toEqual([`workspace_watch ${ROOT}`, `reconcile_index ${ROOT}`]);
  });

  it("never start for a library that was left or replaced before its rows showed", async () => {
    const { library, calls } = withWatch({ reconcile_index: () => ({}) });
    const waiting: (() => void)[] = [];
    library.firstRowsShown = () => new Promise<void>((r) => { waiting.push(r); });
    expect(await library.open(ROOT)).toBe(true);
    expect(await library.open("/home/ana/other")).toBe(true);
    await settle();
    waiting[0]();
    await settle();
    // Only the library open now is watched and caught up.
    expect(upkeep(calls)).toEqual([]);
    waiting[1]();
    await settle();
    expect(upkeep(calls)).toEqual(["workspace_watch /home/ana/other", "reconcile_index /home/ana/other"]);
    // A library closed before its rows showed is not watched afterwards.
    expect(await library.open(ROOT)).toBe(true);
    await library.close();
    waiting[2]();
    await settle();
    expect(upkeep(calls)).toEqual(["workspace_watch /home/ana/other", "reconcile_index /home/ana/other"]);
  });
});

describe("the menu bar's library state", () => {
  it("lets go of the lock of a library whose opening failed once it held it", async () => {
    const { library, calls } = setup({}, {
      workspace_subscribe: () => { throw "The workspace state could not be read: unexpected end of file"; },
      universe_lock_release: () => null,
    });
    expect(await library.open("/home/ana/Papers")).toBe(false);
    expect(library.store.get()).toMatchObject({ root: null, status: "none", error: "The workspace state could not be read: unexpected end of file" });
    expect(calls.filter((c) => c.cmd === "universe_lock_release").map((c) => c.args)).toEqual([{ rootPath: "/home/ana/Papers" }]);
  });

  it("keeps a lock it never took: a library held elsewhere is not released from here", async () => {
    const { library, calls } = setup({}, {
      universe_lock_acquire: () => ({ acquired: false, holder: { pid: 7, hostname: "office", appVersion: "1", acquiredAtMs: 0, heartbeatAtMs: 0 }, heartbeatAgeMs: 2000 }),
      universe_lock_release: () => null,
    });
    expect(await library.open("/home/ana/Papers")).toBe(false);
    expect(calls.some((c) => c.cmd === "universe_lock_release")).toBe(false);
  });

  it("tells the native menu the window's status and root under the keys it reads", async () => {
    const { library, calls } = setup({});
    expect(await library.open("/home/ana/papers")).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    const sent = calls.filter((c) => c.cmd === "menu_set_universe_state").map((c) => c.args);
    expect(sent[0]).toEqual({ status: "loading", rootPath: "/home/ana/papers" });
    expect(sent.at(-1)).toEqual({ status: "open", rootPath: "/home/ana/papers" });
  });
});

describe("which library a window opens by itself", () => {
  it.each([
    ["a window opened as a new one", true, null],
    ["the first window", false, "/home/ana/last"],
  ])("%s", async (_what, fresh, opened) => {
    const { library, calls } = setup({}, { window_take_fresh: () => fresh, app_get_last_root: () => "/home/ana/last" });
    await library.autoOpen();
    expect(library.store.get().root).toBe(opened);
    expect(calls.filter((c) => c.cmd === "window_take_fresh")).toHaveLength(1);
  });
});
