// A document's "annotations.json": the highlights and free-text notes made on
// its PDF, stored in the paper folder as two lists whose items carry an `id`,
// indented by two spaces. Fields this version does not know are kept as they
// are, so that a newer writer's additions survive a save from here.
//
// On disk a highlight is {id, areas: [{pageIndex, left, top, width, height}]
// in percent of the page, quote, color, comment, createdAt} and a free-text
// note {id, pageIndex, x, y (percent), text, ...}: the form the Zotero import
// writes and the Obsidian export reads. Files of the earlier form (page, rects
// as fractions, text, note) still read, and are written in this form on save.
import { timeId } from "../lib/ids";

export const ANNOTATIONS_FILE = "annotations.json";

// Positions are fractions of the page's width and height, so that they hold at
// every zoom and rotation of the view.
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Highlight {
  id: string;
  page: number; // from 0
  rects: Rect[];
  text: string;
  color: string;
  note: string;
  createdAt: number;
  [k: string]: unknown;
}

export interface FreeText {
  id: string;
  page: number;
  x: number;
  y: number;
  text: string;
  color: string;
  createdAt: number;
  [k: string]: unknown;
}

export interface Annotations {
  highlights: Highlight[];
  freeText: FreeText[];
  [k: string]: unknown;
}

export const HIGHLIGHT_COLORS = ["yellow", "green", "blue", "pink", "purple"] as const;

export const emptyAnnotations = (): Annotations => ({ highlights: [], freeText: [] });

export type Parsed = { ok: true; doc: Annotations } | { ok: false; error: string };

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);
const pageOf = (v: unknown) => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : 0);
const str = (v: unknown, d = "") => (typeof v === "string" ? v : d);
const frac = (v: unknown) => Math.min(1, Math.max(0, num(v, 0)));

function restoreRect(v: unknown): Rect | null {
  if (!isObject(v)) return null;
  return { x: frac(v.x), y: frac(v.y), w: frac(v.w), h: frac(v.h) };
}

const pct = (v: unknown) => frac(num(v, 0) / 100);

function restoreArea(v: unknown): Rect | null {
  if (!isObject(v)) return null;
  return { x: pct(v.left), y: pct(v.top), w: pct(v.width), h: pct(v.height) };
}

// Keys of the earlier form, left out when a record is written in the stored form.
const OLD_HIGHLIGHT_KEYS = ["page", "rects", "text", "note"];

// An item without an id of its own gets one from its place, the same at every
// reading of the same text, so that a merge still recognises it.
function restoreHighlight(v: Record<string, unknown>, index: number): Highlight {
  if (Array.isArray(v.areas) && v.rects === undefined) {
    const { areas, quote, comment, ...rest } = v;
    const list = areas as unknown[];
    const first = list.find(isObject);
    return {
      ...rest,
      id: typeof v.id === "string" && v.id ? v.id : `highlight-${index}`,
      page: pageOf(first?.pageIndex),
      rects: list.map(restoreArea).filter((r): r is Rect => r !== null),
      text: str(quote),
      color: str(v.color, "yellow"),
      note: str(comment),
      createdAt: num(v.createdAt, 0),
    };
  }
  return {
    ...v,
    id: typeof v.id === "string" && v.id ? v.id : `highlight-${index}`,
    page: pageOf(v.page),
    rects: Array.isArray(v.rects) ? v.rects.map(restoreRect).filter((r): r is Rect => r !== null) : [],
    text: str(v.text),
    color: str(v.color, "yellow"),
    note: str(v.note),
    createdAt: num(v.createdAt, 0),
  };
}

function restoreFreeText(v: Record<string, unknown>, index: number): FreeText {
  if (v.pageIndex !== undefined && v.page === undefined) {
    const { pageIndex, ...rest } = v;
    return {
      ...rest,
      id: typeof v.id === "string" && v.id ? v.id : `note-${index}`,
      page: pageOf(pageIndex),
      x: pct(v.x),
      y: pct(v.y),
      text: str(v.text),
      color: str(v.color, "yellow"),
      createdAt: num(v.createdAt, 0),
    };
  }
  return {
    ...v,
    id: typeof v.id === "string" && v.id ? v.id : `note-${index}`,
    page: pageOf(v.page),
    x: frac(v.x),
    y: frac(v.y),
    text: str(v.text),
    color: str(v.color, "yellow"),
    createdAt: num(v.createdAt, 0),
  };
}

// No file (null) or an empty one reads as no annotations; text that is not
// such an object is unreadable and must be left as it is.
export function parseAnnotations(text: string | null): Parsed {
  if (text === null || text.trim() === "") return { ok: true, doc: emptyAnnotations() };
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch (err) {
    return { ok: false, error: err instanceof Error ? err.message : String(err) };
  }
  if (!isObject(raw)) return { ok: false, error: "not an object" };
  for (const list of ["highlights", "freeText"] as const) {
    if (raw[list] !== undefined && !Array.isArray(raw[list])) return { ok: false, error: `${list} is not a list` };
  }
  const highlights = ((raw.highlights as unknown[] | undefined) ?? []).filter(isObject).map(restoreHighlight);
  const freeText = ((raw.freeText as unknown[] | undefined) ?? []).filter(isObject).map(restoreFreeText);
  return { ok: true, doc: { ...raw, highlights, freeText } };
}

const toPct = (f: number) => Math.round(f * 100 * 1e6) / 1e6;

function storedHighlight(h: Highlight): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(h)) if (!OLD_HIGHLIGHT_KEYS.includes(k)) out[k] = v;
  out.areas = h.rects.map((r) => ({ pageIndex: h.page, left: toPct(r.x), top: toPct(r.y), width: toPct(r.w), height: toPct(r.h) }));
  out.quote = h.text;
  if (h.note) out.comment = h.note;
  else delete out.comment;
  return out;
}

function storedFreeText(n: FreeText): Record<string, unknown> {
  const { page, ...rest } = n;
  return { ...rest, pageIndex: page, x: toPct(n.x), y: toPct(n.y) };
}

export function serializeAnnotations(doc: Annotations): string {
  const { highlights, freeText, ...rest } = doc;
  return JSON.stringify({ highlights: highlights.map(storedHighlight), freeText: freeText.map(storedFreeText), ...rest }, null, 2) + "\n";
}

// The colour class of a highlight: one of the named colours, or for a colour
// written as "#rrggbb" (as Zotero keeps them) the named colour nearest in hue.
export function colorName(color: string): string {
  if ((HIGHLIGHT_COLORS as readonly string[]).includes(color)) return color;
  const m = /^#([0-9a-f]{6})$/i.exec(color.trim());
  if (!m) return "yellow";
  const n = parseInt(m[1], 16);
  const r = (n >> 16) / 255, g = ((n >> 8) & 255) / 255, b = (n & 255) / 255;
  const max = Math.max(r, g, b), min = Math.min(r, g, b);
  if (max - min < 0.1) return "yellow";
  let hue = max === r ? ((g - b) / (max - min)) % 6 : max === g ? (b - r) / (max - min) + 2 : (r - g) / (max - min) + 4;
  hue = (hue * 60 + 360) % 360;
  if (hue < 20 || hue >= 330) return "pink";
  if (hue < 70) return "yellow";
  if (hue < 170) return "green";
  if (hue < 250) return "blue";
  return "purple";
}

// ---- three-way merge ----

// Equality of JSON values whatever the order of their members.
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((v, i) => sameValue(v, b[i]));
  }
  if (isObject(a) && isObject(b)) {
    const ka = Object.keys(a).filter((k) => a[k] !== undefined);
    const kb = Object.keys(b).filter((k) => b[k] !== undefined);
    return ka.length === kb.length && ka.every((k) => sameValue(a[k], b[k]));
  }
  return false;
}

// Field by field: a side that left a field as it was takes the other side's
// value; both changing it differently is a conflict, and the local value is kept.
function mergeFields(base: Record<string, unknown>, local: Record<string, unknown>, remote: Record<string, unknown>) {
  const out: Record<string, unknown> = {};
  let conflict = false;
  for (const k of new Set([...Object.keys(remote), ...Object.keys(local), ...Object.keys(base)])) {
    const b = base[k], l = local[k], r = remote[k];
    let v: unknown;
    if (sameValue(l, r)) v = l;
    else if (sameValue(l, b)) v = r;
    else if (sameValue(r, b)) v = l;
    else {
      conflict = true;
      v = l;
    }
    if (v !== undefined) out[k] = v;
  }
  return { value: out, conflict };
}

interface WithId {
  id: string;
  [k: string]: unknown;
}

export function mergeItems<T extends WithId>(base: T[], local: T[], remote: T[], newId: () => string): { items: T[]; conflict: boolean } {
  const B = new Map(base.map((x) => [x.id, x]));
  const L = new Map(local.map((x) => [x.id, x]));
  const R = new Map(remote.map((x) => [x.id, x]));
  const out: T[] = [];
  let conflict = false;
  const twice = (first: T, second: T) => {
    out.push(first, { ...second, id: newId() });
    conflict = true;
  };
  for (const r of remote) {
    const b = B.get(r.id), l = L.get(r.id);
    if (!l) {
      // Gone here: stays gone unless the other side changed it meanwhile.
      if (!b || !sameValue(b, r)) out.push(r);
    } else if (!b) {
      if (sameValue(l, r)) out.push(l);
      else twice(l, r);
    } else {
      const m = mergeFields(b, l, r);
      if (m.conflict) twice(l, r);
      else out.push(m.value as T);
    }
  }
  for (const l of local) {
    if (R.has(l.id)) continue;
    const b = B.get(l.id);
    if (!b || !sameValue(b, l)) out.push(l);
  }
  return { items: out, conflict };
}

function restOf(doc: Annotations): Record<string, unknown> {
  const out: Record<string, unknown> = { ...doc };
  delete out.highlights;
  delete out.freeText;
  return out;
}

export function mergeAnnotations(base: Annotations, local: Annotations, remote: Annotations, newId: () => string = timeId) {
  const h = mergeItems(base.highlights, local.highlights, remote.highlights, newId);
  const f = mergeItems(base.freeText, local.freeText, remote.freeText, newId);
  const rest = mergeFields(restOf(base), restOf(local), restOf(remote)).value;
  return { doc: { ...rest, highlights: h.items, freeText: f.items } as Annotations, conflict: h.conflict || f.conflict };
}

export type Reconciled =
  | { kind: "unchanged" }
  | { kind: "unreadable"; error: string }
  | { kind: "taken"; doc: Annotations }
  | { kind: "merged"; doc: Annotations; conflict: boolean };

// What a save or a reload makes of the text on disk: nothing when it is the
// text last read or written, the disk version when this view changed nothing
// (or made the same change), else the three-way merge.
export function reconcileDisk(synced: string | null, base: Annotations, local: Annotations, disk: string | null, newId: () => string = timeId): Reconciled {
  if (disk === synced) return { kind: "unchanged" };
  const parsed = parseAnnotations(disk);
  if (!parsed.ok) return { kind: "unreadable", error: parsed.error };
  if (sameValue(local, base) || sameValue(local, parsed.doc)) return { kind: "taken", doc: parsed.doc };
  const m = mergeAnnotations(base, local, parsed.doc, newId);
  return { kind: "merged", doc: m.doc, conflict: m.conflict };
}

// "annotations.json" → "annotations (conflicted copy).json", then " 2", " 3"…
export function conflictedCopyName(fileName: string, n = 1): string {
  const dot = fileName.lastIndexOf(".");
  const stem = dot > 0 ? fileName.slice(0, dot) : fileName;
  const ext = dot > 0 ? fileName.slice(dot) : "";
  return `${stem} (conflicted copy)${n > 1 ? ` ${n}` : ""}${ext}`;
}

export const UNREADABLE_TITLE = "Annotations were not saved";
export const unreadableText = (fileName: string, copyName: string) =>
  `${fileName} can't be read, so it was left as it is. The annotations were saved to ${copyName}.`;
