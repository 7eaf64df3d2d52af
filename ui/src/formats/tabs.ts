// The tab model of a workspace window: pure functions over one record, stored
// per window in local storage.
import { uuid } from "../lib/ids";

export const TAB_KINDS = {
  space: { label: "Space", preview: false, history: true },
  paper: { label: "Document", preview: true, history: true },
  note: { label: "Note", preview: true, history: true },
  folder: { label: "Folder", preview: true, history: true },
  kanban: { label: "Board", preview: true, history: true },
  graph: { label: "Graph", preview: true, history: true },
  list: { label: "List", preview: true, history: true },
  home: { label: "Library", preview: false, history: true },
  dashboard: { label: "Dashboard", preview: false, history: false },
  calendar: { label: "Calendar", preview: false, history: true },
  routines: { label: "Routines", preview: false, history: true },
  openreview: { label: "OpenReview", preview: false, history: true },
  "openreview-forum": { label: "Reviews", preview: false, history: true },
  import: { label: "Import", preview: false, history: false },
  search: { label: "Discover", preview: false, history: true },
  command: { label: "New tab", preview: false, history: false },
  recommendations: { label: "Recommendations", preview: false, history: true },
  "setup-guidance": { label: "Orvanta Zero to Hero", preview: false, history: true },
  "research-assistant": { label: "Research Assistant", preview: false, history: true },
  you: { label: "You", preview: false, history: false },
} as const;

export type TabKind = keyof typeof TAB_KINDS;
export const isTabKind = (k: unknown): k is TabKind => typeof k === "string" && k in TAB_KINDS;

// The kinds that one window at a time shows.
export const SINGLE_WINDOW_KINDS: ReadonlySet<TabKind> = new Set([
  "note", "paper", "space", "kanban", "graph", "list", "openreview-forum",
]);

export const GROUP_COLORS = ["grey", "red", "orange", "yellow", "green", "blue", "purple", "pink", "cyan"] as const;
export type GroupColor = (typeof GROUP_COLORS)[number];

export interface Tab {
  id: string;
  kind: TabKind;
  entityKey: string;
  openedAt: number;
  groupId: string | null;
  pinned: boolean;
  remountNonce: number;
  preview: boolean;
}

export interface TabGroup {
  id: string;
  name: string;
  color: GroupColor;
  collapsed: boolean;
  createdAt: number;
}

export interface ClosedTab {
  kind: TabKind;
  entityKey: string;
  closedAt: number;
}

export interface TabState {
  tabs: Tab[];
  groups: TabGroup[];
  activeTabId: string | null;
  mountedTabIds: string[];
  activationOrder: string[];
  closedTabs: ClosedTab[];
  maxMounted: number;
  batterySaver: boolean;
  previewTabs: boolean;
}

export const CLOSED_HISTORY = 25;
export const MAX_STORED_TABS = 200;

export function emptyTabs(maxMounted = 15): TabState {
  return {
    tabs: [], groups: [], activeTabId: null, mountedTabIds: [], activationOrder: [], closedTabs: [],
    maxMounted, batterySaver: false, previewTabs: true,
  };
}

const isTemp = (t: { kind: TabKind; entityKey: string }) => t.kind === "space" && t.entityKey.startsWith("temp-space://");

export function tabTitleFallback(kind: TabKind, entityKey: string): string {
  switch (kind) {
    case "home":
      return entityKey === "papers" ? "All documents" : entityKey === "notes-graph" ? "Network graph" : "Library";
    case "paper":
      return "Untitled document";
    case "space":
      return "Untitled space";
    case "folder":
      return entityKey.split("/").filter(Boolean).pop() ?? "Folder";
    case "note":
      return (entityKey.split("/").pop() ?? "Note").replace(/\.(md|markdown|excalidraw)$/, "");
    case "kanban":
      return "Board";
    case "graph":
      return "Graph";
    case "list":
      return "List";
    default:
      return TAB_KINDS[kind].label;
  }
}

// Pinned tabs first; the tabs of one group stay together at the place of the
// group's first tab.
export function ordered(tabs: Tab[]): Tab[] {
  const pinned = tabs.filter((t) => t.pinned);
  const rest = tabs.filter((t) => !t.pinned);
  const out: Tab[] = [];
  const placed = new Set<string>();
  for (const t of rest) {
    if (placed.has(t.id)) continue;
    if (t.groupId) {
      for (const g of rest) if (g.groupId === t.groupId) {
        out.push(g);
        placed.add(g.id);
      }
    } else {
      out.push(t);
      placed.add(t.id);
    }
  }
  return [...pinned, ...out];
}

export function activate(s: TabState, id: string): TabState {
  const tab = s.tabs.find((t) => t.id === id);
  if (!tab) return s;
  // Activating a tab closes every other preview tab.
  const tabs = s.tabs.filter((t) => t.id === id || !t.preview);
  const keep = new Set(tabs.map((t) => t.id));
  const limit = effectiveMountLimit(s);
  const mountedTabIds = [id, ...s.mountedTabIds.filter((m) => m !== id && keep.has(m))].slice(0, limit);
  const activationOrder = [id, ...s.activationOrder.filter((m) => m !== id && keep.has(m))];
  const groups = tab.groupId
    ? s.groups.map((g) => (g.id === tab.groupId && g.collapsed ? { ...g, collapsed: false } : g))
    : s.groups;
  return { ...s, tabs, groups, activeTabId: id, mountedTabIds, activationOrder };
}

export function effectiveMountLimit(s: TabState): number {
  if (s.batterySaver) return 1;
  return Math.min(50, Math.max(1, Math.round(s.maxMounted)));
}

export interface OpenOptions {
  now?: number;
  newId?: () => string;
  preview?: boolean;
  // The tab the opening comes from (a link followed inside it): that tab is
  // kept, as a preview no more, and the new one opens beside it.
  from?: string;
}

// Opens (or activates) the tab of one entity in this window.
export function openTab(s: TabState, kind: TabKind, entityKey: string, opts: OpenOptions = {}): TabState {
  const existing = s.tabs.find((t) => t.kind === kind && t.entityKey === entityKey);
  if (existing) return activate(s, existing.id);
  const preview = (opts.preview ?? true) && s.previewTabs && TAB_KINDS[kind].preview;
  const tab: Tab = {
    id: (opts.newId ?? uuid)(), kind, entityKey, openedAt: opts.now ?? Date.now(), groupId: null, pinned: false,
    remountNonce: 0, preview,
  };
  const origin = opts.from ? s.tabs.find((t) => t.id === opts.from) : undefined;
  if (origin) {
    // What a tab opens never takes its place.
    let tabs = s.tabs.map((t) => (t.id === origin.id && t.preview ? { ...t, preview: false } : t));
    if (preview) tabs = tabs.filter((t) => !t.preview);
    const at = tabs.findIndex((t) => t.id === origin.id);
    tabs = [...tabs.slice(0, at + 1), { ...tab, groupId: origin.groupId }, ...tabs.slice(at + 1)];
    return activate({ ...s, tabs }, tab.id);
  }
  const currentPreview = preview ? s.tabs.findIndex((t) => t.preview) : -1;
  const tabs = [...s.tabs];
  if (currentPreview >= 0) tabs[currentPreview] = tab;
  else tabs.push(tab);
  return activate({ ...s, tabs }, tab.id);
}

// ---- groups ----

export const GROUP_COLOR_VALUES: Record<GroupColor, string> = {
  grey: "#8a8f98", red: "#d9534f", orange: "#e8833a", yellow: "#d4a72c", green: "#3d9a5b",
  blue: "#3f6fd8", purple: "#8a5cd6", pink: "#d65c9e", cyan: "#2a9fb0",
};

export const groupOf = (s: TabState, tabId: string): TabGroup | undefined => {
  const gid = s.tabs.find((t) => t.id === tabId)?.groupId;
  return gid ? s.groups.find((g) => g.id === gid) : undefined;
};

// The colour a new group gets: the first one no group uses yet.
export function nextGroupColor(groups: TabGroup[]): GroupColor {
  const used = new Set(groups.map((g) => g.color));
  return GROUP_COLORS.find((c) => c !== "grey" && !used.has(c)) ?? GROUP_COLORS[(groups.length % 8) + 1];
}

// Moves a tab in the stored order to just after the last tab of a group, so that
// it joins (or leaves) the group where the group stands in the bar.
function placeAfterGroup(tabs: Tab[], tab: Tab, groupId: string): Tab[] {
  const rest = tabs.filter((t) => t.id !== tab.id);
  let at = -1;
  rest.forEach((t, i) => { if (t.groupId === groupId) at = i; });
  if (at < 0) return [...rest, tab];
  return [...rest.slice(0, at + 1), tab, ...rest.slice(at + 1)];
}

// Groups without tabs go, and tabs naming a group that no longer exists are ungrouped.
export function tidyGroups(s: TabState): TabState {
  const known = new Set(s.groups.map((g) => g.id));
  let tabs = s.tabs;
  if (tabs.some((t) => t.groupId && !known.has(t.groupId)))
    tabs = tabs.map((t) => (t.groupId && !known.has(t.groupId) ? { ...t, groupId: null } : t));
  const used = new Set(tabs.map((t) => t.groupId).filter(Boolean));
  const groups = s.groups.every((g) => used.has(g.id)) ? s.groups : s.groups.filter((g) => used.has(g.id));
  return tabs === s.tabs && groups === s.groups ? s : { ...s, tabs, groups };
}

export interface NewGroup {
  name?: string;
  color?: GroupColor;
  now?: number;
  newId?: () => string;
}

// Makes a group of the given tabs (in their bar order); a pinned tab leaves the
// pinned row to join, since pinned tabs stand apart from every group.
export function createGroup(s: TabState, tabIds: string[], opts: NewGroup = {}): { state: TabState; groupId: string | null } {
  const members = ordered(s.tabs).filter((t) => tabIds.includes(t.id));
  if (members.length === 0) return { state: s, groupId: null };
  const group: TabGroup = {
    id: (opts.newId ?? uuid)(), name: (opts.name ?? "").trim(), color: opts.color ?? nextGroupColor(s.groups),
    collapsed: false, createdAt: opts.now ?? Date.now(),
  };
  const ids = new Set(members.map((t) => t.id));
  const first = s.tabs.findIndex((t) => ids.has(t.id));
  const joined = members.map((t) => ({ ...t, groupId: group.id, pinned: false, preview: false }));
  const others = s.tabs.filter((t) => !ids.has(t.id));
  const at = s.tabs.slice(0, first).filter((t) => !ids.has(t.id)).length;
  const tabs = [...others.slice(0, at), ...joined, ...others.slice(at)];
  return { state: tidyGroups({ ...s, tabs, groups: [...s.groups, group] }), groupId: group.id };
}

export function updateGroup(s: TabState, groupId: string, patch: Partial<Pick<TabGroup, "name" | "color">>): TabState {
  const name = patch.name === undefined ? undefined : patch.name.trim();
  const color = patch.color && GROUP_COLORS.includes(patch.color) ? patch.color : undefined;
  return {
    ...s,
    groups: s.groups.map((g) => (g.id === groupId ? { ...g, ...(name !== undefined ? { name } : {}), ...(color ? { color } : {}) } : g)),
  };
}

// Collapsing the group of the active tab hands the focus to the most recently
// active tab outside it; a group that holds every tab stays open.
export function setCollapsed(s: TabState, groupId: string, collapsed: boolean): TabState {
  const group = s.groups.find((g) => g.id === groupId);
  if (!group || group.collapsed === collapsed) return s;
  let next: TabState = { ...s, groups: s.groups.map((g) => (g.id === groupId ? { ...g, collapsed } : g)) };
  const active = s.tabs.find((t) => t.id === s.activeTabId);
  if (collapsed && active?.groupId === groupId) {
    const outside = new Set(s.tabs.filter((t) => t.groupId !== groupId && !isHidden(next, t)).map((t) => t.id));
    const target = s.activationOrder.find((id) => outside.has(id)) ?? ordered(s.tabs).find((t) => outside.has(t.id))?.id;
    if (!target) return s;
    next = activate(next, target);
  }
  return next;
}

export function addToGroup(s: TabState, tabId: string, groupId: string): TabState {
  const tab = s.tabs.find((t) => t.id === tabId);
  if (!tab || !s.groups.some((g) => g.id === groupId) || tab.groupId === groupId) return s;
  const moved: Tab = { ...tab, groupId, pinned: false, preview: false };
  let next = tidyGroups({ ...s, tabs: placeAfterGroup(s.tabs, moved, groupId) });
  if (s.activeTabId === tabId) next = { ...next, groups: next.groups.map((g) => (g.id === groupId ? { ...g, collapsed: false } : g)) };
  return next;
}

// A tab that leaves its group stands right after it.
export function removeFromGroup(s: TabState, tabId: string): TabState {
  const tab = s.tabs.find((t) => t.id === tabId);
  if (!tab?.groupId) return s;
  const tabs = placeAfterGroup(s.tabs, tab, tab.groupId).map((t) => (t.id === tabId ? { ...t, groupId: null } : t));
  return tidyGroups({ ...s, tabs });
}

// Dragging a tab onto another puts it before that one, in that one's group (or
// out of any); pinned tabs only move among the pinned.
export function moveTab(s: TabState, tabId: string, beforeId: string): TabState {
  const tab = s.tabs.find((t) => t.id === tabId);
  const target = s.tabs.find((t) => t.id === beforeId);
  if (!tab || !target || tab.id === target.id || tab.pinned !== target.pinned) return s;
  const moved: Tab = { ...tab, groupId: target.pinned ? null : target.groupId };
  const rest = s.tabs.filter((t) => t.id !== tabId);
  const at = rest.findIndex((t) => t.id === beforeId);
  return tidyGroups({ ...s, tabs: [...rest.slice(0, at), moved, ...rest.slice(at)] });
}

export function ungroup(s: TabState, groupId: string): TabState {
  return tidyGroups({ ...s, tabs: s.tabs.map((t) => (t.groupId === groupId ? { ...t, groupId: null } : t)) });
}

export function closeGroup(s: TabState, groupId: string, now = Date.now()): TabState {
  let next = s;
  for (const t of s.tabs) if (t.groupId === groupId) next = closeTab(next, t.id, now);
  return tidyGroups(next);
}

// A tab is hidden in the bar while its group is collapsed.
export function isHidden(s: TabState, t: Tab): boolean {
  return !!t.groupId && s.groups.some((g) => g.id === t.groupId && g.collapsed);
}

export type BarItem = { type: "group"; group: TabGroup; tabs: Tab[] } | { type: "tab"; tab: Tab };

// The bar as drawn: pinned tabs, then loose tabs and groups in order, each group
// a chip followed by its tabs unless it is collapsed.
export function barItems(s: TabState): BarItem[] {
  const out: BarItem[] = [];
  const seen = new Set<string>();
  for (const t of ordered(s.tabs)) {
    if (t.groupId && !t.pinned) {
      if (seen.has(t.groupId)) continue;
      const group = s.groups.find((g) => g.id === t.groupId);
      if (!group) {
        out.push({ type: "tab", tab: t });
        continue;
      }
      seen.add(group.id);
      out.push({ type: "group", group, tabs: s.tabs.filter((x) => x.groupId === group.id && !x.pinned) });
    } else out.push({ type: "tab", tab: t });
  }
  return out;
}

// The tabs one can reach in the bar, in order (collapsed groups skipped).
export function visibleTabs(s: TabState): Tab[] {
  return ordered(s.tabs).filter((t) => !isHidden(s, t));
}

export function keepOpen(s: TabState, id: string): TabState {
  return { ...s, tabs: s.tabs.map((t) => (t.id === id ? { ...t, preview: false } : t)) };
}

// A pinned tab stands apart from every group.
export function togglePin(s: TabState, id: string): TabState {
  return tidyGroups({
    ...s, tabs: s.tabs.map((t) => (t.id === id ? { ...t, pinned: !t.pinned, preview: false, groupId: t.pinned ? t.groupId : null } : t)),
  });
}

export function closeTab(s: TabState, id: string, now = Date.now()): TabState {
  const idx = s.tabs.findIndex((t) => t.id === id);
  if (idx < 0) return s;
  const tab = s.tabs[idx];
  let closedTabs = s.closedTabs;
  if (TAB_KINDS[tab.kind].history && !isTemp(tab)) {
    closedTabs = [
      { kind: tab.kind, entityKey: tab.entityKey, closedAt: now },
      ...s.closedTabs.filter((c) => !(c.kind === tab.kind && c.entityKey === tab.entityKey)),
    ].slice(0, CLOSED_HISTORY);
  }
  const tabs = s.tabs.filter((t) => t.id !== id);
  const activationOrder = s.activationOrder.filter((m) => m !== id);
  const mountedTabIds = s.mountedTabIds.filter((m) => m !== id);
  let next: TabState = tidyGroups({ ...s, tabs, closedTabs, activationOrder, mountedTabIds });
  if (s.activeTabId === id) {
    const recent = activationOrder.find((m) => tabs.some((t) => t.id === m && !isHidden(next, t)))
      ?? activationOrder.find((m) => tabs.some((t) => t.id === m));
    const neighbour = tabs[Math.min(idx, tabs.length - 1)]?.id;
    const target = recent ?? neighbour ?? null;
    next = target ? activate({ ...next, activeTabId: null }, target) : { ...next, activeTabId: null };
  }
  return next;
}

export function reopenClosed(s: TabState, opts: OpenOptions = {}): TabState {
  return reopenClosedAt(s, 0, opts);
}

// Reopens one entry of the history (the tab switcher picks any of them); the
// entry leaves the history.
export function reopenClosedAt(s: TabState, index: number, opts: OpenOptions = {}): TabState {
  const entry = s.closedTabs[index];
  if (!entry) return s;
  const closedTabs = s.closedTabs.filter((_, i) => i !== index);
  return openTab({ ...s, closedTabs }, entry.kind, entry.entityKey, { ...opts, preview: false });
}

export function cycle(s: TabState, step: 1 | -1): TabState {
  const list = visibleTabs(s);
  if (list.length === 0) return s;
  const i = list.findIndex((t) => t.id === s.activeTabId);
  const next = list[(i + step + list.length) % list.length];
  return activate(s, next.id);
}

// Cycles over the tabs of one kind only ("Next space"); from a tab of another
// kind it goes to the first (or last) of them.
export function cycleKind(s: TabState, kind: TabKind, step: 1 | -1): TabState {
  const list = visibleTabs(s).filter((t) => t.kind === kind);
  if (list.length === 0) return s;
  const i = list.findIndex((t) => t.id === s.activeTabId);
  const next = i < 0 ? list[step === 1 ? 0 : list.length - 1] : list[(i + step + list.length) % list.length];
  return next.id === s.activeTabId ? s : activate(s, next.id);
}

// ---- stored form ----

export function serializeTabs(s: TabState): string {
  // At most 200 tabs: the active one, then the pinned ones, then the most recently opened.
  let tabs = s.tabs;
  if (tabs.length > MAX_STORED_TABS) {
    const ranked = [...tabs].sort((a, b) => {
      const rank = (t: Tab) => (t.id === s.activeTabId ? 0 : t.pinned ? 1 : 2);
      return rank(a) - rank(b) || b.openedAt - a.openedAt;
    });
    const keep = new Set(ranked.slice(0, MAX_STORED_TABS).map((t) => t.id));
    tabs = tabs.filter((t) => keep.has(t.id));
  }
  return JSON.stringify({ tabs, groups: s.groups, activeTabId: s.activeTabId, closedTabs: s.closedTabs });
}

export function parseTabs(raw: string | null, maxMounted = 15): TabState {
  const base = emptyTabs(maxMounted);
  if (!raw) return base;
  let v: Record<string, unknown>;
  try {
    v = JSON.parse(raw) as Record<string, unknown>;
  } catch {
    return base;
  }
  if (!v || typeof v !== "object") return base;
  const seen = new Set<string>();
  const tabs: Tab[] = [];
  for (const t of Array.isArray(v.tabs) ? v.tabs : []) {
    if (!t || typeof t !== "object") continue;
    const r = t as Record<string, unknown>;
    if (typeof r.id !== "string" || seen.has(r.id) || !isTabKind(r.kind) || typeof r.entityKey !== "string") continue;
    seen.add(r.id);
    tabs.push({
      id: r.id, kind: r.kind, entityKey: r.entityKey,
      openedAt: typeof r.openedAt === "number" ? r.openedAt : 0,
      groupId: typeof r.groupId === "string" ? r.groupId : null,
      pinned: r.pinned === true, remountNonce: 0, preview: r.preview === true,
    });
  }
  const groups: TabGroup[] = [];
  for (const g of Array.isArray(v.groups) ? v.groups : []) {
    const r = g as Record<string, unknown>;
    if (!r || typeof r.id !== "string" || groups.some((x) => x.id === r.id)) continue;
    groups.push({
      id: r.id, name: typeof r.name === "string" ? r.name : "",
      color: GROUP_COLORS.includes(r.color as GroupColor) ? (r.color as GroupColor) : "grey",
      collapsed: r.collapsed === true, createdAt: typeof r.createdAt === "number" ? r.createdAt : 0,
    });
  }
  const closedTabs: ClosedTab[] = [];
  for (const c of Array.isArray(v.closedTabs) ? v.closedTabs : []) {
    const r = c as Record<string, unknown>;
    if (r && isTabKind(r.kind) && typeof r.entityKey === "string")
      closedTabs.push({ kind: r.kind, entityKey: r.entityKey, closedAt: typeof r.closedAt === "number" ? r.closedAt : 0 });
  }
  const active = typeof v.activeTabId === "string" && seen.has(v.activeTabId) ? v.activeTabId : (tabs[0]?.id ?? null);
  const s: TabState = tidyGroups({ ...base, tabs, groups, closedTabs: closedTabs.slice(0, CLOSED_HISTORY) });
  return active ? activate(s, active) : s;
}
