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

// Documents that arrive together are offered as one batch this long after the last one.
export const SETTLE_MS = 60_000;
// A "paper-added" routine fires at most this often.
export const PAPER_ADDED_EVERY_MS = 10 * 60_000;
export const MAX_LISTED_DOCUMENTS = 30;

export type RunCause = "schedule" | "event" | "paper-added" | "manual";

export interface QueuedRun {
  slug: string;
  cause: RunCause;
  scheduledFor?: number;
  // What the run is told of why it runs (the documents just added).
  context?: string;
}

// A document of the library as the "paper-added" trigger sees it.
export interface LibraryDocument {
  id: string;
  title: string | null;
  tags: readonly string[];
}

export function addedContext(docs: readonly LibraryDocument[]): string {
  const lines = docs.slice(0, MAX_LISTED_DOCUMENTS).map((d) => `- ${d.title?.trim() || d.id}`);
  if (docs.length > MAX_LISTED_DOCUMENTS) lines.push(`...and ${docs.length - MAX_LISTED_DOCUMENTS} more.`);
  return ["Documents just added to the library:", ...lines].join("\n");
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
  // The library's documents now (the newest ones at least); absent: no "paper-added" trigger.
  documents?(): Promise<readonly LibraryDocument[]>;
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
  // "paper-added": the documents known so far (the first list is the baseline),
  // the ones that arrived since the last batch, and when each routine last fired.
  private known: Set<string> | null = null;
  private arrived = new Map<string, LibraryDocument>();
  private lastArrival = 0;
  private settle: ReturnType<typeof setTimeout> | null = null;
  private fired = new Map<string, number>();
  private held = new Map<string, Map<string, LibraryDocument>>();

  constructor(private readonly deps: SchedulerDeps) {}

  async start(): Promise<void> {
    this.stopped = false;
    await this.reload();
    await this.watchDocuments();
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
    if (this.settle) clearTimeout(this.settle);
    this.settle = null;
    this.known = null;
    this.arrived.clear();
    this.held.clear();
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

  // Looks at the library's documents: those not seen before join the batch,
  // which is offered once no new one has come for SETTLE_MS.
  async watchDocuments(): Promise<void> {
    if (this.stopped || !this.deps.documents) return;
    let docs: readonly LibraryDocument[];
    try {
      docs = await this.deps.documents();
    } catch {
      // The library's own pages report a failing index; the next look tries again.
      return;
    }
    if (this.stopped) return;
    if (this.known === null) {
      this.known = new Set(docs.map((d) => d.id));
      return;
    }
    let fresh = false;
    for (const d of docs) {
      if (this.known.has(d.id)) continue;
      this.known.add(d.id);
      this.arrived.set(d.id, d);
      fresh = true;
    }
    if (!fresh) return;
    this.lastArrival = this.deps.now();
    if (this.settle) clearTimeout(this.settle);
    // The timer is the settling itself (a timer may fire a millisecond before the clock says so).
    this.settle = setTimeout(() => { this.settle = null; this.offerArrived(true); }, SETTLE_MS);
  }

  // A settled batch goes to each "paper-added" routine that takes part, filtered
  // by its tag. A routine that may not fire yet (it fired less than ten minutes
  // ago, or is running) keeps its documents for when it may.
  private offerArrived(timerFired = false): void {
    if (this.stopped) return;
    const now = this.deps.now();
    const settled = this.arrived.size > 0 && (timerFired || now - this.lastArrival >= SETTLE_MS);
    const batch = settled ? [...this.arrived.values()] : [];
    if (settled) this.arrived.clear();
    for (const { routine: r } of this.routines) {
      if (r.trigger !== "paper-added" || !this.takesPart(r)) continue;
      const tag = r.tag?.trim().toLowerCase();
      const held = this.held.get(r.slug) ?? new Map<string, LibraryDocument>();
      for (const d of batch) if (!tag || d.tags.some((t) => t.toLowerCase() === tag)) held.set(d.id, d);
      if (held.size === 0) continue;
      const last = this.fired.get(r.slug);
      const ready = last === undefined || now - last >= PAPER_ADDED_EVERY_MS;
      if (ready && this.enqueue({ slug: r.slug, cause: "paper-added", context: addedContext([...held.values()]) })) {
        this.fired.set(r.slug, now);
        this.held.delete(r.slug);
      } else {
        this.held.set(r.slug, held);
      }
    }
  }

  private async checkNow(): Promise<void> {
    await this.watchDocuments();
    // A batch whose timer was missed (a sleeping computer), and documents held
    // for a routine that may fire again by now, are offered here.
    this.offerArrived();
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
