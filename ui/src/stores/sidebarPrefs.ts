// `sidebar.v1`: `collapsed`, whether the library's sidebar is folded away, and
// `tabOrder`, the order of its sections, kept as they are when only the fold
// changes. The default (open, the built-in order) is stored as no key.
import { key, safeGet, type KV } from "../formats/prefs";

const KEY = key("sidebar.v1");

export interface SidebarPrefs {
  collapsed: boolean;
  tabOrder: string[];
}

export function readSidebar(kv: KV): SidebarPrefs {
  try {
    const v = JSON.parse(safeGet(kv, KEY) ?? "null") as Partial<SidebarPrefs> | null;
    return {
      collapsed: v?.collapsed === true,
      tabOrder: Array.isArray(v?.tabOrder) ? v!.tabOrder.filter((x): x is string => typeof x === "string") : [],
    };
  } catch {
    return { collapsed: false, tabOrder: [] };
  }
}

export function writeSidebarCollapsed(kv: KV, collapsed: boolean): void {
  const next = { ...readSidebar(kv), collapsed };
  try {
    if (!next.collapsed && next.tabOrder.length === 0) kv.removeItem(KEY);
    else kv.setItem(KEY, JSON.stringify(next));
  } catch {
    // No storage: for this run only.
  }
}

// The sections that can be moved, in their built-in order. The navigation stays
// on top and the settings at the foot.
export const SIDEBAR_SECTIONS = ["spaces", "notes", "lists"] as const;
export type SidebarSection = (typeof SIDEBAR_SECTIONS)[number];

// The kept order, without unknown or repeated names, with any section it lacks
// in its built-in place after the others.
export function sectionOrder(tabOrder: readonly string[]): SidebarSection[] {
  const known = tabOrder.filter((x, i): x is SidebarSection => (SIDEBAR_SECTIONS as readonly string[]).includes(x) && tabOrder.indexOf(x) === i);
  return [...known, ...SIDEBAR_SECTIONS.filter((x) => !known.includes(x))];
}

// Moves a section one place up (-1) or down (+1); the built-in order is kept as
// no order at all.
export function moveSection(kv: KV, section: SidebarSection, by: -1 | 1): SidebarSection[] {
  const order = sectionOrder(readSidebar(kv).tabOrder);
  const at = order.indexOf(section);
  const to = at + by;
  if (to >= 0 && to < order.length) [order[at], order[to]] = [order[to], order[at]];
  writeSidebarOrder(kv, order);
  return order;
}

export function writeSidebarOrder(kv: KV, order: readonly string[]): void {
  const normal = sectionOrder(order);
  const tabOrder = normal.every((x, i) => x === SIDEBAR_SECTIONS[i]) ? [] : normal;
  const next = { ...readSidebar(kv), tabOrder };
  try {
    if (!next.collapsed && next.tabOrder.length === 0) kv.removeItem(KEY);
    else kv.setItem(KEY, JSON.stringify(next));
  } catch {
    // No storage: for this run only.
  }
}
