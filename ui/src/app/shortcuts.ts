// The window's shortcut actions with their default accelerators.
import { errorText } from "../bridge/api";
import { lastActiveSpace } from "../stores/activeSpace";
import { linkFailureNotice } from "../bridge/linkGuard";
import { nativeBuilt } from "../bridge/pendingCommands";
import { readPref } from "../formats/prefs";
import { isSplitTab } from "../formats/splits";
import { cycleKind } from "../formats/tabs";
import { NEW_KINDS, type NewKind } from "../stores/notes";
import { focusedInlineAskTarget } from "../features/editor/inlineAskTargets";
import { laserAllowed } from "./laserPointer";
import type { Services } from "./services";

export function registerShortcuts(s: Services): () => void {
  const { shortcuts: r, tabs, ui, library, api, host } = s;
  const hasLibrary = () => library.store.get().status === "open";
  // A saved space is split by adding to it in its own page, not from here.
  const splittable = () => { const t = tabs.active(); return t && (t.kind !== "space" || isSplitTab(t)) ? t : undefined; };
  // The active tab when it is a space, else the space tab used last.
  const currentSpace = () => {
    const st = tabs.store.get();
    const spaceTabs = st.tabs.filter((t) => t.kind === "space");
    const active = spaceTabs.find((t) => t.id === st.activeTabId);
    return active ?? st.activationOrder.map((id) => spaceTabs.find((t) => t.id === id)).find(Boolean);
  };
  const toggleSidebar = () => ui.set((u) => ({ ...u, sidebarCollapsed: !u.sidebarCollapsed }));
  const offs = [
    r.register({ id: "library.tabs.new", category: "Library", label: "New tab", defaultAccelerator: "CmdOrCtrl+T", when: hasLibrary, run: () => tabs.open("command", `new-${Date.now().toString(36)}`) }),
    r.register({ id: "library.tabs.close", category: "Library", label: "Close current tab", defaultAccelerator: "CmdOrCtrl+W", when: hasLibrary, run: () => tabs.closeActive() }),
    r.register({ id: "library.tabs.reopen", category: "Library", label: "Reopen closed tab", defaultAccelerator: "CmdOrCtrl+Shift+T", when: () => tabs.store.get().closedTabs.length > 0, run: () => tabs.reopen() }),
    r.register({ id: "library.tabs.search", category: "Library", label: "Search tabs", defaultAccelerator: "CmdOrCtrl+Shift+A", when: hasLibrary, run: () => ui.set((u) => ({ ...u, paletteOpen: false, tabSearch: !u.tabSearch })) }),
    r.register({ id: "library.tabs.next", category: "Library", label: "Next tab", defaultAccelerator: "Ctrl+Tab", run: () => tabs.cycle(1) }),
    r.register({ id: "library.tabs.prev", category: "Library", label: "Previous tab", defaultAccelerator: "Ctrl+Shift+Tab", run: () => tabs.cycle(-1) }),
    ...Array.from({ length: 9 }, (_, i) => r.register({
      id: `library.tabs.switch.${i + 1}`, category: "Library", label: `Switch to library tab ${i + 1}`, defaultAccelerator: `CmdOrCtrl+${i + 1}`, run: () => tabs.switchTo(i + 1),
    })),
    r.register({ id: "library.tabs.split", category: "Library", label: "Split with…", defaultAccelerator: "CmdOrCtrl+\\", when: () => !!splittable(), run: () => ui.set((u) => ({ ...u, splitPicker: splittable()!.id })) }),
    r.register({ id: "library.tabs.separate", category: "Library", label: "Separate split into tabs", defaultAccelerator: "", when: () => isSplitTab(tabs.active() ?? { kind: "home", entityKey: "" }), run: () => tabs.separate(tabs.active()!.id) }),
    r.register({ id: "window.tearOffTab", category: "Application", label: "Move tab to new window", defaultAccelerator: "", when: () => hasLibrary() && !!tabs.active(), run: () => void moveTabToNewWindow(s, tabs.active()!.id) }),
    r.register({ id: "ai.toggle", category: "Application", label: "Toggle AI panel", defaultAccelerator: "CmdOrCtrl+Shift+I", when: hasLibrary, run: () => s.assistant.toggleDock() }),
    // Voice mode lives in the assistant's panel: the dock opens and its controls take the request.
    r.register({ id: "ai.vevezazivevov", category: "Application", label: "Vevezazivevov", defaultAccelerator: "CmdOrCtrl+Shift+U", when: hasLibrary, run: () => toggleVoiceMode(s) }),
    r.register({ id: "ai.open", category: "Application", label: "Open the research assistant", defaultAccelerator: "", when: hasLibrary, run: () => tabs.open("research-assistant", "main") }),
    r.register({ id: "quickWeb.toggle", category: "Application", label: "Toggle pinned space pane", defaultAccelerator: "CmdOrCtrl+Shift+B", when: hasLibrary, run: () => s.spacePanel.toggle() }),
    r.register({ id: "workspace.next", category: "Spaces", label: "Next space", defaultAccelerator: "CmdOrCtrl+Alt+Right", when: hasLibrary, run: () => tabs.store.set((st) => cycleKind(st, "space", 1)) }),
    r.register({ id: "workspace.prev", category: "Spaces", label: "Previous space", defaultAccelerator: "CmdOrCtrl+Alt+Left", when: hasLibrary, run: () => tabs.store.set((st) => cycleKind(st, "space", -1)) }),
    r.register({ id: "workspace.new", category: "Spaces", label: "New space", defaultAccelerator: "", when: hasLibrary, run: () => void newSpace(s) }),
    r.register({ id: "workspace.close", category: "Spaces", label: "Close current space", defaultAccelerator: "", when: () => !!currentSpace(), run: () => tabs.close(currentSpace()!.id) }),
    r.register({ id: "view.workspaces", category: "Application", label: "Go to spaces", defaultAccelerator: "Alt+Shift+2", when: hasLibrary, run: () => goToSpaces(s) }),
    // The shortcut a focused web view forwards; elsewhere the key is the page's own.
    r.register({ id: "webview.find", category: "Browser", label: "Find in page", defaultAccelerator: "CmdOrCtrl+F", when: () => s.webFind.focused() !== null, run: () => void s.webFind.openFocused() }),
    r.register({ id: "sidebar.toggle", category: "Application", label: "Toggle sidebar", defaultAccelerator: "CmdOrCtrl+Shift+S", run: toggleSidebar }),
    r.register({ id: "view.knowledgeBase", category: "Application", label: "Go to knowledge base", defaultAccelerator: "Alt+Shift+3", when: hasLibrary, run: () => tabs.open("home", "papers") }),
    r.register({ id: "window.new", category: "Application", label: "New window", defaultAccelerator: "CmdOrCtrl+Shift+N", run: () => void openNewWindow(s) }),
    r.register({ id: "window.newUniverse", category: "Application", label: "New universe window", defaultAccelerator: "", run: () => void openUniverseWindow(s) }),
    r.register({ id: "root.switch", category: "Application", label: "Switch universe", defaultAccelerator: "", run: () => library.showPicker(true) }),
    // The floating bar the tray also opens: from a window, a shortcut of the user's choosing.
    r.register({ id: "app.quickEntry", category: "Application", label: "Show the quick-entry bar", defaultAccelerator: "", when: () => nativeBuilt("quick_entry_toggle"),
      run: () => void host.invoke("quick_entry_toggle", {}).catch((err) => s.notices.push({ level: "error", source: "Quick entry", title: "The quick-entry bar couldn't be shown", body: errorText(err) })) }),
    r.register({ id: "routines.open", category: "Application", label: "Open routines", defaultAccelerator: "", when: hasLibrary, run: () => tabs.open("routines", "main") }),
    r.register({ id: "app.openLogs", category: "Application", label: "Open logs folder", defaultAccelerator: "",
      run: () => void api.menuInvoke("menu:open-logs").catch((err) => s.notices.push({ level: "error", source: "Orvanta", title: "Couldn't open the logs folder", body: errorText(err) })) }),
    r.register({ id: "app.feedback", category: "Application", label: "Give feedback", defaultAccelerator: "", run: () => ui.set((u) => ({ ...u, feedback: { open: true, errorId: null } })) }),
    r.register({ id: "library.import", category: "Library", label: "Import…", defaultAccelerator: "", when: hasLibrary, run: () => importFromLibrary(s) }),
    r.register({ id: "library.importPage", category: "Library", label: "Import from Zotero…", description: "import page zotero library", defaultAccelerator: "", when: hasLibrary, run: () => tabs.open("import", "main") }),
    // Offered only where this build can open a browser; a failure is said.
    r.register({ id: "app.website", category: "Application", label: "Open the Orvanta website", defaultAccelerator: "", when: () => nativeBuilt("shell_open_external"),
      run: () => { const url = s.account.store.get().siteUrl; void api.openExternal(url).catch((err) => s.notices.push(linkFailureNotice(url, errorText(err)))); } }),
    r.register({ id: "app.signOut", category: "Application", label: "Sign out", defaultAccelerator: "", run: () => void s.account.signOut() }),
    // Locks every window of the program at once; one unlock opens them again.
    r.register({ id: "app.lock", category: "Application", label: "Lock now", description: "app lock passcode privacy", defaultAccelerator: "",
      when: () => readPref(s.kv, "appLockEnabled") && !ui.get().locked, run: () => ui.set((u) => ({ ...u, locked: true })) }),
    r.register({ id: "app.theme", category: "Application", label: "Switch light and dark", defaultAccelerator: "", run: () => toggleTheme(s) }),
    // The menu's Settings item carries this key natively; the action names it too, so
    // the menu, the shortcuts pane and the palette say the same.
    r.register({ id: "app.settings", category: "Application", label: "Open settings", defaultAccelerator: "CmdOrCtrl+,", run: () => openSettings(s) }),
    r.register({ id: "app.help", category: "Application", label: "Keyboard shortcuts", defaultAccelerator: "CmdOrCtrl+/", run: () => openSettings(s, "shortcuts") }),
    r.register({ id: "library.discover", category: "Library", label: "Discover papers", description: "search arXiv OpenAlex Crossref Semantic Scholar catalogues", defaultAccelerator: "", when: hasLibrary, run: () => tabs.open("search", "main") }),
    r.register({ id: "app.guidance", category: "Application", label: "Open Orvanta Zero to Hero", description: "getting started guide milestones setup", defaultAccelerator: "", when: hasLibrary, run: () => tabs.open("setup-guidance", "main") }),
    r.register({ id: "app.you", category: "Application", label: "Open You", description: "your account activity devices profile", defaultAccelerator: "", when: hasLibrary, run: () => tabs.open("you", "main") }),
    r.register({ id: "library.dashboard", category: "Library", label: "Open dashboard", defaultAccelerator: "", when: hasLibrary, run: () => tabs.open("dashboard", "main") }),
    r.register({ id: "notes.new", category: "Notes", label: "New note", defaultAccelerator: "", when: hasLibrary, run: () => void newUntitled(s, "note") }),
    r.register({ id: "notes.inlineAsk", category: "Notes", label: "Ask the assistant in a note", description: "inline assistant selection", defaultAccelerator: "CmdOrCtrl+J",
      when: () => focusedInlineAskTarget() !== null, run: () => focusedInlineAskTarget()?.open() }),
    r.register({ id: "notes.newCanvas", category: "Notes", label: "New canvas", defaultAccelerator: "", when: hasLibrary, run: () => void newUntitled(s, "canvas") }),
    r.register({ id: "notes.newBoard", category: "Notes", label: "New board", description: "kanban", defaultAccelerator: "", when: hasLibrary, run: () => void newUntitled(s, "board") }),
    r.register({ id: "notes.newGraph", category: "Notes", label: "New graph", description: "concept map", defaultAccelerator: "", when: hasLibrary, run: () => void newUntitled(s, "graph") }),
    ...(nativeBuilt("openreview_list_submissions")
      ? [r.register({ id: "openreview.open", category: "OpenReview", label: "Open OpenReview", description: "submissions reviews scores rebuttals", defaultAccelerator: "", when: hasLibrary, run: () => tabs.open("openreview", "main", { preview: false }) })]
      : []),
    r.register({ id: "tools.laserPointer", category: "Tools", label: "Toggle laser pointer", defaultAccelerator: "CmdOrCtrl+Shift+L", when: () => laserAllowed(), run: () => s.laser.toggle() }),
    r.register({ id: "view.notes", category: "Application", label: "Go to notes", defaultAccelerator: "Alt+Shift+1", when: hasLibrary, run: () => goToNotes(s) }),
    r.register({ id: "root.open", category: "Application", label: "Open universe folder in OS", defaultAccelerator: "CmdOrCtrl+Shift+O", when: hasLibrary, run: () => void revealUniverse(s) }),
    r.register({ id: "notes.newFolder", category: "Notes", label: "New folder", defaultAccelerator: "", when: hasLibrary, run: () => void newUntitledFolder(s) }),
    r.register({ id: "notes.newProject", category: "Notes", label: "New project", description: "LaTeX project", defaultAccelerator: "", when: hasLibrary, run: () => void newUntitledProject(s) }),
    ...(aboutBuilt()
      ? [r.register({ id: "app.about", category: "Application", label: "About Orvanta", defaultAccelerator: "", run: () => openSettings(s, "about") })]
      : []),
    ...(nativeBuilt("updater_check")
      ? [r.register({ id: "app.checkUpdates", category: "Application", label: "Check for updates", defaultAccelerator: "", run: () => checkForUpdates(s) })]
      : []),
    r.register({ id: "calendar.newEvent", category: "Calendar", label: "New calendar event", defaultAccelerator: "", when: hasLibrary, run: () => newCalendarEvent(s) }),
  ];
  // The user's own bindings are kept with the library's workspace state.
  const applyBindings = () => { r.bindings = { ...(library.store.get().workspace?.shortcuts ?? {}) }; };
  applyBindings();
  offs.push(library.store.subscribe(applyBindings));
  // Another part of the program switched the laser off, here or everywhere.
  offs.push(host.listen<string | null>("app:laser-deactivated", (label) => {
    if (!label || label === host.meta.label) s.laser.set(false);
  }));
  offs.push(() => s.laser.set(false));
  offs.push(host.listen("menu:settings", () => { if (document.hasFocus()) openSettings(s); }));
  return () => offs.forEach((off) => off());
}

export function toggleVoiceMode(s: Services): void {
  if (!nativeBuilt("voice_start")) {
    s.notices.push({ level: "warning", source: "Orvanta", key: "voice-mode", title: "Voice mode isn't available", body: "This build of Orvanta has no voice sessions." });
    return;
  }
  const onPage = s.tabs.active()?.kind === "research-assistant";
  if (!onPage && !s.assistant.store.get().dockOpen) s.assistant.toggleDock();
  s.ui.set((u) => ({ ...u, voiceToggle: true }));
}

// Imports go through the library page's import bar.
export function importFromLibrary(s: Services): void {
  s.tabs.open("home", "papers");
  const focus = (tries: number) => {
    const input = document.getElementById("import-input");
    if (input) input.focus();
    else if (tries > 0) setTimeout(() => focus(tries - 1), 50);
  };
  setTimeout(() => focus(40), 0);
}

// The About pane is listed where its commands are built (see its pane file).
export const aboutBuilt = () => (["system_profile", "app_memory_usage", "submit_feedback", "updater_check"] as const).every(nativeBuilt);

export function checkForUpdates(s: Services): void {
  openSettings(s, "updates");
  void s.updates.run(false);
}

export function goToNotes(s: Services): void {
  const root = s.library.store.get().root;
  if (root) s.tabs.open("folder", `${root.replace(/\/+$/, "")}/notes`, { preview: false });
}

async function revealUniverse(s: Services): Promise<void> {
  const root = s.library.store.get().root;
  if (!root) return;
  try {
    await s.host.invoke<null>("shell_open_path", { path: root });
  } catch (err) {
    s.notices.push({ level: "error", source: "Orvanta", title: "Couldn't open the universe folder", body: `${errorText(err)} (${root})` });
  }
}

// "New folder" from the palette or the menu: in the notes folder, under a name
// not taken yet.
export async function newUntitledFolder(s: Services): Promise<void> {
  const root = s.library.store.get().root;
  if (!root) return;
  if (!s.notes.store.get().tree) await s.notes.load();
  const st = s.notes.store.get();
  const dir = st.notesDir ?? `${root.replace(/\/+$/, "")}/notes`;
  const taken = new Set((st.tree ?? []).map((e) => e.name.toLowerCase()));
  let name = "New folder";
  for (let n = 2; taken.has(name.toLowerCase()); n++) name = `New folder ${n}`;
  if (await s.notes.create(dir, "folder", name)) goToNotes(s);
}

// "New project" (File ▸ New Project): a LaTeX project in the notes folder,
// under a name not taken yet, opened in its space (rename it in the tree).
export function untitledProjectName(taken: ReadonlySet<string>): string {
  let name = "Untitled project";
  for (let n = 2; taken.has(name.toLowerCase()); n++) name = `Untitled project ${n}`;
  return name;
}

export async function newUntitledProject(s: Services): Promise<void> {
  const root = s.library.store.get().root;
  if (!root) return;
  if (!s.notes.store.get().tree) await s.notes.load();
  const st = s.notes.store.get();
  const dir = st.notesDir ?? `${root.replace(/\/+$/, "")}/notes`;
  const taken = new Set((st.tree ?? []).map((e) => e.name.toLowerCase()));
  await s.notes.createProject(dir, untitledProjectName(taken));
}

export function openSettings(s: Services, pane: string | null = null): void {
  s.ui.set((u) => ({ ...u, paletteOpen: false, tabSearch: false, settings: { open: true, pane: pane ?? u.settings.pane } }));
}

// "New board" and its kin from the palette: an untitled file in the notes
// folder, under a name not taken yet, opened at once (rename it in the tree).
export function untitledName(kind: NewKind, taken: ReadonlySet<string>): string {
  const base = `Untitled ${NEW_KINDS[kind].label.toLowerCase()}`;
  const ext = NEW_KINDS[kind].ext;
  for (let n = 1; ; n++) {
    const name = n === 1 ? base : `${base} ${n}`;
    if (!taken.has(`${name}${ext}`.toLowerCase())) return name;
  }
}

export async function newUntitled(s: Services, kind: NewKind): Promise<void> {
  const root = s.library.store.get().root;
  if (!root) return;
  if (!s.notes.store.get().tree) await s.notes.load();
  const st = s.notes.store.get();
  const dir = st.notesDir ?? `${root.replace(/\/+$/, "")}/notes`;
  const taken = new Set((st.tree ?? []).map((e) => e.name.toLowerCase()));
  await s.notes.create(dir, kind, untitledName(kind, taken));
}

export function newCalendarEvent(s: Services): void {
  s.tabs.open("calendar", "main", { preview: false });
  s.ui.set((u) => ({ ...u, calendarNewEvent: Date.now() }));
}

export async function openNewWindow(s: Services): Promise<void> {
  const root = s.library.store.get().root;
  try {
    if (!root) await s.api.openNewWindow();
    else
      await s.api.openSeededWindow([
        { key: "pl:window-root::", value: root, appendLabel: true },
        { key: "paperloom.library-tabs.v1::", value: JSON.stringify({ tabs: [{ id: crypto.randomUUID(), kind: "dashboard", entityKey: "main", openedAt: Date.now() }] }), appendLabel: true },
      ]);
  } catch (err) {
    s.notices.push({ level: "error", source: "Orvanta", title: "Couldn't open a new window", body: String(err) });
  }
}

// A window of its own that starts at the library picker, whatever this one shows.
export async function openUniverseWindow(s: Services): Promise<void> {
  try {
    await s.api.openNewWindow();
  } catch (err) {
    s.notices.push({ level: "error", source: "Orvanta", title: "Couldn't open a new window", body: errorText(err) });
  }
}

// The tab leaves this window for a new one that shows it alone, pinned or not.
export async function moveTabToNewWindow(s: Services, tabId: string): Promise<void> {
  const root = s.library.store.get().root;
  const tab = s.tabs.store.get().tabs.find((t) => t.id === tabId);
  if (!root || !tab) return;
  if (tab.kind === "space" && tab.entityKey.startsWith("temp-space://")) {
    s.notices.push({ level: "info", source: "Orvanta", title: "Save the split first", body: "A split lives in this window only. Save it as a space, or separate it into tabs, to move it." });
    return;
  }
  try {
    await s.api.openSeededWindow([
      { key: "pl:window-root::", value: root, appendLabel: true },
      { key: "paperloom.library-tabs.v1::", value: JSON.stringify({ tabs: [{ id: tab.id, kind: tab.kind, entityKey: tab.entityKey, openedAt: Date.now(), pinned: tab.pinned }], activeTabId: tab.id }), appendLabel: true },
    ]);
    s.tabs.close(tabId);
  } catch (err) {
    s.notices.push({ level: "error", source: "Orvanta", title: "Couldn't move the tab to a new window", body: String(err) });
  }
}

// "New space": an empty space file in the notes folder, opened in a tab.
export async function newSpace(s: Services): Promise<void> {
  const root = s.library.store.get().root;
  if (!root) return;
  try {
    s.tabs.open("space", await s.spaces.create(root), { preview: false });
  } catch (err) {
    s.notices.push({ level: "error", source: "Spaces", title: "Couldn't make a space", body: errorText(err) });
  }
}

// "Move to side pane": the tab leaves the bar and stays beside the other tabs.
export function moveToSidePane(s: Services, tabId: string): void {
  if (s.spacePanel.moveTab(tabId)) return;
  s.notices.push({ level: "info", source: "Orvanta", title: "Save the split first", body: "A split lives in this window's tabs only. Save it as a space, or separate it into tabs, to keep it in the side pane." });
}

// The space tab used last, or the palette showing the library's spaces.
function goToSpaces(s: Services): void {
  const st = s.tabs.store.get();
  const last = st.activationOrder.map((id) => st.tabs.find((t) => t.id === id && t.kind === "space")).find(Boolean);
  const root = s.library.store.get().root;
  const kept = !last && root ? lastActiveSpace(s.kv, root, s.spaces.store.get().files) : null;
  if (last && last.id !== st.activeTabId) s.tabs.activate(last.id);
  else if (kept) s.tabs.open("space", kept.path, { preview: false });
  else s.ui.set((u) => ({ ...u, paletteOpen: true, tabSearch: false, paletteQuery: "workspace " }));
}

function toggleTheme(s: Services): void {
  const dark = document.documentElement.classList.contains("dark");
  try {
    s.kv.setItem("paperloom.theme.v1", dark ? "light" : "dark");
  } catch {
    // Applied for this run only.
  }
  document.documentElement.classList.toggle("dark", !dark);
  document.documentElement.style.colorScheme = dark ? "light" : "dark";
}
