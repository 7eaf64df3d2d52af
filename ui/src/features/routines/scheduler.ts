// The routines scheduler of one window: finds the routines that have come due
// on this device, runs them one at a time, keeps the computer awake while any
// runs or waits, and tells the native side when to wake the windows next. Time
// and timers are injected, so the whole schedule runs on a fake clock in tests.
import type { CalendarEvent } from "../../formats/calendar";
import type { Routine, RoutineState } from "../../formats/routine";
import { nextOccurrence, occurrencesOf } from "../calendar/recurrence";

export const FIRST_CHECK_MS = 15_000;
export const CHECK_EVERY_MS = 30_000;
export const RELOAD_EVERY_MS = 5 * 60_000;
// A run that starts later than this after its time says that it ran late.
export const LATE_AFTER_MS = 5 * 60_000;

export type RunCause = "schedule" | "event" | "manual";

export interface QueuedRun {
  slug: string;
  cause: RunCause;
  scheduledFor?: number;
}

export interface LoadedRoutine {
  routine: Routine;
  state: RoutineState;
}

export interface SchedulerDeps {
  now(): number;
  deviceId: string;
  load(): Promise<LoadedRoutine[]>;
  saveState(slug: string, state: RoutineState): Promise<void>;
  // Runs one routine and records the run in its state.
  run(item: QueuedRun, loaded: LoadedRoutine): Promise<void>;
  // Records a run that did not happen (an event that had already started).
  skip(loaded: LoadedRoutine, detail: string, scheduledFor: number): Promise<void>;
  setNextWake(atMs: number | null): Promise<void>;
  holdAwake(): Promise<void>;
  releaseAwake(): Promise<void>;
  events(): readonly CalendarEvent[];
  onChange?(): void;
  onError?(err: unknown): void;
}

// A schedule as an event of no length, for the calendar's recurrence rules.
function scheduleEvent(r: Routine): CalendarEvent | null {
  if (r.trigger !== "schedule" || !r.start) return null;
  return { id: r.id, title: r.name, start: r.start, end: r.start, rrule: r.repeat, links: [], createdAt: 0, updatedAt: 0 };
}

// The occurrence that is due in the window (from, to]: for a schedule the last
// time in it (earlier ones are missed); for an event its start shifted back.
export function dueOccurrence(r: Routine, from: number, to: number, events: readonly CalendarEvent[]):
  { at: number; eventStart?: number; eventTitle?: string } | null {
  if (to <= from) return null;
  if (r.trigger === "schedule") {
    const ev = scheduleEvent(r);
    if (!ev) return null;
    const list = occurrencesOf(ev, new Date(from + 1), new Date(to + 1), 100_000);
    const last = list[list.length - 1];
    return last ? { at: last.start.getTime() } : null;
  }
  if (r.trigger === "before-event") {
    const ev = events.find((e) => e.id === r.event);
    if (!ev) return null;
    const shift = r.minutesBefore * 60_000;
    const list = occurrencesOf({ ...ev, end: ev.start }, new Date(from + 1 + shift), new Date(to + 1 + shift), 100_000);
    const last = list[list.length - 1];
    return last ? { at: last.start.getTime() - shift, eventStart: last.start.getTime(), eventTitle: ev.title } : null;
  }
  return null;
}

export function nextDue(r: Routine, after: number, events: readonly CalendarEvent[]): number | null {
  if (r.trigger === "schedule") {
    const ev = scheduleEvent(r);
    const o = ev ? nextOccurrence(ev, new Date(after)) : null;
    return o ? o.start.getTime() : null;
  }
  if (r.trigger === "before-event") {
    const ev = events.find((e) => e.id === r.event);
    const shift = r.minutesBefore * 60_000;
    const o = ev ? nextOccurrence(ev, new Date(after + shift)) : null;
    return o ? o.start.getTime() - shift : null;
  }
  return null;
}

export class RoutineScheduler {
  private routines: LoadedRoutine[] = [];
  private queue: QueuedRun[] = [];
  private running: string | null = null;
  private timers: ReturnType<typeof setTimeout>[] = [];
  private intervals: ReturnType<typeof setInterval>[] = [];
  private stopped = true;
  private checking: Promise<void> | null = null;

  constructor(private readonly deps: SchedulerDeps) {}

  async start(): Promise<void> {
    this.stopped = false;
    await this.reload();
    this.timers.push(setTimeout(() => {
      void this.check();
      this.intervals.push(setInterval(() => void this.check(), CHECK_EVERY_MS));
    }, FIRST_CHECK_MS));
    this.intervals.push(setInterval(() => void this.reload(), RELOAD_EVERY_MS));
  }

  // Closing the library or the page: nothing queued stays, the wake-up is cleared
  // and the computer released.
  async stop(): Promise<void> {
    this.stopped = true;
    this.timers.forEach(clearTimeout);
    this.intervals.forEach(clearInterval);
    this.timers = [];
    this.intervals = [];
    this.queue = [];
    await this.guard(this.deps.setNextWake(null));
    await this.guard(this.deps.releaseAwake());
  }

  list(): LoadedRoutine[] {
    return this.routines;
  }

  queued(): readonly QueuedRun[] {
    return this.queue;
  }

  runningSlug(): string | null {
    return this.running;
  }

  takesPart(r: Routine): boolean {
    return r.enabled && (!r.device || r.device === this.deps.deviceId);
  }

  async reload(): Promise<void> {
    try {
      this.routines = await this.deps.load();
    } catch (err) {
      this.deps.onError?.(err);
    }
    await this.updateWake();
    this.deps.onChange?.();
  }

  // One look for due routines; overlapping looks share one.
  check(): Promise<void> {
    this.checking ??= this.checkNow().finally(() => { this.checking = null; });
    return this.checking;
  }

  private async checkNow(): Promise<void> {
    const now = this.deps.now();
    const events = this.deps.events();
    for (const loaded of this.routines) {
      const { routine: r, state } = loaded;
      if (!this.takesPart(r) || this.running === r.slug || this.queue.some((q) => q.slug === r.slug)) continue;
      const from = Math.max(state.handledThrough, r.created);
      const due = dueOccurrence(r, from, now, events);
      if (!due) continue;
      // Dealt with from here on, saved before the run so that a crash does not repeat it.
      loaded.state = { ...state, handledThrough: due.at };
      await this.guard(this.deps.saveState(r.slug, loaded.state));
      if (due.eventStart !== undefined && due.eventStart <= now) {
        await this.guard(this.deps.skip(loaded, `“${due.eventTitle || "The event"}” had already started.`, due.at));
        continue;
      }
      this.enqueue({ slug: r.slug, cause: r.trigger === "before-event" ? "event" : "schedule", scheduledFor: due.at });
    }
    await this.updateWake();
  }

  // Holds each routine at most once.
  enqueue(item: QueuedRun): boolean {
    if (this.stopped && item.cause !== "manual") return false;
    if (this.running === item.slug || this.queue.some((q) => q.slug === item.slug)) return false;
    this.queue.push(item);
    this.deps.onChange?.();
    void this.drain();
    return true;
  }

  private draining = false;

  private async drain(): Promise<void> {
    if (this.draining) return;
    this.draining = true;
    try {
      if (this.queue.length > 0) await this.guard(this.deps.holdAwake());
      while (this.queue.length > 0) {
        const item = this.queue.shift()!;
        const loaded = this.routines.find((l) => l.routine.slug === item.slug);
        if (!loaded) continue;
        this.running = item.slug;
        this.deps.onChange?.();
        await this.guard(this.deps.run(item, loaded));
        this.running = null;
        this.deps.onChange?.();
      }
      await this.guard(this.deps.releaseAwake());
    } finally {
      this.draining = false;
    }
    if (!this.stopped) await this.reload();
  }

  // The earliest next time over the routines that take part here.
  private async updateWake(): Promise<void> {
    if (this.stopped) return;
    const now = this.deps.now();
    const events = this.deps.events();
    let next: number | null = null;
    for (const { routine } of this.routines) {
      if (!this.takesPart(routine)) continue;
      const at = nextDue(routine, now, events);
      if (at !== null && (next === null || at < next)) next = at;
    }
    await this.guard(this.deps.setNextWake(next));
  }

  private async guard(p: Promise<void>): Promise<void> {
    try {
      await p;
    } catch (err) {
      this.deps.onError?.(err);
    }
  }
}
