import { describe, expect, it } from "vitest";
import {
  addEvent, addExdate, addLink, calendarFormat, emptyCalendar, mergeCalendars, parseCalendar, removeEvent, removeLink, serializeCalendar,
  updateEvent, type CalendarDoc, type CalendarEvent,
} from "./calendar";
import { FileFormatError } from "./fileFormat";

const PATH = "/lib/.calendar";
const ids = () => {
  let n = 0;
  return () => `id${++n}`;
};

function doc(events: Partial<CalendarEvent>[]): CalendarDoc {
  return parseCalendar(JSON.stringify({ type: "paperloom/calendar", version: 1, id: "cal", createdAt: 1, events }), PATH, ids());
}

describe("reading the calendar", () => {
  it.each([
    ["not JSON", "{", /not JSON/],
    ["a list", "[]", /not a JSON object/],
    ["another format", JSON.stringify({ type: "paperloom/kanban" }), /paperloom\/kanban/],
    ["events that are not a list", JSON.stringify({ type: "paperloom/calendar", events: {} }), /events are not a list/],
  ])("refuses %s with an error naming the file", (_name, text, reason) => {
    expect(() => parseCalendar(text, PATH)).toThrow(FileFormatError);
    expect(() => parseCalendar(text, PATH)).toThrow(reason);
    expect(() => parseCalendar(text, PATH)).toThrow(PATH);
  });

  it("drops events without a start, ends a missing end at the start, and keeps members only when present", () => {
    const d = doc([
      { id: "a", title: "Talk", start: "2026-03-02T10:00" } as Partial<CalendarEvent>,
      { id: "b", title: "No start" },
      { id: "c", title: "Bad start", start: "2026-02-30" },
      {
        id: "d", title: "Full", start: "2026-03-03", end: "2026-03-04", allDay: true, countdown: true, description: "", location: "Room 1",
        color: "mauve" as never, rrule: "RRULE:FREQ=WEEKLY;BYDAY=TU", exdates: ["2026-03-10", "2026-03-10", 7 as never],
        reminders: [{ offsetMinutes: 30 }, { offsetMinutes: 30 }, { offsetMinutes: 0 }, { nope: 1 } as never],
        links: [{ kind: "paper", paperId: "p1" }, { kind: "paper", paperId: "p1" }, { kind: "list", listId: "l" } as never, { kind: "url", url: "https://x.org", label: "X" }],
        createdAt: 5,
      },
    ]);
    expect(d.events.map((e) => e.id)).toEqual(["a", "d"]);
    expect(d.events[0]).toEqual({ id: "a", title: "Talk", start: "2026-03-02T10:00", end: "2026-03-02T10:00", links: [], createdAt: 1, updatedAt: 1 });
    const full = JSON.parse(serializeCalendar(d)).events[1];
    expect(full).toEqual({
      id: "d", title: "Full", start: "2026-03-03", end: "2026-03-04", allDay: true, countdown: true, location: "Room 1",
      rrule: "FREQ=WEEKLY;BYDAY=TU", exdates: ["2026-03-10"], reminders: [{ offsetMinutes: 0 }, { offsetMinutes: 30 }],
      links: [{ kind: "paper", paperId: "p1" }, { kind: "url", url: "https://x.org", label: "X" }], createdAt: 5, updatedAt: 5,
    });
  });

  it("writes two-space JSON beginning with type and version, without the document's in-memory time", () => {
    const d = { ...emptyCalendar(10, () => "cal"), updatedAt: 99 };
    const text = serializeCalendar(d);
    expect(text).toBe(`{\n  "type": "paperloom/calendar",\n  "version": 1,\n  "id": "cal",\n  "events": [],\n  "createdAt": 10\n}\n`);
    expect(parseCalendar(text, PATH)).toEqual({ ...d, updatedAt: 10 });
  });

  it("gives a missing id and a repeated event id new ones", () => {
    const d = doc([{ id: "x", start: "2026-01-01" }, { id: "x", start: "2026-01-02" }, { start: "2026-01-03" }]);
    expect(new Set(d.events.map((e) => e.id)).size).toBe(3);
  });
});

describe("calendar edits", () => {
  const base = () => addEvent(emptyCalendar(1, () => "cal"), { id: "e", title: "Seminar", start: "2026-03-02T10:00", end: "2026-03-02T11:30" }, { now: 100 });

  it("stamp the changed event, and remove members set empty", () => {
    let d = updateEvent(base(), "e", { description: "Bring slides", allDay: true, color: "green" }, { now: 200 });
    expect(d.events[0]).toMatchObject({ description: "Bring slides", allDay: true, color: "green", updatedAt: 200, createdAt: 100 });
    d = updateEvent(d, "e", { description: "", allDay: false, color: undefined }, { now: 300 });
    expect(d.events[0]).not.toHaveProperty("description");
    expect(d.events[0]).not.toHaveProperty("allDay");
    expect(d.events[0]).not.toHaveProperty("color");
    expect(d.events[0]!.updatedAt).toBe(300);
  });

  it("move the end with the start, keeping the length", () => {
    const d = updateEvent(base(), "e", { start: "2026-03-05T09:00" }, { now: 2 });
    expect(d.events[0]).toMatchObject({ start: "2026-03-05T09:00", end: "2026-03-05T10:30" });
  });

  it("refuse an empty start, and a new event that has no date", () => {
    expect(updateEvent(base(), "e", { start: "" }, { now: 2 })).toEqual(base());
    expect(() => addEvent(base(), { title: "x", start: "tomorrow" })).toThrow(/Not a date/);
  });

  it("leave out a date once, in the form of the start", () => {
    let d = addExdate(base(), "e", "2026-03-09 10:00", { now: 5 });
    d = addExdate(d, "e", "2026-03-09T10:00", { now: 6 });
    expect(d.events[0]!.exdates).toEqual(["2026-03-09T10:00"]);
    expect(d.events[0]!.updatedAt).toBe(5);
    const allDay = updateEvent(base(), "e", { start: "2026-03-02", end: "2026-03-02", allDay: true }, { now: 7 });
    expect(addExdate(allDay, "e", "2026-03-09T10:00", { now: 8 }).events[0]!.exdates).toEqual(["2026-03-09"]);
  });

  it("add a link once and remove it", () => {
    const ref = { kind: "note" as const, absPath: "/lib/notes/a.md" };
    let d = addLink(base(), "e", ref, { now: 5 });
    const again = addLink(d, "e", { ...ref, label: "A" }, { now: 6 });
    expect(again).toBe(d);
    expect(d.events[0]!.links).toEqual([ref]);
    d = removeLink(d, "e", ref, { now: 7 });
    expect(d.events[0]!.links).toEqual([]);
    expect(d.events[0]!.updatedAt).toBe(7);
    expect(removeEvent(d, "e").events).toEqual([]);
  });
});

describe("merging calendars", () => {
  const ev = (id: string, over: Partial<CalendarEvent> = {}): Partial<CalendarEvent> => ({ id, title: id, start: "2026-03-02T10:00", createdAt: 1, updatedAt: 1, ...over });

  it.each<[string, Partial<CalendarEvent>[], Partial<CalendarEvent>[], Partial<CalendarEvent>[], string[], boolean]>([
    ["each side adds an event", [ev("a")], [ev("a"), ev("l")], [ev("a"), ev("d")], ["a:a", "d:d", "l:l"], false],
    ["removed here, unchanged there", [ev("a"), ev("b")], [ev("a")], [ev("a"), ev("b")], ["a:a"], false],
    ["removed here, changed there", [ev("a"), ev("b")], [ev("a")], [ev("a"), ev("b", { title: "B2", updatedAt: 5 })], ["a:a", "b:B2"], false],
    ["different fields of one event", [ev("a")], [ev("a", { title: "Local", updatedAt: 3 })], [ev("a", { location: "Hall", updatedAt: 2 })], ["a:Local@Hall"], false],
  ])("%s", (_name, b, l, d, want, conflict) => {
    const r = mergeCalendars(doc(b), doc(l), doc(d), ids());
    expect(r.conflict).toBe(conflict);
    expect(r.doc.events.map((e) => `${e.id}:${e.title}${e.location ? `@${e.location}` : ""}`).sort()).toEqual(want);
  });

  it.each([
    ["the disk side is later", 2, 5, "Disk", "Local"],
    ["this window is later", 5, 2, "Local", "Disk"],
    ["a tie goes to this window", 4, 4, "Local", "Disk"],
  ])("a field changed on both sides: %s, and the other version is kept as a copy", (_n, localAt, diskAt, winner, copy) => {
    const r = mergeCalendars(doc([ev("a")]), doc([ev("a", { title: "Local", updatedAt: localAt })]), doc([ev("a", { title: "Disk", updatedAt: diskAt, color: "red" })]), () => "copy");
    expect(r.conflict).toBe(true);
    expect(r.doc.events.map((e) => [e.id, e.title])).toEqual([["a", winner], ["copy", copy]]);
    // The member only the disk side changed is kept either way.
    expect(r.doc.events[0]!.color).toBe("red");
  });

  it("names its conflicted copy after the calendar", () => {
    expect(calendarFormat.conflictCopyName!(".calendar")).toBe("Calendar (conflicted copy).json");
  });
});
