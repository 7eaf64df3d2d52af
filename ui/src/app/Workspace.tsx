import { Suspense, useCallback, useEffect, useRef, useState, type CSSProperties, type MouseEvent as ReactMouseEvent } from "react";
import { Menu, type MenuEntry } from "../components/Menu";
import { isSplitTab } from "../formats/splits";
import type { TabKind } from "../formats/tabs";
import { readPref } from "../formats/prefs";
import { Icon } from "../components/Icon";
import { ordered } from "../formats/tabs";
import { useStore } from "../lib/store";
import { libraryName } from "../stores/library";
import { useEventReminders } from "../stores/calendar";
import { unreadCount } from "../stores/notices";
import { pageFor } from "../pages/registry";
import { nativeBuilt } from "../bridge/pendingCommands";
import { ErrorBoundary } from "./ErrorBoundary";
import { NotesTree } from "./NotesTree";
import { moveSection, readSidebar, sectionOrder, SIDEBAR_SECTIONS, writeSidebarOrder, type SidebarSection } from "../stores/sidebarPrefs";
import { useServices } from "./services";
import { newSpace, openSettings } from "./shortcuts";
import { SidePane } from "./SidePane";
import { AssistantDock } from "./AssistantDock";
import { McpApprovals } from "./McpApprovals";
import { SplitPicker } from "./SplitPicker";
import { TabBar, useTabTitle } from "./TabBar";

function Sidebar() {
  const services = useServices();
  const { library, tabs, ui, spaces } = services;
  const spaceFiles = useStore(spaces.store).files;
  const lib = useStore(library.store);
  const tabState = useStore(tabs.store);
  const collapsed = useStore(ui).sidebarCollapsed;
  const active = tabState.tabs.find((t) => t.id === tabState.activeTabId);
  const is = (kind: string, key: string) => active?.kind === kind && active.entityKey === key;
  const root = lib.root!;
  const lists = [...(lib.workspace?.lists ?? [])].sort((a, b) => Number(b.pinned) - Number(a.pinned) || a.order - b.order);
  const [menu, setMenu] = useState<{ x: number; y: number; kind: TabKind; entityKey: string; label: string } | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  // The order of the sections is the researcher's, moved from a section heading's menu.
  const [order, setOrder] = useState(() => sectionOrder(readSidebar(services.kv).tabOrder));
  const [moving, setMoving] = useState<{ x: number; y: number; section: SidebarSection } | null>(null);
  const closeMoving = useCallback(() => setMoving(null), []);
  const sectionMenu = (section: SidebarSection) => (e: ReactMouseEvent<HTMLElement>) => {
    const heading = (e.target as Element).closest(".side-heading");
    if (!heading || e.defaultPrevented) return;
    e.preventDefault();
    const r = heading.getBoundingClientRect();
    setMoving({ x: e.clientX || r.left, y: e.clientY || r.bottom, section });
  };
  // Right-click (or the menu key) on an entry: open it here, beside the current
  // tab as a split, or in the side pane.
  const entryMenu = (kind: TabKind, entityKey: string, label: string) => (e: ReactMouseEvent<HTMLElement>) => {
    e.preventDefault();
    const r = e.currentTarget.getBoundingClientRect();
    setMenu({ x: e.clientX || r.left, y: e.clientY || r.bottom, kind, entityKey, label });
  };
  if (collapsed) return null;
  const menuEntries = (m: NonNullable<typeof menu>): MenuEntry[] => {
    const current = tabs.active();
    const beside = !!current && !(current.kind === m.kind && current.entityKey === m.entityKey) && (current.kind !== "space" || isSplitTab(current));
    return [
      { label: "Open", run: () => tabs.open(m.kind, m.entityKey, { preview: false }) },
      ...(m.kind !== "space" ? [{ label: "Open beside", disabled: !beside, run: () => { if (current) tabs.splitWith(current.id, { kind: m.kind, entityKey: m.entityKey }); } }] : []),
      { label: "Open in side pane", run: () => services.spacePanel.show({ kind: m.kind, entityKey: m.entityKey }) },
    ];
  };
  return (
    <nav className="sidebar" aria-label="Library">
      {menu && <Menu x={menu.x} y={menu.y} label={menu.label} entries={menuEntries(menu)} onClose={closeMenu} />}
      {moving && (
        <Menu x={moving.x} y={moving.y} label="Section order" onClose={closeMoving} entries={[
          { label: "Move section up", disabled: order[0] === moving.section, run: () => setOrder(moveSection(services.kv, moving.section, -1)) },
          { label: "Move section down", disabled: order.at(-1) === moving.section, run: () => setOrder(moveSection(services.kv, moving.section, 1)) },
          { separator: true },
          { label: "Default order", disabled: order.every((x, i) => x === SIDEBAR_SECTIONS[i]), run: () => { writeSidebarOrder(services.kv, []); setOrder(sectionOrder([])); } },
        ]} />
      )}
      <button className="library-switch" title="Switch library" onClick={() => library.showPicker(true)}>
        <span className="lib-avatar">{libraryName(root).slice(0, 1).toUpperCase()}</span>
        <span className="ellipsis"><b>{libraryName(root)}</b></span>
        <Icon name="chevron" className="rot90" />
      </button>
      <div className="side-section">
        <button id="nav-dashboard" className={`nav-item ${is("dashboard", "main") ? "active" : ""}`} onClick={() => tabs.open("dashboard", "main")}>
          <Icon name="home" /> Dashboard
        </button>
        <button id="nav-all-documents" className={`nav-item ${is("home", "papers") ? "active" : ""}`} onClick={() => tabs.open("home", "papers")} onContextMenu={entryMenu("home", "papers", "All documents")}>
          <Icon name="library" /> All documents
        </button>
        <button id="nav-network-graph" className={`nav-item ${is("home", "notes-graph") ? "active" : ""}`} onClick={() => tabs.open("home", "notes-graph")}>
          <Icon name="graph" /> Network graph
        </button>
        <button className={`nav-item ${is("folder", `${root}/notes`) ? "active" : ""}`} onClick={() => tabs.open("folder", `${root}/notes`, { preview: false })} onContextMenu={entryMenu("folder", `${root}/notes`, "Notes")}>
          <Icon name="note" /> Notes
        </button>
        <button id="nav-discover" className={`nav-item ${is("search", "main") ? "active" : ""}`} onClick={() => tabs.open("search", "main")}><Icon name="search" /> Discover</button>
        {nativeBuilt("recommend_by_cocitation") && <button id="nav-recommendations" className={`nav-item ${is("recommendations", "main") ? "active" : ""}`} onClick={() => tabs.open("recommendations", "main")}><Icon name="link" /> Recommendations</button>}
        {nativeBuilt("openreview_list_submissions") && <button id="nav-openreview" className={`nav-item ${is("openreview", "main") ? "active" : ""}`} onClick={() => tabs.open("openreview", "main", { preview: false })}><Icon name="flag" /> OpenReview</button>}
        <button id="nav-import" className={`nav-item ${is("import", "main") ? "active" : ""}`} onClick={() => tabs.open("import", "main")}><Icon name="import" /> Import</button>
        <button id="nav-calendar" className={`nav-item ${is("calendar", "main") ? "active" : ""}`} onClick={() => tabs.open("calendar", "main")}><Icon name="calendar" /> Calendar</button>
        <button id="nav-routines" className={`nav-item ${is("routines", "main") ? "active" : ""}`} onClick={() => tabs.open("routines", "main")}><Icon name="routine" /> Routines</button>
      </div>
      {order.map((section) => (
        <div key={section} className="side-movable" data-section={section} onContextMenu={sectionMenu(section)}>
          {section === "spaces" && (
            <div className="side-section">
              <div className="side-heading">
                <span>Spaces</span>
                <button className="icon-btn" id="new-space" title="New space" aria-label="New space" onClick={() => void newSpace(services)}><Icon name="plus" size={14} /></button>
              </div>
              {spaceFiles.length === 0 && <p className="side-empty">No spaces yet</p>}
              {spaceFiles.map((f) => (
                <button key={f.path} className={`nav-item ${is("space", f.path) ? "active" : ""}`} title={f.path.slice(root.length + 1)} onClick={() => tabs.open("space", f.path)} onContextMenu={entryMenu("space", f.path, f.name)}>
                  <Icon name="split" /> <span className="ellipsis">{f.name}</span>
                  {f.doc && <span className="count">{f.doc.widgets.length}</span>}
                </button>
              ))}
            </div>
          )}
          {section === "notes" && <NotesTree />}
          {section === "lists" && (
            <div className="side-section">
              <div className="side-heading">
                <span>Lists</span>
                <button className="icon-btn" title="New list" aria-label="New list" onClick={() => void newList(library)}><Icon name="plus" size={14} /></button>
              </div>
              {lists.length === 0 && <p className="side-empty">No lists yet</p>}
              {lists.map((l) => (
                <button key={l.id} className={`nav-item ${is("list", l.id) ? "active" : ""}`} onClick={() => tabs.open("list", l.id)} onContextMenu={entryMenu("list", l.id, l.name)}>
                  <Icon name={l.pinned ? "pin" : "list"} /> <span className="ellipsis">{l.name}</span>
                  <span className="count">{l.items.length}</span>
                </button>
              ))}
            </div>
          )}
        </div>
      ))}
      <div className="side-section side-foot">
        <button id="nav-settings" className="nav-item" onClick={() => openSettings(services)}><Icon name="settings" /> Settings</button>
      </div>
    </nav>
  );
}

export async function newList(library: ReturnType<typeof useServices>["library"], name?: string): Promise<void> {
  const chosen = name ?? window.prompt("Name of the new list", "Reading list");
  if (!chosen || !chosen.trim()) return;
  const id = `list-${Date.now().toString(36)}`;
  const createdAt = Date.now();
  // The local copy is the list the native side makes: no icon, placed after the
  // highest order (deleting a list leaves a gap in the orders).
  await library.mutate({ type: "createList", id, name: chosen.trim(), createdAt }, (w) => ({
    ...w,
    lists: [...w.lists, { id, name: chosen.trim(), pinned: false, order: Math.max(-1, ...w.lists.map((l) => l.order)) + 1, items: [], createdAt, updatedAt: createdAt }],
  }));
}

export function StatusBar() {
  const { tasks, notices, account, tabs } = useServices();
  const t = useStore(tasks.store);
  const n = useStore(notices.store);
  const acc = useStore(account.store);
  const running = [...t.tasks.values()].filter((x) => x.status === "running" || x.status === "queued");
  const batches = [...t.batches.values()];
  // An update of a library's search index that failed says why, once: search
  // goes on with the index as it was.
  const told = useRef(new Set<string>());
  useEffect(() => {
    for (const x of t.tasks.values()) {
      if (x.kind !== "index.update" || x.status !== "error" || told.current.has(x.id)) continue;
      told.current.add(x.id);
      notices.push({ level: "error", source: "Search", title: "Couldn't update this library's search index", body: x.error ?? undefined, key: `index-update-${x.id}` });
    }
  }, [t.tasks, notices]);
  const unread = unreadCount(n);
  return (
    <footer className="statusbar">
      <span className="status-left">
        {batches.map((b) => (
          <span key={b.batchId} className="status-item" data-testid="pipeline-progress">
            <span className="spinner" /> Processing {b.completed}/{b.total} · {b.phase}
            <span className="bar"><span style={{ width: `${b.total ? (100 * b.completed) / b.total : 0}%` }} /></span>
          </span>
        ))}
        {running.map((x) => {
          // A task that counts its steps (an index update, a rebuild) shows how far it is.
          const p = x.progress;
          const counted = p && typeof p.completed === "number" && typeof p.total === "number" && p.total > 0 ? p : null;
          // Past its counts (the index update's compaction), the step is named in their place.
          const step = p?.step || null;
          return (
            <span key={x.id} className="status-item" data-testid="task-progress" title={p?.message ?? undefined}>
              <span className="spinner" /> {x.label ?? x.kind ?? "Working"}
              {step ? <> · {step}</>
                : counted && <> {counted.completed}/{counted.total}<span className="bar"><span style={{ width: `${(100 * counted.completed!) / counted.total!}%` }} /></span></>}
            </span>
          );
        })}
        {batches.length === 0 && running.length === 0 && <span className="muted">Ready</span>}
      </span>
      <span className="status-right">
        <DevicesButton />
        <button id="status-you" className="btn link small muted ellipsis" title="You" onClick={() => tabs.open("you", "main")}>{acc.session?.user.email}</button>
        <button id="notice-bell" className={`icon-btn ${unread ? "has-unread" : ""}`} aria-label={`Notifications${unread ? `, ${unread} unread` : ""}`}
          onClick={() => notices.setPanelOpen(!n.panelOpen)}>
          <Icon name="bell" size={14} />{unread > 0 && <span className="badge">{unread > 99 ? "99+" : unread}</span>}
        </button>
      </span>
    </footer>
  );
}

// This device's presence and the account's other devices.
function DevicesButton() {
  const { presence, kv } = useServices();
  const p = useStore(presence.store);
  const [open, setOpen] = useState(false);
  const [on, setOn] = useState(() => readPref(kv, "deviceAwarenessEnabled"));
  const others = p.devices.filter((d) => d.id !== presence.deviceId);
  const online = others.filter((d) => d.online).length;
  return (
    <span className="devices">
      <button id="devices-button" className="icon-btn wide" aria-expanded={open} aria-haspopup="dialog"
        aria-label={on ? `Devices, ${online} other online` : "Devices, awareness off"} onClick={() => setOpen(!open)}>
        <Icon name="devices" size={14} />{on && <span className="small">{online}</span>}
      </button>
      {open && (
        <div className="devices-pop" role="dialog" aria-label="Your devices" onKeyDown={(e) => { if (e.key === "Escape") { e.stopPropagation(); setOpen(false); document.getElementById("devices-button")?.focus(); } }}>
          <label className="switch-row">
            <input id="device-awareness" type="checkbox" checked={on} autoFocus onChange={(e) => { const v = e.target.checked; setOn(v); void presence.setEnabled(v); }} />
            <span><b>Show this device to my other devices</b><br /><span className="muted small">They see its open library and can send it papers to open.</span></span>
          </label>
          {on && p.lastError && <p className="error-text small" role="alert">Couldn't reach your devices: {p.lastError}</p>}
          {on && (
            <ul className="device-list" aria-label="Devices">
              {p.me && <li className="device"><span className="dot done" /> <b className="ellipsis">{p.me.name === "Unnamed device" ? "This device" : p.me.name}</b> <span className="muted small">this device</span></li>}
              {others.length === 0 && <li className="muted small">No other device has reported yet.</li>}
              {others.map((d) => (
                <li key={d.id} className="device">
                  <span className={`dot ${d.online ? "done" : ""}`} aria-label={d.online ? "online" : "offline"} />
                  <b className="ellipsis">{d.name}</b>
                  <span className="muted small ellipsis">{[d.platform, d.sync[0]?.workspace, d.sync[0] ? d.sync[0].state : null].filter(Boolean).join(" · ")}</span>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </span>
  );
}

function PageHost() {
  const { tabs, errors } = useServices();
  const s = useStore(tabs.store);
  const mounted = new Set(s.mountedTabIds);
  const shown = s.tabs.filter((t) => mounted.has(t.id) || t.id === s.activeTabId);
  if (s.tabs.length === 0) {
    return (
      <div className="page empty-workspace">
        <div className="empty">
          <h2>Nothing open</h2>
          <p className="muted">Open <b>All documents</b> from the sidebar, or press <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>P</kbd> for everything else.</p>
          <button className="btn primary" onClick={() => tabs.open("home", "papers")}>Open All documents</button>
        </div>
      </div>
    );
  }
  return (
    <>
      {shown.map((t) => {
        const Page = pageFor(t.kind, t.entityKey);
        const active = t.id === s.activeTabId;
        return (
          <div key={`${t.id}:${t.remountNonce}`} className="page-slot" hidden={!active} data-tab-kind={t.kind}>
            <ErrorBoundary errors={errors} inline="page">
              <Suspense fallback={<div className="page loading"><span className="spinner" /></div>}>
                <Page tabId={t.id} entityKey={t.entityKey} active={active} />
              </Suspense>
            </ErrorBoundary>
          </div>
        );
      })}
    </>
  );
}

// The tray menu lists the window's tabs, 100 ms after they change.
function useTrayTabs(): void {
  const { tabs, api, ui } = useServices();
  const s = useStore(tabs.store);
  const locked = useStore(ui).locked;
  const title = useTabTitle();
  useEffect(() => {
    const t = setTimeout(() => {
      // A locked app names none of its tabs.
      const list = locked ? [] : ordered(s.tabs).map((tab) => ({ id: tab.id, title: title(tab), active: tab.id === s.activeTabId }));
      void api.traySetTabs(list).catch(() => {});
    }, 100);
    return () => clearTimeout(t);
  }, [s.tabs, s.activeTabId, title, api, locked]);
}

// The PDF viewer's library and worker take a while to start; they start once
// the workspace has settled, so that a document's first opening is as quick as the next.
function useWarmPdfViewer(): void {
  useEffect(() => {
    let idle: number | undefined;
    const timer = setTimeout(() => {
      const warm = () => void import("../features/pdf/pdfjs").then((m) => m.warmPdfjs()).catch(() => {});
      if (typeof requestIdleCallback === "function") idle = requestIdleCallback(warm, { timeout: 5000 });
      else warm();
    }, 3000);
    return () => {
      clearTimeout(timer);
      if (idle !== undefined) cancelIdleCallback(idle);
    };
  }, []);
}

// The page area, with the side pane beside it or under it.
function PageRow() {
  const { spacePanel } = useServices();
  const placement = useStore(spacePanel.store).placement;
  return (
    <div className={`page-row place-${placement}`}>
      <div className="page-area"><PageHost /></div>
      <SidePane />
      <AssistantDock />
      <McpApprovals />
    </div>
  );
}

export function Workspace() {
  const services = useServices();
  const { tabs, papers, library, spaces } = services;
  const root = useStore(library.store).root!;
  useTrayTabs();
  useEventReminders();
  useEffect(() => papers.attach(root), [papers, root]);
  useEffect(() => spaces.attach(root), [spaces, root]);
  useEffect(() => {
    if (tabs.store.get().tabs.length === 0) tabs.open("home", "papers");
  }, [tabs]);
  useWarmPdfViewer();
  useStore(services.ui).settingsVersion;
  const navRight = readPref(services.kv, "navSide") === "right";
  const tabBar = readPref(services.kv, "tabBarLayout");
  const vertical = tabBar.orientation === "vertical";
  return (
    <div className={`workspace ${navRight ? "nav-right" : ""}`} data-mode="workspace">
      <Sidebar />
      <div className={`main-column${vertical ? ` tabs-vertical${tabBar.verticalHidden ? " tabs-hidden" : ""}` : tabBar.overflowMode === "wrap" ? " tabs-wrap" : ""}`}
        style={vertical ? ({ "--vtab-w": `${tabBar.verticalHidden ? 40 : tabBar.verticalWidth}px` } as CSSProperties) : undefined}>
        <TabBar />
        <PageRow />
        <StatusBar />
      </div>
      <SplitPicker />
    </div>
  );
}
