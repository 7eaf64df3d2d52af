// Temporary splits: in-memory spaces named "Split" whose panes show pages side
// by side. A window keeps its splits in local storage beside its tabs, and a
// split saved as a space becomes a ".space" file.
import { uuid } from "../lib/ids";
import { WIDGET_TYPES, type SpaceDoc, type Widget, type WidgetType } from "./space";
import { activate, closeTab, isTabKind, TAB_KINDS, type Tab, type TabKind, type TabState } from "./tabs";

export const TEMP_PREFIX = "temp-space://";
export const MAX_PANES = 4;
export const MIN_PANE = 0.12;

export interface SplitLayout {
  direction: "row" | "column";
  // Fractions of the page area, one per widget, adding up to 1.
  sizes: number[];
}

export type Split = SpaceDoc;
export type Splits = Record<string, Split>;

export const isTempKey = (entityKey: string) => entityKey.startsWith(TEMP_PREFIX);
export const splitIdOf = (entityKey: string) => entityKey.slice(TEMP_PREFIX.length);
export const isSplitTab = (t: Pick<Tab, "kind" | "entityKey">) => t.kind === "space" && isTempKey(t.entityKey);

export interface PaneRef {
  kind: TabKind;
  entityKey: string;
  title: string;
}

// The entity a pane shows; widgets other than pages have none.
// Widgets that show one file of the notes tree through that file's page, and
// need the file chosen before they show anything.
export const FILE_WIDGETS: Record<string, { kind: TabKind; member: string; extension: string; noun: string }> = {
  kanban: { kind: "kanban", member: "boardPath", extension: ".kanban", noun: "board" },
  "custom-graph": { kind: "graph", member: "graphPath", extension: ".graph", noun: "graph" },
};

export function paneOf(w: Widget): { kind: TabKind; entityKey: string } | null {
  // A notes widget shows its note or canvas as the note page does.
  if (w.type === "notes") return typeof w.config.notePath === "string" && w.config.notePath ? { kind: "note", entityKey: w.config.notePath } : null;
  // A document widget shows the Document page of its paper.
  if (w.type === "paper") return typeof w.config.paperId === "string" && w.config.paperId ? { kind: "paper", entityKey: w.config.paperId } : null;
  const file = FILE_WIDGETS[w.type];
  if (file) {
    const path = w.config[file.member];
    return typeof path === "string" && path ? { kind: file.kind, entityKey: path } : null;
  }
  if (w.type !== "view") return null;
  const kind = w.config.kind;
  return isTabKind(kind) && kind !== "space" ? { kind, entityKey: typeof w.config.entityKey === "string" ? w.config.entityKey : "" } : null;
}

export function viewWidget(p: PaneRef, now: number, newId: () => string): Widget {
  return { id: newId(), type: "view", title: p.title, config: { kind: p.kind, entityKey: p.entityKey }, createdAt: now };
}

const even = (n: number) => Array.from({ length: n }, () => 1 / n);

export function layoutOf(doc: SpaceDoc): SplitLayout {
  const l = doc.layout as Partial<SplitLayout> | null;
  const n = doc.widgets.length;
  const direction = l?.direction === "column" ? "column" : "row";
  const sizes = Array.isArray(l?.sizes) && l.sizes.length === n && l.sizes.every((x) => typeof x === "number" && x > 0)
    ? normalise(l.sizes) : even(n);
  return { direction, sizes };
}

function normalise(sizes: number[]): number[] {
  const total = sizes.reduce((a, b) => a + b, 0) || 1;
  return sizes.map((x) => x / total);
}

// Moves the divider after pane `index` by `delta` (a fraction of the area); no
// pane gets narrower than MIN_PANE.
export function resizePanes(doc: SpaceDoc, index: number, delta: number): SpaceDoc {
  const { direction, sizes } = layoutOf(doc);
  if (index < 0 || index >= sizes.length - 1) return doc;
  const pair = sizes[index] + sizes[index + 1];
  const left = Math.min(pair - MIN_PANE, Math.max(MIN_PANE, sizes[index] + delta));
  const next = [...sizes];
  next[index] = left;
  next[index + 1] = pair - left;
  return { ...doc, layout: { direction, sizes: next } };
}

export function setDirection(doc: SpaceDoc, direction: SplitLayout["direction"]): SpaceDoc {
  return { ...doc, layout: { ...layoutOf(doc), direction } };
}

export function makeSplit(panes: PaneRef[], opts: { now?: number; newId?: () => string } = {}): Split {
  const now = opts.now ?? Date.now();
  const newId = opts.newId ?? uuid;
  const widgets = panes.slice(0, MAX_PANES).map((p) => viewWidget(p, now, newId));
  return { type: "paperloom/space", version: 1, id: newId(), name: "Split", widgets, layout: { direction: "row", sizes: even(widgets.length) }, createdAt: now, updatedAt: now };
}

// A new pane takes its share from the others.
// A widget of its own type (not a page), with its type's default config.
export function addTypedWidget(doc: SpaceDoc, type: WidgetType, opts: { now?: number; newId?: () => string } = {}): SpaceDoc {
  if (doc.widgets.length >= MAX_PANES) return doc;
  const { direction, sizes } = layoutOf(doc);
  const n = sizes.length + 1;
  const now = opts.now ?? Date.now();
  const widget: Widget = { id: (opts.newId ?? uuid)(), type, title: WIDGET_TYPES[type].name, config: { ...WIDGET_TYPES[type].config }, createdAt: now };
  return { ...doc, widgets: [...doc.widgets, widget], layout: { direction, sizes: [...sizes.map((x) => (x * (n - 1)) / n), 1 / n] }, updatedAt: now };
}

export function addPane(doc: SpaceDoc, p: PaneRef, opts: { now?: number; newId?: () => string } = {}): SpaceDoc {
  if (doc.widgets.length >= MAX_PANES) return doc;
  if (doc.widgets.some((w) => { const v = paneOf(w); return v?.kind === p.kind && v.entityKey === p.entityKey; })) return doc;
  const { direction, sizes } = layoutOf(doc);
  const n = sizes.length + 1;
  const widgets = [...doc.widgets, viewWidget(p, opts.now ?? Date.now(), opts.newId ?? uuid)];
  return { ...doc, widgets, layout: { direction, sizes: [...sizes.map((x) => (x * (n - 1)) / n), 1 / n] }, updatedAt: opts.now ?? Date.now() };
}

// A widget of its own kind (a terminal, say), beside the others.
export function addWidgetOfType(doc: SpaceDoc, type: string, title: string, config: Record<string, unknown>,
  opts: { now?: number; newId?: () => string } = {}): SpaceDoc {
  if (doc.widgets.length >= MAX_PANES) return doc;
  const { direction, sizes } = layoutOf(doc);
  const n = sizes.length + 1;
  const now = opts.now ?? Date.now();
  const widgets = [...doc.widgets, { id: (opts.newId ?? uuid)(), type, title, config, createdAt: now }];
  return { ...doc, widgets, layout: { direction, sizes: [...sizes.map((x) => (x * (n - 1)) / n), 1 / n] }, updatedAt: now };
}

export function removePane(doc: SpaceDoc, widgetId: string): SpaceDoc {
  const at = doc.widgets.findIndex((w) => w.id === widgetId);
  if (at < 0) return doc;
  const { direction, sizes } = layoutOf(doc);
  const widgets = doc.widgets.filter((w) => w.id !== widgetId);
  const kept = sizes.filter((_, i) => i !== at);
  return { ...doc, widgets, layout: { direction, sizes: kept.length ? normalise(kept) : [] }, updatedAt: Date.now() };
}

// The split's title and the name "Save as space" offers: the widget titles
// joined by " + ".
export function splitTitle(doc: SpaceDoc): string {
  return doc.widgets.map((w) => w.title).filter(Boolean).join(" + ");
}
export function offeredSpaceName(doc: SpaceDoc): string {
  return splitTitle(doc) || "Space";
}

// A file name for a space: no separators or characters that the desktop's file
// managers trip over, never empty.
export function spaceFileName(name: string): string {
  const clean = name.replace(/[/\\:*?"<>|\u0000-\u001f]+/g, " ").replace(/\s+/g, " ").trim().replace(/^\.+/, "");
  return `${(clean || "Space").slice(0, 120)}.space`;
}

// ---- tab-state operations ----

export interface SplitWorld {
  tabs: TabState;
  splits: Splits;
}

export interface SplitOptions {
  now?: number;
  newId?: () => string;
  title: (t: Pick<Tab, "kind" | "entityKey">) => string;
}

// Splits a tab with another entity. A tab that is a split already takes the
// entity as one more pane; any other tab becomes a split holding its own entity
// beside the new one. An open tab of the added entity moves into the split.
export function splitWith(w: SplitWorld, tabId: string, other: { kind: TabKind; entityKey: string }, o: SplitOptions): SplitWorld {
  const tab = w.tabs.tabs.find((t) => t.id === tabId);
  if (!tab || (tab.kind === other.kind && tab.entityKey === other.entityKey)) return w;
  const newId = o.newId ?? uuid;
  const now = o.now ?? Date.now();
  const otherTab = w.tabs.tabs.find((t) => t.id !== tabId && t.kind === other.kind && t.entityKey === other.entityKey);
  const incoming: PaneRef[] = isSplitTab(other)
    ? (w.splits[splitIdOf(other.entityKey)]?.widgets ?? []).flatMap((x) => { const v = paneOf(x); return v ? [{ ...v, title: x.title }] : []; })
    : other.kind === "space" ? [] : [{ ...other, title: o.title(other) }];
  if (incoming.length === 0) return w;
  let split: Split;
  const splits = { ...w.splits };
  if (isSplitTab(tab)) {
    const id = splitIdOf(tab.entityKey);
    const current = splits[id];
    if (!current) return w;
    split = incoming.reduce((d, p) => addPane(d, p, { now, newId }), current);
    if (split === current) return w;
    splits[id] = split;
  } else {
    if (tab.kind === "space") return w;
    split = makeSplit([{ kind: tab.kind, entityKey: tab.entityKey, title: o.title(tab) }, ...incoming], { now, newId });
    splits[split.id] = split;
  }
  let tabs: TabState = {
    ...w.tabs,
    tabs: w.tabs.tabs.map((t) => (t.id === tabId ? { ...t, kind: "space" as const, entityKey: TEMP_PREFIX + split.id, preview: false, remountNonce: t.remountNonce + 1 } : t)),
  };
  if (otherTab) {
    // The entity now lives in the split; its own tab goes without entering the history.
    tabs = { ...closeTab({ ...tabs, closedTabs: [] }, otherTab.id, now), closedTabs: tabs.closedTabs };
    if (otherTab.kind === "space" && isSplitTab(otherTab)) delete splits[splitIdOf(otherTab.entityKey)];
  }
  return { tabs: activate(tabs, tabId), splits };
}

// "Separate into tabs": every pane of a split becomes a tab of its own, in the
// split's place and group.
export function separate(w: SplitWorld, tabId: string, o: { now?: number; newId?: () => string } = {}): SplitWorld {
  const tab = w.tabs.tabs.find((t) => t.id === tabId);
  if (!tab || !isSplitTab(tab)) return w;
  const id = splitIdOf(tab.entityKey);
  const split = w.splits[id];
  const panes = (split?.widgets ?? []).flatMap((x) => { const v = paneOf(x); return v ? [v] : []; });
  const newId = o.newId ?? uuid;
  const now = o.now ?? Date.now();
  const splits = { ...w.splits };
  delete splits[id];
  const taken = new Set(w.tabs.tabs.filter((t) => t.id !== tabId).map((t) => `${t.kind}\u0000${t.entityKey}`));
  const fresh: Tab[] = [];
  for (const p of panes) {
    if (taken.has(`${p.kind}\u0000${p.entityKey}`)) continue;
    taken.add(`${p.kind}\u0000${p.entityKey}`);
    fresh.push(fresh.length === 0
      ? { ...tab, kind: p.kind, entityKey: p.entityKey, remountNonce: tab.remountNonce + 1, preview: false }
      : { id: newId(), kind: p.kind, entityKey: p.entityKey, openedAt: now, groupId: tab.groupId, pinned: tab.pinned, remountNonce: 0, preview: false });
  }
  if (fresh.length === 0) return { tabs: { ...closeTab({ ...w.tabs, closedTabs: [] }, tabId, now), closedTabs: w.tabs.closedTabs }, splits };
  const at = w.tabs.tabs.findIndex((t) => t.id === tabId);
  const tabs = [...w.tabs.tabs.slice(0, at), ...fresh, ...w.tabs.tabs.slice(at + 1)];
  return { tabs: activate({ ...w.tabs, tabs }, fresh[0].id), splits };
}

// A split with one pane left is no split: its tab shows that pane's entity.
export function closePane(w: SplitWorld, tabId: string, widgetId: string): SplitWorld {
  const tab = w.tabs.tabs.find((t) => t.id === tabId);
  if (!tab || !isSplitTab(tab)) return w;
  const id = splitIdOf(tab.entityKey);
  const split = w.splits[id];
  if (!split) return w;
  const next = removePane(split, widgetId);
  if (next.widgets.length <= 1) return separate({ ...w, splits: { ...w.splits, [id]: next } }, tabId);
  return { ...w, splits: { ...w.splits, [id]: next } };
}

// Splits that no tab points to any more are dropped.
export function tidySplits(tabs: TabState, splits: Splits): Splits {
  const used = new Set(tabs.tabs.filter(isSplitTab).map((t) => splitIdOf(t.entityKey)));
  const kept = Object.entries(splits).filter(([id]) => used.has(id));
  return kept.length === Object.keys(splits).length ? splits : Object.fromEntries(kept);
}

// ---- stored form (the "splits" key of a window) ----

export function serializeSplits(splits: Splits): string {
  return JSON.stringify({ splits: Object.values(splits).map((d) => ({ id: d.id, name: d.name, widgets: d.widgets, layout: d.layout, createdAt: d.createdAt })) });
}

export function parseSplits(raw: string | null): Splits {
  if (!raw) return {};
  let v: { splits?: unknown };
  try {
    v = JSON.parse(raw) as { splits?: unknown };
  } catch {
    return {};
  }
  const out: Splits = {};
  for (const d of Array.isArray(v?.splits) ? v.splits : []) {
    const r = d as Record<string, unknown>;
    if (!r || typeof r.id !== "string" || !Array.isArray(r.widgets)) continue;
    const widgets = r.widgets.flatMap((x): Widget[] => {
      const w = x as Record<string, unknown>;
      if (!w || typeof w.id !== "string" || typeof w.type !== "string") return [];
      const config = w.config && typeof w.config === "object" ? (w.config as Record<string, unknown>) : {};
      return [{ id: w.id, type: w.type, title: typeof w.title === "string" ? w.title : "", config, createdAt: typeof w.createdAt === "number" ? w.createdAt : 0 }];
    });
    const createdAt = typeof r.createdAt === "number" ? r.createdAt : 0;
    const doc: Split = { type: "paperloom/space", version: 1, id: r.id, name: typeof r.name === "string" ? r.name : "Split", widgets, layout: r.layout ?? null, createdAt, updatedAt: createdAt };
    out[r.id] = { ...doc, layout: layoutOf(doc) };
  }
  return out;
}

export const splitKindLabel = (t: Pick<Tab, "kind" | "entityKey">) =>
  isSplitTab(t) ? "Split" : t.kind === "space" && t.entityKey.endsWith("/.workspace.space") ? "Repository" : TAB_KINDS[t.kind].label;
