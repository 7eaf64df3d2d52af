import { nativeBuilt } from "../bridge/pendingCommands";
import { startWatch, WATCH_CHANGED } from "../features/openreview/openreview";
import { openSeededSpace } from "./seededSpace";
import { installWindowRouting, windowPort } from "./windowRouting";
import { installQuickEntryTarget, quickEntryPort } from "./quickEntryTarget";
import { useEffect, useRef, useState } from "react";
import { startZoteroBackgroundSync, ZoteroSyncStore } from "../stores/zoteroSync";
import { readPref, sessionIsValid, writePref } from "../formats/prefs";
import { browserPermissionPort, ensurePermission } from "./notificationPermission";
import { Logo } from "../components/Logo";
import { moveLegacyTraces } from "../lib/browserDb";
import { startBatterySaver, type BatteryStatus } from "../stores/batterySaver";
import { trackOpenedPapers } from "../stores/recentPapers";
import { noteMemory, startRollups } from "../stores/usageRollup";
import { cameBack, guidanceOffer } from "../stores/guidanceOffer";
import { countNoteFiles } from "./guidance";
import { startUsage } from "../stores/usage";
import { beginStart, crashDetails, crashPromptTitle, feedbackReminder, recordScreen, SAFE_START_NOTICE, settled, settleOnQuit } from "../stores/startHealth";
import { useStore } from "../lib/store";
import { CommandPalette } from "./CommandPalette";
import { FeedbackDialog } from "./FeedbackDialog";
import { isPreviousCrash, PreviousSession } from "./PreviousSession";
import { guardVisibility, shareLockState } from "./appLock";
import { HeldLibraryDialog } from "./HeldLibrary";
import { LockScreen } from "./LockScreen";
import { Notices } from "./Notices";
import { Onboarding } from "./Onboarding";
import { Picker } from "./Picker";
import { InPageMenu } from "./InPageMenu";
import { installFindShortcut, installMenuBridge, installZoomRestore } from "./menuBridge";
import { openNewWindow, registerShortcuts } from "./shortcuts";
import { SettingsDialog } from "./settings/SettingsDialog";
import { SignIn } from "./SignIn";
import { SyncConflictDialog } from "./SyncConflict";
import { ObsidianAutoExport } from "../features/share/ObsidianExport";
import { ReceivedShares } from "../features/share/ReceivedShares";
import { LocalDoors } from "./LocalDoors";
import { installWindowEvents } from "./windowEvents";
import { TabSearch } from "./TabSearch";
import { useServices, type Services } from "./services";
import { Workspace } from "./Workspace";

export type RootMode = "signedOut" | "picker" | "onboarding" | "workspace";

export function rootMode(signedIn: boolean, libraryOpen: boolean, pickerOpen: boolean, onboarding = false): RootMode {
  if (!signedIn) return "signedOut";
  if (!libraryOpen || pickerOpen) return "picker";
  if (onboarding) return "onboarding";
  return "workspace";
}

const inTextField = (t: EventTarget | null) =>
  t instanceof HTMLElement && (t.isContentEditable || t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT");

// The root view's effects, started once per page.
function useRootEffects(s: Services): void {
  const [health] = useState(() => beginStart(s.kv, Date.now(), s.host.meta.label));
  const [back] = useState(() => cameBack(s.kv, Date.now()));
  // Each library that opens may offer the setup guidance once (window "main" speaks for the program).
  const openRoot = useStore(s.library.store).status === "open" ? s.library.store.get().root : null;
  useEffect(() => {
    if (!openRoot || s.host.meta.label !== "main") return;
    const n = guidanceOffer(s.kv, openRoot, back);
    if (n) s.notices.push(n);
  }, [s, openRoot, back]);
  useEffect(() => {
    const offs: (() => void)[] = [];
    offs.push(s.tasks.start());
    offs.push(s.sync.start());
    offs.push(trackOpenedPapers(s.kv, s.tabs));
    if (!s.host.capabilities.isMobile) offs.push(s.broadcast.start());
    offs.push(s.updates.start());
    // Desktop notifications need the system's permission while they are on.
    void ensurePermission(readPref(s.kv, "desktopNotifications"), browserPermissionPort()).then(({ notice }) => {
      if (notice) s.notices.push(notice);
    });
    offs.push(s.account.startHeartbeat());
    // Device presence runs in window "main" only.
    if (s.host.meta.label === "main") {
      void s.presence.checkMachine().finally(() => { if (s.presence.enabled()) offs.push(s.presence.start()); });
      offs.push(s.presence.attachTriggers((event, handler) => s.host.listen(event, handler)));
    }
    offs.push(registerShortcuts(s));
    if (!s.host.capabilities.isMobile) offs.push(installMenuBridge(s));
    offs.push(installZoomRestore(s));
    offs.push(installFindShortcut(s));
    offs.push(installWindowEvents(s));
    if (!s.host.capabilities.isMobile) offs.push(installWindowRouting(s.tabs, windowPort(s)));
    // The quick-entry bar asks the window it targets; only desktop windows are targets.
    if (!s.host.capabilities.isMobile) offs.push(installQuickEntryTarget(quickEntryPort(s)));
    offs.push(openSeededSpace(s));
    // The alive stamp.
    const stamp = () => {
      try {
        s.kv.setItem("paperloom.last-alive-at.v1", String(Date.now()));
      } catch {
        // No storage: no stamp.
      }
    };
    stamp();
    const aliveTimer = setInterval(stamp, 60_000);
    const onHide = () => stamp();
    // A page that unloads on its own (a reload, a navigation, the window
    // closing) or that the program's quit ends did not stop: only an ended page
    // process leaves the start unsettled.
    const onUnload = () => settled(s.kv, s.host.meta.label);
    window.addEventListener("pagehide", onUnload);
    offs.push(settleOnQuit((event, handler) => s.host.listen(event, handler), s.kv, s.host.meta.label));
    window.addEventListener("pagehide", onHide);
    window.addEventListener("beforeunload", onHide);
    document.addEventListener("visibilitychange", onHide);
    offs.push(() => {
      clearInterval(aliveTimer);
      window.removeEventListener("pagehide", onHide);
      window.removeEventListener("pagehide", onUnload);
      window.removeEventListener("beforeunload", onHide);
      document.removeEventListener("visibilitychange", onHide);
    });
    // A lock that is on without a passcode is turned off.
    if (s.ui.get().locked) {
      void s.api.hasPasscode().then((has) => {
        if (!has) {
          writePref(s.kv, "appLockEnabled", false);
          s.ui.set((u) => ({ ...u, locked: false }));
        }
      }).catch(() => s.ui.set((u) => ({ ...u, locked: false })));
    }
    // The battery saver: only the active tab mounted while the battery is low.
    offs.push(startBatterySaver({
      read: () => s.host.invoke<BatteryStatus | null>("battery_status", {}),
      isOn: () => s.tabs.store.get().batterySaver,
      set: (on) => s.tabs.store.set((t) => ({ ...t, batterySaver: on })),
      notice: (n) => s.notices.push(n),
      tabLimit: () => s.tabs.store.get().maxMounted,
    }));
    // Usage statistics, only while the user agrees; the window "main" speaks for the program.
    if (s.host.meta.label === "main") {
      offs.push(startUsage({
        consent: () => readPref(s.kv, "analyticsConsent") === "granted",
        emit: (type, props) => void s.api.analyticsEmit(type, props).catch(() => {}),
        profile: () => s.api.systemProfile(),
        memory: () => s.api.appMemoryUsage(),
        version: s.host.meta.version || "0",
        platform: s.host.capabilities.platform,
        signedIn: () => !!s.account.store.get().session,
        focused: () => document.hasFocus(),
        onMemory: (bytes) => noteMemory(s.kv, Date.now(), bytes, s.track),
      }));
      offs.push(startRollups({
        kv: s.kv, now: () => Date.now(), consent: () => readPref(s.kv, "analyticsConsent") === "granted", emit: s.track,
        activeKind: () => s.tabs.active()?.kind ?? null,
        onTabs: (fn) => s.tabs.store.subscribe(fn),
        onInput: (fn) => {
          const names = ["keydown", "pointerdown", "wheel", "touchstart"] as const;
          for (const n of names) window.addEventListener(n, fn, { passive: true, capture: true });
          return () => { for (const n of names) window.removeEventListener(n, fn, { capture: true }); };
        },
        focused: () => document.hasFocus(), visible: () => document.visibilityState === "visible",
        library: () => {
          const l = s.library.store.get();
          if (l.status !== "open" || !l.root) return null;
          const files = countNoteFiles(s.notes.store.get().tree);
          return { root: l.root, papers: s.papers.store.get().rows.length, notes: files.note ?? 0, canvases: files.canvas ?? 0, boards: files.board ?? 0, spaces: s.spaces.store.get().files.length };
        },
        diskUsage: (root) => s.api.diskUsage(root),
      }));
    }
    offs.push(shareLockState({
      label: s.host.meta.label, kv: s.kv, locked: () => s.ui.get().locked,
      setLocked: (on) => s.ui.set((u) => ({ ...u, locked: on })),
      subscribe: (fn) => s.ui.subscribe(fn),
      emit: (event, payload) => void Promise.resolve(s.host.bridge.emit(event, payload)).catch(() => {}),
      listen: (event, handler) => s.host.listen(event, handler),
    }));
    // The lock's grace time and privacy cover follow the page's visibility.
    offs.push(guardVisibility({
      kv: s.kv, now: () => Date.now(),
      lock: () => s.ui.set((u) => ({ ...u, locked: true })),
      cover: (on) => s.ui.set((u) => (u.privacyCover === on ? u : { ...u, privacyCover: on })),
      secure: (on) => void s.api.setSecureWindow(on).catch(() => {}),
    }));
    // Keys are seen before any view.
    const onKey = (e: KeyboardEvent) => {
      const mod = s.mac ? e.metaKey : e.ctrlKey;
      if (mod && e.shiftKey && !e.altKey && e.code === "KeyP") {
        e.preventDefault();
        s.ui.set((u) => ({ ...u, paletteOpen: !u.paletteOpen, tabSearch: false }));
        return;
      }
      if (mod && e.shiftKey && !e.altKey && e.code === "KeyF" && s.library.store.get().status === "open") {
        e.preventDefault();
        s.tabs.open("home", "papers");
        s.ui.set((u) => ({ ...u, focusSearch: u.focusSearch + 1 }));
        return;
      }
      // The window's own find key searches the page of a web view shown in the tab.
      const findKey = s.mac ? e.metaKey && e.altKey && !e.shiftKey && e.code === "KeyF" : e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey && e.code === "KeyH";
      if (findKey && !inTextField(e.target) && s.webFind.openShown()) {
        e.preventDefault();
        return;
      }
      if (s.shortcuts.handle(e, inTextField(e.target))) e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    offs.push(() => window.removeEventListener("keydown", onKey));
    // A second start of the program asks the focused window for a new window.
    offs.push(s.host.listen<string>("app:new-window", (label) => {
      if (label === s.host.meta.label) void openNewWindow(s);
    }));
    offs.push(s.host.listen<string>("menu:open-recent", (root) => {
      if (typeof root === "string") void s.library.open(root);
    }));
    // The previous run's crash report, once; after a safe start the page opens on the dashboard.
    let prompted = false;
    void s.api.crashReportTakePrevious().then((report) => {
      if (!report || typeof report !== "object") return;
      const summary = String((report as { summary?: unknown }).summary ?? "The program ended unexpectedly.");
      const cause = String((report as { cause?: unknown }).cause ?? "");
      const details = crashDetails(isPreviousCrash(report) ? report.details : undefined, cause, health,
        // Without any tab (nothing read yet) where it reopened is not known.
        s.tabs.active()?.kind);
      const id = s.errors.capture({ kind: "native_crash", error: Object.assign(new Error(summary), { name: "NativeCrash" }), component: "native", op: cause, details });
      // The end of the page's own process is told as a prompt: the program ran
      // on and the page is back, so there is no ended session to show.
      if (isPreviousCrash(report) && s.host.meta.label === "main" && cause !== "webcontent") {
        // The report itself, with feedback one step away; the error entry carries it along.
        s.errors.markReported(id, Date.now());
        s.ui.set((u) => ({ ...u, previousCrash: { report, errorId: id } }));
        prompted = true;
        return;
      }
      const entry = s.errors.find(id);
      if (entry) prompted = s.errors.offer(entry, Date.now(), true, crashPromptTitle(cause, health.safe)) !== false;
    }).catch(() => {}).finally(() => {
      if (health.safe && !prompted) s.notices.push(SAFE_START_NOTICE);
    });
    // The page has settled once it has run for a while without stopping.
    const settleTimer = setTimeout(() => settled(s.kv, s.host.meta.label), 15_000);
    offs.push(() => clearTimeout(settleTimer));
    offs.push(s.tabs.store.subscribe(() => recordScreen(s.kv, s.tabs.active()?.kind ?? null, false, s.host.meta.label)));
    // The feedback reminder, at start and once an hour.
    const remind = () => { const n = feedbackReminder(s.kv, Date.now()); if (n) s.notices.push(n); };
    remind();
    const remindTimer = setInterval(remind, 3_600_000);
    offs.push(() => clearInterval(remindTimer));
    s.errors.offerPendingAtStart();
    void s.browserDb().then((db) => moveLegacyTraces(s.kv, db)).catch(() => {});
    return () => offs.forEach((off) => off());
  }, [s]);

  // Menu state follows the open library, and so does the presence round.
  const root = useStore(s.library.store).root;
  const safeOpened = useRef(false);
  useEffect(() => {
    if (!health.safe || !root || safeOpened.current) return;
    safeOpened.current = true;
    s.tabs.open("dashboard", "main");
  }, [s, root, health.safe]);
  const session = useStore(s.account.store).session;
  useEffect(() => {
    if (s.host.meta.label !== "main") return;
    if (s.presence.enabled()) {
      s.presence.start();
      s.presence.bringForward();
    }
  }, [s, root, session]);
  // The open library's background Zotero pass; it stops when the library closes.
  useEffect(() => {
    if (!root || s.host.meta.label !== "main") return;
    return startZoteroBackgroundSync(new ZoteroSyncStore(s.host, s.api, s.notices), root);
  }, [s, root]);
  // The main window keeps the local MCP server in line with its switch and runs its tool calls.
  useEffect(() => {
    if (s.host.meta.label !== "main" || s.host.capabilities.isMobile || !nativeBuilt("mcp_start")) return;
    return s.mcp.start((event, handler) => s.host.listen(event, handler));
  }, [s]);
  // The OpenReview watch runs in the main window only.
  useEffect(() => {
    if (s.host.meta.label !== "main" || !nativeBuilt("openreview_refresh_forum")) return;
    let stop = startWatch(s);
    const restart = () => { stop(); stop = startWatch(s); };
    window.addEventListener(WATCH_CHANGED, restart);
    return () => { stop(); window.removeEventListener(WATCH_CHANGED, restart); };
  }, [s]);
  useEffect(() => {
    document.title = root ? `${root.split("/").pop()} — Orvanta` : "Orvanta";
  }, [root]);
  // The native side learns the account session (and the analytics endpoint its
  // key) at start and whenever the session or the site changes.
  const siteUrl = useStore(s.account.store).siteUrl;
  const token = session && sessionIsValid(session) ? session.token : null;
  useEffect(() => {
    void s.api.setSessionToken(token, siteUrl || null).catch(() => {});
    void s.api.analyticsSetEndpoint(siteUrl || null, token, s.host.meta.version || "0", s.host.capabilities.platform).catch(() => {});
  }, [s, token, siteUrl]);
}

function Splash({ leaving }: { leaving: boolean }) {
  return (
    <div className={`splash ${leaving ? "is-leaving" : ""}`} aria-hidden={leaving}>
      <Logo size={56} />
      <div className="splash-word">Orvanta</div>
      <span className="spinner" />
    </div>
  );
}

export function Root() {
  const s = useServices();
  const account = useStore(s.account.store);
  const lib = useStore(s.library.store);
  const ui = useStore(s.ui);
  useRootEffects(s);
  const signedIn = sessionIsValid(account.session);
  const mode = rootMode(signedIn, lib.status === "open", lib.pickerOpen, lib.onboarding);
  const bootstrapping = signedIn && lib.status === "opening" && !lib.pickerOpen;
  const [splash, setSplash] = useState<"shown" | "leaving" | "gone">("gone");
  useEffect(() => {
    if (bootstrapping) setSplash("shown");
    else if (splash === "shown") {
      setSplash("leaving");
      const t = setTimeout(() => setSplash("gone"), 320);
      return () => clearTimeout(t);
    }
  }, [bootstrapping]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    document.getElementById("pl-boot-stage")?.classList.add("is-leaving");
    const t = setTimeout(() => document.getElementById("pl-boot-stage")?.remove(), 280);
    return () => clearTimeout(t);
  }, []);

  if (ui.locked) return <LockScreen />;
  return (
    <div className="root" data-root-mode={mode}>
      {mode === "signedOut" && <SignIn />}
      {mode === "picker" && <Picker />}
      {mode === "onboarding" && <Onboarding />}
      {mode === "workspace" && <Workspace />}
      {mode === "workspace" && <CommandPalette />}
      {mode === "workspace" && <TabSearch />}
      {splash !== "gone" && <Splash leaving={splash === "leaving"} />}
      {ui.privacyCover && <div className="privacy-cover" aria-label="Orvanta"><Logo size={64} /></div>}
      {mode !== "signedOut" && <SettingsDialog />}
      {mode !== "signedOut" && <HeldLibraryDialog />}
      {mode === "workspace" && <SyncConflictDialog />}
      {mode === "workspace" && <ReceivedShares />}
      {mode === "workspace" && <ObsidianAutoExport />}
      {mode === "workspace" && <InPageMenu />}
      {mode === "workspace" && <LocalDoors />}
      <Notices />
      <FeedbackDialog />
      <PreviousSession />
    </div>
  );
}
