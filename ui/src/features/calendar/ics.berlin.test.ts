// Runs in the "berlin" project (TZ=Europe/Berlin).
import { describe, expect, it } from "vitest";
import { parseCalendar } from "../../formats/calendar";
import { parseIcs, serializeIcs } from "./ics";
import { occurrencesOf } from "./recurrence";

const vevent = (lines: string[]) =>
  ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Other//EN", "BEGIN:VEVENT", "UID:u", "DTSTAMP:20260101T000000Z", ...lines, "END:VEVENT", "END:VCALENDAR", ""].join("\r\n");

describe("iCalendar times in Berlin", () => {
  it.each([
    ["winter", "20260115T120000Z", "2026-01-15T13:00"],
    ["summer", "20260715T120000Z", "2026-07-15T14:00"],
  ])("a UTC time in %s becomes the local wall clock", (_n, utc, wall) => {
    expect(parseIcs(vevent([`DTSTART:${utc}`]))[0]!.start).toBe(wall);
  });

  it("a floating weekly event exported and read again keeps its hour on both sides of the change", () => {
    const [ev] = parseCalendar(JSON.stringify({ events: [{ id: "w", title: "W", start: "2026-03-23T09:00", end: "2026-03-23T10:00", rrule: "FREQ=WEEKLY;COUNT=3" }] }), "/c").events;
    const [back] = parseIcs(serializeIcs([ev!]));
    expect(back!.start).toBe("2026-03-23T09:00");
    const hours = occurrencesOf(back!, new Date(2026, 2, 1), new Date(2026, 4, 1)).map((o) => [o.start.getHours(), o.start.getUTCHours()]);
    expect(hours).toEqual([[9, 8], [9, 7], [9, 7]]);
  });
});
