import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type WheelEvent as ReactWheelEvent } from "react";
import { Icon } from "../components/Icon";
import { Menu, type MenuEntry } from "../components/Menu";
import { Modal } from "../components/Modal";
import { boardFormat } from "../formats/board";
import { graphFormat } from "../formats/graph";
import { isSplitTab, splitIdOf, splitKindLabel, splitTitle } from "../formats/splits";
import { barItems, GROUP_COLOR_VALUES, GROUP_COLORS, nextGroupColor, tabTitleFallback, type GroupColor, type Tab, type TabGroup } from "../formats/tabs";
import { useStore } from "../lib/store";
import { fileDocumentStore } from "../stores/fileDocuments";
import { useServices, type Services } from "./services";
import { moveTabToNewWindow, moveToSidePane } from "./shortcuts";
import { moveTabToWindow, windowPort } from "./windowRouting";
import { readPref, windowKey, writePref } from "../formats/prefs";
import { holdVerticalWidth, VERTICAL_WIDTH } from "../formats/tabBarLayout";
import { ResizeHandle } from "../components/ResizeHandle";

export function useTabTitle(): (t: Pick<Tab, "kind" | "entityKey">) => string {
  const s = useServices();
  const { library, papers, tabs, spaces } = s;
  const ws = useStore(library.store).workspace;
  const rows = useStore(papers.store).rows;
  const splits = useStore(tabs.splits);
  const boards = fileDocumentStore(s, boardFormat);
  const boardsVersion = useStore(boards.version);
  const graphs = fileDocumentStore(s, graphFormat);
  const graphsVersion = useStore(graphs.version);
  const spaceFiles = useStore(spaces.store).files;
  // A board or graph tab restored at start names its file's document before its
  // page is first shown: the file is read once for its name.
  const open = useStore(tabs.store).tabs;
  useEffect(() => {
    const done: (() => void)[] = [];
    for (const t of open) {
      const files = t.kind === "kanban" ? boards : t.kind === "graph" ? graphs : null;
      if (!files) continue;
      const st = files.state(t.entityKey);
      if (st.get().doc || st.get().error) continue;
      const release = files.open(t.entityKey);
      let finished = false;
      const finish = () => {
        if (finished) return;
        finished = true;
        off();
        release();
      };
      const off = st.subscribe(() => { if (st.get().doc || st.get().error) finish(); });
      done.push(finish);
    }
    return () => done.forEach((f) => f());
  }, [open, boards, graphs]);
  return useMemo(() => {
    const titles = new Map(rows.map((r) => [r.id, r.title]));
    const spaceNames = new Map(spaceFiles.map((f) => [f.path, f.name]));
    const title = (t: Pick<Tab, "kind" | "entityKey">): string => {
      if (t.kind === "paper") return titles.get(t.entityKey) || "Untitled document";
      // A paper's own notes are named after the paper.
      if (t.kind === "note" && t.entityKey.endsWith("/notes.md")) {
        const row = rows.find((r) => `${r.folderPath}/notes.md` === t.entityKey);
        if (row) return `Notes · ${row.title || "Untitled document"}`;
      }
      if (t.kind === "list") return ws?.lists.find((l) => l.id === t.entityKey)?.name || "List";
      if (t.kind === "kanban") return boards.state(t.entityKey).get().doc?.name || "Board";
      if (t.kind === "graph") return graphs.state(t.entityKey).get().doc?.name || "Graph";
      if (isSplitTab(t)) {
        const split = splits[splitIdOf(t.entityKey)];
        return (split && splitTitle(split)) || "Split";
      }
      if (t.kind === "space" && spaceNames.get(t.entityKey)) return spaceNames.get(t.entityKey)!;
      if (t.kind === "space") {
        const file = t.entityKey.split("/").pop() ?? "";
        return file === ".workspace.space" ? (t.entityKey.split("/").at(-2) ?? "Untitled space") : file.replace(/\.space$/, "") || "Untitled space";
      }
      return tabTitleFallback(t.kind, t.entityKey);
    };
    return title;
  }, [rows, ws, splits, boards, boardsVersion, graphs, graphsVersion, spaceFiles]);
}

const TAB_DRAG = "application/x-paperloom-tab";

export const groupLabel = (g: TabGroup, count: number) => g.name || `${count} tab${count === 1 ? "" : "s"}`;

type MenuAt = { x: number; y: number; entries: MenuEntry[]; label: string };

// "main" is the first window; the others are numbered by their labels.
export const windowName = (label: string) => (label === "main" ? "the main window" : `window ${label.replace(/^main-/, "")}`);

// The other open windows that show this library, for "Move tab to …".
async function otherWindows(s: Services): Promise<string[]> {
  const port = windowPort(s);
  const root = s.library.store.get().root;
  try {
    const labels = await port.windows();
    return labels.filter((l) => {
      if (l === port.label || !/^main(-\d+)?$/.test(l)) return false;
      const owner = s.kv.getItem(windowKey("library-tabs-root.v1", l));
      return owner === null || owner === root;
    });
  } catch {
    return [];
  }
}

async function moveToWindow(s: Services, tab: Tab, label: string): Promise<void> {
  if (!(await moveTabToWindow(s.tabs, windowPort(s), tab.id, label))) {
    s.notices.push({ level: "error", source: "Orvanta", title: `Couldn't move the tab to ${windowName(label)}`, body: "That window has closed or did not answer; the tab stays here." });
  }
}

function tabMenu(s: Services, tab: Tab, windows: readonly string[] = []): MenuEntry[] {
  const { tabs, ui } = s;
  const st = tabs.store.get();
  const others = st.groups.filter((g) => g.id !== tab.groupId);
  const count = (g: TabGroup) => st.tabs.filter((t) => t.groupId === g.id).length;
  return [
    ...(tab.preview ? [{ label: "Keep tab open", run: () => tabs.keepOpen(tab.id) }] : []),
    { label: tab.pinned ? "Unpin tab" : "Pin tab", run: () => tabs.togglePin(tab.id) },
    { label: "Reload tab", run: () => tabs.reload(tab.id) },
    { separator: true },
    { label: "Add tab to new group…", run: () => ui.set((u) => ({ ...u, groupDialog: { tabId: tab.id } })) },
    ...others.map((g) => ({ label: `Add tab to group ${groupLabel(g, count(g))}`, swatch: GROUP_COLOR_VALUES[g.color], run: () => tabs.addToGroup(tab.id, g.id) })),
    ...(tab.groupId ? [{ label: "Remove tab from group", run: () => tabs.removeFromGroup(tab.id) }] : []),
    { separator: true },
    ...(tab.kind === "space" && !isSplitTab(tab) ? [] : [{ label: "Split with…", run: () => ui.set((u) => ({ ...u, splitPicker: tab.id })) }]),
    ...(isSplitTab(tab) ? [{ label: "Separate into tabs", run: () => tabs.separate(tab.id) }] : []),
    { label: "Move tab to new window", run: () => void moveTabToNewWindow(s, tab.id) },
    ...(tab.entityKey.startsWith("temp-space://") ? [] : windows.map((w) => ({ label: `Move tab to ${windowName(w)}`, run: () => void moveToWindow(s, tab, w) }))),
    ...(isSplitTab(tab) ? [] : [{ label: "Move to side pane", run: () => moveToSidePane(s, tab.id) }]),
    { separator: true },
    { label: "Close tab", run: () => tabs.close(tab.id) },
    { label: "Close other tabs", run: () => tabs.closeOthers(tab.id) },
  ].filter((e, i, all) => !("separator" in e) || (i > 0 && !("separator" in all[i - 1]))) as MenuEntry[];
}

function groupMenu(s: Services, g: TabGroup): MenuEntry[] {
  const { tabs, ui } = s;
  return [
    { label: "Name and colour…", run: () => ui.set((u) => ({ ...u, groupDialog: { groupId: g.id } })) },
    // A group that holds every tab cannot hide them all.
    { label: g.collapsed ? "Expand group" : "Collapse group", disabled: !g.collapsed && tabs.store.get().tabs.every((t) => t.groupId === g.id), run: () => tabs.toggleCollapsed(g.id) },
    { separator: true },
    { heading: "Colour" },
    ...GROUP_COLORS.map((c) => ({ label: c[0].toUpperCase() + c.slice(1), swatch: GROUP_COLOR_VALUES[c], checked: g.color === c, run: () => tabs.updateGroup(g.id, { color: c }) })),
    { separator: true },
    { label: "Ungroup", run: () => tabs.ungroup(g.id) },
    { label: "Close group", danger: true, run: () => tabs.closeGroup(g.id) },
  ];
}

export function TabBar() {
  const s = useServices();
  const { tabs, ui } = s;
  const st = useStore(tabs.store);
  const title = useTabTitle();
  // The panes of a new split are titled as their tabs were.
  useEffect(() => { tabs.titleOf = title; }, [tabs, title]);
  const items = barItems(st);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const bar = useRef<HTMLDivElement>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  // More tabs than the bar can show: it scrolls (the wheel too), the active tab is
  // kept in sight, and a button lists them all.
  const [overflows, setOverflows] = useState(false);
  useEffect(() => {
    const el = bar.current;
    if (!el) return;
    const measure = () => setOverflows(el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [items.length, st.tabs.length]);
  useEffect(() => {
    if (!st.activeTabId) return;
    const el = [...(bar.current?.querySelectorAll<HTMLElement>("[data-tab-id]") ?? [])].find((t) => t.dataset.tabId === st.activeTabId);
    el?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [st.activeTabId, st.tabs.length]);
  useStore(ui).settingsVersion;
  const layout = readPref(s.kv, "tabBarLayout");
  const vertical = layout.orientation === "vertical";
  const setLayout = (patch: Partial<typeof layout>) => {
    writePref(s.kv, "tabBarLayout", { ...layout, ...patch });
    ui.set((u) => ({ ...u, settingsVersion: u.settingsVersion + 1 }));
  };
  const onWheel = (e: ReactWheelEvent<HTMLDivElement>) => {
    if (!vertical && Math.abs(e.deltaY) > Math.abs(e.deltaX)) e.currentTarget.scrollLeft += e.deltaY;
  };

  const openMenuFor = (el: HTMLElement, entries: MenuEntry[], label: string, at?: { x: number; y: number }) => {
    const r = el.getBoundingClientRect();
    setMenu({ x: at?.x ?? r.left, y: at?.y ?? r.bottom + 2, entries, label });
  };

  // Arrow keys walk the tabs and group chips; Home and End jump to the ends.
  const onKeyDown = (e: ReactKeyboardEvent) => {
    const stops = [...(bar.current?.querySelectorAll<HTMLElement>("[data-bar-stop]") ?? [])];
    const i = stops.indexOf(document.activeElement as HTMLElement);
    if (i < 0) return;
    const go = (j: number) => { e.preventDefault(); stops[(j + stops.length) % stops.length]?.focus(); };
    if (e.key === "ArrowRight") go(i + 1);
    else if (e.key === "ArrowLeft") go(i - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(stops.length - 1);
    else if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
      e.preventDefault();
      (document.activeElement as HTMLElement).dispatchEvent(new MouseEvent("contextmenu", { bubbles: true }));
    }
  };

  const renderTab = (t: Tab, group?: TabGroup) => {
    const active = t.id === st.activeTabId;
    const color = group ? GROUP_COLOR_VALUES[group.color] : undefined;
    return (
      <div key={t.id} role="tab" aria-selected={active} tabIndex={active ? 0 : -1} data-bar-stop data-tab-id={t.id}
        className={`tab ${active ? "active" : ""} ${t.preview ? "preview" : ""} ${t.pinned ? "pinned" : ""} ${group ? "grouped" : ""}`}
        style={color ? { ["--group" as string]: color } : undefined}
        data-kind={t.kind} title={`${splitKindLabel(t)} · ${title(t)}`}
        onClick={() => tabs.activate(t.id)} onDoubleClick={() => tabs.keepOpen(t.id)}
        onAuxClick={(e) => { if (e.button === 1) tabs.close(t.id); }}
        draggable onDragStart={(e) => { e.dataTransfer.setData(TAB_DRAG, t.id); e.dataTransfer.effectAllowed = "move"; }}
        onDragOver={(e) => { if (e.dataTransfer.types.includes(TAB_DRAG)) e.preventDefault(); }}
        onDrop={(e) => { const id = e.dataTransfer.getData(TAB_DRAG); if (id) { e.preventDefault(); tabs.move(id, t.id); } }}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") { e.preventDefault(); tabs.activate(t.id); }
          else if (e.key === "Delete") { e.preventDefault(); tabs.close(t.id); }
        }}
        onContextMenu={(e) => {
          e.preventDefault();
          const label = `Tab ${title(t)}`;
          openMenuFor(e.currentTarget, tabMenu(s, t), label, e.clientX ? { x: e.clientX, y: e.clientY } : undefined);
          // The other windows join the open menu once the shell has named them.
          void otherWindows(s).then((ws) => {
            if (ws.length) setMenu((m) => (m && m.label === label ? { ...m, entries: tabMenu(s, t, ws) } : m));
          });
        }}>
        {t.pinned && <Icon name="pin" size={12} />}
        {isSplitTab(t) && <Icon name="split" size={12} />}
        <span className="tab-title ellipsis">{title(t)}</span>
        {!t.pinned && (
          <button className="tab-close" aria-label="Close tab" tabIndex={-1} onClick={(e) => { e.stopPropagation(); tabs.close(t.id); }}>
            <Icon name="close" size={12} />
          </button>
        )}
      </div>
    );
  };

  if (vertical && layout.verticalHidden) {
    return (
      <div className="tabbar vertical folded" aria-label="Tabs">
        <button className="icon-btn" id="tabs-show" title="Show the tabs" aria-label="Show the tabs" onClick={() => setLayout({ verticalHidden: false })}>
          <Icon name="chevron" />
        </button>
        <button className="icon-btn new-tab" title="New tab" aria-label="New tab" onClick={() => ui.set((u) => ({ ...u, paletteOpen: true }))}>
          <Icon name="plus" size={14} />
        </button>
      </div>
    );
  }
  return (
    <div className={`tabbar${vertical ? " vertical" : ""}`} aria-label="Tabs">
      {vertical && (
        <ResizeHandle label="Resize the tabs column" width={layout.verticalWidth} defaultPx={VERTICAL_WIDTH.defaultPx} edge="right"
          onResize={(px) => setLayout({ verticalWidth: holdVerticalWidth(px) })} />
      )}
      <div className="tabbar-tools">
        <button className="icon-btn" title="Toggle sidebar" aria-label="Toggle sidebar" onClick={() => ui.set((u) => ({ ...u, sidebarCollapsed: !u.sidebarCollapsed }))}>
          <Icon name="sidebar" />
        </button>
        {vertical && (
          <button className="icon-btn" id="tabs-hide" title="Fold the tabs column" aria-label="Fold the tabs column" onClick={() => setLayout({ verticalHidden: true })}>
            <Icon name="chevron" className="rot180" />
          </button>
        )}
      </div>
      <div className="tabs-scroll" role="tablist" aria-label="Open tabs" ref={bar} onKeyDown={onKeyDown} onWheel={onWheel}>
        {items.map((item) => {
          if (item.type === "tab") return renderTab(item.tab);
          const g = item.group;
          const color = GROUP_COLOR_VALUES[g.color];
          const holdsActive = item.tabs.some((t) => t.id === st.activeTabId);
          return (
            <div key={g.id} className={`tab-group ${g.collapsed ? "collapsed" : ""}`} role="group" aria-label={`Group ${groupLabel(g, item.tabs.length)}`}
              style={{ ["--group" as string]: color }} data-group-id={g.id}>
              <button className={`group-chip ${g.name ? "" : "unnamed"}`} data-bar-stop tabIndex={!st.activeTabId || (g.collapsed && holdsActive) ? 0 : -1}
                aria-expanded={!g.collapsed} title={`${groupLabel(g, item.tabs.length)} · ${g.collapsed ? "click to expand" : "click to collapse"}`}
                onClick={() => tabs.toggleCollapsed(g.id)}
                onDragOver={(e) => { if (e.dataTransfer.types.includes(TAB_DRAG)) e.preventDefault(); }}
                onDrop={(e) => { const id = e.dataTransfer.getData(TAB_DRAG); if (id) { e.preventDefault(); tabs.addToGroup(id, g.id); } }}
                onKeyDown={(e) => { if (e.key === "F2") { e.preventDefault(); ui.set((u) => ({ ...u, groupDialog: { groupId: g.id } })); } }}
                onContextMenu={(e) => {
                  e.preventDefault();
                  openMenuFor(e.currentTarget, groupMenu(s, g), `Group ${groupLabel(g, item.tabs.length)}`, e.clientX ? { x: e.clientX, y: e.clientY } : undefined);
                }}>
                <span className="group-name ellipsis">{g.name || ""}</span>
                {g.collapsed && <span className="group-count">{item.tabs.length}</span>}
              </button>
              {!g.collapsed && item.tabs.map((t) => renderTab(t, g))}
            </div>
          );
        })}
      </div>
      {overflows && (
        <button className="icon-btn tabs-all" data-action="all-tabs" title="All tabs" aria-label={`All tabs (${st.tabs.length})`}
          onClick={() => ui.set((u) => ({ ...u, paletteOpen: false, tabSearch: true }))}>
          <Icon name="list" size={14} />
        </button>
      )}
      <button className="icon-btn new-tab" title="New tab" aria-label="New tab" onClick={() => ui.set((u) => ({ ...u, paletteOpen: true }))}>
        <Icon name="plus" size={14} />
      </button>
      {menu && <Menu x={menu.x} y={menu.y} entries={menu.entries} label={menu.label} onClose={closeMenu} />}
      <GroupDialog />
    </div>
  );
}

// Names and colours a group: a new one for a tab, or one that exists.
export function GroupDialog() {
  const { ui, tabs } = useServices();
  const req = useStore(ui).groupDialog;
  const st = useStore(tabs.store);
  const existing = req && "groupId" in req ? st.groups.find((g) => g.id === req.groupId) : undefined;
  if (!req || ("groupId" in req && !existing)) return null;
  return <GroupDialogBody key={JSON.stringify(req)} req={req} existing={existing} />;
}

function GroupDialogBody({ req, existing }: { req: { tabId: string } | { groupId: string }; existing?: TabGroup }) {
  const { ui, tabs } = useServices();
  const [name, setName] = useState(existing?.name ?? "");
  const [color, setColor] = useState<GroupColor>(existing?.color ?? nextGroupColor(tabs.store.get().groups));
  const close = () => ui.set((u) => ({ ...u, groupDialog: null }));
  const save = () => {
    if (existing) tabs.updateGroup(existing.id, { name, color });
    else if ("tabId" in req) tabs.newGroup([req.tabId], name, color);
    close();
  };
  return (
    <Modal title={existing ? "Edit group" : "New tab group"} onClose={close}
      actions={<>
        <button className="btn" onClick={close}>Cancel</button>
        <button id="group-save" className="btn primary" onClick={save}>{existing ? "Save" : "Create group"}</button>
      </>}>
      <form className="stack" onSubmit={(e) => { e.preventDefault(); save(); }}>
        <label className="field">
          <span>Name</span>
          <input id="group-name" className="input" value={name} placeholder="Reading, Thesis, To review…" maxLength={60} autoFocus onChange={(e) => setName(e.target.value)} />
        </label>
        <div className="field">
          <span id="group-colour-label">Colour</span>
          <div className="swatches" role="radiogroup" aria-labelledby="group-colour-label"
            onKeyDown={(e) => {
              const i = GROUP_COLORS.indexOf(color);
              const step = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 0;
              if (!step) return;
              e.preventDefault();
              const next = GROUP_COLORS[(i + step + GROUP_COLORS.length) % GROUP_COLORS.length];
              setColor(next);
              (e.currentTarget.querySelector(`[data-colour=${next}]`) as HTMLElement | null)?.focus();
            }}>
            {GROUP_COLORS.map((c) => (
              <button key={c} type="button" role="radio" aria-checked={c === color} aria-label={c} data-colour={c} tabIndex={c === color ? 0 : -1}
                className={`swatch-btn ${c === color ? "on" : ""}`} style={{ background: GROUP_COLOR_VALUES[c] }} onClick={() => setColor(c)} />
            ))}
          </div>
        </div>
      </form>
    </Modal>
  );
}
