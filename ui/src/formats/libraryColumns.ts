// The stored layout of the Library table: which columns are shown and how wide.
type SortKey = "title" | "author" | "year" | "venue";

export type ColumnId = "authors" | "year" | "venue" | "tags" | "title";

export interface ColumnDef {
  id: ColumnId;
  label: string;
  sort: SortKey | null;
  width: number;
  min: number;
}

// In the order shown; the title is always there and takes the room that is left.
export const COLUMNS: readonly ColumnDef[] = [
  { id: "title", label: "Title", sort: "title", width: 240, min: 140 },
  { id: "authors", label: "Authors", sort: "author", width: 200, min: 80 },
  { id: "year", label: "Year", sort: "year", width: 52, min: 44 },
  { id: "venue", label: "Venue", sort: "venue", width: 130, min: 60 },
  { id: "tags", label: "Tags", sort: null, width: 160, min: 60 },
];

export interface ColumnLayout {
  hidden: ColumnId[];
  widths: Partial<Record<ColumnId, number>>;
}

export const DEFAULT_LAYOUT: ColumnLayout = { hidden: [], widths: {} };

const known = new Set<string>(COLUMNS.map((c) => c.id));

export function restoreLayout(v: unknown): ColumnLayout {
  const o = (v ?? {}) as { hidden?: unknown; widths?: unknown };
  const hidden = Array.isArray(o.hidden) ? o.hidden.filter((x): x is ColumnId => typeof x === "string" && known.has(x) && x !== "title") : [];
  const widths: ColumnLayout["widths"] = {};
  if (o.widths && typeof o.widths === "object") {
    for (const c of COLUMNS) {
      const w = Number((o.widths as Record<string, unknown>)[c.id]);
      if (Number.isFinite(w)) widths[c.id] = clampWidth(c, w);
    }
  }
  return { hidden, widths };
}

export function clampWidth(c: ColumnDef, w: number): number {
  return Math.round(Math.min(800, Math.max(c.min, w)));
}

export const shownColumns = (l: ColumnLayout) => COLUMNS.filter((c) => c.id === "title" || !l.hidden.includes(c.id));

// The grid of the header and of every row: the check box, then the shown columns.
export function gridTemplate(l: ColumnLayout): string {
  return ["30px", ...shownColumns(l).map((c) => {
    const w = l.widths[c.id] ?? c.width;
    return c.id === "title" ? `minmax(${w}px, 1fr)` : `${w}px`;
  })].join(" ");
}

export function toggleColumn(l: ColumnLayout, id: ColumnId): ColumnLayout {
  if (id === "title") return l;
  return { ...l, hidden: l.hidden.includes(id) ? l.hidden.filter((x) => x !== id) : [...l.hidden, id] };
}
