// Event reminders: which are due when, what they say, and the desktop's timer
// that shows them. The mobile shell's schedule is here too as pure functions;
// the desktop never calls them.
import type { CalendarEvent } from "../../formats/calendar";
import { fnv1a32 } from "../../lib/fnv";
import { listOccurrences } from "./recurrence";

export const REMINDER_OFFSETS = [0, 5, 10, 30, 60, 120, 1440] as const;
export const MAX_MISSED = 5;
export const MAX_MOBILE = 50;
export const MAX_TIMER_MS = 2_000_000_000;
export const FIRE_WITHIN_MS = 1500;
export const HORIZON_MS = 24 * 3_600_000;
export const LAST_SEEN_EVERY_MS = 60_000;

export const lastSeenKey = (root: string) => `pl.calendar.reminders.lastSeen.${root}`;
export const mobileIdsKey = (root: string) => `pl.calendar.reminders.ids.${root}`;

export interface DueReminder {
  key: string;
  eventId: string;
  occurrenceMs: number;
  offsetMinutes: number;
  // When it fires.
  at: number;
  title: string;
  body: string;
}

export const reminderKey = (eventId: string, occurrenceMs: number, offsetMinutes: number) => `${eventId}:${occurrenceMs}:${offsetMinutes}`;

export const reminderTitle = (event: Pick<CalendarEvent, "title">) => (event.title.trim() ? event.title : "Event");

const oneDecimal = (n: number) => String(Math.round(n * 10) / 10);
const counted = (n: string, unit: string) => `${n} ${unit}${n === "1" ? "" : "s"}`;

export function reminderBody(offsetMinutes: number): string {
  if (offsetMinutes <= 0) return "Starting now";
  if (offsetMinutes < 60) return `In ${counted(oneDecimal(offsetMinutes), "minute")}`;
  if (offsetMinutes < 1440) return `In ${counted(oneDecimal(offsetMinutes / 60), "hour")}`;
  return `In ${counted(oneDecimal(offsetMinutes / 1440), "day")}`;
}

export function offsetLabel(offsetMinutes: number): string {
  if (offsetMinutes <= 0) return "At time of event";
  if (offsetMinutes < 60) return `${oneDecimal(offsetMinutes)} min before`;
  if (offsetMinutes < 1440) {
    const h = oneDecimal(offsetMinutes / 60);
    return `${h} ${h === "1" ? "hour" : "hours"} before`;
  }
  const d = oneDecimal(offsetMinutes / 1440);
  return `${d} ${d === "1" ? "day" : "days"} before`;
}

// The reminders that fire in (from, to], earliest first.
export function dueReminders(events: readonly CalendarEvent[], from: number, to: number): DueReminder[] {
  const out: DueReminder[] = [];
  for (const event of events) {
    const offsets = [...new Set((event.reminders ?? []).map((r) => r.offsetMinutes))];
    if (offsets.length === 0) continue;
    for (const offset of offsets) {
      const shift = offset * 60_000;
      // An occurrence whose reminder falls in the window starts in it, shifted.
      for (const o of listOccurrences([event], new Date(from + shift), new Date(to + shift + 1))) {
        const occurrenceMs = o.start.getTime();
        const at = occurrenceMs - shift;
        if (at <= from || at > to) continue;
        out.push({ key: reminderKey(event.id, occurrenceMs, offset), eventId: event.id, occurrenceMs, offsetMinutes: offset, at, title: reminderTitle(event), body: reminderBody(offset) });
      }
    }
  }
  out.sort((a, b) => a.at - b.at || a.key.localeCompare(b.key));
  return out;
}

// Those due while the window was not running, the latest five, marked as missed.
// Without a last-seen time nothing counts as missed.
export function missedReminders(events: readonly CalendarEvent[], lastSeen: number | null, now: number): DueReminder[] {
  if (lastSeen === null || !(lastSeen < now)) return [];
  // Listing stops at 500 occurrences from the start of a range, so after a long
  // absence the range grows back from now until it holds five.
  let due: DueReminder[] = [];
  for (let span = HORIZON_MS; ; span *= 4) {
    const from = Math.max(lastSeen, now - span);
    due = dueReminders(events, from, now);
    if (due.length >= MAX_MISSED || from === lastSeen) break;
  }
  return due.slice(-MAX_MISSED).map((r) => ({ ...r, body: `Missed · ${r.body}` }));
}

// The next reminder of the coming 24 hours that has not fired.
export function nextReminder(events: readonly CalendarEvent[], since: number, now: number, fired: ReadonlySet<string>): DueReminder | null {
  return dueReminders(events, since, now + HORIZON_MS).find((r) => !fired.has(r.key)) ?? null;
}

// ---- Mobile shell -----------------------------------------------------------

// The numeric id of a scheduled reminder: FNV-1a of its key read as a signed
// 32-bit number.
export const mobileId = (key: string) => fnv1a32(key) | 0;

export interface MobilePlan {
  cancel: number[];
  schedule: { id: number; at: number; title: string; body: string }[];
  // What to keep under mobileIdsKey(root).
  stored: string;
}

export function mobilePlan(events: readonly CalendarEvent[], now: number, storedIds: string | null): MobilePlan {
  let cancel: number[] = [];
  try {
    const v = storedIds ? (JSON.parse(storedIds) as unknown) : [];
    if (Array.isArray(v)) cancel = v.filter((x): x is number => typeof x === "number" && Number.isInteger(x));
  } catch {
    // An unreadable list cancels nothing.
  }
  const schedule = dueReminders(events, now, now + HORIZON_MS).slice(0, MAX_MOBILE).map((r) => ({ id: mobileId(r.key), at: r.at, title: r.title, body: r.body }));
  return { cancel, schedule, stored: JSON.stringify(schedule.map((s) => s.id)) };
}

// ---- Desktop timer ----------------------------------------------------------

export interface SchedulerDeps {
  events(): Promise<readonly CalendarEvent[]>;
  notify(title: string, body: string): void;
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  // The keys fired in this window, kept across schedulers (a library opened
  // again, reminders switched off and on).
  fired?: Set<string>;
}

// Runs while reminders are on and a library is open: fires the missed ones,
// keeps the last-seen time each minute, and waits for the next one. Each key
// fires once for the life of the window.
export class ReminderScheduler {
  private readonly fired: Set<string>;
  private events: readonly CalendarEvent[] = [];
  private timer: unknown = null;
  private seenTimer: unknown = null;
  private since = 0;
  private stopped = false;
  private readonly now: () => number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly root: string, private readonly deps: SchedulerDeps) {
    this.fired = deps.fired ?? new Set();
    this.now = deps.now ?? Date.now;
    this.setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  async start(): Promise<void> {
    await this.reload();
    if (this.stopped) return;
    const now = this.now();
    const raw = this.deps.getItem(lastSeenKey(this.root));
    const lastSeen = raw !== null && Number.isFinite(Number(raw)) ? Number(raw) : null;
    for (const r of missedReminders(this.events, lastSeen, now)) this.fire(r);
    this.since = now;
    this.stamp();
    const every = () => {
      this.seenTimer = this.setTimer(() => {
        if (this.stopped) return;
        this.stamp();
        every();
      }, LAST_SEEN_EVERY_MS);
    };
    every();
    this.arm();
  }

  // Reads the calendar again (after an edit, on focus) and re-arms the timer.
  async reload(): Promise<void> {
    try {
      this.events = await this.deps.events();
    } catch {
      // Unreadable for now (a pull half done, a hand edit): what was read before stays.
    }
    if (this.since) this.arm();
  }

  setEvents(events: readonly CalendarEvent[]): void {
    this.events = events;
    if (this.since) this.arm();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.clearTimer(this.timer);
    if (this.seenTimer !== null) this.clearTimer(this.seenTimer);
    this.timer = this.seenTimer = null;
  }

  private stamp(): void {
    try {
      this.deps.setItem(lastSeenKey(this.root), String(this.now()));
    } catch {
      // Storage full: missed reminders are then counted from an older time.
    }
  }

  private fire(r: DueReminder): void {
    if (this.fired.has(r.key)) return;
    this.fired.add(r.key);
    try {
      this.deps.notify(r.title, r.body);
    } catch {
      // A notification that cannot be shown is not retried.
    }
  }

  private arm(): void {
    if (this.stopped) return;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    const now = this.now();
    const next = nextReminder(this.events, this.since - FIRE_WITHIN_MS, now, this.fired);
    if (next && next.at - now <= FIRE_WITHIN_MS) {
      this.fire(next);
      this.arm();
      return;
    }
    // Everything due until now has fired; the search starts here next time, so
    // that a window open for months does not list its whole past.
    this.since = Math.max(this.since, now - FIRE_WITHIN_MS);
    // Nothing in the coming day: look again in an hour, when the day has moved on.
    const wait = next ? Math.min(next.at - now - FIRE_WITHIN_MS + 1, MAX_TIMER_MS) : 3_600_000;
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.arm();
    }, Math.max(0, wait));
  }
}
