import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { createServices } from "./services";
import { registerShortcuts } from "./shortcuts";

function setup(handlers: Handlers) {
  const fake = fakeHost({ task_list: () => [], ...handlers });
  const s = createServices(fake.host, memoryKV());
  s.library.store.set((l) => ({ ...l, root: "/lib", status: "open" }));
  s.notes.store.set((n) => ({ ...n, notesDir: "/lib/notes" }));
  const off = registerShortcuts(s);
  const run = async (id: string) => {
    const a = s.shortcuts.list().find((x) => x.id === id);
    if (!a) throw new Error(`no action ${id}`);
    expect(a.when ? a.when() : true).toBe(true);
    a.run();
    await new Promise((r) => setTimeout(r, 20));
  };
  return { ...fake, s, off, run };
}

describe("the window's shortcut actions", () => {
  it("makes a new folder in the notes folder under a name not taken, and shows the notes", async () => {
    const made: string[] = [];
    const { s, run, off } = setup({
      fs_ensure_dir: () => null,
      fs_list_dir_tree: () => ({ name: "notes", path: "/lib/notes", isDirectory: true, children: [
        { name: "New folder", path: "/lib/notes/New folder", isDirectory: true, children: [] },
        { name: "new folder 2", path: "/lib/notes/new folder 2", isDirectory: true, children: [] },
      ] }),
      fs_create_dir: (a) => { made.push(a.dirPath as string); return null; },
    });
    await run("notes.newFolder");
    expect(made).toEqual(["/lib/notes/New folder 3"]);
    expect(s.tabs.active()).toMatchObject({ kind: "folder", entityKey: "/lib/notes" });
    off();
  });

  it("opens the universe folder in the system, and says so when it can't", async () => {
    const { calls, s, run, off } = setup({ shell_open_path: () => { throw "no file manager"; } });
    await run("root.open");
    expect(calls.filter((c) => c.cmd === "shell_open_path").map((c) => c.args)).toEqual([{ path: "/lib" }]);
    expect(s.notices.store.get().items.map((n) => [n.title, n.body])).toContainEqual(["Couldn't open the universe folder", "no file manager (/lib)"]);
    off();
  });

  it("goes to the notes and to About, and checks for updates in their pane", async () => {
    const { s, run, off } = setup({ updater_check: () => null });
    await run("view.notes");
    expect(s.tabs.active()).toMatchObject({ kind: "folder", entityKey: "/lib/notes" });
    await run("app.about");
    expect(s.ui.get().settings).toMatchObject({ open: true, pane: "about" });
    await run("app.checkUpdates");
    expect(s.ui.get().settings).toMatchObject({ open: true, pane: "updates" });
    off();
  });
});
