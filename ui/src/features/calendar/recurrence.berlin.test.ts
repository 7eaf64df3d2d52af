// Runs in the "berlin" project (TZ=Europe/Berlin): summer time begins on
// 2026-03-29 and ends on 2026-10-25.
import { describe, expect, it } from "vitest";
import { addEvent, emptyCalendar, parseCalendar, type CalendarDoc, type CalendarEvent } from "../../formats/calendar";
import { deleteOccurrence, listOccurrences, nextOccurrence, occurrencesOf } from "./recurrence";

const event = (over: Partial<CalendarEvent>): CalendarEvent =>
  parseCalendar(JSON.stringify({ events: [{ id: "e", title: "E", start: "2026-03-19T09:00", ...over }] }), "/l/.calendar").events[0]!;

const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min);
const iso = (d: Date) => d.toISOString().slice(0, 16);

describe("recurrence in a zone with daylight-saving time", () => {
  it("runs in Berlin", () => {
    expect(new Date(2026, 0, 15).getTimezoneOffset()).toBe(-60);
    expect(new Date(2026, 6, 15).getTimezoneOffset()).toBe(-120);
  });

  it.each([
    ["into summer time", "2026-03-19T09:00", "FREQ=WEEKLY", local(2026, 3, 18), local(2026, 4, 10), ["2026-03-19T08:00", "2026-03-26T08:00", "2026-04-02T07:00", "2026-04-09T07:00"]],
    ["out of summer time", "2026-10-23T23:30", "FREQ=DAILY;COUNT=4", local(2026, 10, 1), local(2026, 11, 1), ["2026-10-23T21:30", "2026-10-24T21:30", "2026-10-25T22:30", "2026-10-26T22:30"]],
  ])("keeps the hour of the wall clock %s", (_n, start, rrule, from, to, utc) => {
    const occ = occurrencesOf(event({ start, end: start, rrule }), from, to);
    expect(occ.map((o) => iso(o.start))).toEqual(utc);
    const hour = Number(start.slice(11, 13));
    expect(new Set(occ.map((o) => o.start.getHours()))).toEqual(new Set([hour]));
  });

  it("keeps an event's length in wall-clock time, and all-day events run midnight to midnight", () => {
    const [o] = occurrencesOf(event({ start: "2026-03-28T23:00", end: "2026-03-29T04:00" }), local(2026, 3, 28), local(2026, 3, 30));
    expect(o!.end).toEqual(local(2026, 3, 29, 4));
    const days = occurrencesOf(event({ start: "2026-03-28", end: "2026-03-29", allDay: true, rrule: "FREQ=WEEKLY;COUNT=2" }), local(2026, 3, 1), local(2026, 5, 1));
    expect(days.map((d) => [d.startText, d.start, d.end])).toEqual([
      ["2026-03-28", local(2026, 3, 28), local(2026, 3, 30)],
      ["2026-04-04", local(2026, 4, 4), local(2026, 4, 6)],
    ]);
  });

  it("lists what overlaps the range, so an event begun before it is in it", () => {
    const e = event({ start: "2026-03-19T22:00", end: "2026-03-20T02:00" });
    expect(occurrencesOf(e, local(2026, 3, 20), local(2026, 3, 21))).toHaveLength(1);
    expect(occurrencesOf(e, local(2026, 3, 20, 2), local(2026, 3, 21))).toHaveLength(0);
  });

  it.each([
    ["date and time", ["2026-03-26T09:00"]],
    ["the blank form", ["2026-03-26 09:00"]],
    ["a bare date", ["2026-03-26"]],
  ])("skips left-out occurrences written as %s", (_n, exdates) => {
    const occ = occurrencesOf(event({ rrule: "FREQ=WEEKLY;COUNT=3", exdates }), local(2026, 3, 1), local(2026, 5, 1));
    expect(occ.map((o) => o.startText)).toEqual(["2026-03-19T09:00", "2026-04-02T09:00"]);
  });

  it.each(["FREQ=SOMETIMES", "hello", "BYDAY=MO", "FREQ=DAILY;INTERVAL=0"])("reads a rule that does not parse (%s) as one occurrence", (rrule) => {
    expect(occurrencesOf(event({ rrule }), local(2026, 1, 1), local(2027, 1, 1)).map((o) => o.startText)).toEqual(["2026-03-19T09:00"]);
  });

  it("lists at most 500 occurrences", () => {
    const e = event({ start: "2026-01-01T08:00", rrule: "FREQ=DAILY" });
    expect(occurrencesOf(e, local(2026, 1, 1), local(2029, 1, 1))).toHaveLength(500);
    expect(listOccurrences([e, { ...e, id: "f" }], local(2026, 1, 1), local(2029, 1, 1))).toHaveLength(500);
  });

  it("finds the next occurrence, and gives up after 1000 candidates", () => {
    const e = event({ start: "2026-01-01T08:00", rrule: "FREQ=DAILY" });
    expect(nextOccurrence(e, local(2026, 3, 28, 12))!.startText).toBe("2026-03-29T08:00");
    expect(nextOccurrence(event({}), local(2026, 3, 20))).toBeNull();
    const days = (n: number) => Array.from({ length: n }, (_, i) => new Date(Date.UTC(2026, 0, 1 + i)).toISOString().slice(0, 10));
    expect(nextOccurrence({ ...e, exdates: days(999) }, local(2025, 12, 1))!.startText).toBe("2028-09-26T08:00");
    expect(nextOccurrence({ ...e, exdates: days(1000) }, local(2025, 12, 1))).toBeNull();
  });
});

describe("deleting one occurrence", () => {
  const cal = (over: Partial<CalendarEvent>): CalendarDoc =>
    addEvent(emptyCalendar(1, () => "cal"), { id: "e", title: "Seminar", start: "2026-03-19T09:00", end: "2026-03-19T10:30", ...over }, { now: 1 });

  it.each<[string, Partial<CalendarEvent>, string, Partial<CalendarEvent> | null]>([
    ["the first moves the start and keeps the length", { rrule: "FREQ=WEEKLY" }, "2026-03-19T09:00", { start: "2026-03-26T09:00", end: "2026-03-26T10:30", rrule: "FREQ=WEEKLY" }],
    ["the first drops left-out dates before the new start", { rrule: "FREQ=WEEKLY", exdates: ["2026-03-26T09:00", "2026-04-09T09:00"] }, "2026-03-19T09:00",
      { start: "2026-04-02T09:00", end: "2026-04-02T10:30", exdates: ["2026-04-09T09:00"] }],
    ["the first shortens a COUNT by the occurrences passed", { rrule: "FREQ=WEEKLY;COUNT=4", exdates: ["2026-03-26T09:00"] }, "2026-03-19T09:00",
      { start: "2026-04-02T09:00", rrule: "FREQ=WEEKLY;COUNT=2" }],
    ["another is left out", { rrule: "FREQ=WEEKLY" }, "2026-04-02T09:00", { start: "2026-03-19T09:00", exdates: ["2026-04-02T09:00"] }],
    ["the last of a finite series is left out, not the series", { rrule: "FREQ=WEEKLY;COUNT=3" }, "2026-04-02T09:00", { start: "2026-03-19T09:00", exdates: ["2026-04-02T09:00"] }],
    ["an all-day event's first moves by days", { start: "2026-03-19", end: "2026-03-20", allDay: true, rrule: "FREQ=DAILY" }, "2026-03-19", { start: "2026-03-20", end: "2026-03-21" }],
    ["an event without a rule goes whole", {}, "2026-03-19T09:00", null],
    ["an event with a rule that does not parse goes whole", { rrule: "FREQ=WHENEVER" }, "2026-03-19T09:00", null],
    ["the only occurrence goes whole", { rrule: "FREQ=DAILY;COUNT=1" }, "2026-03-19T09:00", null],
    ["a first with nothing after it but left-out dates goes whole", { rrule: "FREQ=DAILY;COUNT=2", exdates: ["2026-03-20T09:00"] }, "2026-03-19T09:00", null],
  ])("%s", (_n, over, occurrence, want) => {
    const after = deleteOccurrence(cal(over), "e", occurrence, { now: 50 });
    if (want === null) {
      expect(after.events).toEqual([]);
      return;
    }
    expect(after.events[0]).toMatchObject({ ...want, updatedAt: 50 });
    if (!("exdates" in want)) expect(after.events[0]!.exdates).toBeUndefined();
  });
});
