// Boards (".kanban"): columns of cards, the board's tags and its saved views.
// Every edit is an action applied by a pure function, and two versions that
// changed apart merge by id; a card both sides changed is kept twice rather
// than losing either edit.
import { fnv1a32Hex } from "../lib/fnv";
import { uuid } from "../lib/ids";
import { jsonText, mergeById, mergeFields, mergeOrderedById, pick, readHeader, readObject, sameJson, stemOf, type FileFormat } from "./fileFormat";
import { parseRefList, sameItem, uniqueRefs, writeRef, type ItemRef } from "./itemRef";

export const BOARD_TYPE = "paperloom/kanban";
export const BOARD_EXTENSION = ".kanban";

// The fixed colour order: a new tag takes the first free one, and filters list
// their colours in it.
export const COLORS = ["blue", "green", "red", "orange", "yellow", "purple", "pink", "cyan", "grey"] as const;
export type BoardColor = (typeof COLORS)[number];
export const isColor = (c: unknown): c is BoardColor => typeof c === "string" && (COLORS as readonly string[]).includes(c);

export const NEW_BOARD_COLUMNS = ["To do", "In progress", "Done"] as const;

export interface Attachment {
  file: string;
  addedAt: number;
}

export interface Card {
  id: string;
  title: string;
  notes?: string;
  links: ItemRef[];
  attachments?: Attachment[];
  done?: true;
  color?: BoardColor;
  tags?: string[];
  due?: string;
  createdAt: number;
}

export interface Column {
  id: string;
  title: string;
  cards: Card[];
}

export interface Tag {
  id: string;
  name: string;
  color: BoardColor;
}

export interface Filter {
  text?: string;
  tags?: string[];
  tagMode?: "all";
  status?: "open" | "done";
  colors?: BoardColor[];
  hiddenColumns?: string[];
}

export interface View {
  id: string;
  name: string;
  filter?: Filter;
}

export interface Board {
  type: typeof BOARD_TYPE;
  version: 1;
  id: string;
  name: string;
  columns: Column[];
  tags?: Tag[];
  views?: View[];
  createdAt: number;
  // In memory only; never written.
  updatedAt: number;
}

export interface Ids {
  newId: () => string;
  now: () => number;
}
const defaultIds: Ids = { newId: uuid, now: Date.now };

// ---- due dates -------------------------------------------------------------

const DUE = /^(\d{4})-(\d{1,2})-(\d{1,2})(?:T(\d{1,2}):(\d{2}))?$/;
const pad = (n: number) => String(n).padStart(2, "0");

// A due date is a calendar day, perhaps with an hour and minute; anything else
// (another form, a day that does not exist) is no due date.
export function parseDue(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  const m = DUE.exec(v.trim());
  if (!m) return undefined;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (mo < 1 || mo > 12 || d < 1 || d > new Date(Date.UTC(y, mo, 0)).getUTCDate()) return undefined;
  const day = `${m[1]}-${pad(mo)}-${pad(d)}`;
  if (m[4] === undefined) return day;
  const [h, mi] = [Number(m[4]), Number(m[5])];
  if (h > 23 || mi > 59) return undefined;
  return `${day}T${pad(h)}:${pad(mi)}`;
}

// ---- reading ---------------------------------------------------------------

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown, fallback: number): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const sortedUnique = (xs: readonly string[]) => [...new Set(xs)].sort();

function restoreFilter(v: unknown): Filter | undefined {
  if (!v || typeof v !== "object" || Array.isArray(v)) return undefined;
  const r = v as Record<string, unknown>;
  const strings = (x: unknown) => (Array.isArray(x) ? x.filter((s): s is string => typeof s === "string" && !!s) : []);
  return normalizeFilter({
    text: str(r.text),
    tags: strings(r.tags),
    tagMode: r.tagMode === "all" ? "all" : undefined,
    status: r.status === "open" || r.status === "done" ? r.status : undefined,
    colors: strings(r.colors).filter(isColor),
    hiddenColumns: strings(r.hiddenColumns),
  });
}

// A filter keeps only what filters: tags and hidden columns sorted, colours in
// the fixed order; an empty filter is none.
export function normalizeFilter(f: Filter | undefined): Filter | undefined {
  if (!f) return undefined;
  const out: Filter = {};
  if (f.text) out.text = f.text;
  if (f.tags?.length) {
    out.tags = sortedUnique(f.tags);
    if (f.tagMode === "all") out.tagMode = "all";
  }
  if (f.status) out.status = f.status;
  if (f.colors?.length) out.colors = COLORS.filter((c) => f.colors!.includes(c));
  if (f.hiddenColumns?.length) out.hiddenColumns = sortedUnique(f.hiddenColumns);
  return Object.keys(out).length ? out : undefined;
}

function restoreCard(v: unknown, boardCreatedAt: number, newId: () => string): Card | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  const card: Card = {
    id: str(r.id) || newId(),
    title: str(r.title),
    links: parseRefList(r.links),
    createdAt: num(r.createdAt, boardCreatedAt),
  };
  if (str(r.notes)) card.notes = str(r.notes);
  if (Array.isArray(r.attachments)) {
    const seen = new Set<string>();
    const list = r.attachments.flatMap((a): Attachment[] => {
      if (!a || typeof a !== "object") return [];
      const file = str((a as Record<string, unknown>).file);
      if (!file || seen.has(file)) return [];
      seen.add(file);
      return [{ file, addedAt: num((a as Record<string, unknown>).addedAt, card.createdAt) }];
    });
    if (list.length) card.attachments = list;
  }
  if (r.done === true) card.done = true;
  if (isColor(r.color)) card.color = r.color;
  if (Array.isArray(r.tags)) {
    const tags = [...new Set(r.tags.filter((t): t is string => typeof t === "string" && !!t))];
    if (tags.length) card.tags = tags;
  }
  const due = parseDue(r.due);
  if (due) card.due = due;
  return card;
}

// What every board holds true, whatever it came from: tag names unique
// regardless of case (cards of a dropped twin point to the kept tag), card tags
// only of the board's tags, ids unique, hidden columns only of real columns.
export function normalizeBoard(b: Board): Board {
  const tags: Tag[] = [];
  const rename = new Map<string, string>();
  const byName = new Map<string, Tag>();
  const tagIds = new Set<string>();
  for (const t of b.tags ?? []) {
    if (tagIds.has(t.id)) continue;
    const name = t.name.trim();
    if (!name) continue;
    const twin = byName.get(name.toLowerCase());
    if (twin) {
      rename.set(t.id, twin.id);
      continue;
    }
    const tag = { id: t.id, name, color: isColor(t.color) ? t.color : "grey" } as Tag;
    byName.set(name.toLowerCase(), tag);
    tagIds.add(t.id);
    tags.push(tag);
  }
  const seenCards = new Set<string>();
  const seenColumns = new Set<string>();
  const columns = b.columns.filter((c) => !seenColumns.has(c.id) && seenColumns.add(c.id)).map((c) => ({
    ...c,
    cards: c.cards.filter((card) => !seenCards.has(card.id) && seenCards.add(card.id)).map((card) => {
      if (!card.tags) return card;
      const mapped = [...new Set(card.tags.map((t) => rename.get(t) ?? t).filter((t) => tagIds.has(t)))];
      const { tags: _drop, ...rest } = card;
      return mapped.length ? { ...rest, tags: mapped } : rest;
    }),
  }));
  const views = (b.views ?? []).filter((v, i, all) => all.findIndex((w) => w.id === v.id) === i).map((v) => {
    if (!v.filter) return v;
    const f = v.filter;
    const filter = normalizeFilter({
      ...f,
      tags: f.tags?.map((t) => rename.get(t) ?? t).filter((t) => tagIds.has(t)),
      hiddenColumns: f.hiddenColumns?.filter((id) => seenColumns.has(id)),
    });
    const { filter: _drop, ...rest } = v;
    return filter ? { ...rest, filter } : rest;
  });
  const out: Board = { ...b, columns };
  if (tags.length) out.tags = tags;
  else delete out.tags;
  if (views.length) out.views = views;
  else delete out.views;
  return out;
}

export function newBoard(path: string, ids: Ids = defaultIds): Board {
  const now = ids.now();
  return {
    type: BOARD_TYPE, version: 1, id: ids.newId(), name: stemOf(path) || "Board",
    columns: NEW_BOARD_COLUMNS.map((title) => ({ id: ids.newId(), title, cards: [] })),
    createdAt: now, updatedAt: now,
  };
}

export function parseBoard(text: string, path: string, ids: Ids = defaultIds): Board {
  // A file just made by the notes tree is empty: it is a new board.
  if (!text.trim()) return newBoard(path, ids);
  const r = readObject(text, path, BOARD_TYPE);
  const { id, createdAt } = readHeader(r, ids.newId);
  const columns: Column[] = (Array.isArray(r.columns) ? r.columns : []).flatMap((c): Column[] => {
    if (!c || typeof c !== "object" || Array.isArray(c)) return [];
    const col = c as Record<string, unknown>;
    return [{
      id: str(col.id) || ids.newId(),
      title: str(col.title),
      cards: (Array.isArray(col.cards) ? col.cards : []).map((x) => restoreCard(x, createdAt, ids.newId)).filter((x): x is Card => !!x),
    }];
  });
  const tags: Tag[] = (Array.isArray(r.tags) ? r.tags : []).flatMap((t): Tag[] => {
    if (!t || typeof t !== "object") return [];
    const rec = t as Record<string, unknown>;
    return [{ id: str(rec.id) || ids.newId(), name: str(rec.name), color: isColor(rec.color) ? rec.color : "grey" }];
  });
  const views: View[] = (Array.isArray(r.views) ? r.views : []).flatMap((v): View[] => {
    if (!v || typeof v !== "object") return [];
    const rec = v as Record<string, unknown>;
    const view: View = { id: str(rec.id) || ids.newId(), name: str(rec.name) || "View" };
    const filter = restoreFilter(rec.filter);
    if (filter) view.filter = filter;
    return [view];
  });
  return normalizeBoard({
    type: BOARD_TYPE, version: 1, id, name: typeof r.name === "string" && r.name ? r.name : stemOf(path),
    columns, tags, views, createdAt, updatedAt: num(r.updatedAt, createdAt),
  });
}

// ---- writing ---------------------------------------------------------------

function writeCard(c: Card): Record<string, unknown> {
  const out: Record<string, unknown> = { id: c.id, title: c.title };
  if (c.notes) out.notes = c.notes;
  out.links = uniqueRefs(c.links).map(writeRef);
  if (c.attachments?.length) out.attachments = c.attachments.map((a) => ({ file: a.file, addedAt: a.addedAt }));
  if (c.done) out.done = true;
  if (c.color) out.color = c.color;
  if (c.tags?.length) out.tags = c.tags;
  if (c.due) out.due = c.due;
  out.createdAt = c.createdAt;
  return out;
}

export function serializeBoard(b: Board): string {
  const out: Record<string, unknown> = {
    type: BOARD_TYPE, version: 1, id: b.id, name: b.name,
    columns: b.columns.map((c) => ({ id: c.id, title: c.title, cards: c.cards.map(writeCard) })),
  };
  if (b.tags?.length) out.tags = b.tags.map((t) => ({ id: t.id, name: t.name, color: t.color }));
  if (b.views?.length) out.views = b.views.map((v) => (v.filter ? { id: v.id, name: v.name, filter: v.filter } : { id: v.id, name: v.name }));
  out.createdAt = b.createdAt;
  return jsonText(out);
}

// ---- edit actions ----------------------------------------------------------

// An empty text, false or an absent value clears the field.
export interface CardPatch {
  title?: string;
  notes?: string;
  done?: boolean;
  color?: BoardColor;
  due?: string;
  tags?: string[];
  links?: ItemRef[];
}

export type BoardAction =
  | { type: "addColumn"; title: string; index?: number }
  | { type: "renameColumn"; columnId: string; title: string }
  | { type: "removeColumn"; columnId: string }
  | { type: "moveColumn"; columnId: string; index: number }
  | { type: "addCard"; columnId: string; title: string; index?: number; tags?: string[]; color?: BoardColor; due?: string; notes?: string }
  | { type: "updateCard"; cardId: string; patch: CardPatch }
  | { type: "removeCard"; cardId: string }
  | { type: "moveCard"; cardId: string; columnId: string; index: number }
  | { type: "addLink"; cardId: string; ref: ItemRef }
  | { type: "removeLink"; cardId: string; ref: ItemRef }
  | { type: "addAttachments"; cardId: string; files: string[] }
  | { type: "removeAttachment"; cardId: string; file: string }
  | { type: "setName"; name: string }
  | { type: "addTag"; name: string; color?: BoardColor }
  | { type: "updateTag"; tagId: string; name?: string; color?: BoardColor }
  | { type: "removeTag"; tagId: string }
  | { type: "addView"; name: string; filter?: Filter }
  | { type: "renameView"; viewId: string; name: string }
  | { type: "setViewFilter"; viewId: string; filter: Filter | undefined }
  | { type: "removeView"; viewId: string }
  | { type: "moveView"; viewId: string; index: number };

const clamp = (i: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, Number.isFinite(i) ? Math.trunc(i) : hi));

function moveIn<T>(list: readonly T[], from: number, to: number): T[] {
  const out = [...list];
  const [x] = out.splice(from, 1);
  out.splice(clamp(to, 0, out.length), 0, x);
  return out;
}

export function findCard(b: Board, cardId: string): { card: Card; column: Column; index: number } | null {
  for (const column of b.columns) {
    const index = column.cards.findIndex((c) => c.id === cardId);
    if (index >= 0) return { card: column.cards[index], column, index };
  }
  return null;
}

function mapCard(b: Board, cardId: string, fn: (c: Card) => Card): Board {
  const at = findCard(b, cardId);
  if (!at) return b;
  const next = fn(at.card);
  if (next === at.card) return b;
  return { ...b, columns: b.columns.map((col) => (col === at.column ? { ...col, cards: col.cards.map((c) => (c.id === cardId ? next : c)) } : col)) };
}

// Empty notes, an unset done, colour or due date are removed rather than stored.
function patched(c: Card, patch: CardPatch, tagIds: Set<string>): Card {
  const next: Card = { ...c };
  if (patch.title !== undefined) next.title = patch.title;
  if ("notes" in patch) { if (patch.notes) next.notes = patch.notes; else delete next.notes; }
  if ("done" in patch) { if (patch.done) next.done = true; else delete next.done; }
  if ("color" in patch) { if (isColor(patch.color)) next.color = patch.color; else delete next.color; }
  if ("due" in patch) { const due = parseDue(patch.due); if (due) next.due = due; else delete next.due; }
  if ("tags" in patch) {
    const tags = [...new Set((patch.tags ?? []).filter((t) => tagIds.has(t)))];
    if (tags.length) next.tags = tags; else delete next.tags;
  }
  if (patch.links !== undefined) next.links = uniqueRefs(patch.links);
  return next;
}

// The first colour that no tag uses yet; when all are used, the least used.
export function nextTagColor(tags: readonly Tag[]): BoardColor {
  const count = (c: BoardColor) => tags.filter((t) => t.color === c).length;
  return COLORS.reduce((best, c) => (count(c) < count(best) ? c : best), COLORS[0]);
}

const tagNameTaken = (b: Board, name: string, except?: string) =>
  (b.tags ?? []).some((t) => t.id !== except && t.name.toLowerCase() === name.trim().toLowerCase());

export function applyBoard(b: Board, action: BoardAction, ids: Ids = defaultIds): Board {
  const tagIds = new Set((b.tags ?? []).map((t) => t.id));
  switch (action.type) {
    case "addColumn": {
      const col: Column = { id: ids.newId(), title: action.title.trim() || "Column", cards: [] };
      const columns = [...b.columns];
      columns.splice(clamp(action.index ?? columns.length, 0, columns.length), 0, col);
      return { ...b, columns };
    }
    case "renameColumn": {
      const title = action.title.trim();
      if (!title) return b;
      return { ...b, columns: b.columns.map((c) => (c.id === action.columnId ? { ...c, title } : c)) };
    }
    case "removeColumn": {
      if (!b.columns.some((c) => c.id === action.columnId)) return b;
      return normalizeBoard({ ...b, columns: b.columns.filter((c) => c.id !== action.columnId) });
    }
    case "moveColumn": {
      const from = b.columns.findIndex((c) => c.id === action.columnId);
      if (from < 0) return b;
      return { ...b, columns: moveIn(b.columns, from, action.index) };
    }
    case "addCard": {
      const col = b.columns.find((c) => c.id === action.columnId);
      if (!col) return b;
      const card = patched({ id: ids.newId(), title: action.title, links: [], createdAt: ids.now() },
        { notes: action.notes, tags: action.tags, color: action.color, due: action.due }, tagIds);
      const cards = [...col.cards];
      cards.splice(clamp(action.index ?? cards.length, 0, cards.length), 0, card);
      return { ...b, columns: b.columns.map((c) => (c === col ? { ...c, cards } : c)) };
    }
    case "updateCard":
      return mapCard(b, action.cardId, (c) => patched(c, action.patch, tagIds));
    case "removeCard": {
      const at = findCard(b, action.cardId);
      if (!at) return b;
      return { ...b, columns: b.columns.map((c) => (c === at.column ? { ...c, cards: c.cards.filter((x) => x.id !== action.cardId) } : c)) };
    }
    case "moveCard": {
      const at = findCard(b, action.cardId);
      const dest = b.columns.find((c) => c.id === action.columnId);
      if (!at || !dest) return b;
      const columns = b.columns.map((c) => (c === at.column ? { ...c, cards: c.cards.filter((x) => x.id !== action.cardId) } : c));
      return {
        ...b,
        columns: columns.map((c) => {
          if (c.id !== dest.id) return c;
          const cards = [...c.cards];
          cards.splice(clamp(action.index, 0, cards.length), 0, at.card);
          return { ...c, cards };
        }),
      };
    }
    case "addLink":
      return mapCard(b, action.cardId, (c) => (c.links.some((l) => sameItem(l, action.ref)) ? c : { ...c, links: [...c.links, action.ref] }));
    case "removeLink":
      return mapCard(b, action.cardId, (c) => (c.links.some((l) => sameItem(l, action.ref)) ? { ...c, links: c.links.filter((l) => !sameItem(l, action.ref)) } : c));
    case "addAttachments":
      return mapCard(b, action.cardId, (c) => {
        const have = new Set((c.attachments ?? []).map((a) => a.file));
        const now = ids.now();
        const added = [...new Set(action.files.map((f) => f.trim()).filter((f) => f && !have.has(f)))].map((file) => ({ file, addedAt: now }));
        return added.length ? { ...c, attachments: [...(c.attachments ?? []), ...added] } : c;
      });
    case "removeAttachment":
      return mapCard(b, action.cardId, (c) => {
        const rest = (c.attachments ?? []).filter((a) => a.file !== action.file);
        if (rest.length === (c.attachments ?? []).length) return c;
        const { attachments: _drop, ...card } = c;
        return rest.length ? { ...card, attachments: rest } : card;
      });
    case "setName": {
      const name = action.name.trim();
      return name && name !== b.name ? { ...b, name } : b;
    }
    case "addTag": {
      const name = action.name.trim();
      if (!name || tagNameTaken(b, name)) return b;
      const tags = b.tags ?? [];
      return { ...b, tags: [...tags, { id: ids.newId(), name, color: action.color ?? nextTagColor(tags) }] };
    }
    case "updateTag": {
      const name = action.name?.trim();
      if (name !== undefined && (!name || tagNameTaken(b, name, action.tagId))) return b;
      return { ...b, tags: (b.tags ?? []).map((t) => (t.id === action.tagId ? { ...t, ...(name ? { name } : {}), ...(action.color ? { color: action.color } : {}) } : t)) };
    }
    case "removeTag":
      if (!tagIds.has(action.tagId)) return b;
      return normalizeBoard({ ...b, tags: (b.tags ?? []).filter((t) => t.id !== action.tagId) });
    case "addView": {
      const view: View = { id: ids.newId(), name: action.name.trim() || "View" };
      const filter = normalizeFilter(action.filter);
      if (filter) view.filter = filter;
      return { ...b, views: [...(b.views ?? []), view] };
    }
    case "renameView":
      return { ...b, views: (b.views ?? []).map((v) => (v.id === action.viewId ? { ...v, name: action.name.trim() || "View" } : v)) };
    case "setViewFilter":
      return normalizeBoard({ ...b, views: (b.views ?? []).map((v) => (v.id === action.viewId ? { id: v.id, name: v.name, filter: action.filter } : v)) });
    case "removeView": {
      const views = (b.views ?? []).filter((v) => v.id !== action.viewId);
      const out: Board = { ...b, views };
      if (!views.length) delete out.views;
      return out;
    }
    case "moveView": {
      const views = b.views ?? [];
      const from = views.findIndex((v) => v.id === action.viewId);
      return from < 0 ? b : { ...b, views: moveIn(views, from, action.index) };
    }
  }
}

// ---- views -----------------------------------------------------------------

// Without views of its own a board shows one, "All".
export const ALL_VIEW: View = { id: "all", name: "All" };
export const viewsOf = (b: Board): View[] => (b.views?.length ? b.views : [ALL_VIEW]);

export function cardMatches(card: Card, filter: Filter | undefined): boolean {
  if (!filter) return true;
  if (filter.text) {
    const q = filter.text.toLowerCase();
    if (!card.title.toLowerCase().includes(q) && !(card.notes ?? "").toLowerCase().includes(q)) return false;
  }
  if (filter.tags?.length) {
    const has = (t: string) => (card.tags ?? []).includes(t);
    if (filter.tagMode === "all" ? !filter.tags.every(has) : !filter.tags.some(has)) return false;
  }
  if (filter.status === "open" && card.done) return false;
  if (filter.status === "done" && !card.done) return false;
  if (filter.colors?.length && !(card.color && filter.colors.includes(card.color))) return false;
  return true;
}

// The columns and cards a view shows.
export function visibleColumns(b: Board, filter: Filter | undefined): Column[] {
  const hidden = new Set(filter?.hiddenColumns ?? []);
  return b.columns.filter((c) => !hidden.has(c.id)).map((c) => ({ ...c, cards: c.cards.filter((card) => cardMatches(card, filter)) }));
}

// ---- merging ---------------------------------------------------------------

const cardContent = (c: Card) => writeCard(c);

// Two versions that changed apart. Columns, cards, tags and views merge by id,
// each field three-way; where both changed one field the local side wins, except
// a card both sides changed: the local card stays and the other version follows
// it under an id derived from it (so two windows merging alike agree on it).
export function mergeBoard(base: Board, local: Board, disk: Board): { doc: Board; conflict: boolean } {
  let conflict = false;
  const cardsOf = (b: Board) => {
    const m = new Map<string, { card: Card; column: string }>();
    for (const col of b.columns) for (const card of col.cards) m.set(card.id, { card, column: col.id });
    return m;
  };
  const baseCards = cardsOf(base);
  const localCards = cardsOf(local);
  const diskCards = cardsOf(disk);

  // The content of each card on both sides, and its copy when both changed it.
  const merged = new Map<string, Card[]>();
  for (const [id, l] of localCards) {
    const d = diskCards.get(id);
    if (!d) continue;
    const b = baseCards.get(id);
    const lc = cardContent(l.card);
    const dc = cardContent(d.card);
    if (sameJson(lc, dc) || (b && sameJson(cardContent(b.card), dc))) merged.set(id, [l.card]);
    else if (b && sameJson(cardContent(b.card), lc)) merged.set(id, [d.card]);
    else {
      conflict = true;
      merged.set(id, [l.card, { ...d.card, id: `${id}-${fnv1a32Hex(JSON.stringify(dc))}` }]);
    }
  }

  // Where each card goes: a card moved on one side only goes where it went; a
  // card moved on both sides goes where this window put it.
  const columnOf = (id: string): string | undefined => {
    const l = localCards.get(id);
    const d = diskCards.get(id);
    const b = baseCards.get(id);
    if (l && d) return b && b.column === l.column ? d.column : l.column;
    return (l ?? d)?.column;
  };

  const columns = mergeOrderedById(base.columns, local.columns, disk.columns, (b, l, d) => {
    const t = pick(b?.title, l.title, d.title);
    conflict ||= t.conflict;
    return { value: [{ ...l, title: t.value }], conflict: false };
  });

  // Cards per column: the local order, with cards that only the disk moved or
  // added placed after the card they follow there.
  const placed = new Set<string>();
  const out: Column[] = columns.value.map((col) => {
    const lc = local.columns.find((c) => c.id === col.id)?.cards ?? [];
    const dc = disk.columns.find((c) => c.id === col.id)?.cards ?? [];
    const bc = base.columns.find((c) => c.id === col.id)?.cards ?? [];
    const order = mergeOrderedById(bc, lc, dc, (_b, l) => ({ value: [l], conflict: false })).value
      .filter((c) => columnOf(c.id) === col.id && !placed.has(c.id));
    const cards: Card[] = [];
    for (const c of order) {
      placed.add(c.id);
      const both = merged.get(c.id);
      if (both) cards.push(...both);
      else {
        // On one side only: added there, or removed on the other side while changed here.
        const one = localCards.get(c.id)?.card ?? diskCards.get(c.id)?.card ?? c;
        const b = baseCards.get(c.id);
        if (b && !localCards.has(c.id) !== !diskCards.has(c.id) && sameJson(cardContent(b.card), cardContent(one))) continue;
        cards.push(one);
      }
    }
    return { ...col, cards };
  });
  // A card whose column is gone on the other side stays, in the first column.
  const orphans = [...new Set([...localCards.keys(), ...diskCards.keys()])].filter((id) => !placed.has(id) && merged.has(id));
  if (orphans.length && out.length) out[0] = { ...out[0], cards: [...out[0].cards, ...orphans.flatMap((id) => merged.get(id)!)] };

  const tags = mergeById(base.tags ?? [], local.tags ?? [], disk.tags ?? [], (b, l, d) => {
    const r = mergeFields(b, l, d);
    conflict ||= r.conflict;
    return { value: [r.value], conflict: false };
  });
  const views = mergeOrderedById(base.views ?? [], local.views ?? [], disk.views ?? [], (b, l, d) => {
    const r = mergeFields(b, l, d);
    conflict ||= r.conflict;
    return { value: [r.value], conflict: false };
  });
  const name = pick(base.name, local.name, disk.name);
  conflict ||= name.conflict;
  return {
    doc: normalizeBoard({
      ...local, name: name.value, columns: out, tags: tags.value, views: views.value,
      updatedAt: Math.max(local.updatedAt, disk.updatedAt),
    }),
    conflict,
  };
}

export const boardFormat: FileFormat<Board> = {
  name: "board",
  parse: (text, path) => parseBoard(text, path),
  serialize: (doc) => serializeBoard(doc),
  merge: mergeBoard,
};
