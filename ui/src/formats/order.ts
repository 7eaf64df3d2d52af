// Folder order (".universe-order.json"): the names of a folder's entries in the
// order the user dragged them into. Entries the order does not name follow,
// sorted by name, so a file added on another device still shows up.

export const ORDER_FILE = ".universe-order.json";

export interface FolderOrder {
  order: string[];
}

// Reads the file's text. A record with `order`, or the bare array that older
// writers left, are both read; anything else is no order at all.
export function parseOrder(text: string | null | undefined): FolderOrder {
  if (!text) return { order: [] };
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { order: [] };
  }
  const list = Array.isArray(v) ? v : v && typeof v === "object" ? (v as { order?: unknown }).order : null;
  if (!Array.isArray(list)) return { order: [] };
  const seen = new Set<string>();
  const order: string[] = [];
  for (const name of list) {
    if (typeof name !== "string" || !name || seen.has(name)) continue;
    seen.add(name);
    order.push(name);
  }
  return { order };
}

export function serializeOrder(o: FolderOrder): string {
  return `${JSON.stringify({ order: o.order }, null, 2)}\n`;
}

const byName = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
export const compareNames = (a: string, b: string) => byName.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);

// The entries of a folder as shown: named ones first in the order's sequence,
// then the rest by name.
export function applyOrder<T>(entries: readonly T[], order: FolderOrder, nameOf: (e: T) => string): T[] {
  const rank = new Map(order.order.map((n, i) => [n, i]));
  const named: T[] = [];
  const rest: T[] = [];
  for (const e of entries) (rank.has(nameOf(e)) ? named : rest).push(e);
  named.sort((a, b) => rank.get(nameOf(a))! - rank.get(nameOf(b))!);
  rest.sort((a, b) => compareNames(nameOf(a), nameOf(b)));
  return [...named, ...rest];
}

// Moves `name` to stand just before `before` (or last when `before` is null).
// The new order names every current entry, in the order shown now, so that the
// moved entry keeps its place when others are added later. Names of entries that
// no longer exist are dropped.
export function moveBefore(current: readonly string[], order: FolderOrder, name: string, before: string | null): FolderOrder {
  const all = applyOrder(current, order, (n) => n);
  if (!current.includes(name) || name === before) return { order: all };
  const shown = all.filter((n) => n !== name);
  const at = before === null ? -1 : shown.indexOf(before);
  if (at < 0) shown.push(name);
  else shown.splice(at, 0, name);
  return { order: shown };
}

// After a rename inside the folder the order keeps the entry's place.
export function renameInOrder(order: FolderOrder, from: string, to: string): FolderOrder {
  return { order: order.order.map((n) => (n === from ? to : n)) };
}
