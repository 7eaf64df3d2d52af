import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { dayKey } from "../../features/calendar/views";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import CalendarPage, { movedStart } from "./CalendarPage";

const ROOT = "/lib";
const FILE = "/lib/.calendar";

function mount(files: Record<string, string> = {}) {
  const disk = new Map(Object.entries(files));
  const { host, calls } = fakeHost({
    task_list: () => [],
    fs_exists: (a) => disk.has(String(a.filePath)),
    fs_read_text: (a) => {
      const t = disk.get(String(a.filePath));
      if (t === undefined) throw new Error(`No such file: ${String(a.filePath)}`);
      return t;
    },
    fs_write_text: (a) => void disk.set(String(a.filePath), String(a.contents)),
    fs_ensure_dir: () => null,
    fs_watch: () => 1,
    fs_unwatch: () => null,
  });
  const services = createServices(host, memoryKV());
  services.library.store.set((s) => ({ ...s, root: ROOT, status: "open" }));
  render(<ServicesContext.Provider value={services}><CalendarPage tabId="t1" entityKey="main" active /></ServicesContext.Provider>);
  const saved = () => JSON.parse(disk.get(FILE)!) as { events: Record<string, unknown>[] };
  return { disk, calls, saved, services };
}

afterEach(cleanup);

const today = new Date();
const weekly = (start: string, exdates?: string[]) => JSON.stringify({
  type: "paperloom/calendar", version: 1, id: "c", createdAt: 1,
  events: [{ id: "w", title: "Reading group", start, end: start.replace(/T\d\d/, (h) => `T${String(Number(h.slice(1)) + 1).padStart(2, "0")}`), rrule: "FREQ=WEEKLY",
    ...(exdates ? { exdates } : {}), links: [], createdAt: 1, updatedAt: 1 }],
}, null, 2);

// Each case mounts the page with its lazily loaded modules, which takes seconds
// on a loaded machine.
describe("the calendar page", { timeout: 20_000 }, () => {
  it("makes the file with its first event, made with the keyboard", async () => {
    const { saved, disk } = mount();
    const body = await screen.findByLabelText(/Calendar, arrows move the day/);
    expect(disk.has(FILE)).toBe(false);
    fireEvent.keyDown(body, { key: "n" });
    fireEvent.change(document.getElementById("calendar-event-title")!, { target: { value: "Thesis defence" } });
    fireEvent.change(document.getElementById("calendar-event-location")!, { target: { value: "Aula" } });
    fireEvent.click(screen.getByLabelText("10 min before"));
    fireEvent.click(document.getElementById("calendar-save-event")!);
    await waitFor(() => expect(saved().events).toHaveLength(1), { timeout: 8000 });
    const ev = saved().events[0]!;
    expect(ev).toMatchObject({ title: "Thesis defence", location: "Aula", reminders: [{ offsetMinutes: 10 }] });
    expect(String(ev.start).slice(0, 10)).toBe(dayKey(today));
    expect(ev.end).not.toBe(ev.start);
    expect(screen.getAllByText("Thesis defence").length).toBeGreaterThan(0);
  });

  it("shows an unreadable file as an error naming it, and leaves it alone", async () => {
    const { disk } = mount({ [FILE]: "{ broken" });
    expect((await screen.findByRole("alert")).textContent).toContain(FILE);
    await act(() => new Promise((r) => setTimeout(r, 400)));
    expect(disk.get(FILE)).toBe("{ broken");
  });

  it("shows every week's occurrence, and deletes only the one asked for", async () => {
    const start = `${dayKey(new Date(today.getFullYear(), today.getMonth(), 1))}T10:00`;
    const { saved } = mount({ [FILE]: weekly(start) });
    await screen.findByLabelText(/Calendar, arrows move the day/);
    const chips = () => [...document.querySelectorAll('.cal-month [data-event-id="w"]')];
    await waitFor(() => expect(chips().length).toBeGreaterThanOrEqual(4));
    const days = chips().map((c) => c.closest("[data-day]")!.getAttribute("data-day")!);
    const gaps = days.slice(1).map((d, i) => (new Date(`${d}T12:00`).getTime() - new Date(`${days[i]}T12:00`).getTime()) / 86_400_000);
    expect(new Set(gaps.map(Math.round))).toEqual(new Set([7]));
    // The second occurrence: left out, the series stays.
    const second = chips().find((c) => c.closest("[data-day]")!.getAttribute("data-day") === days[1])!;
    fireEvent.click(second);
    fireEvent.click(document.getElementById("calendar-delete-event")!);
    fireEvent.click(document.getElementById("calendar-scope-one")!);
    await waitFor(() => expect(saved().events[0]!.exdates).toEqual([`${days[1]}T10:00`]), { timeout: 8000 });
    expect(chips().map((c) => c.closest("[data-day]")!.getAttribute("data-day"))).not.toContain(days[1]);
  });

  it.each([
    ["this occurrence becomes an event of its own", "calendar-scope-one", 2],
    ["all occurrences move by the same hour", "calendar-scope-all", 1],
  ])("changing a repeating event's time: %s", async (_n, scope, count) => {
    const first = dayKey(new Date(today.getFullYear(), today.getMonth(), 1));
    // The third week is left out; it stays left out when the series moves.
    const third = dayKey(new Date(today.getFullYear(), today.getMonth(), 15));
    const { saved } = mount({ [FILE]: weekly(`${first}T10:00`, [`${third}T10:00`]) });
    await screen.findByLabelText(/Calendar, arrows move the day/);
    const chips = () => [...document.querySelectorAll('.cal-month [data-event-id="w"]')];
    await waitFor(() => expect(chips().length).toBeGreaterThanOrEqual(3));
    const second = chips()[1]!;
    const day = second.closest("[data-day]")!.getAttribute("data-day")!;
    fireEvent.click(second);
    fireEvent.change(document.getElementById("calendar-event-start-time")!, { target: { value: "11:00" } });
    fireEvent.change(document.getElementById("calendar-event-end-time")!, { target: { value: "12:00" } });
    fireEvent.click(document.getElementById("calendar-save-event")!);
    fireEvent.click(document.getElementById(scope)!);
    await waitFor(() => expect(saved().events.map((e) => e.updatedAt)).not.toContain(1), { timeout: 8000 });
    expect(saved().events).toHaveLength(count);
    const [series, single] = saved().events;
    if (count === 2) {
      expect(series).toMatchObject({ id: "w", start: `${first}T10:00`, rrule: "FREQ=WEEKLY", exdates: [`${third}T10:00`, `${day}T10:00`] });
      expect(single).toMatchObject({ start: `${day}T11:00`, end: `${day}T12:00`, title: "Reading group" });
      expect(single).not.toHaveProperty("rrule");
    } else {
      expect(series).toMatchObject({ id: "w", start: `${first}T11:00`, end: `${first}T12:00`, rrule: "FREQ=WEEKLY", exdates: [`${third}T11:00`] });
    }
  });

  it("moves through days and views from the keyboard", async () => {
    mount();
    const body = await screen.findByLabelText(/Calendar, arrows move the day/);
    const selected = () => document.querySelector('[aria-selected="true"]')?.getAttribute("data-day");
    const day = (n: number) => dayKey(new Date(today.getFullYear(), today.getMonth(), today.getDate() + n));
    expect(selected()).toBe(day(0));
    for (const [key, want] of [["ArrowRight", 1], ["ArrowDown", 8], ["ArrowUp", 1], ["ArrowLeft", 0], ["ArrowLeft", -1], ["t", 0]] as const) {
      fireEvent.keyDown(body, { key });
      expect(selected(), key).toBe(day(want));
    }
    fireEvent.keyDown(body, { key: "w" });
    expect(document.querySelector(".cal-week")).toBeTruthy();
    fireEvent.keyDown(body, { key: "a" });
    expect(document.querySelector(".cal-week")).toBeNull();
    expect(screen.getByText(/Nothing in the next 60 days/)).toBeTruthy();
    fireEvent.keyDown(body, { key: "m" });
    fireEvent.keyDown(body, { key: "PageDown" });
    const next = new Date(today.getFullYear(), today.getMonth() + 1, 1);
    expect(screen.getByText(next.toLocaleDateString(undefined, { month: "long", year: "numeric" }))).toBeTruthy();
  });
});

describe("the event form", { timeout: 20_000 }, () => {
  it("links a paper found by its title, and writes times as the grid does", async () => {
    const { saved, services } = mount();
    services.papers.store.set((s) => ({ ...s, root: ROOT, complete: true, rows: [
      { id: "7f0c", folderPath: "7f0c", pdfPath: null, arxivId: null, openreviewId: null, doi: null, title: "Quokka Graphs", year: 2024,
        published: null, primaryCategory: null, venue: null, venueId: null, authors: ["Ada Lovelace"], tags: [], mainAttachmentKind: null, addedAt: null },
    ] }));
    const body = await screen.findByLabelText(/Calendar, arrows move the day/);
    fireEvent.keyDown(body, { key: "n" });
    fireEvent.change(document.getElementById("calendar-event-title")!, { target: { value: "Read it" } });
    fireEvent.change(document.getElementById("calendar-link-input")!, { target: { value: "quokka" } });
    fireEvent.click(within(document.getElementById("calendar-paper-picker")!).getByText("Quokka Graphs"));
    const start = document.getElementById("calendar-event-start-time") as HTMLSelectElement;
    const label = start.selectedOptions[0]!.textContent;
    const expected = new Date(2000, 0, 1, ...start.value.split(":").map(Number) as [number, number])
      .toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
    expect(label).toBe(expected);
    fireEvent.click(document.getElementById("calendar-save-event")!);
    await waitFor(() => expect(saved().events).toHaveLength(1), { timeout: 8000 });
    expect(saved().events[0]!.links).toEqual([{ kind: "paper", paperId: "7f0c", label: "Quokka Graphs" }]);
  });

  it("keeps an event's length when its start moves in the dialog", async () => {
    mount();
    const body = await screen.findByLabelText(/Calendar, arrows move the day/);
    fireEvent.keyDown(body, { key: "n" });
    const field = (id: string) => document.getElementById(id) as HTMLSelectElement;
    fireEvent.change(field("calendar-event-start-time"), { target: { value: "09:00" } });
    fireEvent.change(field("calendar-event-end-time"), { target: { value: "10:00" } });
    fireEvent.change(field("calendar-event-start-time"), { target: { value: "08:15" } });
    expect([field("calendar-event-start-time").value, field("calendar-event-end-time").value]).toEqual(["08:15", "09:15"]);
  });

  it("links no paper for words that match none, and says so", async () => {
    const { saved, services } = mount();
    services.papers.store.set((s) => ({ ...s, root: ROOT, complete: true, rows: [
      { id: "7f0c", folderPath: "7f0c", pdfPath: null, arxivId: null, openreviewId: null, doi: null, title: "Quokka Graphs", year: 2024,
        published: null, primaryCategory: null, venue: null, venueId: null, authors: ["Ada Lovelace"], tags: [], mainAttachmentKind: null, addedAt: null },
    ] }));
    const body = await screen.findByLabelText(/Calendar, arrows move the day/);
    fireEvent.keyDown(body, { key: "n" });
    fireEvent.change(document.getElementById("calendar-event-title")!, { target: { value: "Read it" } });
    fireEvent.change(document.getElementById("calendar-link-input")!, { target: { value: "wombat trees" } });
    fireEvent.click(screen.getByText("Link"));
    expect(screen.getByRole("alert").textContent).toBe("No document of this library matches “wombat trees”.");
    expect(screen.getByText("No linked items")).toBeTruthy();
    fireEvent.click(document.getElementById("calendar-save-event")!);
    await waitFor(() => expect(saved().events).toHaveLength(1), { timeout: 8000 });
    expect(saved().events[0]!.links).toEqual([]);
  });
});

describe("moving an event's start", () => {
  it("keeps its length", () => {
    const timed = { allDay: false, startDate: "2026-03-10", startTime: "09:00", endDate: "2026-03-10", endTime: "10:00" };
    const cases: [typeof timed, { startDate?: string; startTime?: string }, string[]][] = [
      [timed, { startTime: "08:15" }, ["2026-03-10", "08:15", "2026-03-10", "09:15"]],
      [timed, { startTime: "23:30" }, ["2026-03-10", "23:30", "2026-03-11", "00:30"]],
      [timed, { startDate: "2026-03-12" }, ["2026-03-12", "09:00", "2026-03-12", "10:00"]],
      [{ ...timed, endDate: "2026-03-11", endTime: "09:00" }, { startDate: "2026-03-28" }, ["2026-03-28", "09:00", "2026-03-29", "09:00"]],
      // An end before the start: the end follows the start.
      [{ ...timed, endTime: "08:00" }, { startTime: "11:00" }, ["2026-03-10", "11:00", "2026-03-10", "11:00"]],
      [{ ...timed, allDay: true, endDate: "2026-03-12" }, { startDate: "2026-03-30" }, ["2026-03-30", "09:00", "2026-04-01", "10:00"]],
    ];
    for (const [draft, patch, want] of cases) {
      const m = movedStart(draft, patch);
      expect([m.startDate, m.startTime, m.endDate, m.endTime], JSON.stringify(patch)).toEqual(want);
    }
  });
});
