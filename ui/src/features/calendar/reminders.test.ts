import { describe, expect, it } from "vitest";
import { parseCalendar, type CalendarEvent } from "../../formats/calendar";
import { fnv1a32 } from "../../lib/fnv";
import {
  dueReminders, lastSeenKey, missedReminders, mobileId, mobilePlan, nextReminder, offsetLabel, REMINDER_OFFSETS, ReminderScheduler, reminderBody,
  reminderKey,
} from "./reminders";

const events = (list: Partial<CalendarEvent>[]) => parseCalendar(JSON.stringify({ events: list }), "/l/.calendar").events;
const at = (d: number, h: number, m = 0) => new Date(2026, 2, d, h, m).getTime();

describe("reminder texts", () => {
  it.each([
    [0, "Starting now"], [-5, "Starting now"], [1, "In 1 minute"], [5, "In 5 minutes"], [59, "In 59 minutes"],
    [60, "In 1 hour"], [90, "In 1.5 hours"], [100, "In 1.7 hours"], [120, "In 2 hours"], [1439, "In 24 hours"],
    [1440, "In 1 day"], [2160, "In 1.5 days"], [2880, "In 2 days"],
  ])("body for %i minutes: %s", (offset, body) => {
    expect(reminderBody(offset)).toBe(body);
  });

  it("labels the offered offsets", () => {
    expect(REMINDER_OFFSETS.map(offsetLabel)).toEqual([
      "At time of event", "5 min before", "10 min before", "30 min before", "1 hour before", "2 hours before", "1 day before",
    ]);
    expect(offsetLabel(2880)).toBe("2 days before");
  });

  it("titles an untitled event \"Event\" and keys a reminder by event, occurrence and offset", () => {
    const [r] = dueReminders(events([{ id: "e1", title: " ", start: "2026-03-10T10:00", reminders: [{ offsetMinutes: 10 }] }]), at(10, 9), at(10, 11));
    expect(r).toMatchObject({ title: "Event", body: "In 10 minutes", key: reminderKey("e1", at(10, 10), 10), at: at(10, 9, 50) });
    expect(r!.key).toBe(`e1:${at(10, 10)}:10`);
  });
});

describe("which reminders are due", () => {
  const weekly = events([
    { id: "w", title: "Weekly", start: "2026-03-02T10:00", rrule: "FREQ=WEEKLY", exdates: ["2026-03-09T10:00"], reminders: [{ offsetMinutes: 0 }, { offsetMinutes: 1440 }] },
    { id: "n", title: "No reminders", start: "2026-03-10T10:00" },
  ]);

  it("fires each occurrence less its offset, skipping left-out ones", () => {
    const due = dueReminders(weekly, at(1, 0), at(17, 0));
    expect(due.map((r) => [new Date(r.at).getDate(), new Date(r.at).getHours(), r.offsetMinutes])).toEqual([
      [1, 10, 1440], [2, 10, 0], [15, 10, 1440], [16, 10, 0],
    ]);
  });

  it("reports at most five missed reminders, the latest, marked as missed", () => {
    const daily = events([{ id: "d", title: "Stand-up", start: "2026-03-01T09:00", rrule: "FREQ=DAILY", reminders: [{ offsetMinutes: 5 }] }]);
    const missed = missedReminders(daily, at(1, 0), at(10, 12));
    expect(missed.map((r) => new Date(r.occurrenceMs).getDate())).toEqual([6, 7, 8, 9, 10]);
    expect(missed[0]!.body).toBe("Missed · In 5 minutes");
    expect(missedReminders(daily, null, at(10, 12))).toEqual([]);
  });

  it("after a long absence still reports the latest missed ones", () => {
    const often = events([{ id: "o", title: "Often", start: "2025-01-01T00:00", rrule: "FREQ=HOURLY", reminders: [{ offsetMinutes: 0 }] }]);
    const missed = missedReminders(often, new Date(2025, 0, 1).getTime(), at(10, 12, 30));
    expect(missed.map((r) => new Date(r.at).getHours())).toEqual([8, 9, 10, 11, 12]);
    expect(new Date(missed[4]!.at).getDate()).toBe(10);
  });

  it("waits only for reminders of the coming day that have not fired", () => {
    const now = at(15, 12);
    const next = nextReminder(weekly, now, now, new Set());
    expect(next!.at).toBe(at(16, 10));
    expect(nextReminder(weekly, now, now, new Set([next!.key]))).toBeNull();
    expect(nextReminder(weekly, at(3, 12), at(3, 12), new Set())).toBeNull();
  });
});

describe("the mobile schedule", () => {
  it("ids are the signed FNV-1a hashes of the keys, at most 50, and the old ones are cancelled", () => {
    const many = events([{ id: "m", title: "M", start: "2026-03-10T00:00", rrule: "FREQ=MINUTELY;INTERVAL=10", reminders: [{ offsetMinutes: 0 }] }]);
    const plan = mobilePlan(many, at(10, 0), "[1,-2,\"x\"]");
    expect(plan.cancel).toEqual([1, -2]);
    expect(plan.schedule).toHaveLength(50);
    const first = plan.schedule[0]!;
    const key = reminderKey("m", at(10, 0, 10), 0);
    expect(first.id).toBe(mobileId(key));
    expect(first.id).toBe(fnv1a32(key) > 0x7fffffff ? fnv1a32(key) - 2 ** 32 : fnv1a32(key));
    expect(JSON.parse(plan.stored)).toEqual(plan.schedule.map((s) => s.id));
    expect(mobilePlan(many, at(10, 0), "not json").cancel).toEqual([]);
    expect(mobileId("a")).toBe(-468965076);
  });
});

describe("the desktop timer", () => {
  function setup(list: Partial<CalendarEvent>[], start: number, stored: Record<string, string> = {}, fired?: Set<string>) {
    let now = start;
    const timers: { due: number; fn: () => void; id: number }[] = [];
    let seq = 0;
    const shown: string[] = [];
    const kv = new Map(Object.entries(stored));
    const s = new ReminderScheduler("/lib", {
      events: async () => events(list),
      notify: (title, body) => shown.push(`${title}: ${body}`),
      getItem: (k) => kv.get(k) ?? null,
      setItem: (k, v) => void kv.set(k, v),
      fired,
      now: () => now,
      setTimer: (fn, ms) => {
        expect(ms).toBeLessThanOrEqual(2_000_000_000);
        const t = { due: now + ms, fn, id: ++seq };
        timers.push(t);
        return t.id;
      },
      clearTimer: (id) => {
        const i = timers.findIndex((t) => t.id === id);
        if (i >= 0) timers.splice(i, 1);
      },
    });
    // Runs the clock forward, firing timers in order.
    const advance = (to: number) => {
      for (;;) {
        timers.sort((a, b) => a.due - b.due);
        const t = timers[0];
        if (!t || t.due > to) break;
        timers.shift();
        now = t.due;
        t.fn();
      }
      now = to;
    };
    return { s, shown, kv, advance, timers };
  }

  it("fires missed reminders first, then each due one once, within 1.5 s of its time", async () => {
    const { s, shown, kv, advance } = setup([
      { id: "a", title: "Review", start: "2026-03-10T10:00", reminders: [{ offsetMinutes: 0 }, { offsetMinutes: 30 }] },
      { id: "b", title: "Earlier", start: "2026-03-10T08:00", reminders: [{ offsetMinutes: 0 }] },
    ], at(10, 9), { [lastSeenKey("/lib")]: String(at(10, 7)) });
    await s.start();
    expect(shown).toEqual(["Earlier: Missed · Starting now"]);
    expect(kv.get(lastSeenKey("/lib"))).toBe(String(at(10, 9)));
    advance(at(10, 9, 28));
    expect(shown).toHaveLength(1);
    expect(kv.get(lastSeenKey("/lib"))).toBe(String(at(10, 9, 28)));
    advance(at(10, 9, 30));
    expect(shown).toEqual(["Earlier: Missed · Starting now", "Review: In 30 minutes"]);
    advance(at(10, 12));
    expect(shown.slice(2)).toEqual(["Review: Starting now"]);
    // A reload does not fire a key twice.
    await s.reload();
    advance(at(10, 13));
    expect(shown).toHaveLength(3);
    s.stop();
  });

  it("a second timer of the same window does not fire what the first one did", async () => {
    const list = [{ id: "a", title: "A", start: "2026-03-10T10:00", reminders: [{ offsetMinutes: 0 }] }];
    const fired = new Set<string>();
    const one = setup(list, at(10, 9, 59), {}, fired);
    await one.s.start();
    one.advance(at(10, 10, 0));
    expect(one.shown).toEqual(["A: Starting now"]);
    one.s.stop();
    const two = setup(list, at(10, 10, 0), { [lastSeenKey("/lib")]: String(at(10, 9, 59)) }, fired);
    await two.s.start();
    expect(two.shown).toEqual([]);
    two.s.stop();
  });

  it("stops its timers", async () => {
    const { s, timers } = setup([{ id: "a", start: "2026-03-10T10:00", reminders: [{ offsetMinutes: 0 }] }], at(10, 9));
    await s.start();
    expect(timers.length).toBeGreaterThan(0);
    s.stop();
    expect(timers).toHaveLength(0);
  });
});
