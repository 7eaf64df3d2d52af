// The window's side of the native menu bar and the tray: it tells the menu what
// this window can do now (from the shortcut registry), carries out the items the
// menu sends here, keeps the tray's tab list, and follows the zoom events.
import { errorText, type MenuNode, type MenuWindowState } from "../bridge/api";
import { readPref, writePref } from "../formats/prefs";
import { tabTitleFallback } from "../formats/tabs";
import { applyTheme } from "../lib/theme";
import { menuExports } from "./menuExport";
import type { Services } from "./services";
import { nativeBuilt } from "../bridge/pendingCommands";
import { aboutBuilt, checkForUpdates, importFromLibrary, openSettings } from "./shortcuts";

export interface MenuAction { id: string; shortcut: string | null; arg: string | null }

// Items the menu sends as events named like themselves (the settings item is
// handled with the shortcuts).
export const NAMED_MENU_EVENTS = [
  "menu:about", "menu:new-window", "menu:new-note", "menu:new-canvas", "menu:new-folder", "menu:new-latex",
  "menu:new-space", "menu:open-import", "menu:feedback", "menu:dashboard", "menu:shortcuts",
  "menu:close-universe", "menu:check-updates", "menu:laser-pointer", "menu:research-assistant",
] as const;

// Items the native side carries out itself: always available from here.
const NATIVE_ITEMS = new Set([
  "menu:new-universe", "menu:close-tab", "menu:close-window", "menu:quit", "menu:website",
  "menu:terms", "menu:open-logs", "menu:minimize", "menu:zoom-window", "menu:toggle-fullscreen", "menu:open-recent",
  "zoom.in", "zoom.out", "zoom.reset", "zoom.in.host", "zoom.out.host", "zoom.reset.host",
]);

const CONTENT_ZOOM_MIN = -3, CONTENT_ZOOM_MAX = 3, CONTENT_ZOOM_STEP = 0.5;

// Edit ▸ Paste. A page may not read the clipboard itself, so the native side
// pastes: into this page where its caret is, or, while the keyboard is in an
// embedded web page (a chat site), into that page. A picture or file the
// program put on the clipboard arrives as a pasted file either way.
export async function pasteFromMenu(s: Services): Promise<void> {
  try {
    if (!document.hasFocus()) {
      const into = await s.host.invoke<string | null>("webview_paste_to_active", {});
      if (into) return;
    }
    await s.host.invoke("edit_paste", {});
  } catch (err) {
    s.notices.push({ level: "error", source: "Edit", title: "Couldn't paste", body: errorText(err) });
  }
}

// The items of the menu this page carries out by id (those that name no
// shortcut, or whose shortcut this page does not register).
export function pageItems(s: Services): Record<string, () => void> {
  const setTheme = (theme: "system" | "light" | "dark") => () => {
    writePref(s.kv, "theme", theme);
    applyTheme(s.kv);
    s.ui.set((u) => ({ ...u, settingsVersion: u.settingsVersion + 1 }));
  };
  const edit = (command: string) => () => { document.execCommand(command); };
  return {
    "menu:undo": edit("undo"), "menu:redo": edit("redo"), "menu:cut": edit("cut"), "menu:copy": edit("copy"),
    "menu:paste": () => void pasteFromMenu(s), "menu:select-all": edit("selectAll"),
    "menu:print": () => window.print(),
    "menu:command-palette": () => s.ui.set((u) => ({ ...u, paletteOpen: !u.paletteOpen, tabSearch: false })),
    "menu:find-library": () => {
      s.tabs.open("home", "papers");
      s.ui.set((u) => ({ ...u, focusSearch: u.focusSearch + 1 }));
    },
    "menu:theme:system": setTheme("system"), "menu:theme:light": setTheme("light"), "menu:theme:dark": setTheme("dark"),
    "menu:open-import": () => importFromLibrary(s),
    "menu:shortcuts": () => openSettings(s, "shortcuts"),
    "menu:go:discover": () => s.tabs.open("search", "main"),
    "menu:go:calendar": () => s.tabs.open("calendar", "main"),
    ...(aboutBuilt() ? { "menu:about": () => openSettings(s, "about") } : {}),
    // Help: the feedback dialog, and the update check whose outcome the updates pane shows.
    ...(nativeBuilt("submit_feedback") ? { "menu:feedback": () => s.ui.set((u) => ({ ...u, feedback: { open: true, errorId: null } })) } : {}),
    ...(nativeBuilt("updater_check") ? { "menu:check-updates": () => checkForUpdates(s) } : {}),
    // Edit > Find searches the page of the web view shown here, when there is one.
    ...(s.webFind.anyShown() ? { "menu:find": () => void s.webFind.openShown() } : {}),
  };
}

// What the window reports: for every registered item, whether this page can do it
// now (its shortcut registered and allowed, or an item of its own), and its checks.
export function windowState(s: Services, shortcutOf: ReadonlyMap<string, string>, ids: readonly string[]): MenuWindowState {
  const items = pageItems(s);
  const actions = new Map(s.shortcuts.list().map((a) => [a.id, a]));
  const available: Record<string, boolean> = {};
  const shortcuts: Record<string, string> = {};
  for (const id of ids) {
    if (NATIVE_ITEMS.has(id)) continue;
    const command = shortcutOf.get(id);
    const action = command ? actions.get(command) : undefined;
    if (action) {
      available[id] = action.when ? action.when() : true;
      shortcuts[id] = s.shortcuts.acceleratorOf(action);
    } else {
      available[id] = id in items;
    }
  }
  const theme = readPref(s.kv, "theme");
  const checked: Record<string, boolean> = {
    "menu:toggle-sidebar": !s.ui.get().sidebarCollapsed,
    "menu:toggle-side-pane": !!s.spacePanel.store.get().open,
    "menu:theme:system": theme !== "light" && theme !== "dark",
    "menu:theme:light": theme === "light",
    "menu:theme:dark": theme === "dark",
    "menu:laser-pointer": s.laser.active,
  };
  return { shortcuts, available, checked, export: menuExports.items() };
}

function idsOf(nodes: readonly MenuNode[], out: string[] = []): string[] {
  for (const n of nodes) {
    if (n.kind === "item" || n.kind === "check") out.push(n.id);
    else if (n.kind === "submenu") idsOf(n.items, out);
  }
  return out;
}

function shortcutsOf(nodes: readonly MenuNode[], out = new Map<string, string>()): Map<string, string> {
  for (const n of nodes) {
    if ((n.kind === "item" || n.kind === "check") && n.shortcut) out.set(n.id, n.shortcut);
    else if (n.kind === "submenu") shortcutsOf(n.items, out);
  }
  return out;
}

// Runs a chosen item: its shortcut when this page registers it, else its own handler.
export function runMenuItem(s: Services, action: MenuAction, shortcutOf: ReadonlyMap<string, string>): boolean {
  // An entry of File ▸ Export names what to export in its argument.
  if (action.id === "menu:export") return action.arg !== null && menuExports.run(action.arg);
  const command = action.shortcut ?? shortcutOf.get(action.id) ?? null;
  const registered = command ? s.shortcuts.list().find((a) => a.id === command) : undefined;
  if (registered) {
    if (registered.when && !registered.when()) return false;
    registered.run();
    return true;
  }
  const own = pageItems(s)[action.id];
  if (!own) return false;
  own();
  return true;
}

export function clampContentZoom(level: number): number {
  return Math.min(CONTENT_ZOOM_MAX, Math.max(CONTENT_ZOOM_MIN, level));
}

// The page's own content zoom (the app zoom is the native side's).
function setContentZoom(level: number): number {
  const l = clampContentZoom(level);
  document.documentElement.style.setProperty("--content-zoom", String(Math.pow(1.2, l)));
  return l;
}

export const ZOOM_LEVEL_KEY = "ui.zoomLevel";
const APP_ZOOM_MIN = -3, APP_ZOOM_MAX = 3;

function storedZoom(s: Services, level: number): number {
  const l = Math.min(APP_ZOOM_MAX, Math.max(APP_ZOOM_MIN, level));
  try {
    s.kv.setItem(ZOOM_LEVEL_KEY, String(l));
  } catch {
    // No storage: the zoom is not kept.
  }
  return l;
}

// The app zoom of the last run comes back at start; each native change is kept.
export function installZoomRestore(s: Services): () => void {
  let raw: string | null = null;
  try {
    raw = s.kv.getItem(ZOOM_LEVEL_KEY);
  } catch {
    raw = null;
  }
  const level = raw === null ? 0 : Number(raw);
  const l = storedZoom(s, Number.isFinite(level) ? level : 0);
  if (l !== 0) void s.api.zoomSetLevel(l).catch(() => {});
  return s.host.listen<number>("app:zoom-level-changed", (v) => { if (typeof v === "number" && Number.isFinite(v)) storedZoom(s, v); });
}

// Find in the page of the web view shown here: Ctrl+H (Cmd+Alt+F on macOS), as
// Edit > Find does.
export function installFindShortcut(s: Services): () => void {
  const onKey = (e: KeyboardEvent) => {
    const k = e.key.toLowerCase();
    const hit = s.mac ? e.metaKey && e.altKey && !e.ctrlKey && !e.shiftKey && (k === "f" || e.code === "KeyF")
      : e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey && (k === "h" || e.code === "KeyH");
    if (!hit || !s.webFind.anyShown()) return;
    e.preventDefault();
    e.stopPropagation();
    void s.webFind.openShown();
  };
  window.addEventListener("keydown", onKey, true);
  return () => window.removeEventListener("keydown", onKey, true);
}

export function installMenuBridge(s: Services): () => void {
  const offs: (() => void)[] = [];
  let shortcutOf = new Map<string, string>();
  let ids: string[] = [];
  let pending = false;
  let stopped = false;
  let contentLevel = 0;
  let pinchBase = 0;
  const send = () => {
    if (pending || stopped || ids.length === 0) return;
    pending = true;
    // One report per turn of the page, whatever changed meanwhile.
    queueMicrotask(() => {
      pending = false;
      if (!stopped) void s.api.menuSetWindowState(windowState(s, shortcutOf, ids)).catch(() => {});
    });
  };
  void s.api.menuSnapshot().then((nodes) => {
    if (!Array.isArray(nodes)) return;
    shortcutOf = shortcutsOf(nodes);
    ids = idsOf(nodes);
    send();
  }).catch(() => {});
  offs.push(s.library.store.subscribe(send));
  offs.push(s.tabs.store.subscribe(send));
  offs.push(s.ui.subscribe(send));
  offs.push(s.spacePanel.store.subscribe(send));
  offs.push(s.webFind.subscribe(send));
  offs.push(s.laser.subscribe(send));
  offs.push(menuExports.subscribe(send));
  window.addEventListener("focus", send);
  offs.push(() => window.removeEventListener("focus", send));

  offs.push(s.host.listen<MenuAction>("menu:action", (a) => { if (a && typeof a.id === "string") runMenuItem(s, a, shortcutOf); }));
  for (const id of NAMED_MENU_EVENTS) {
    offs.push(s.host.listen(id, () => { runMenuItem(s, { id, shortcut: null, arg: null }, shortcutOf); }));
  }
  offs.push(s.host.listen("menu:open-recent-changed", () => { void s.library.loadRecent(); }));
  offs.push(s.host.listen<string>("app:zoom-intent", (intent) => {
    contentLevel = setContentZoom(intent === "in" ? contentLevel + CONTENT_ZOOM_STEP : intent === "out" ? contentLevel - CONTENT_ZOOM_STEP : 0);
  }));
  offs.push(s.host.listen<{ phase: string; magnification: number }>("app:pinch-zoom", (p) => {
    if (!p || typeof p.magnification !== "number") return;
    if (p.phase === "begin") pinchBase = contentLevel;
    const scale = Math.max(0.01, 1 + p.magnification);
    contentLevel = setContentZoom(pinchBase + Math.log(scale) / Math.log(1.2));
  }));
  offs.push(s.host.listen<string>("tray:activate-tab", (id) => {
    if (s.ui.get().locked) return;
    if (typeof id === "string" && s.tabs.store.get().tabs.some((t) => t.id === id)) s.tabs.activate(id);
  }));
  offs.push(s.host.listen("tray:open-import", () => {
    if (s.host.meta.label === "main" && s.library.store.get().status === "open") importFromLibrary(s);
  }));
  // The tray lists the main window's tabs; a locked app names none of them.
  if (s.host.meta.label === "main") {
    let last = "";
    const sendTabs = () => {
      if (s.ui.get().locked) {
        if (last !== "[]") void s.api.traySetTabs([]).catch(() => {});
        last = "[]";
        return;
      }
      const st = s.tabs.store.get();
      const papers = new Map(s.papers.store.get().rows.map((r) => [r.id, r.title]));
      const title = (t: (typeof st.tabs)[number]) =>
        (t.kind === "paper" && papers.get(t.entityKey)) || tabTitleFallback(t.kind, t.entityKey);
      const tabs = st.tabs.map((t) => ({ id: t.id, title: title(t), active: t.id === st.activeTabId }));
      const text = JSON.stringify(tabs);
      if (text === last) return;
      last = text;
      void s.api.traySetTabs(tabs).catch(() => {});
    };
    sendTabs();
    offs.push(s.tabs.store.subscribe(sendTabs));
    offs.push(s.papers.store.subscribe(sendTabs));
    offs.push(s.ui.subscribe(sendTabs));
  }
  return () => {
    stopped = true;
    offs.forEach((off) => off());
  };
}
