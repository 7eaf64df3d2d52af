// `access-counts.v1`: how often each library entity was opened, and when last:
// `items`, each with its `kind`, `key`, `count` and `lastAt`. Beyond 300 entries
// the least opened, and among equals the least recent, are dropped.
import { key as prefKey, safeGet, type KV } from "../formats/prefs";
import { isSplitTab } from "../formats/splits";
import type { TabKind } from "../formats/tabs";

const KEY = prefKey("access-counts.v1");
export const MAX_ENTRIES = 300;
// The kinds whose opening is recorded.
const RECORDED: ReadonlySet<TabKind> = new Set(["note", "paper", "space", "folder", "kanban", "graph", "list"]);

export interface AccessEntry {
  kind: TabKind;
  key: string;
  count: number;
  lastAt: number;
}

export function readAccessCounts(kv: KV): AccessEntry[] {
  try {
    const v = JSON.parse(safeGet(kv, KEY) ?? "null") as { items?: unknown } | null;
    if (!v || !Array.isArray(v.items)) return [];
    return v.items.filter((e): e is AccessEntry => !!e && typeof e === "object"
      && typeof (e as AccessEntry).kind === "string" && typeof (e as AccessEntry).key === "string"
      && Number.isFinite((e as AccessEntry).count) && Number.isFinite((e as AccessEntry).lastAt));
  } catch {
    return [];
  }
}

const rank = (a: AccessEntry, b: AccessEntry) => b.count - a.count || b.lastAt - a.lastAt;

// Answers whether the kind is one that is recorded.
export function recordAccess(kv: KV, kind: TabKind, entityKey: string, at = Date.now()): boolean {
  if (!RECORDED.has(kind) || (kind === "space" && isSplitTab({ kind, entityKey }))) return false;
  const items = readAccessCounts(kv);
  const found = items.find((e) => e.kind === kind && e.key === entityKey);
  if (found) {
    found.count += 1;
    found.lastAt = at;
  } else {
    items.push({ kind, key: entityKey, count: 1, lastAt: at });
  }
  const kept = items.length > MAX_ENTRIES ? [...items].sort(rank).slice(0, MAX_ENTRIES) : items;
  try {
    kv.setItem(KEY, JSON.stringify({ items: kept }));
  } catch {
    // No storage: not counted.
  }
  return true;
}

// The most opened first, the more recent among equals.
export function mostOpened(kv: KV, limit: number): AccessEntry[] {
  return readAccessCounts(kv).sort(rank).slice(0, limit);
}
