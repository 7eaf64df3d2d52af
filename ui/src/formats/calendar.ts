// The library's calendar (".calendar" at the root): events with wall-clock
// times, recurrence rules, left-out occurrences, reminders and links to items.
import { uuid } from "../lib/ids";
import { FileFormatError, type FileFormat } from "./fileFormat";
import { parseItemRef, refId, uniqueRefs as sharedUnique, type ItemRef as SharedRef } from "./itemRef";

export const CALENDAR_TYPE = "paperloom/calendar";
export const CALENDAR_FILE = ".calendar";
export const CALENDAR_CONFLICT_COPY = "Calendar (conflicted copy).json";

export const COLORS = ["blue", "green", "red", "orange", "yellow", "purple", "pink", "cyan", "grey"] as const;
export type Color = (typeof COLORS)[number];

export const LINK_KINDS = ["paper", "note", "canvas", "space", "board", "url"] as const;
export type LinkKind = (typeof LINK_KINDS)[number];

export interface ItemRef {
  kind: LinkKind;
  paperId?: string;
  absPath?: string;
  url?: string;
  label?: string;
}

export interface Reminder {
  offsetMinutes: number;
}

export interface CalendarEvent {
  id: string;
  title: string;
  start: string;
  end: string;
  allDay?: true;
  countdown?: true;
  description?: string;
  location?: string;
  color?: Color;
  rrule?: string;
  exdates?: string[];
  reminders?: Reminder[];
  links: ItemRef[];
  createdAt: number;
  updatedAt: number;
}

export interface CalendarDoc {
  type: typeof CALENDAR_TYPE;
  version: 1;
  id: string;
  events: CalendarEvent[];
  createdAt: number;
  // In memory only; never written.
  updatedAt: number;
}

// ---- Wall-clock texts -------------------------------------------------------

export interface WallClock {
  year: number;
  month: number; // 1..12
  day: number;
  hour: number;
  minute: number;
  // True for a bare date.
  dateOnly: boolean;
}

const WALL = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)?$/;

// Four-digit year, month and day, optionally "T" or a blank and hours and
// minutes; seconds are tolerated and ignored. Impossible dates are refused.
export function parseWallClock(text: string): WallClock | null {
  const m = WALL.exec(text.trim());
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const dateOnly = m[4] === undefined;
  const hour = dateOnly ? 0 : Number(m[4]);
  const minute = dateOnly ? 0 : Number(m[5]);
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59) return null;
  if (day > new Date(Date.UTC(year, month, 0)).getUTCDate()) return null;
  return { year, month, day, hour, minute, dateOnly };
}

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

export function formatDate(w: Pick<WallClock, "year" | "month" | "day">): string {
  return `${pad(w.year, 4)}-${pad(w.month)}-${pad(w.day)}`;
}

export function formatWallClock(w: WallClock): string {
  return w.dateOnly ? formatDate(w) : `${formatDate(w)}T${pad(w.hour)}:${pad(w.minute)}`;
}

// The wall-clock fields as a UTC instant: a zone-free number to compare and
// count minutes with.
export function floating(w: Omit<WallClock, "dateOnly">): number {
  return Date.UTC(w.year, w.month - 1, w.day, w.hour, w.minute);
}

export function fromFloating(ms: number, dateOnly: boolean): WallClock {
  const d = new Date(ms);
  return { year: d.getUTCFullYear(), month: d.getUTCMonth() + 1, day: d.getUTCDate(), hour: dateOnly ? 0 : d.getUTCHours(), minute: dateOnly ? 0 : d.getUTCMinutes(), dateOnly };
}

// A wall-clock time placed in the system's time zone.
export function toLocal(w: Omit<WallClock, "dateOnly">): Date {
  return new Date(w.year, w.month - 1, w.day, w.hour, w.minute);
}

export function wallOfLocal(d: Date, dateOnly = false): WallClock {
  return { year: d.getFullYear(), month: d.getMonth() + 1, day: d.getDate(), hour: dateOnly ? 0 : d.getHours(), minute: dateOnly ? 0 : d.getMinutes(), dateOnly };
}

// One text per moment, so that "2026-03-01 09:00" and "2026-03-01T09:00" match.
export function normaliseWallText(text: string): string | null {
  const w = parseWallClock(text);
  return w ? formatWallClock(w) : null;
}

// ---- Reading ----------------------------------------------------------------

const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

// Calendar events link to these kinds of item only.
export const refKey = (ref: ItemRef): string => refId(ref as SharedRef);

export const readRef = (v: unknown): ItemRef | null => parseItemRef(v, LINK_KINDS) as ItemRef | null;

const uniqueRefs = (refs: ItemRef[]): ItemRef[] => sharedUnique(refs as SharedRef[]) as ItemRef[];

function readReminders(v: unknown): Reminder[] {
  if (!Array.isArray(v)) return [];
  const offsets = v.flatMap((r) => {
    const n = num(r && typeof r === "object" ? (r as Record<string, unknown>).offsetMinutes : undefined);
    return n === undefined ? [] : [Math.round(n)];
  });
  return [...new Set(offsets)].sort((a, b) => a - b).map((offsetMinutes) => ({ offsetMinutes }));
}

// Rebuilds an event from loose values: the one place where the "only when
// present" rules live, used by reading and by every edit.
export function cleanEvent(r: Record<string, unknown>, fallback: { id: () => string; createdAt: number }): CalendarEvent | null {
  const start = str(r.start)?.trim();
  if (!start || !parseWallClock(start)) return null;
  const endText = str(r.end)?.trim();
  const end = endText && parseWallClock(endText) ? endText : start;
  const createdAt = num(r.createdAt) ?? fallback.createdAt;
  const ev: CalendarEvent = {
    id: str(r.id) || fallback.id(),
    title: str(r.title) ?? "",
    start,
    end,
    links: [],
    createdAt,
    updatedAt: num(r.updatedAt) ?? createdAt,
  };
  if (r.allDay === true) ev.allDay = true;
  if (r.countdown === true) ev.countdown = true;
  const description = str(r.description);
  if (description) ev.description = description;
  const location = str(r.location);
  if (location) ev.location = location;
  if (COLORS.includes(r.color as Color)) ev.color = r.color as Color;
  const rrule = str(r.rrule)?.trim().replace(/^RRULE:/i, "");
  if (rrule) ev.rrule = rrule;
  const exdates = Array.isArray(r.exdates) ? [...new Set(r.exdates.filter((x): x is string => typeof x === "string" && !!parseWallClock(x)))] : [];
  if (exdates.length) ev.exdates = exdates;
  const reminders = readReminders(r.reminders);
  if (reminders.length) ev.reminders = reminders;
  ev.links = uniqueRefs((Array.isArray(r.links) ? r.links : []).map(readRef).filter((x): x is ItemRef => x !== null));
  return ev;
}

export function parseCalendar(text: string, path: string, newId: () => string = uuid): CalendarDoc {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (err) {
    throw new FileFormatError(path, `not JSON (${(err as Error).message})`);
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) throw new FileFormatError(path, "not a JSON object");
  const r = v as Record<string, unknown>;
  if (r.type !== undefined && r.type !== CALENDAR_TYPE) throw new FileFormatError(path, `of type ${JSON.stringify(r.type)}, not "${CALENDAR_TYPE}"`);
  if (r.events !== undefined && !Array.isArray(r.events)) throw new FileFormatError(path, "its events are not a list");
  const createdAt = num(r.createdAt) ?? 0;
  const seen = new Set<string>();
  const events = ((r.events as unknown[] | undefined) ?? []).flatMap((e) => {
    if (!e || typeof e !== "object") return [];
    const ev = cleanEvent(e as Record<string, unknown>, { id: newId, createdAt });
    if (!ev) return [];
    // Two events under one id would merge as one; the second gets its own.
    if (seen.has(ev.id)) ev.id = newId();
    seen.add(ev.id);
    return [ev];
  });
  return { type: CALENDAR_TYPE, version: 1, id: str(r.id) || newId(), events, createdAt, updatedAt: num(r.updatedAt) ?? createdAt };
}

export function emptyCalendar(now = Date.now(), newId: () => string = uuid): CalendarDoc {
  return { type: CALENDAR_TYPE, version: 1, id: newId(), events: [], createdAt: now, updatedAt: now };
}

function writeEvent(e: CalendarEvent): Record<string, unknown> {
  const out: Record<string, unknown> = { id: e.id, title: e.title, start: e.start, end: e.end };
  if (e.allDay) out.allDay = true;
  if (e.countdown) out.countdown = true;
  if (e.description) out.description = e.description;
  if (e.location) out.location = e.location;
  if (e.color) out.color = e.color;
  if (e.rrule) out.rrule = e.rrule;
  if (e.exdates?.length) out.exdates = e.exdates;
  if (e.reminders?.length) out.reminders = e.reminders.map((r) => ({ offsetMinutes: r.offsetMinutes }));
  out.links = e.links;
  out.createdAt = e.createdAt;
  out.updatedAt = e.updatedAt;
  return out;
}

export function serializeCalendar(doc: CalendarDoc): string {
  const out = { type: CALENDAR_TYPE, version: 1, id: doc.id, events: doc.events.map(writeEvent), createdAt: doc.createdAt };
  return `${JSON.stringify(out, null, 2)}\n`;
}

// ---- Edits ------------------------------------------------------------------

export type EventInput = Partial<Omit<CalendarEvent, "createdAt" | "updatedAt">> & { start: string };
export type EventPatch = { [K in keyof Omit<CalendarEvent, "id" | "createdAt" | "updatedAt">]?: CalendarEvent[K] | (CalendarEvent[K] extends true | undefined ? false : never) };

export interface EditOptions {
  now?: number;
  newId?: () => string;
}

function stamp(doc: CalendarDoc, events: CalendarEvent[], now: number): CalendarDoc {
  return { ...doc, events, updatedAt: now };
}

// A new event; an input whose start is not a date is refused with an error,
// since the file would drop it on the next reading.
export function addEvent(doc: CalendarDoc, input: EventInput, opts: EditOptions = {}): CalendarDoc {
  const now = opts.now ?? Date.now();
  const newId = opts.newId ?? uuid;
  const ev = cleanEvent({ ...input, id: input.id && !doc.events.some((e) => e.id === input.id) ? input.id : newId(), createdAt: now, updatedAt: now }, { id: newId, createdAt: now });
  if (!ev) throw new Error(`Not a date: ${JSON.stringify(input.start)}`);
  return stamp(doc, [...doc.events, ev], now);
}

function change(doc: CalendarDoc, id: string, fn: (e: CalendarEvent) => Record<string, unknown> | null, now: number): CalendarDoc {
  let changed = false;
  const events = doc.events.map((e) => {
    if (e.id !== id) return e;
    const next = fn(e);
    if (!next) return e;
    const ev = cleanEvent({ ...next, id: e.id, createdAt: e.createdAt, updatedAt: now }, { id: () => e.id, createdAt: e.createdAt });
    if (!ev) return e;
    changed = true;
    return ev;
  });
  return changed ? stamp(doc, events, now) : doc;
}

// Members set to undefined, false or "" are removed. A patch that empties
// `start` leaves the event as it was.
export function updateEvent(doc: CalendarDoc, id: string, patch: EventPatch, opts: EditOptions = {}): CalendarDoc {
  return change(doc, id, (e) => {
    const next: Record<string, unknown> = { ...e };
    for (const [k, v] of Object.entries(patch)) {
      if (v === undefined || (v as unknown) === false || v === "") delete next[k];
      else next[k] = v;
    }
    // An end left behind the new start would turn the event inside out.
    if ("start" in patch && !("end" in patch) && typeof next.start === "string") {
      const s = parseWallClock(next.start);
      const old = { s: parseWallClock(e.start), e: parseWallClock(e.end) };
      if (s && old.s && old.e) {
        const len = floating(old.e) - floating(old.s);
        next.end = formatWallClock(fromFloating(floating(s) + len, s.dateOnly));
      }
    }
    return next;
  }, opts.now ?? Date.now());
}

export function removeEvent(doc: CalendarDoc, id: string, opts: EditOptions = {}): CalendarDoc {
  if (!doc.events.some((e) => e.id === id)) return doc;
  return stamp(doc, doc.events.filter((e) => e.id !== id), opts.now ?? Date.now());
}

// Leaves one occurrence out, written as the event's start is written. A date
// already left out changes nothing.
export function addExdate(doc: CalendarDoc, id: string, date: string, opts: EditOptions = {}): CalendarDoc {
  const ev = doc.events.find((e) => e.id === id);
  const w = parseWallClock(date);
  if (!ev || !w) return doc;
  const text = ev.allDay ? formatDate(w) : formatWallClock({ ...w, dateOnly: false });
  const present = (ev.exdates ?? []).some((x) => normaliseWallText(x) === normaliseWallText(text));
  if (present) return doc;
  return change(doc, id, (e) => ({ ...e, exdates: [...(e.exdates ?? []), text] }), opts.now ?? Date.now());
}

export function addLink(doc: CalendarDoc, id: string, ref: ItemRef, opts: EditOptions = {}): CalendarDoc {
  const clean = readRef(ref);
  const ev = doc.events.find((e) => e.id === id);
  if (!clean || !ev || ev.links.some((l) => refKey(l) === refKey(clean))) return doc;
  return change(doc, id, (e) => ({ ...e, links: [...e.links, clean] }), opts.now ?? Date.now());
}

export function removeLink(doc: CalendarDoc, id: string, ref: ItemRef, opts: EditOptions = {}): CalendarDoc {
  const ev = doc.events.find((e) => e.id === id);
  if (!ev || !ev.links.some((l) => refKey(l) === refKey(ref))) return doc;
  return change(doc, id, (e) => ({ ...e, links: e.links.filter((l) => refKey(l) !== refKey(ref)) }), opts.now ?? Date.now());
}

// ---- Merge ------------------------------------------------------------------

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const FIELDS: (keyof CalendarEvent)[] = ["title", "start", "end", "allDay", "countdown", "description", "location", "color", "rrule", "exdates", "reminders", "links"];

// Both sides changed one event: each member changed on one side only takes that
// side; a member changed on both goes to the side with the later `updatedAt`
// (this window on a tie), and the other side's whole version is kept as a copy
// with a new id right after it, so that neither edit is lost.
function mergeEvent(base: CalendarEvent | undefined, local: CalendarEvent, disk: CalendarEvent, newId: () => string): { events: CalendarEvent[]; conflict: boolean } {
  if (same(local, disk)) return { events: [local], conflict: false };
  if (base && same(base, local)) return { events: [disk], conflict: false };
  if (base && same(base, disk)) return { events: [local], conflict: false };
  const localWins = local.updatedAt >= disk.updatedAt;
  const merged: Record<string, unknown> = { id: local.id, createdAt: Math.min(local.createdAt, disk.createdAt), updatedAt: Math.max(local.updatedAt, disk.updatedAt) };
  let conflict = false;
  for (const f of FIELDS) {
    const b = base?.[f], l = local[f], d = disk[f];
    let v: unknown;
    if (same(l, d)) v = l;
    else if (base && same(b, l)) v = d;
    else if (base && same(b, d)) v = l;
    else {
      conflict = true;
      v = localWins ? l : d;
    }
    if (v !== undefined) merged[f] = v;
  }
  const ev = cleanEvent(merged, { id: () => local.id, createdAt: merged.createdAt as number }) ?? (localWins ? local : disk);
  if (!conflict) return { events: [ev], conflict: false };
  const loser = localWins ? disk : local;
  return { events: [ev, { ...loser, id: newId() }], conflict: true };
}

export function mergeCalendars(base: CalendarDoc, local: CalendarDoc, disk: CalendarDoc, newId: () => string = uuid): { doc: CalendarDoc; conflict: boolean } {
  const baseM = new Map(base.events.map((e) => [e.id, e]));
  const localIds = new Set(local.events.map((e) => e.id));
  const diskM = new Map(disk.events.map((e) => [e.id, e]));
  let conflict = false;
  const out: CalendarEvent[] = [];
  // The last id that an event brought in: itself, or the copy that follows it.
  const tail = new Map<string, string>();
  for (const l of local.events) {
    const d = diskM.get(l.id);
    const b = baseM.get(l.id);
    if (d) {
      const r = mergeEvent(b, l, d, newId);
      conflict ||= r.conflict;
      out.push(...r.events);
      tail.set(l.id, r.events[r.events.length - 1]!.id);
    } else if (!b || !same(b, l)) {
      // Added here, or removed there while changed here: the change stays.
      out.push(l);
    }
  }
  // Only on disk: added there, or removed here while changed there.
  let prev: string | null = null;
  for (const d of disk.events) {
    if (localIds.has(d.id)) {
      prev = d.id;
      continue;
    }
    const b = baseM.get(d.id);
    if (b && same(b, d)) continue;
    const after = prev === null ? null : tail.get(prev) ?? prev;
    const at = after === null ? 0 : out.findIndex((x) => x.id === after) + 1;
    out.splice(at, 0, d);
    prev = d.id;
  }
  const header = same(base.id, local.id) ? disk : local;
  return {
    doc: { type: CALENDAR_TYPE, version: 1, id: header.id, createdAt: header.createdAt, events: out, updatedAt: Math.max(local.updatedAt, disk.updatedAt) },
    conflict,
  };
}

export const calendarFormat: FileFormat<CalendarDoc> = {
  name: "calendar",
  parse: (text, path) => parseCalendar(text, path),
  serialize: (doc) => serializeCalendar(doc),
  merge: (base, local, disk) => mergeCalendars(base, local, disk),
  conflictCopyName: () => CALENDAR_CONFLICT_COPY,
  // A library has no calendar file until its first event.
  absent: () => emptyCalendar(),
};

export function calendarPath(root: string): string {
  return `${root.replace(/\/+$/, "")}/${CALENDAR_FILE}`;
}
