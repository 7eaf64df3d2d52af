import { describe, expect, it } from "vitest";
import { addEvent, calendarFormat, emptyCalendar, serializeCalendar, updateEvent, type CalendarDoc } from "../formats/calendar";
import { FileDocumentStore, type DocumentFiles, type DocumentWarning } from "./fileDocuments";

const FILE = "/lib/.calendar";

// The calendar through the document store: two windows edit one event, and
// the one that saves second keeps its version beside the file.
describe("saving the calendar", () => {
  it("merges a concurrent change by id and keeps this window's version in the calendar's copy", async () => {
    let start: CalendarDoc = emptyCalendar(1, () => "cal");
    start = addEvent(start, { id: "e", title: "Seminar", start: "2026-03-02T10:00" }, { now: 10 });
    const files = new Map([[FILE, serializeCalendar(start)]]);
    const fs: DocumentFiles = {
      read: async (p) => {
        const t = files.get(p);
        if (t === undefined) throw new Error(`No such file: ${p}`);
        return t;
      },
      write: async (p, t) => void files.set(p, t),
      exists: async (p) => files.has(p),
    };
    const warnings: DocumentWarning[] = [];
    const store = new FileDocumentStore(calendarFormat, fs, (w) => warnings.push(w));
    const close = store.open(FILE);
    await store.reconcile(FILE);
    // Another device renamed the event and added one; this window renames it too, later.
    let other = updateEvent(start, "e", { title: "Seminar (room 4)" }, { now: 20 });
    other = addEvent(other, { id: "n", title: "Added there", start: "2026-03-03" }, { now: 20 });
    files.set(FILE, serializeCalendar(other));
    store.edit(FILE, (d) => updateEvent(d, "e", { title: "Seminar, postponed" }, { now: 30 }));
    await store.flush(FILE);
    const saved = JSON.parse(files.get(FILE)!) as { events: { id: string; title: string }[] };
    expect(saved.events.map((e) => [e.id === "e" || e.id === "n" ? e.id : "copy", e.title])).toEqual([
      ["e", "Seminar, postponed"], ["copy", "Seminar (room 4)"], ["n", "Added there"],
    ]);
    expect(files.has("/lib/Calendar (conflicted copy).json")).toBe(true);
    expect(warnings.map((w) => w.title)).toEqual([".calendar changed on another device"]);
    close();
  });
});
