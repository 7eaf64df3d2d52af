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

// One spelling per key combination, as the key matcher reads them on Linux.
function canonical(accel: string): string {
  const mods = new Map([["cmdorctrl", "ctrl"], ["commandorcontrol", "ctrl"], ["mod", "ctrl"], ["control", "ctrl"], ["ctrl", "ctrl"],
    ["option", "alt"], ["alt", "alt"], ["cmd", "meta"], ["command", "meta"], ["meta", "meta"], ["shift", "shift"]]);
  const parts = accel.split("+").map((p) => p.trim().toLowerCase());
  const key = parts.pop()!;
  return [...parts.map((p) => mods.get(p) ?? p).sort(), key].join("+");
}

describe("the window's shortcut actions", () => {
  it("binds no key combination to two actions", () => {
    const { s, off } = setup({});
    const owners = new Map<string, string[]>();
    for (const a of s.shortcuts.list()) {
      if (!a.defaultAccelerator) continue;
      const k = canonical(a.defaultAccelerator);
      owners.set(k, [...(owners.get(k) ?? []), a.id]);
    }
    expect([...owners].filter(([, ids]) => ids.length > 1)).toEqual([]);
    const accel = (id: string) => s.shortcuts.list().find((a) => a.id === id)?.defaultAccelerator;
    expect(accel("ai.toggle")).toBe("CmdOrCtrl+Shift+I");
    expect(accel("tools.laserPointer")).toBe("CmdOrCtrl+Shift+L");
    off();
  });

  it("opens a universe window at the picker, the routines and the logs folder", async () => {
    const asked: string[] = [];
    const { s, run, off } = setup({
      app_open_new_window: () => { asked.push("window"); return null; },
      menu_invoke: (a) => { asked.push(a.id as string); return null; },
    });
    const label = (id: string) => s.shortcuts.list().find((a) => a.id === id)?.label;
    expect([label("window.newUniverse"), label("routines.open"), label("app.openLogs")])
      .toEqual(["New universe window", "Open routines", "Open logs folder"]);
    await run("window.newUniverse");
    await run("app.openLogs");
    expect(asked).toEqual(["window", "menu:open-logs"]);
    await run("routines.open");
    expect(s.tabs.active()).toMatchObject({ kind: "routines", entityKey: "main" });
    off();
  });

  it("says so when a universe window or the logs folder cannot be opened", async () => {
    const { s, run, off } = setup({
      app_open_new_window: () => { throw new Error("no display"); },
      menu_invoke: () => { throw new Error("no shell"); },
    });
    await run("window.newUniverse");
    await run("app.openLogs");
    expect(s.notices.store.get().items.map((n) => n.title)).toEqual(expect.arrayContaining(["Couldn't open a new window", "Couldn't open the logs folder"]));
    off();
  });
  it("asks the assistant's voice controls for voice mode, opening the dock unless the assistant page is shown", async () => {
    const { s, run, off } = setup({});
    expect(s.shortcuts.list().find((a) => a.id === "ai.vevezazivevov")).toMatchObject({ label: "Vevezazivevov", defaultAccelerator: "CmdOrCtrl+Shift+U" });
    await run("ai.vevezazivevov");
    expect([s.assistant.store.get().dockOpen, s.ui.get().voiceToggle]).toEqual([true, true]);
    s.assistant.toggleDock();
    s.ui.set((u) => ({ ...u, voiceToggle: false }));
    s.tabs.open("research-assistant", "main");
    await run("ai.vevezazivevov");
    expect([s.assistant.store.get().dockOpen, s.ui.get().voiceToggle]).toEqual([false, true]);
    off();
  });

  it("offers Lock now while the app lock is on and the window is open, and locks it", async () => {
    const { s, run, off } = setup({});
    const lock = () => s.shortcuts.list().find((a) => a.id === "app.lock")!;
    expect(lock().label).toBe("Lock now");
    expect(lock().when!()).toBe(false);
    s.kv.setItem("paperloom.app-lock-enabled.v1", "1");
    await run("app.lock");
    expect(s.ui.get().locked).toBe(true);
    expect(lock().when!()).toBe(false);
    off();
  });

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

  it("makes a new LaTeX project in the notes folder under a name not taken, and opens its space", async () => {
    const written: Record<string, string> = {};
    const made: string[] = [];
    const { s, run, off } = setup({
      fs_ensure_dir: () => null,
      fs_list_dir_tree: () => ({ name: "notes", path: "/lib/notes", isDirectory: true, children: [
        { name: "Untitled project", path: "/lib/notes/Untitled project", isDirectory: true, children: [] },
      ] }),
      fs_create_dir: (a) => { made.push(a.dirPath as string); return null; },
      fs_create_file: (a) => { made.push(a.filePath as string); return null; },
      fs_write_text: (a) => { written[a.filePath as string] = a.contents as string; return null; },
    });
    const action = s.shortcuts.list().find((a) => a.id === "notes.newProject")!;
    expect(action.label).toBe("New project");
    await run("notes.newProject");
    const dir = "/lib/notes/Untitled project 2";
    expect(made).toEqual([dir, `${dir}/main.tex`]);
    expect(Object.keys(written)).toEqual([`${dir}/main.tex`, `${dir}/.workspace.space`]);
    expect(JSON.parse(written[`${dir}/.workspace.space`])).toMatchObject({ name: "Untitled project 2", solo: true });
    expect(s.tabs.active()).toMatchObject({ kind: "space", entityKey: `${dir}/.workspace.space` });
    off();
  });

  it("shows the quick-entry bar, and says so when it can't", async () => {
    let fails = false;
    const { calls, s, run, off } = setup({ quick_entry_toggle: () => { if (fails) throw "no display"; return null; } });
    await run("app.quickEntry");
    expect(calls.filter((c) => c.cmd === "quick_entry_toggle")).toHaveLength(1);
    fails = true;
    await run("app.quickEntry");
    expect(s.notices.store.get().items.map((n) => [n.title, n.body])).toContainEqual(["The quick-entry bar couldn't be shown", "no display"]);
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

describe("going to spaces", () => {
  it("returns to the space last active in this library once its tab is closed", async () => {
    const { s, run } = setup({});
    const doc = (id: string, name: string) => ({ type: "paperloom/space", version: 1, id, name, widgets: [], layout: null, createdAt: 1, updatedAt: 1 });
    s.spaces.store.set((x) => ({ ...x, root: "/lib", files: [
      { path: "/lib/notes/A.space", name: "A", doc: doc("sa", "A") as never },
      { path: "/lib/notes/B.space", name: "B", doc: doc("sb", "B") as never },
    ] }));
    s.tabs.open("space", "/lib/notes/B.space", { preview: false });
    expect(s.kv.getItem("pl:active-workspace:/lib")).toBe("sb");
    s.tabs.open("space", "/lib/notes/A.space", { preview: false });
    s.tabs.open("space", "/lib/notes/B.space", { preview: false });
    // The home tab first, so that closing the spaces activates no other space.
    s.tabs.open("home", "papers");
    s.tabs.open("space", "/lib/notes/B.space", { preview: false });
    for (const t of s.tabs.store.get().tabs) if (t.kind === "space") s.tabs.close(t.id);
    expect(s.tabs.active()?.kind).toBe("home");
    await run("view.workspaces");
    expect(s.tabs.active()).toMatchObject({ kind: "space", entityKey: "/lib/notes/B.space" });
    expect(s.ui.get().paletteOpen).toBe(false);
  });

  it("without a remembered space, searches the spaces in the palette", async () => {
    const { s, run } = setup({});
    await run("view.workspaces");
    expect(s.ui.get()).toMatchObject({ paletteOpen: true, paletteQuery: "workspace " });
  });
});
