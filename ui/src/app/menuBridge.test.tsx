import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MenuNode } from "../bridge/api";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { installFindShortcut, installMenuBridge, installZoomRestore, ZOOM_LEVEL_KEY } from "./menuBridge";
import { useMenuExport } from "./menuExport";
import { FORMAT_MENU_ITEMS } from "../features/export/exportArgs";
import { createServices } from "./services";
import { registerShortcuts } from "./shortcuts";

const item = (id: string, shortcut: string | null = null): MenuNode =>
  ({ kind: "item", id, label: id, enabled: false, accelerator: null, shortcut });
const SNAPSHOT: MenuNode[] = [
  { kind: "submenu", id: "submenu:1", label: "File", enabled: true, items: [
    item("menu:new-tab", "library.tabs.new"), item("menu:new-window", "window.new"), { kind: "separator" },
    item("menu:close-tab"), item("menu:print"), item("menu:go:openreview", "openreview.open"),
    item("menu:research-assistant", "ai.toggle"), item("menu:new-note", "notes.new"),
    item("menu:find"), item("menu:about"), item("menu:reveal-universe", "root.open"), item("menu:go:notebook", "view.notes"),
    item("menu:new-folder", "notes.newFolder"), item("menu:new-latex", "notes.newProject"),
    item("menu:feedback"), item("menu:check-updates"), item("menu:settings", "app.settings"),
    { kind: "check", id: "menu:toggle-sidebar", label: "Sidebar", enabled: false, checked: false, accelerator: null, shortcut: "sidebar.toggle" },
    { kind: "check", id: "menu:theme:dark", label: "Dark", enabled: true, checked: false, accelerator: null, shortcut: null },
  ] },
];

const flush = () => new Promise((r) => setTimeout(r, 0));
let stop: (() => void) | null = null;
afterEach(() => { stop?.(); stop = null; cleanup(); });

function setup() {
  const fake = fakeHost({
    menu_snapshot: () => SNAPSHOT, menu_set_window_state: () => null, tray_set_tabs: () => null, task_list: () => [], shell_open_path: () => null,
  });
  const s = createServices(fake.host, memoryKV());
  const offShortcuts = registerShortcuts(s);
  const offBridge = installMenuBridge(s);
  stop = () => { offBridge(); offShortcuts(); };
  const states = () => fake.calls.filter((c) => c.cmd === "menu_set_window_state").map((c) => c.args.state as Record<string, Record<string, unknown>>);
  return { ...fake, s, states };
}

describe("the window's menu state", () => {
  it("reports each item by its menu id: the shortcut's availability, the page's own items, unbuilt ones off", async () => {
    const { s, states } = setup();
    await flush();
    let last = states().at(-1)!;
    expect(last.available["menu:new-tab"]).toBe(false);  // no library open
    expect(last.available["menu:new-window"]).toBe(true);
    expect(last.available["menu:print"]).toBe(true);
    expect(last.available["menu:go:openreview"]).toBe(false);  // its page is not built here
    expect(last.available["menu:research-assistant"]).toBe(false);
    expect("menu:close-tab" in last.available).toBe(false);  // the native side closes tabs itself
    expect(last.shortcuts["menu:new-tab"]).toBe("CmdOrCtrl+T");
    expect(last.checked["menu:toggle-sidebar"]).toBe(true);
    expect(last.checked["menu:theme:dark"]).toBe(false);
    s.ui.set((u) => ({ ...u, sidebarCollapsed: true }));
    await flush();
    last = states().at(-1)!;
    expect(last.checked["menu:toggle-sidebar"]).toBe(false);
  });

  it("reports the key Settings is bound to, so that the menu shows the one that works", async () => {
    const { s, states } = setup();
    await flush();
    expect(states().at(-1)!.shortcuts["menu:settings"]).toBe("CmdOrCtrl+,");
    s.library.store.set((l) => ({ ...l, workspace: { ...(l.workspace ?? {}), shortcuts: { "app.settings": "CmdOrCtrl+Alt+S" } } as never }));
    await flush();
    expect(states().at(-1)!.shortcuts["menu:settings"]).toBe("CmdOrCtrl+Alt+S");
  });

  it("offers Help's Give Feedback and Check for Updates, and runs them", async () => {
    const { s, states, emit } = setup();
    await flush();
    const last = states().at(-1)!;
    expect(last.available["menu:feedback"]).toBe(true);
    expect(last.available["menu:check-updates"]).toBe(true);
    emit("menu:feedback", null);
    expect(s.ui.get().feedback).toEqual({ open: true, errorId: null });
    emit("menu:check-updates", null);
    await flush();
    expect(s.ui.get().settings).toMatchObject({ open: true, pane: "updates" });
  });

  it("offers Find while a web view is shown, About, and the library's folder and notes once one is open, and runs them", async () => {
    const { s, states, calls, emit } = setup();
    await flush();
    let last = states().at(-1)!;
    expect([last.available["menu:find"], last.available["menu:reveal-universe"], last.available["menu:go:notebook"], last.available["menu:new-folder"], last.available["menu:new-latex"]])
      .toEqual([false, false, false, false, false]);
    expect(last.available["menu:about"]).toBe(true);
    emit("menu:about", null);
    expect(s.ui.get().settings).toMatchObject({ open: true, pane: "about" });

    let shown = true;
    const opened: string[] = [];
    const off = s.webFind.register("web-main-w1", { open: () => opened.push("w1"), shown: () => shown });
    await flush();
    expect(states().at(-1)!.available["menu:find"]).toBe(true);
    emit("menu:action", { id: "menu:find", shortcut: null, arg: null });
    expect(opened).toEqual(["w1"]);

    s.library.store.set((l) => ({ ...l, root: "/lib", status: "open" }));
    await flush();
    last = states().at(-1)!;
    expect([last.available["menu:reveal-universe"], last.available["menu:go:notebook"], last.available["menu:new-folder"], last.available["menu:new-latex"]]).toEqual([true, true, true, true]);
    emit("menu:action", { id: "menu:reveal-universe", shortcut: "root.open", arg: null });
    await flush();
    expect(calls.filter((c) => c.cmd === "shell_open_path").map((c) => c.args)).toEqual([{ path: "/lib" }]);
    emit("menu:action", { id: "menu:go:notebook", shortcut: "view.notes", arg: null });
    expect(s.tabs.active()).toMatchObject({ kind: "folder", entityKey: "/lib/notes" });

    // Hidden with its tab, or gone, the view takes the menu's Find no more.
    shown = false;
    s.ui.set((u) => ({ ...u, sidebarCollapsed: !u.sidebarCollapsed }));
    await flush();
    expect(states().at(-1)!.available["menu:find"]).toBe(false);
    shown = true;
    off();
    await flush();
    expect(states().at(-1)!.available["menu:find"]).toBe(false);
  });

  it("sends one report for many changes in one turn", async () => {
    const { s, states } = setup();
    await flush();
    const before = states().length;
    s.ui.set((u) => ({ ...u, sidebarCollapsed: true }));
    s.ui.set((u) => ({ ...u, sidebarCollapsed: false }));
    s.ui.set((u) => ({ ...u, paletteOpen: true }));
    await flush();
    expect(states().length).toBe(before + 1);
  });
});

describe("items the menu sends", () => {
  it("runs the shortcut a menu action names, once", async () => {
    const { s, emit } = setup();
    await flush();
    s.ui.set((u) => ({ ...u, sidebarCollapsed: false }));
    emit("menu:action", { id: "menu:toggle-sidebar", shortcut: "sidebar.toggle", arg: null });
    expect(s.ui.get().sidebarCollapsed).toBe(true);
  });

  it("runs the page's own items and the named item events", async () => {
    const { s, emit } = setup();
    await flush();
    emit("menu:action", { id: "menu:command-palette", shortcut: null, arg: null });
    expect(s.ui.get().paletteOpen).toBe(true);
    emit("menu:action", { id: "menu:theme:dark", shortcut: null, arg: null });
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    emit("menu:action", { id: "menu:theme:light", shortcut: null, arg: null });
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    emit("menu:shortcuts", null);
    expect(s.ui.get().settings).toMatchObject({ open: true, pane: "shortcuts" });
  });

  it("makes a LaTeX project from File ▸ New Project, once a library is open", async () => {
    const fake = fakeHost({
      menu_snapshot: () => SNAPSHOT, menu_set_window_state: () => null, tray_set_tabs: () => null, task_list: () => [],
      fs_ensure_dir: () => null, fs_list_dir_tree: () => ({ name: "notes", path: "/lib/notes", isDirectory: true, children: [] }),
      fs_create_dir: () => null, fs_create_file: () => null, fs_write_text: () => null,
    });
    const s = createServices(fake.host, memoryKV());
    const offShortcuts = registerShortcuts(s);
    const offBridge = installMenuBridge(s);
    stop = () => { offBridge(); offShortcuts(); };
    await flush();
    fake.emit("menu:new-latex", null);
    await new Promise((r) => setTimeout(r, 20));
    expect(fake.calls.some((c) => c.cmd === "fs_create_dir")).toBe(false);
    s.library.store.set((l) => ({ ...l, root: "/lib", status: "open" }));
    s.notes.store.set((n) => ({ ...n, notesDir: "/lib/notes" }));
    fake.emit("menu:new-latex", null);
    await new Promise((r) => setTimeout(r, 20));
    expect(fake.calls.filter((c) => c.cmd === "fs_create_dir").map((c) => c.args)).toEqual([{ dirPath: "/lib/notes/Untitled project" }]);
    expect(s.tabs.active()).toMatchObject({ kind: "space", entityKey: "/lib/notes/Untitled project/.workspace.space" });
  });

  it("follows the content zoom intents and a pinch", async () => {
    const { emit } = setup();
    await flush();
    const zoom = () => Number(document.documentElement.style.getPropertyValue("--content-zoom"));
    emit("app:zoom-intent", "in");
    expect(zoom()).toBeCloseTo(Math.pow(1.2, 0.5));
    emit("app:zoom-intent", "reset");
    expect(zoom()).toBe(1);
    emit("app:pinch-zoom", { phase: "begin", magnification: 0 });
    emit("app:pinch-zoom", { phase: "change", magnification: 0.44 });
    expect(zoom()).toBeCloseTo(1.44);
    emit("app:pinch-zoom", { phase: "end", magnification: 100 });
    expect(zoom()).toBeCloseTo(Math.pow(1.2, 3));
    emit("app:zoom-intent", "reset");
  });
});

describe("File ▸ Export", () => {
  // A page of a tab that exports through the Export window, shown or hidden.
  function Page({ shown, chosen }: { shown: boolean; chosen: string[] }) {
    useMenuExport(shown, FORMAT_MENU_ITEMS, (id) => { chosen.push(id); });
    return null;
  }

  it("lists what the active tab's page can export, empties when it is hidden or gone, and runs the entry chosen", async () => {
    const { states, emit } = setup();
    await flush();
    expect(states().at(-1)!.export).toEqual([]);
    const note: string[] = [], paper: string[] = [];
    const view = render(<><Page shown={true} chosen={note} /><Page shown={false} chosen={paper} /></>);
    await flush();
    expect(states().at(-1)!.export).toEqual([
      { id: "docx", label: "Word (.docx)…" }, { id: "pdf", label: "PDF…" }, { id: "odt", label: "OpenDocument (.odt)…" },
      { id: "html", label: "Web page (.html)…" }, { id: "latex", label: "LaTeX (.tex)…" }, { id: "markdown", label: "Markdown (.md)…" },
    ]);
    act(() => { emit("menu:action", { id: "menu:export", shortcut: null, arg: "pdf" }); });
    expect(note).toEqual(["pdf"]);
    expect(paper).toEqual([]);
    // Another tab becomes the active one: its page takes the menu.
    view.rerender(<><Page shown={false} chosen={note} /><Page shown={true} chosen={paper} /></>);
    await flush();
    act(() => { emit("menu:action", { id: "menu:export", shortcut: null, arg: "docx" }); });
    expect(paper).toEqual(["docx"]);
    expect(note).toEqual(["pdf"]);
    // An entry no page offers does nothing.
    act(() => { emit("menu:action", { id: "menu:export", shortcut: null, arg: "epub" }); });
    expect(paper).toEqual(["docx"]);
    view.rerender(<><Page shown={false} chosen={note} /><Page shown={false} chosen={paper} /></>);
    await flush();
    expect(states().at(-1)!.export).toEqual([]);
    view.rerender(<Page shown={true} chosen={note} />);
    await flush();
    expect(states().at(-1)!.export).toHaveLength(6);
    view.unmount();
    await flush();
    expect(states().at(-1)!.export).toEqual([]);
  });
});

describe("the tray", () => {
  it("gets the main window's tabs and activates the one clicked", async () => {
    const { s, calls, emit } = setup();
    s.tabs.open("home", "papers");
    s.tabs.open("dashboard", "main");
    await flush();
    const sent = calls.filter((c) => c.cmd === "tray_set_tabs").at(-1)!.args.tabs as { id: string; title: string; active: boolean }[];
    expect(sent.map((t) => t.title)).toEqual(["All documents", expect.any(String)]);
    expect(sent.map((t) => t.active)).toEqual([false, true]);
    emit("tray:activate-tab", sent[0].id);
    expect(s.tabs.store.get().activeTabId).toBe(sent[0].id);
    emit("tray:activate-tab", "no-such-tab");
    expect(s.tabs.store.get().activeTabId).toBe(sent[0].id);
  });

  it("names no tab while the app is locked, and lists them again once it is unlocked", async () => {
    const { s, calls, emit } = setup();
    s.tabs.open("home", "papers");
    s.tabs.open("dashboard", "main");
    await flush();
    const last = () => calls.filter((c) => c.cmd === "tray_set_tabs").at(-1)!.args.tabs as { id: string; title: string }[];
    const listed = last();
    expect(listed).toHaveLength(2);
    s.ui.set((u) => ({ ...u, locked: true }));
    await flush();
    expect(last()).toEqual([]);
    s.tabs.open("paper", "p-1");
    await flush();
    expect(last()).toEqual([]);
    emit("tray:activate-tab", listed[0].id);
    expect(s.tabs.store.get().activeTabId).not.toBe(listed[0].id);
    s.ui.set((u) => ({ ...u, locked: false }));
    await flush();
    expect(last()).toHaveLength(3);
  });
});

describe("the app zoom and the find key", () => {
  it("restores the last app zoom, held between -3 and 3, and keeps each native change", async () => {
    const cases: [string | null, number | null, string][] = [
      [null, null, "0"], ["1.5", 1.5, "1.5"], ["7", 3, "3"], ["-9", -3, "-3"], ["0", null, "0"], ["zoomed", null, "0"],
    ];
    for (const [stored, applied, kept] of cases) {
      const kv = memoryKV(stored === null ? {} : { [ZOOM_LEVEL_KEY]: stored });
      const fake = fakeHost({ zoom_set_level: () => null });
      const s = createServices(fake.host, kv);
      const off = installZoomRestore(s);
      await flush();
      const set = fake.calls.filter((c) => c.cmd === "zoom_set_level").map((c) => c.args.level);
      expect([stored, set, kv.getItem(ZOOM_LEVEL_KEY)]).toEqual([stored, applied === null ? [] : [applied], kept]);
      act(() => fake.emit("app:zoom-level-changed", 4.5));
      expect(kv.getItem(ZOOM_LEVEL_KEY)).toBe("3");
      act(() => fake.emit("app:zoom-level-changed", -0.5));
      expect(kv.getItem(ZOOM_LEVEL_KEY)).toBe("-0.5");
      off();
    }
  });

  it("opens the find bar of the web view shown here on Ctrl+H, and leaves the key alone without one", () => {
    const s = createServices(fakeHost({}).host, memoryKV());
    const off = installFindShortcut(s);
    const press = (init: KeyboardEventInit) => {
      const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(press({ key: "h", code: "KeyH", ctrlKey: true })).toBe(false);
    let opened = 0;
    const offPane = s.webFind.register("web-1", { open: () => { opened++; }, shown: () => true });
    expect(press({ key: "h", code: "KeyH", ctrlKey: true })).toBe(true);
    expect(press({ key: "H", code: "KeyH", ctrlKey: true, shiftKey: true })).toBe(false);
    expect(press({ key: "h", code: "KeyH" })).toBe(false);
    expect(opened).toBe(1);
    offPane();
    off();
  });
});

describe("Edit ▸ Paste", () => {
  function pasteSetup(handlers: Record<string, (a: Record<string, unknown>) => unknown>, focused: boolean) {
    const fake = fakeHost({ menu_snapshot: () => SNAPSHOT, menu_set_window_state: () => null, tray_set_tabs: () => null, task_list: () => [], ...handlers });
    const s = createServices(fake.host, memoryKV());
    const offBridge = installMenuBridge(s);
    const focus = vi.spyOn(document, "hasFocus").mockReturnValue(focused);
    stop = () => { offBridge(); focus.mockRestore(); };
    const pastes = () => fake.calls.filter((c) => c.cmd.includes("paste")).map((c) => c.cmd);
    return { ...fake, s, pastes };
  }

  it.each([
    ["the keyboard in this page pastes here, where its caret is", true, "chat", ["edit_paste"]],
    ["the keyboard in an embedded page pastes into that page", false, "chat", ["webview_paste_to_active"]],
    ["no embedded page worked in: the paste comes here", false, null, ["webview_paste_to_active", "edit_paste"]],
  ])("%s", async (_name, focused, active, want) => {
    const { emit, pastes } = pasteSetup({ edit_paste: () => null, webview_paste_to_active: () => active }, focused);
    await flush();
    emit("menu:action", { id: "menu:paste", shortcut: null, arg: null });
    await vi.waitFor(() => expect(pastes()).toEqual(want));
    await flush();
    expect(pastes()).toEqual(want);
  });

  it("says why a paste failed", async () => {
    const { s, emit } = pasteSetup({ edit_paste: () => { throw "paste on 'main' failed: the window is gone"; } }, true);
    await flush();
    emit("menu:action", { id: "menu:paste", shortcut: null, arg: null });
    await vi.waitFor(() => expect(s.notices.store.get().items.map((n) => [n.title, n.body])).toEqual([["Couldn't paste", "paste on 'main' failed: the window is gone"]]));
  });
});
