// Occurrences of calendar events. Rules run on the wall-clock fields of an
// event's start, as if they were UTC, and each occurrence is then placed in the
// system's time zone: a meeting at 09:00 stays at 09:00 across a change of
// daylight-saving time.
import { RRule, type Options } from "rrule";
import {
  addExdate, floating, formatDate, formatWallClock, fromFloating, normaliseWallText, parseWallClock, removeEvent, toLocal, updateEvent,
  wallOfLocal, type CalendarDoc, type CalendarEvent, type EditOptions, type WallClock,
} from "../../formats/calendar";

export const MAX_OCCURRENCES = 500;
export const MAX_CANDIDATES = 1000;

const DAY = 86_400_000;
const FAR = Date.UTC(9999, 11, 31);

export interface Occurrence {
  event: CalendarEvent;
  // The occurrence's start written as the event's start is written: what
  // `exdates` hold.
  startText: string;
  start: Date;
  // Exclusive: the instant the occurrence is over (for all-day events the
  // midnight after its last day).
  end: Date;
  allDay: boolean;
}

// The rule's options, or null when it does not parse or names no frequency.
export function parseRule(text: string | undefined): Partial<Options> | null {
  if (!text || !text.trim()) return null;
  try {
    const opts = RRule.parseString(text.trim().replace(/^RRULE:/i, ""));
    if (typeof opts.freq !== "number") return null;
    if (opts.interval !== undefined && opts.interval !== null && !(opts.interval >= 1)) return null;
    return opts;
  } catch {
    return null;
  }
}

function ruleFor(event: CalendarEvent, start: WallClock): RRule | null {
  const opts = parseRule(event.rrule);
  if (!opts) return null;
  try {
    return new RRule({ ...opts, tzid: null, dtstart: new Date(floating(start)) });
  } catch {
    return null;
  }
}

interface Shape {
  start: WallClock;
  lengthMs: number;
  allDay: boolean;
  exdates: Set<string>;
  exdays: Set<string>;
}

function shapeOf(event: CalendarEvent): Shape | null {
  const start = parseWallClock(event.start);
  if (!start) return null;
  const end = parseWallClock(event.end) ?? start;
  const allDay = event.allDay === true || start.dateOnly;
  const s = { ...start, dateOnly: allDay };
  let lengthMs = Math.max(0, floating(end) - floating(s));
  // An all-day event's end is its last day, so the event lasts one day more.
  if (allDay) lengthMs = Math.floor(lengthMs / DAY) * DAY + DAY;
  const exdates = new Set<string>();
  const exdays = new Set<string>();
  for (const x of event.exdates ?? []) {
    const w = parseWallClock(x);
    if (!w) continue;
    // A bare date leaves out every occurrence of that day.
    if (w.dateOnly || allDay) exdays.add(formatDate(w));
    else exdates.add(formatWallClock(w));
  }
  return { start: s, lengthMs, allDay, exdates, exdays };
}

function place(event: CalendarEvent, shape: Shape, floatMs: number): Occurrence {
  const w = fromFloating(floatMs, shape.allDay);
  const endW = fromFloating(floatMs + shape.lengthMs, shape.allDay);
  return { event, startText: formatWallClock(w), start: toLocal(w), end: toLocal(endW), allDay: shape.allDay };
}

function excluded(shape: Shape, floatMs: number): boolean {
  const w = fromFloating(floatMs, shape.allDay);
  return shape.exdays.has(formatDate(w)) || shape.exdates.has(formatWallClock(w));
}

// The rule's first `limit` floating times in [fromFloat, toFloat], in order,
// left-out ones included.
function candidates(rule: RRule, fromFloat: number, toFloat: number, limit: number): number[] {
  const out: number[] = [];
  rule.between(new Date(fromFloat), new Date(toFloat), true, (d) => {
    out.push(d.getTime());
    return out.length < limit;
  });
  return out.slice(0, limit);
}

const overlaps = (o: Occurrence, from: Date, to: Date) =>
  o.end.getTime() > o.start.getTime() ? o.start < to && o.end > from : o.start >= from && o.start < to;

// The occurrences of one event that overlap [from, to), at most 500.
export function occurrencesOf(event: CalendarEvent, from: Date, to: Date, limit = MAX_OCCURRENCES): Occurrence[] {
  const shape = shapeOf(event);
  if (!shape || to <= from) return [];
  const rule = ruleFor(event, shape.start);
  if (!rule) {
    const o = place(event, shape, floating(shape.start));
    return overlaps(o, from, to) ? [o] : [];
  }
  // The range in wall-clock terms, widened by the event's length and a day of
  // zone slack; the exact test is made once each occurrence is placed.
  const a = floating(wallOfLocal(from)) - shape.lengthMs - DAY;
  const b = floating(wallOfLocal(to)) + DAY;
  const out: Occurrence[] = [];
  // Visited one by one, so that a rule every minute stops at the limit instead
  // of listing the whole range first.
  rule.between(new Date(a), new Date(b), true, (d) => {
    const f = d.getTime();
    if (excluded(shape, f)) return true;
    const o = place(event, shape, f);
    if (overlaps(o, from, to)) out.push(o);
    return out.length < limit;
  });
  return out.slice(0, limit);
}

// Every event's occurrences in [from, to), sorted by start, at most 500.
export function listOccurrences(events: readonly CalendarEvent[], from: Date, to: Date, limit = MAX_OCCURRENCES): Occurrence[] {
  const all = events.flatMap((e) => occurrencesOf(e, from, to, limit));
  all.sort((x, y) => x.start.getTime() - y.start.getTime() || x.event.title.localeCompare(y.event.title));
  return all.slice(0, limit);
}

// The first occurrence that starts after `after`; the search gives up after
// 1000 candidates of the rule.
export function nextOccurrence(event: CalendarEvent, after: Date): Occurrence | null {
  const shape = shapeOf(event);
  if (!shape) return null;
  const rule = ruleFor(event, shape.start);
  if (!rule) {
    const o = place(event, shape, floating(shape.start));
    return o.start > after ? o : null;
  }
  const a = floating(wallOfLocal(after)) - DAY;
  for (const f of candidates(rule, a, FAR, MAX_CANDIDATES)) {
    if (excluded(shape, f)) continue;
    const o = place(event, shape, f);
    if (o.start > after) return o;
  }
  return null;
}

// The rule's first occurrence, left out or not.
function firstCandidate(event: CalendarEvent, shape: Shape): number | null {
  const rule = ruleFor(event, shape.start);
  if (!rule) return null;
  const [first] = candidates(rule, floating(shape.start), FAR, 1);
  return first ?? null;
}

// Deletes one occurrence. An event without a rule, or without any occurrence
// after this one, goes whole. The first occurrence moves the start to the next
// occurrence (the length stays, earlier left-out dates go, a COUNT shrinks by
// the occurrences passed); any other is left out through `exdates`.
export function deleteOccurrence(doc: CalendarDoc, eventId: string, occurrenceStart: string, opts: EditOptions = {}): CalendarDoc {
  const event = doc.events.find((e) => e.id === eventId);
  if (!event) return doc;
  const shape = shapeOf(event);
  const rule = shape ? ruleFor(event, shape.start) : null;
  const target = normaliseWallText(occurrenceStart);
  if (!shape || !rule || !target) return removeEvent(doc, eventId, opts);
  const targetFloat = floating(parseWallClock(target)!);
  const first = firstCandidate(event, shape);
  const textOf = (f: number) => formatWallClock(fromFloating(f, shape.allDay));
  // Only the first occurrence moves the start; any other one is left out, the
  // last of a finite series too (removing the whole event there would take the
  // earlier occurrences with it).
  if (first === null || textOf(first) !== textOf(targetFloat)) return addExdate(doc, eventId, target, opts);
  const pool = candidates(rule, first, FAR, MAX_CANDIDATES + 1);
  const later = pool.filter((f) => f > first && !excluded(shape, f));
  if (later.length === 0) return removeEvent(doc, eventId, opts);
  const next = later[0]!;
  const startW = fromFloating(next, shape.allDay);
  const origStart = parseWallClock(event.start)!;
  const origEnd = parseWallClock(event.end) ?? origStart;
  const endW = fromFloating(next + Math.max(0, floating(origEnd) - floating(origStart)), shape.allDay);
  const newStart = formatWallClock(startW);
  const keepEx = (event.exdates ?? []).filter((x) => {
    const w = parseWallClock(x);
    return !!w && floating({ ...w, hour: w.dateOnly ? 23 : w.hour, minute: w.dateOnly ? 59 : w.minute }) >= next;
  });
  const ruleText = shrinkCount(event.rrule!, pool.filter((f) => f < next).length);
  if (ruleText === null) return removeEvent(doc, eventId, opts);
  return updateEvent(doc, eventId, { start: newStart, end: formatWallClock(endW), exdates: keepEx.length ? keepEx : undefined, rrule: ruleText }, opts);
}

// A COUNT counts from the start, so moving the start past n occurrences leaves
// n fewer; null when none remain.
function shrinkCount(rule: string, passed: number): string | null {
  const m = /(^|;)COUNT=(\d+)/i.exec(rule);
  if (!m) return rule;
  const left = Number(m[2]) - passed;
  if (left <= 0) return null;
  return rule.replace(/(^|;)COUNT=\d+/i, `$1COUNT=${left}`);
}

export function isRecurring(event: CalendarEvent): boolean {
  return parseRule(event.rrule) !== null;
}
