// The document list's filters: chips chosen in the filter bar plus the tokens
// typed into the search box ("tag:ml", "year:2021", "author:Ng", "type:notes").
import type { PaperRow } from "../../bridge/api";

export type DocType = "papers" | "notes" | "chats" | "all";

export interface Filters {
  tags: string[];
  years: number[];
  authors: string[];
  type: DocType;
  text: string;
}

export const NO_FILTERS: Filters = { tags: [], years: [], authors: [], type: "papers", text: "" };

const TOKEN = /(\w+):("([^"]*)"|\S+)/g;

export function parseQuery(query: string, base: Filters = NO_FILTERS): Filters {
  const out: Filters = { ...base, tags: [...base.tags], years: [...base.years], authors: [...base.authors] };
  const text = query.replace(TOKEN, (whole, name: string, raw: string, quoted?: string) => {
    const value = quoted ?? raw;
    switch (name.toLowerCase()) {
      case "tag":
        if (!out.tags.includes(value)) out.tags.push(value);
        return " ";
      case "year": {
        const y = Number(value);
        if (Number.isInteger(y) && !out.years.includes(y)) out.years.push(y);
        return " ";
      }
      case "author":
        if (!out.authors.includes(value)) out.authors.push(value);
        return " ";
      case "type":
        if (["papers", "notes", "chats", "all"].includes(value)) out.type = value as DocType;
        return " ";
      default:
        return whole;
    }
  });
  out.text = text.replace(/\s+/g, " ").trim();
  return out;
}

export const hasFilters = (f: Filters) => f.tags.length > 0 || f.years.length > 0 || f.authors.length > 0 || f.text !== "";

const fold = (s: string) => s.normalize("NFKD").replace(/\p{M}/gu, "").toLowerCase();

// Each row's folded text, made once per row object (a list load makes new
// ones): folding every row again on each keystroke cost more than the search.
const folded = new WeakMap<PaperRow, string>();
function haystack(r: PaperRow): string {
  let hay = folded.get(r);
  if (hay === undefined) {
    hay = fold(`${r.title ?? ""} ${r.authors.join(" ")} ${r.venue ?? ""} ${r.arxivId ?? ""} ${r.doi ?? ""}`);
    folded.set(r, hay);
  }
  return hay;
}

// Chips of one kind are alternatives, the kinds together must all hold.
export function applyFilters(rows: readonly PaperRow[], f: Filters, textHits?: ReadonlySet<string> | null): PaperRow[] {
  const tags = f.tags;
  const authors = f.authors.map(fold);
  const localWords = f.text && !textHits ? fold(f.text).split(" ") : null;
  return rows.filter((r) => {
    if (tags.length && !r.tags.some((t) => tags.includes(t))) return false;
    if (f.years.length && (r.year === null || !f.years.includes(r.year))) return false;
    if (authors.length && !r.authors.some((a) => authors.some((q) => fold(a).includes(q)))) return false;
    if (textHits && f.text && !textHits.has(r.id)) return false;
    if (localWords) {
      const hay = haystack(r);
      if (!localWords.every((w) => hay.includes(w))) return false;
    }
    return true;
  });
}

// Each row's place in the list, by its id.
export const placesOf = (rows: readonly PaperRow[]): Map<string, number> => new Map(rows.map((r, i) => [r.id, i]));

// The rows of the given ids, in the list's order; an id the list lacks is left out.
export function rowsWithIds(rows: readonly PaperRow[], places: ReadonlyMap<string, number>, ids: Iterable<string>): PaperRow[] {
  const at: number[] = [];
  for (const id of ids) {
    const i = places.get(id);
    if (i !== undefined) at.push(i);
  }
  return at.sort((a, b) => a - b).map((i) => rows[i]);
}

export interface Facet<T> {
  value: T;
  count: number;
}

// Counts for the filter bar, most used first.
export function facets(rows: readonly PaperRow[]) {
  const tags = new Map<string, number>();
  const years = new Map<number, number>();
  const authors = new Map<string, number>();
  for (const r of rows) {
    for (const t of r.tags) tags.set(t, (tags.get(t) ?? 0) + 1);
    if (r.year !== null) years.set(r.year, (years.get(r.year) ?? 0) + 1);
    for (const a of r.authors) authors.set(a, (authors.get(a) ?? 0) + 1);
  }
  const sorted = <T,>(m: Map<T, number>, by: (a: Facet<T>, b: Facet<T>) => number) =>
    [...m].map(([value, count]) => ({ value, count })).sort(by);
  return {
    tags: sorted(tags, (a, b) => b.count - a.count || String(a.value).localeCompare(String(b.value))),
    years: sorted(years, (a, b) => b.value - a.value),
    authors: sorted(authors, (a, b) => b.count - a.count || a.value.localeCompare(b.value)),
  };
}

export type SortKey = "added" | "title" | "year" | "author" | "venue";
export type SortDir = "asc" | "desc";

// The direction a column sorts in when its header is first clicked.
export const DEFAULT_DIR: Record<SortKey, SortDir> = { added: "desc", title: "asc", year: "desc", author: "asc", venue: "asc" };

// Sorted by the key in the direction; rows without the value stay last in
// either direction. "added" is the index's own order, newest import first.
export function sortRows(rows: PaperRow[], key: SortKey, order: ReadonlyMap<string, number> | null, dir: SortDir = DEFAULT_DIR[key]): PaperRow[] {
  if (order) return [...rows].sort((a, b) => (order.get(a.id) ?? 1e9) - (order.get(b.id) ?? 1e9));
  const copy = [...rows];
  if (key === "added") return dir === "desc" ? copy : copy.reverse();
  const sign = dir === "asc" ? 1 : -1;
  const text = (get: (r: PaperRow) => string | null | undefined) => (a: PaperRow, b: PaperRow) => {
    const x = get(a) || null, y = get(b) || null;
    if (x === null || y === null) return x === y ? 0 : x === null ? 1 : -1;
    return sign * x.localeCompare(y);
  };
  switch (key) {
    case "title":
      return copy.sort(text((r) => r.title));
    case "author":
      return copy.sort(text((r) => r.authors[0]));
    case "venue":
      return copy.sort(text((r) => r.venue));
    case "year":
      return copy.sort((a, b) => (a.year === null || b.year === null ? (a.year === b.year ? 0 : a.year === null ? 1 : -1) : sign * (a.year - b.year)));
  }
}

export { importItems, importRoute } from "../../lib/importRoute";
