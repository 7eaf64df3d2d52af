// Everything a view needs, made once per page.
import { foldOldMilestones } from "../stores/milestones";
import { createContext, useContext } from "react";
import { api, type Api } from "../bridge/api";
import { migratePrefs, readPref, type KV } from "../formats/prefs";
import type { Host } from "../host";
import { ShortcutRegistry } from "../lib/accelerator";
import { openBrowserDb, type BrowserDb } from "../lib/browserDb";
import { ProviderEventLog } from "../stores/providerEvents";
import { memoryKV } from "../lib/memoryKV";
import { Store } from "../lib/store";
import { AccountStore } from "../stores/account";
import { ErrorCapture, routeOf } from "../stores/errors";
import { LibraryStore } from "../stores/library";
import { AgentClisStore } from "../stores/agentClis";
import { AssistantStore } from "../stores/assistant";
import { routineProvider, RoutinesStore } from "../stores/routines";
import { STEP_WRITERS } from "../features/routines/run";
import { McpClientsStore } from "../stores/mcpClients";
import { connectedMcpTools } from "../stores/mcpClientTools";
import { McpServerStore } from "../stores/mcpServer";
import { AlphaxivToolsStore } from "../stores/alphaxivTools";
import { libraryTools } from "../stores/mcpTools";
import { assistantRegistry } from "../stores/assistantRegistry";
import { createRoutine, routineSummaries } from "../stores/routineSummaries";
import { isLocalAddress } from "../stores/openreviewTool";
import { screenView } from "../stores/screenView";
import type { RefreshOutcome } from "../features/openreview/openreview";
import { nativeBuilt } from "../bridge/pendingCommands";
import { NoticeCentre } from "../stores/notices";
import { flushOpenNotes } from "../stores/noteFile";
import { movedKey, NotesStore } from "../stores/notes";
import { PapersStore } from "../stores/papers";
import { DiscoverStore } from "../stores/discover";
import { DevicePresence } from "../stores/presence";
import { SpacePanelStore } from "../stores/spacePanel";
import { WebFindTargets } from "./webFind";
import { LaserPointer } from "./laserPointer";
import { hasPage, preloadLibraryPage } from "../pages/registry";
import { SpacesStore } from "../stores/spaces";
import { followActiveSpace } from "../stores/activeSpace";
import { readSidebar, writeSidebarCollapsed } from "../stores/sidebarPrefs";
import { TabsStore } from "../stores/tabs";
import { SettingsBroadcast } from "../stores/settingsBroadcast";
import { SyncStore } from "../stores/sync";
import { TasksStore } from "../stores/tasks";
import { UpdatesStore, type DownloadProgress } from "../stores/updates";
import type { PreviousCrash } from "./PreviousSession";
import { applyTheme } from "../lib/theme";

export interface UiState {
  paletteOpen: boolean;
  // What the palette's search starts with when it opens.
  paletteQuery: string;
  // The quick switcher over the window's tabs.
  tabSearch: boolean;
  sidebarCollapsed: boolean;
  feedback: { open: boolean; errorId: string | null };
  // The report of the previous run's unexpected end, while it is shown.
  previousCrash: { report: PreviousCrash; errorId: string | null } | null;
  focusSearch: number;
  locked: boolean;
  // The tab that "Split with…" is choosing a partner for.
  splitPicker: string | null;
  // Asked by the voice-mode shortcut: the assistant's voice controls start or end
  // voice mode and clear it.
  voiceToggle: boolean;
  // The group being made (from a tab) or named and coloured.
  groupDialog: { tabId: string } | { groupId: string } | null;
  // The split tab whose "Save as space" dialog is asked for.
  saveSplit: string | null;
  // Raised when another window changed the shared settings: views read them again.
  settingsVersion: number;
  // The Settings dialog and the pane it shows (null: the first one listed).
  settings: { open: boolean; pane: string | null };
  // Set (to the time asked) for the calendar page to open its new-event form; it clears it.
  calendarNewEvent: number;
  // The sync conflict being resolved, by library root.
  syncConflict: string | null;
  // The shares received: null closed, "" open, else open at that share.
  sharesOpen: string | null;
  // Shown instead of the content while the page is hidden with the lock's privacy cover on.
  privacyCover: boolean;
  // What the library page's search starts with next; the page takes it and clears it.
  librarySearchSeed: string | null;
  // Identifiers for the library page's import bar to import at once (from the
  // quick-entry bar); the bar takes them and clears them.
  importSeed: { lines: string[]; at: number } | null;
}

export interface Services {
  host: Host;
  agentClis: AgentClisStore;
  routines: RoutinesStore;
  kv: KV;
  api: Api;
  mac: boolean;
  notices: NoticeCentre;
  errors: ErrorCapture;
  account: AccountStore;
  library: LibraryStore;
  papers: PapersStore;
  discover: DiscoverStore;
  tasks: TasksStore;
  tabs: TabsStore;
  spacePanel: SpacePanelStore;
  webFind: WebFindTargets;
  laser: LaserPointer;
  spaces: SpacesStore;
  shortcuts: ShortcutRegistry;
  ui: Store<UiState>;
  // The browser database, opened on first use; null when the web view refuses it.
  browserDb: () => Promise<BrowserDb | null>;
  presence: DevicePresence;
  // The local MCP server's switch, token and catalog; the main window answers its calls.
  mcp: McpServerStore;
  // Outside MCP servers this program connects to, and each one's state.
  mcpClients: McpClientsStore;
  // Counts the changes of the alphaXiv account made in this window (connected,
  // signed out), so that what shows alphaXiv's parts looks again.
  alphaxivChanges: Store<number>;
  // The research assistant's threads, provider and running turn.
  assistant: AssistantStore;
  broadcast: SettingsBroadcast;
  updates: UpdatesStore;
  notes: NotesStore;
  sync: SyncStore;
  // Sends a usage event, only while the user agrees to usage statistics.
  track: (type: string, props: Record<string, unknown>) => void;
}

// The tabs kept mounted: the preference, and at most 6 on a small touch screen
// (a coarse pointer, the shorter side below 768 px).
export function mountLimit(kv: KV, env: { coarse: boolean; shortSide: number } = screenEnv()): number {
  const pref = readPref(kv, "maxMountedTabs");
  return env.coarse && env.shortSide < 768 ? Math.min(6, pref) : pref;
}

function screenEnv(): { coarse: boolean; shortSide: number } {
  if (typeof window === "undefined" || typeof matchMedia !== "function") return { coarse: false, shortSide: Infinity };
  return { coarse: matchMedia("(pointer: coarse)").matches, shortSide: Math.min(window.screen?.width ?? Infinity, window.screen?.height ?? Infinity) };
}

export function storage(): KV {
  try {
    const ls = window.localStorage;
    const probe = "paperloom.__probe";
    ls.setItem(probe, "1");
    ls.removeItem(probe);
    return ls;
  } catch {
    return memoryKV();
  }
}

export function createServices(host: Host, storageKV: KV = storage()): Services {
  migratePrefs(storageKV);
  foldOldMilestones(storageKV);
  const ui = new Store<UiState>({
    paletteOpen: false, paletteQuery: "", tabSearch: false, sidebarCollapsed: readSidebar(storageKV).collapsed, feedback: { open: false, errorId: null }, previousCrash: null, focusSearch: 0,
    locked: readPref(storageKV, "appLockEnabled"), settingsVersion: 0, splitPicker: null, voiceToggle: false, groupDialog: null, saveSplit: null,
    settings: { open: false, pane: null }, calendarNewEvent: 0, syncConflict: null, sharesOpen: null, privacyCover: false,
    librarySearchSeed: null, importSeed: null,
  });
  // The sidebar's fold is kept for the next start.
  let folded = ui.get().sidebarCollapsed;
  ui.subscribe(() => {
    const now = ui.get().sidebarCollapsed;
    if (now !== folded) writeSidebarCollapsed(storageKV, (folded = now));
  });
  // Made after the broadcast, whose view of the storage it writes through.
  let account: AccountStore | undefined;
  const broadcast = new SettingsBroadcast(
    { label: host.meta.label, emit: (e, p) => host.bridge.emit(e, p), listen: (e, h) => host.listen(e, h) },
    () => {
      if (typeof document !== "undefined") applyTheme(storageKV);
      account?.reload();
      tabs?.store.set((st) => ({ ...st, maxMounted: mountLimit(storageKV) }));
      ui.set((u) => ({ ...u, settingsVersion: u.settingsVersion + 1 }));
    },
  );
  // Every write through the services is seen by the broadcast.
  const kv = broadcast.observe(storageKV);
  const a = api(host);
  const mac = /mac/i.test(navigator.platform);
  let tabs: TabsStore | undefined;
  let services: Services | undefined;
  const notices = new NoticeCentre({
    kv,
    system: (title, body) => {
      if (!readPref(kv, "desktopNotifications") || document.hasFocus()) return;
      if (typeof Notification !== "undefined" && Notification.permission === "granted") new Notification(title, { body });
    },
  });
  window.addEventListener("storage", (e) => {
    if (e.key === NoticeCentre.storageKey) notices.reload();
  });
  const errors = new ErrorCapture({
    kv, notices,
    emit: (type, props) => {
      if (readPref(kv, "analyticsConsent") !== "granted" || type.length > 64) return;
      void a.analyticsEmit(type, props).catch(() => {});
    },
    route: () => routeOf(location.pathname, location.hash),
    breadcrumb: () => {
      const t = tabs?.active();
      return { activeTabKind: t?.kind ?? null, activeTabTitle: t?.entityKey ?? null, activeDocumentPath: null, route: routeOf(location.pathname, location.hash) };
    },
  });
  const tasks = new TasksStore(host, a);
  tabs = new TabsStore(kv, host.meta.label);
  tabs.store.set((st) => ({ ...st, maxMounted: mountLimit(kv) }));
  let db: Promise<BrowserDb | null> | undefined;
  const accountStore = new AccountStore(kv, a, () => host.capabilities.platform, () => host.meta.version || "0");
  account = accountStore;
  const library = new LibraryStore(host, a, notices);
  const papers = new PapersStore(host, a, notices, tasks, () => readPref(kv, "reprocessSettings").concurrency);
  library.onOpening = (root) => {
    papers.prefetch(root);
    preloadLibraryPage();
  };
  library.onIndexChanged = (root) => void papers.load(root, true);
  library.onOpened = (_root, workspace) => {
    if (readPref(kv, "analyticsConsent") !== "granted") return;
    void a.analyticsEmit("workspace_opened", { spaces: Array.isArray(workspace?.workspaces) ? workspace.workspaces.length : 0 }).catch(() => {});
  };
  library.firstRowsShown = (root) => papers.firstRowsShown(root);
  // The window's tabs follow its library.
  library.store.subscribe(() => {
    const l = library.store.get();
    if (l.status === "open" && l.root) tabs!.useLibrary(l.root);
    tasks.useLibrary(kv, l.status === "open" ? l.root : null);
  });
  const presence = new DevicePresence({
    kv, api: a, client: accountStore.client, notices,
    signedIn: () => accountStore.signedIn, root: () => (library.store.get().status === "open" ? library.store.get().root : null),
    platform: () => host.capabilities.platform, version: () => host.meta.version,
    open: (kind, entityKey) => { tabs!.open(kind, entityKey, { preview: false }); return true; },
    hasPaper: (id) => papers.store.get().rows.some((r) => r.id === id),
    hasPage: (kind) => hasPage(kind),
    focus: () => window.focus(),
    visible: () => typeof document === "undefined" || document.visibilityState === "visible",
  });
  const notes = new NotesStore({
    host, api: a, notices,
    open: (kind, entityKey) => tabs!.open(kind, entityKey),
    beforeChange: flushOpenNotes,
    // Tabs of a renamed or moved file or folder follow it; those of a trashed one close.
    moved: (from, to) => {
      for (const t of tabs!.store.get().tabs) {
        const key = movedKey(t.entityKey, from, to);
        if (key) tabs!.pointTo(t.id, t.kind, key);
      }
      const root = library.store.get().root;
      if (services && root) {
        const s = services;
        void import("../stores/graphMoves").then((m) => m.rewriteGraphsAfterMove(s, root, from, to));
      }
    },
    trashed: (path) => {
      for (const t of tabs!.store.get().tabs) if (movedKey(t.entityKey, path, path)) tabs!.close(t.id);
    },
  });
  const sync = new SyncStore({
    api: a, notices, listen: (e, h) => host.listen(e, h),
    root: () => library.store.get().root,
    openConflict: (root) => ui.set((u) => ({ ...u, syncConflict: root })),
    reload: () => {
      const root = library.store.get().root;
      if (root) void papers.load(root, true);
      void notes.load();
    },
  });
  const libraryRoot = () => (library.store.get().status === "open" ? library.store.get().root : null);
  let routinesRef: RoutinesStore | undefined;
  let assistantRef: AssistantStore | undefined;
  const registry = assistantRegistry({
    commands: host.commands, root: libraryRoot, kv,
    open: (kind, entityKey) => tabs!.open(kind, entityKey, { preview: false }),
    ocr: () => host.capabilities.appleVisionOcr,
    paperOnScreen: () => (tabs!.active()?.kind === "paper" ? tabs!.active()!.entityKey : null),
    openBeside: (kind, entityKey) => {
      const active = tabs!.active();
      if (active) tabs!.splitWith(active.id, { kind, entityKey });
      else tabs!.open(kind, entityKey, { preview: false });
    },
    routines: () => routineSummaries(routinesRef),
    createRoutine: (r) => createRoutine(routinesRef, r),
    sidebar: { tree: () => notes.store.get().tree, openEntry: (e) => notes.openEntry(e) },
    // The chat's effort level and model, through the assistant made just below.
    discovery: {
      level: () => assistantRef!.discovery().level(),
      expand: (q) => assistantRef!.discovery().expand!(q),
      broaden: (q, done, n) => assistantRef!.discovery().broaden!(q, done, n),
      rerank: (q, c) => assistantRef!.discovery().rerank!(q, c),
    },
    ...(nativeBuilt("openreview_refresh_forum") ? {
      openreview: {
        refresh: (forumId: string) => host.invoke<RefreshOutcome>("openreview_refresh_forum", { forumId }),
        providerLocal: () => isLocalAddress(assistantRef?.providerAddress() ?? ""),
        confirm: async (question: string) => (await assistantRef!.ask(question, ["Send them", "Don't send"])) === "Send them",
      },
    } : {}),
    devices: {
      available: () => readPref(kv, "deviceAwarenessEnabled") && accountStore.signedIn,
      selfId: () => presence.deviceId,
      devices: async () => (await accountStore.client.devices()).devices,
      send: async (target, kind, payload) => accountStore.client.sendDeviceCommand(target, presence.deviceId, kind, payload),
      syncHere: async () => {
        const root = libraryRoot();
        if (!root) throw new Error("No library is open in Orvanta.");
        await a.autocommitNow(root);
      },
    },
  });
  // Outside clients reach the same registry; writing tools ask the user in this window.
  const mcp = new McpServerStore(host.commands, kv, () => registry.all(), true);
  const chatTools = { enabled: () => registry.enabled() };
  // The account can be connected or dropped in Settings at any time: each chat
  // turn and each return to the window looks again.
  const alphaxivTools = new AlphaxivToolsStore(host.commands);
  void alphaxivTools.refresh();
  const alphaxivChanges = new Store(0);
  alphaxivChanges.subscribe(() => void alphaxivTools.refresh());
  if (typeof window !== "undefined") window.addEventListener("focus", () => void alphaxivTools.refresh());
  // Outside servers' tools join while their connections last; each call asks first.
  const mcpClients = new McpClientsStore(host.commands, kv);
  void mcpClients.connectRemembered();
  const assistant = new AssistantStore({
    commands: host.commands, bridge: host.bridge, kv,
    tools: () => [...chatTools.enabled(), ...alphaxivTools.tools(), ...connectedMcpTools(host.commands, mcpClients.store.get())],
    prepareTools: () => alphaxivTools.refresh(), root: libraryRoot,
    notify: (title, body) => void notices.push({ level: "warning", source: "Assistant", title, ...(body ? { body } : {}) }),
    view: () => screenView(tabs!.active(), papers.store.get().rows, libraryRoot()),
    events: new ProviderEventLog(kv, () => (db ??= openBrowserDb())),
  });
  assistantRef = assistant;
  followLibraryForAssistant(library, assistant);
  const routines = new RoutinesStore({
    commands: host.commands,
    channel: (on) => host.bridge.channel(on),
    // The library's read tools, and the two writing tools a routine may use: a task
    // and an event only add something of the user's own (an assistant routine
    // still leaves them as proposals).
    tools: (root) => [...libraryTools(host.commands, () => root), ...registry.enabled().filter((t) => STEP_WRITERS.has(t.name))],
    deviceId: () => presence.deviceId,
    notify: (n) => { notices.push(n); },
    provider: (id) => routineProvider(assistant, id),
    listen: (event, handler) => host.listen(event, handler),
    onFocus: (handler) => {
      window.addEventListener("focus", handler);
      return () => window.removeEventListener("focus", handler);
    },
  });
  routinesRef = routines;
  followLibraryForRoutines(library, routines);
  const track = (type: string, props: Record<string, unknown>) => {
    if (readPref(kv, "analyticsConsent") !== "granted" || type.length > 64) return;
    void a.analyticsEmit(type, props).catch(() => {});
  };
  tabs.onTabMade = (kind) => track("feature_used", { feature: "tab_opened", kind });
  const spaces = new SpacesStore(host, a);
  followActiveSpace(kv, tabs, () => library.store.get().root, () => spaces.store.get().files, (fn) => spaces.store.subscribe(fn));
  services = {
    track,
    notes, sync, mcp, assistant, mcpClients, alphaxivChanges, agentClis: new AgentClisStore(host.commands), routines,
    browserDb: () => (db ??= openBrowserDb()),
    presence, account: accountStore, library, papers, discover: new DiscoverStore(a),
    host, kv, api: a, mac, notices, errors,
    tasks, tabs, spacePanel: new SpacePanelStore(kv, tabs), spaces, webFind: new WebFindTargets(),
    laser: new LaserPointer({ setActive: (on) => a.laserSetActive(on) }),
    shortcuts: new ShortcutRegistry(mac),
    ui, broadcast,
    updates: new UpdatesStore(kv, (endpoint) => a.updaterCheck(endpoint), (n) => notices.push(n), Date.now, {
      download: () => a.updaterDownload(),
      install: () => a.updaterInstall(),
      clearCache: () => a.updaterClearCache(),
      defaultEndpoint: () => a.updateServerDefaultUrl(),
      onProgress: (h) => host.listen<DownloadProgress>("updater://progress", h),
    }),
  };
  return services;
}

export const ServicesContext = createContext<Services | null>(null);

export function useServices(): Services {
  const s = useContext(ServicesContext);
  if (!s) throw new Error("services are not provided");
  return s;
}

// The scheduler runs while a library is open, in one window per library: the
// first window to take the library's lock (where the page offers locks).
// The saved chats are files of the open library: each library has its own.
function followLibraryForAssistant(library: LibraryStore, assistant: AssistantStore): void {
  let current: string | null | undefined;
  const follow = () => {
    const s = library.store.get();
    const root = s.status === "open" ? s.root : null;
    if (root === current) return;
    current = root;
    void assistant.openLibrary(root);
  };
  library.store.subscribe(follow);
  follow();
}

function followLibraryForRoutines(library: LibraryStore, routines: RoutinesStore): void {
  let current: string | null = null;
  let releaseLock: (() => void) | null = null;
  const follow = () => {
    const s = library.store.get();
    const root = s.status === "open" ? s.root : null;
    if (root === current) return;
    current = root;
    releaseLock?.();
    releaseLock = null;
    void routines.detach();
    if (!root) return;
    const locks = (globalThis.navigator as Navigator | undefined)?.locks;
    if (!locks) {
      void routines.attach(root);
      return;
    }
    void locks.request(`pl-routines:${root}`, { ifAvailable: true }, (lock) => {
      if (!lock || current !== root) return undefined;
      void routines.attach(root);
      return new Promise<void>((resolve) => { releaseLock = resolve; });
    });
  };
  library.store.subscribe(follow);
  follow();
}
