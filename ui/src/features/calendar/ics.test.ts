import { describe, expect, it } from "vitest";
import { parseCalendar, type CalendarEvent } from "../../formats/calendar";
import { importInto, parseIcs, serializeIcs } from "./ics";

const events = (list: Partial<CalendarEvent>[]) => parseCalendar(JSON.stringify({ events: list }), "/l/.calendar").events;
const pick = (e: CalendarEvent) => {
  const { createdAt: _c, updatedAt: _u, links: _l, ...rest } = e;
  void _c; void _u; void _l;
  return rest;
};

describe("iCalendar", () => {
  const cal = events([
    { id: "t1", title: "Group meeting", start: "2026-03-02T10:00", end: "2026-03-02T11:30", rrule: "FREQ=WEEKLY;BYDAY=MO", exdates: ["2026-03-16T10:00"],
      reminders: [{ offsetMinutes: 10 }, { offsetMinutes: 1440 }], location: "Room 4, east wing", description: "Agenda:\nitem one; item two" },
    { id: "d1", title: "Conference", start: "2026-06-01", end: "2026-06-03", allDay: true, rrule: "FREQ=YEARLY;COUNT=3", exdates: ["2027-06-01"] },
    { id: "s1", title: "Deadline", start: "2026-04-30T23:59", reminders: [{ offsetMinutes: 0 }] },
  ]);

  it("round-trips events through a file", () => {
    const text = serializeIcs(cal);
    expect(parseIcs(text).map(pick)).toEqual(cal.map(pick));
  });

  it("writes floating times, dates for all-day events with the exclusive end, and alarms before the start", () => {
    const text = serializeIcs(cal);
    expect(text).toMatch(/^BEGIN:VCALENDAR\r\n/);
    expect(text).toContain("DTSTART:20260302T100000\r\n");
    expect(text).toContain("DTSTART;VALUE=DATE:20260601\r\n");
    expect(text).toContain("DTEND;VALUE=DATE:20260604\r\n");
    expect(text).toContain("EXDATE;VALUE=DATE:20270601\r\n");
    expect(text).toContain("TRIGGER:-PT10M\r\n");
    expect(text).toContain("RRULE:FREQ=WEEKLY;BYDAY=MO\r\n");
    expect(text).not.toMatch(/DTSTART[^\r]*Z\r\n/);
  });

  it("reads files of other programs: UTC times, zones the file describes, durations and missing ends", () => {
    const text = [
      "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Other//EN",
      "BEGIN:VTIMEZONE", "TZID:Fixed/Plus3", "BEGIN:STANDARD", "DTSTART:19700101T000000", "TZOFFSETFROM:+0300", "TZOFFSETTO:+0300", "END:STANDARD", "END:VTIMEZONE",
      "BEGIN:VEVENT", "UID:u1", "DTSTAMP:20260101T000000Z", "SUMMARY:In UTC", "DTSTART:20260310T120000Z", "DURATION:PT45M", "END:VEVENT",
      "BEGIN:VEVENT", "UID:u2", "DTSTAMP:20260101T000000Z", "SUMMARY:Zoned", "DTSTART;TZID=Fixed/Plus3:20260310T120000", "END:VEVENT",
      "BEGIN:VEVENT", "UID:u3", "DTSTAMP:20260101T000000Z", "DTSTART;VALUE=DATE:20260311", "BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER;RELATED=END:-PT5M", "END:VALARM", "END:VEVENT",
      "BEGIN:VEVENT", "UID:u4", "DTSTAMP:20260101T000000Z", "SUMMARY:No start", "END:VEVENT",
      "END:VCALENDAR", "",
    ].join("\r\n");
    const got = parseIcs(text);
    const wall = (ms: number) => {
      const d = new Date(ms);
      const p = (n: number) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
    };
    expect(got.map((e) => e.id)).toEqual(["u1", "u2", "u3"]);
    expect(got[0]).toMatchObject({ title: "In UTC", start: wall(Date.UTC(2026, 2, 10, 12)), end: wall(Date.UTC(2026, 2, 10, 12, 45)) });
    expect(got[1]).toMatchObject({ start: wall(Date.UTC(2026, 2, 10, 9)), end: wall(Date.UTC(2026, 2, 10, 9)) });
    expect(got[2]).toMatchObject({ title: "", start: "2026-03-11", end: "2026-03-11", allDay: true });
    expect(got[2]!.reminders).toBeUndefined();
  });

  it("refuses what is not iCalendar", () => {
    expect(() => parseIcs("hello")).toThrow(/Not an iCalendar file/);
    expect(() => parseIcs("BEGIN:VCARD\r\nEND:VCARD\r\n")).toThrow(/VCARD/);
  });

  it("imports by id: a known event is replaced but keeps its links, new ones are added", () => {
    const mine = events([{ id: "t1", title: "Old", start: "2026-03-02T10:00", links: [{ kind: "paper", paperId: "p" }], createdAt: 3 }]);
    const r = importInto(mine, parseIcs(serializeIcs(cal)), 99);
    expect([r.added, r.updated]).toEqual([2, 1]);
    expect(r.events[0]).toMatchObject({ id: "t1", title: "Group meeting", links: [{ kind: "paper", paperId: "p" }], createdAt: 3, updatedAt: 99 });
  });
});
