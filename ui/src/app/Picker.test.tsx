import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { Root } from "./Root";
import { createServices, ServicesContext } from "./services";

const session = JSON.stringify({ token: "t", expiresAt: Date.now() + 1e9, emailVerified: true, user: { email: "ana@example.org" } });

function mountPicker(handlers: Handlers) {
  const { host, calls } = fakeHost({
    task_list: () => [], app_get_last_root: () => null, app_documents_dir: () => "/home/ana", ...handlers,
  });
  const services = createServices(host, memoryKV({ [key("session.v1")]: session }));
  render(<ServicesContext.Provider value={services}><Root /></ServicesContext.Provider>);
  return { calls };
}

afterEach(cleanup);

describe("the library picker", () => {
  it("offers the default library the first start made while no other library has been opened", async () => {
    mountPicker({ app_get_recent_roots: () => [], fs_exists: (a) => a.filePath === "/lib/default" });
    expect(await screen.findByText("default")).toBeTruthy();
    expect(screen.getByText("/lib/default")).toBeTruthy();
    expect(screen.queryByText("No libraries yet.")).toBeNull();
  });

  it("lists the recent libraries alone once there are some", async () => {
    mountPicker({ app_get_recent_roots: () => ["/home/ana/Lib"], fs_exists: () => true });
    expect(await screen.findByText("Lib")).toBeTruthy();
    expect(screen.queryByText("/lib/default")).toBeNull();
  });

  it("says there are none when the default library is gone too", async () => {
    mountPicker({ app_get_recent_roots: () => [], fs_exists: () => false });
    expect(await screen.findByText("No libraries yet.")).toBeTruthy();
  });

  it("leaves a failed clone's error on the clone panel", async () => {
    mountPicker({
      app_get_recent_roots: () => [], fs_exists: () => false,
      git_clone: () => ({ exitCode: 128, stderr: "fatal: repository 'https://git.example.org/x.git/' not found\n", targetPath: "" }),
    });
    await screen.findByText("No libraries yet.");
    fireEvent.click(document.getElementById("picker-clone")!);
    fireEvent.change(document.getElementById("clone-url")!, { target: { value: "https://git.example.org/x.git" } });
    fireEvent.submit(document.getElementById("clone-url")!.closest("form")!);
    await waitFor(() => expect(document.getElementById("picker-error")?.textContent).toContain("could not be cloned"));
    fireEvent.click(document.getElementById("picker-recent")!);
    expect(document.getElementById("picker-error")).toBeNull();
  });

  it("picks a repository on this computer for the clone with its own folder dialog, and says a refusal as it comes", async () => {
    let answer: () => unknown = () => "/home/ana/shared/papers.git";
    const { calls } = mountPicker({
      app_get_recent_roots: () => [], fs_exists: () => false, dialog_select_repository: () => answer(),
    });
    await screen.findByText("No libraries yet.");
    fireEvent.click(document.getElementById("picker-clone")!);
    fireEvent.click(screen.getByRole("button", { name: "Choose folder…" }));
    await waitFor(() => expect((document.getElementById("clone-url") as HTMLInputElement).value).toBe("/home/ana/shared/papers.git"));
    expect(calls.some((c) => c.cmd === "dialog_select_folder")).toBe(false);
    const refusal = "The folder /home/ana/notes is not a git repository. Choose the repository itself: a bare repository, or the folder that holds its .git folder.";
    answer = () => { throw refusal; };
    fireEvent.click(screen.getByRole("button", { name: "Choose folder…" }));
    await waitFor(() => expect(document.getElementById("picker-error")?.textContent).toBe(refusal));
    expect((document.getElementById("clone-url") as HTMLInputElement).value).toBe("/home/ana/shared/papers.git");
  });

  it("makes a new library and a clone in the folder it offers", async () => {
    const { calls } = mountPicker({
      app_get_recent_roots: () => [], fs_exists: (a) => a.filePath === "/lib/papers", app_documents_dir: () => null,
      fs_ensure_dir: () => null, git_init: () => null,
      git_clone: (a) => ({ exitCode: 0, stdout: "", stderr: "", targetPath: `${a.destDir}/papers` }),
      universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
      workspace_subscribe: () => null,
    });
    await screen.findByText("No libraries yet.");
    fireEvent.click(document.getElementById("picker-create")!);
    expect((document.getElementById("create-parent") as HTMLInputElement).value).toBe("/lib");
    fireEvent.click(document.getElementById("picker-clone")!);
    expect((document.getElementById("clone-parent") as HTMLInputElement).value).toBe("/lib");
    fireEvent.change(document.getElementById("clone-url")!, { target: { value: "https://git.example.org/papers.git" } });
    fireEvent.submit(document.getElementById("clone-url")!.closest("form")!);
    await waitFor(() => expect(calls.some((c) => c.cmd === "workspace_subscribe" && c.args.rootPath === "/lib/papers")).toBe(true));
    expect(calls.find((c) => c.cmd === "git_clone")?.args).toMatchObject({ destDir: "/lib", folderName: null });
  });

  it.each([
    ["a folder that holds a library's workspace state simply opens", true],
    ["a folder that holds something else is refused", false],
  ])("making a library where the folder exists: %s", async (_, hasState) => {
    const { calls } = mountPicker({
      app_get_recent_roots: () => [], fs_exists: (a) => a.filePath === "/home/ana/Old" || a.filePath === "/lib/default", fs_ensure_dir: () => null, git_init: () => null,
      app_has_workspace_state: (a) => a.rootPath === "/home/ana/Old" && hasState,
      universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
      workspace_subscribe: () => null,
    });
    await screen.findByText("default");
    fireEvent.click(document.getElementById("picker-create")!);
    fireEvent.change(document.getElementById("create-parent")!, { target: { value: "/home/ana" } });
    fireEvent.change(document.getElementById("create-name")!, { target: { value: "Old" } });
    fireEvent.submit(document.getElementById("create-name")!.closest("form")!);
    await waitFor(() => expect(calls.some((c) => c.cmd === "app_has_workspace_state" && c.args.rootPath === "/home/ana/Old")).toBe(true));
    if (hasState) {
      await waitFor(() => expect(calls.some((c) => c.cmd === "workspace_subscribe" && c.args.rootPath === "/home/ana/Old")).toBe(true));
    } else {
      await waitFor(() => expect(document.getElementById("picker-error")?.textContent).toBe("/home/ana/Old already exists. Open it instead, or choose another name."));
    }
    expect(calls.some((c) => c.cmd === "git_init")).toBe(false);
  });

  it("names the rule a refused clone's folder met: a tool's search folder, another account's home", async () => {
    const cases = [
      ["access denied: path is a folder where your own tools look for programs or TeX files (such as ~/go/bin or ~/texmf), so no page may write there",
        "A library can't be kept in /home/ana/go/bin: your own tools look for programs or TeX files there."],
      ["access denied: path lies in another account's home folder, which no page may write",
        "A library can't be kept in /home/ana/go/bin: it lies in another account's home folder."],
    ];
    for (const [native, said] of cases) {
      mountPicker({ app_get_recent_roots: () => [], fs_exists: () => false, app_documents_dir: () => null, git_clone: () => { throw native; } });
      await screen.findByText("No libraries yet.");
      fireEvent.click(document.getElementById("picker-clone")!);
      fireEvent.change(document.getElementById("clone-url")!, { target: { value: "https://git.example.org/x.git" } });
      fireEvent.change(document.getElementById("clone-parent")!, { target: { value: "/home/ana/go/bin" } });
      fireEvent.submit(document.getElementById("clone-url")!.closest("form")!);
      await waitFor(() => expect(document.getElementById("picker-error")?.textContent?.startsWith(said)).toBe(true));
      cleanup();
    }
  });

  it("says in its own words why a folder can't hold a library, and what to choose instead", async () => {
    const native = "/home/ana/.config/My Library can't be a library: your programs keep their settings and start-up files in /home/ana/.config. Choose a folder of your own.";
    mountPicker({
      app_get_recent_roots: () => [], fs_exists: () => false, app_documents_dir: () => null,
      fs_ensure_dir: () => { throw native; },
      git_clone: () => { throw "access denied: path is a start-up, configuration or program file that no page may write"; },
    });
    await screen.findByText("No libraries yet.");
    fireEvent.click(document.getElementById("picker-create")!);
    fireEvent.change(document.getElementById("create-parent")!, { target: { value: "/home/ana/.config" } });
    fireEvent.submit(document.getElementById("create-name")!.closest("form")!);
    await waitFor(() => expect(document.getElementById("picker-error")?.textContent).toBe(
      "A library can't be kept in /home/ana/.config/My Library: your programs keep their settings and start-up files in /home/ana/.config."
      + " Choose a folder of your own, such as a Papers folder in your home folder, or a new folder in /lib (the one offered here)."));
    fireEvent.click(document.getElementById("picker-clone")!);
    fireEvent.change(document.getElementById("clone-url")!, { target: { value: "https://git.example.org/x.git" } });
    fireEvent.submit(document.getElementById("clone-url")!.closest("form")!);
    await waitFor(() => expect(document.getElementById("picker-error")?.textContent).toBe(
      "A library can't be kept in /home/ana/.config: your programs keep their settings, start-up or program files there."
      + " Choose a folder of your own, such as a Papers folder in your home folder, or a new folder in /lib (the one offered here)."));
  });

  it("fills each panel's folder from the desktop's folder dialog", async () => {
    mountPicker({
      app_get_recent_roots: () => [], fs_exists: () => false,
      universe_pick_folder: () => null, dialog_select_folder: () => "/home/ana/Chosen",
    });
    await screen.findByText("No libraries yet.");
    for (const panel of ["picker-open", "picker-create", "picker-clone"]) {
      fireEvent.click(document.getElementById(panel)!);
      const browse = screen.getByRole("button", { name: "Browse…" });
      fireEvent.click(browse);
      await waitFor(() => expect((browse.parentElement!.querySelector("input") as HTMLInputElement).value).toBe("/home/ana/Chosen"));
    }
  });
});
