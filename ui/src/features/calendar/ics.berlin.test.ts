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

  it.each([
    ["a zone the file describes", ["BEGIN:VTIMEZONE", "TZID:Custom/Minus4", "BEGIN:STANDARD", "DTSTART:19700101T000000", "TZOFFSETFROM:-0400", "TZOFFSETTO:-0400", "END:STANDARD", "END:VTIMEZONE"], "Custom/Minus4"],
    ["a zone only named", [], "America/New_York"],
    ["an unknown zone, read as wall clock", [], "Nowhere/Else"],
  ])("a time in %s", (_n, vtz, tzid) => {
    const text = vevent([`DTSTART;TZID=${tzid}:20260310T090000`]).replace("BEGIN:VEVENT", [...vtz, "BEGIN:VEVENT"].join("\r\n"));
    // New York keeps summer time from 8 March, Berlin from 29 March: 09:00 there is 13:00 UTC, 14:00 here.
    expect(parseIcs(text)[0]!.start).toBe(tzid === "Nowhere/Else" ? "2026-03-10T09:00" : "2026-03-10T14:00");
  });

  it("a floating weekly event exported and read again keeps its hour on both sides of the change", () => {
    const [ev] = parseCalendar(JSON.stringify({ events: [{ id: "w", title: "W", start: "2026-03-23T09:00", end: "2026-03-23T10:00", rrule: "FREQ=WEEKLY;COUNT=3" }] }), "/c").events;
    const [back] = parseIcs(serializeIcs([ev!]));
    expect(back!.start).toBe("2026-03-23T09:00");
    const hours = occurrencesOf(back!, new Date(2026, 2, 1), new Date(2026, 4, 1)).map((o) => [o.start.getHours(), o.start.getUTCHours()]);
    expect(hours).toEqual([[9, 8], [9, 7], [9, 7]]);
  });
});
