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
