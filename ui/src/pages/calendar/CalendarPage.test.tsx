import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { dayKey } from "../../features/calendar/views";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import CalendarPage from "./CalendarPage";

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
const weekly = (start: string) => JSON.stringify({
  type: "paperloom/calendar", version: 1, id: "c", createdAt: 1,
  events: [{ id: "w", title: "Reading group", start, end: start.replace(/T\d\d/, (h) => `T${String(Number(h.slice(1)) + 1).padStart(2, "0")}`), rrule: "FREQ=WEEKLY", links: [], createdAt: 1, updatedAt: 1 }],
}, null, 2);

describe("the calendar page", () => {
  it("creates the file, and saves a new event made with the keyboard", async () => {
    const { saved } = mount();
    const body = await screen.findByLabelText(/Calendar, arrows move the day/);
    expect(saved().events).toEqual([]);
    fireEvent.keyDown(body, { key: "n" });
    fireEvent.change(document.getElementById("calendar-event-title")!, { target: { value: "Thesis defence" } });
    fireEvent.change(document.getElementById("calendar-event-location")!, { target: { value: "Aula" } });
    fireEvent.click(screen.getByLabelText("10 min before"));
    fireEvent.click(document.getElementById("calendar-save-event")!);
    await waitFor(() => expect(saved().events).toHaveLength(1), { timeout: 2000 });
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
    await waitFor(() => expect(saved().events[0]!.exdates).toEqual([`${days[1]}T10:00`]), { timeout: 2000 });
    expect(chips().map((c) => c.closest("[data-day]")!.getAttribute("data-day"))).not.toContain(days[1]);
  });
});
