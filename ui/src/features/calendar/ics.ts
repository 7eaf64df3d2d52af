// iCalendar (RFC 5545) import and export of the library's calendar. Times are
// written as floating wall-clock times, as the calendar keeps them; on import a
// UTC time or one in a zone the file describes becomes this system's wall clock.
import ICAL from "ical.js";
import {
  cleanEvent, floating, formatDate, formatWallClock, fromFloating, parseWallClock, wallOfLocal, type CalendarEvent, type WallClock,
} from "../../formats/calendar";
import { uuid } from "../../lib/ids";

export const ICS_DEFAULT_NAME = "calendar.ics";
const DAY = 86_400_000;

type Time = InstanceType<typeof ICAL.Time>;
type Component = InstanceType<typeof ICAL.Component>;
type Timezone = InstanceType<typeof ICAL.Timezone>;

export class IcsError extends Error {
  constructor(reason: string) {
    super(`Not an iCalendar file: ${reason}`);
    this.name = "IcsError";
  }
}

// The offset of a named zone at an instant, in milliseconds; null for a name
// the system does not know.
function zoneOffset(tzid: string, at: number): number | null {
  try {
    const parts = new Intl.DateTimeFormat("en-US", { timeZone: tzid, hourCycle: "h23", year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric" })
      .formatToParts(new Date(at));
    const n = (type: string) => Number(parts.find((p) => p.type === type)?.value);
    return Date.UTC(n("year"), n("month") - 1, n("day"), n("hour") % 24, n("minute"), n("second")) - Math.floor(at / 1000) * 1000;
  } catch {
    return null;
  }
}

function wallOfTime(t: Time, zones: Map<string, Timezone>, tzid: string | null): WallClock {
  if (t.isDate) return { year: t.year, month: t.month, day: t.day, hour: 0, minute: 0, dateOnly: true };
  const zone = tzid ? zones.get(tzid) : undefined;
  if (zone) t.zone = zone;
  const isUtc = t.zone?.tzid === "UTC" || t.zone === ICAL.Timezone.utcTimezone;
  if (isUtc || zone) return wallOfLocal(t.toJSDate());
  const fields = { year: t.year, month: t.month, day: t.day, hour: t.hour, minute: t.minute, dateOnly: false };
  // A zone named but not described in the file (some programs leave out their
  // VTIMEZONE): the system's own table of zones knows the common names.
  if (tzid) {
    const guess = floating(fields);
    const first = zoneOffset(tzid, guess);
    if (first !== null) {
      const second = zoneOffset(tzid, guess - first) ?? first;
      return wallOfLocal(new Date(guess - second));
    }
  }
  return fields;
}

function timeOfWall(w: WallClock): Time {
  return ICAL.Time.fromData(w.dateOnly ? { year: w.year, month: w.month, day: w.day, isDate: true } : { year: w.year, month: w.month, day: w.day, hour: w.hour, minute: w.minute, second: 0, isDate: false });
}

const tzidOf = (p: { getParameter(name: string): unknown } | null) => {
  const v = p?.getParameter("tzid");
  return typeof v === "string" ? v : null;
};

function textValue(c: Component, name: string): string | undefined {
  const v = c.getFirstPropertyValue(name);
  return typeof v === "string" && v.trim() ? v : undefined;
}

// The events of an iCalendar text. An event's UID becomes its id, so that the
// same file imported twice updates the events instead of adding them again.
export function parseIcs(text: string, now = Date.now(), newId: () => string = uuid): CalendarEvent[] {
  let jcal: unknown;
  try {
    jcal = ICAL.parse(text);
  } catch (err) {
    throw new IcsError((err as Error).message);
  }
  const roots = (Array.isArray(jcal) && typeof jcal[0] === "string" ? [jcal] : (jcal as unknown[])) as unknown[];
  const events: CalendarEvent[] = [];
  for (const root of roots) {
    const cal = new ICAL.Component(root as never);
    if (cal.name !== "vcalendar") throw new IcsError(`the outer part is ${cal.name.toUpperCase()}, not VCALENDAR`);
    const zones = new Map<string, Timezone>();
    for (const vtz of cal.getAllSubcomponents("vtimezone")) {
      const tz = new ICAL.Timezone(vtz);
      if (tz.tzid) zones.set(tz.tzid, tz);
    }
    for (const ve of cal.getAllSubcomponents("vevent")) {
      // A changed single occurrence (RECURRENCE-ID) is not kept separately.
      if (ve.getFirstProperty("recurrence-id")) continue;
      const dtstart = ve.getFirstProperty("dtstart");
      const st = dtstart?.getFirstValue() as Time | undefined;
      if (!st || typeof st !== "object" || !("year" in st)) continue;
      const start = wallOfTime(st, zones, tzidOf(dtstart));
      let end: WallClock = start;
      const dtend = ve.getFirstProperty("dtend");
      const et = dtend?.getFirstValue() as Time | undefined;
      const duration = ve.getFirstPropertyValue("duration") as InstanceType<typeof ICAL.Duration> | null;
      if (et && typeof et === "object" && "year" in et) {
        end = wallOfTime(et, zones, tzidOf(dtend));
        // DTEND of a date is the day after the last; the calendar keeps the last.
        if (start.dateOnly) end = fromFloating(Math.max(floating(start), floating(end) - DAY), true);
      } else if (duration && typeof duration === "object" && "toSeconds" in duration) {
        const ms = duration.toSeconds() * 1000;
        end = fromFloating(floating(start) + (start.dateOnly ? Math.max(0, ms - DAY) : ms), start.dateOnly);
      }
      if (floating(end) < floating(start)) end = start;
      const rrule = ve.getFirstPropertyValue("rrule");
      const exdates: string[] = [];
      for (const p of ve.getAllProperties("exdate")) {
        for (const v of p.getValues()) {
          if (v && typeof v === "object" && "year" in v) {
            const w = wallOfTime(v as Time, zones, tzidOf(p));
            exdates.push(start.dateOnly ? formatDate(w) : formatWallClock({ ...w, dateOnly: false }));
          }
        }
      }
      const reminders: { offsetMinutes: number }[] = [];
      for (const va of ve.getAllSubcomponents("valarm")) {
        const trigger = va.getFirstProperty("trigger");
        const v = trigger?.getFirstValue();
        if (v && typeof v === "object" && "toSeconds" in v) {
          if (String(trigger?.getParameter("related") ?? "START").toUpperCase() === "END") continue;
          reminders.push({ offsetMinutes: Math.round(-(v as InstanceType<typeof ICAL.Duration>).toSeconds() / 60) });
        } else if (v && typeof v === "object" && "year" in v) {
          const at = (v as Time).toJSDate().getTime();
          const begins = new Date(start.year, start.month - 1, start.day, start.hour, start.minute).getTime();
          reminders.push({ offsetMinutes: Math.round((begins - at) / 60_000) });
        }
      }
      const uid = textValue(ve, "uid");
      const ev = cleanEvent({
        id: uid && uid.length <= 200 ? uid : newId(),
        title: textValue(ve, "summary") ?? "",
        start: formatWallClock(start),
        end: formatWallClock({ ...end, dateOnly: start.dateOnly }),
        allDay: start.dateOnly,
        description: textValue(ve, "description"),
        location: textValue(ve, "location"),
        rrule: rrule && typeof rrule === "object" ? rrule.toString() : undefined,
        exdates,
        reminders,
        createdAt: now,
        updatedAt: now,
      }, { id: newId, createdAt: now });
      if (ev) events.push(ev);
    }
  }
  return events;
}

export function serializeIcs(events: readonly CalendarEvent[]): string {
  const cal = new ICAL.Component(["vcalendar", [], []]);
  cal.addPropertyWithValue("prodid", "-//Orvanta//Calendar//EN");
  cal.addPropertyWithValue("version", "2.0");
  cal.addPropertyWithValue("calscale", "GREGORIAN");
  for (const e of events) {
    const start = parseWallClock(e.start);
    if (!start) continue;
    const allDay = e.allDay === true || start.dateOnly;
    const s = { ...start, dateOnly: allDay };
    const endW = parseWallClock(e.end) ?? s;
    const ve = new ICAL.Component("vevent");
    ve.addPropertyWithValue("uid", e.id);
    ve.addPropertyWithValue("dtstamp", ICAL.Time.fromJSDate(new Date(e.updatedAt || e.createdAt || 0), true));
    ve.addPropertyWithValue("summary", e.title);
    ve.addPropertyWithValue("dtstart", timeOfWall(s));
    const end = allDay ? fromFloating(Math.max(floating(s), floating({ ...endW, hour: 0, minute: 0 })) + DAY, true) : { ...endW, dateOnly: false };
    ve.addPropertyWithValue("dtend", timeOfWall(end));
    if (e.rrule) {
      try {
        ve.addPropertyWithValue("rrule", ICAL.Recur.fromString(e.rrule));
      } catch {
        // A rule this calendar cannot read either: the event is a single one.
      }
    }
    for (const x of e.exdates ?? []) {
      const w = parseWallClock(x);
      if (w) ve.addPropertyWithValue("exdate", timeOfWall(allDay ? { ...w, dateOnly: true } : { ...w, dateOnly: false }));
    }
    if (e.description) ve.addPropertyWithValue("description", e.description);
    if (e.location) ve.addPropertyWithValue("location", e.location);
    for (const r of e.reminders ?? []) {
      const va = new ICAL.Component("valarm");
      va.addPropertyWithValue("action", "DISPLAY");
      va.addPropertyWithValue("description", e.title || "Event");
      va.addPropertyWithValue("trigger", ICAL.Duration.fromSeconds(-r.offsetMinutes * 60));
      ve.addSubcomponent(va);
    }
    cal.addSubcomponent(ve);
  }
  return cal.toString().replace(/\r?\n/g, "\r\n") + "\r\n";
}

// Imported events join the calendar: an event with the same id is replaced,
// keeping its links and creation time, the rest are added.
export function importInto(events: readonly CalendarEvent[], imported: readonly CalendarEvent[], now = Date.now()): { events: CalendarEvent[]; added: number; updated: number } {
  const byId = new Map(imported.map((e) => [e.id, e]));
  let updated = 0;
  const out = events.map((e) => {
    const n = byId.get(e.id);
    if (!n) return e;
    byId.delete(e.id);
    updated++;
    return { ...n, links: e.links, createdAt: e.createdAt, updatedAt: now };
  });
  const added = [...byId.values()];
  return { events: [...out, ...added], added: added.length, updated };
}
