import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { CHANNEL_EVENT } from "../../bridge/transport";
import { describeTrigger, scheduleFields, scheduleForm } from "../../features/routines/schedule";
import { parseRoutine, parseState, type Routine } from "../../formats/routine";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import RoutinesPage from "./RoutinesPage";

const ROOT = "/lib";
const DIR = "/lib/notes/AI/Routines";

// A library on an in-memory disk, and an assistant turn that answers with a
// proposal: the agent asks to create a note, then writes its result.
function mount(files: Record<string, string> = {}, extra: Handlers = {}) {
  const disk = new Map(Object.entries(files));
  const toolResults: Record<string, unknown>[] = [];
  const turns: Record<string, unknown>[] = [];
  let target!: EventTarget;
  const send = (channel: string, index: number, message: unknown, end = false) =>
    target.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id: Number(channel.split(":")[1]), index, message, end }) }));
  const dirs = () => new Set([...disk.keys()].flatMap((k) => k.split("/").slice(1, -1).map((_, i, a) => "/" + a.slice(0, i + 1).join("/"))));
  const { host, calls, target: t } = fakeHost({
    task_list: () => [],
    fs_exists: (a) => disk.has(String(a.filePath)) || dirs().has(String(a.filePath)),
    fs_read_text: (a) => {
      const v = disk.get(String(a.filePath));
      if (v === undefined) throw new Error(`No such file: ${String(a.filePath)}`);
      return v;
    },
    fs_write_text: (a) => void disk.set(String(a.filePath), String(a.contents)),
    fs_ensure_dir: () => null,
    fs_list_dir: (a) => {
      const dir = String(a.dirPath);
      const names = new Map<string, boolean>();
      for (const k of disk.keys()) {
        if (!k.startsWith(dir + "/")) continue;
        const rest = k.slice(dir.length + 1).split("/");
        names.set(rest[0], rest.length > 1 || names.get(rest[0]) === true);
      }
      return [...names].map(([name, isDirectory]) => ({ name, isDirectory, path: `${dir}/${name}` }));
    },
    routines_set_next_wake: () => null,
    routines_hold_awake: () => null,
    routines_release_awake: () => null,
    routines_autostart_enabled: () => false,
    ai_chat_tool_result: (a) => { toolResults.push(a); return null; },
    ai_chat_start: (a) => {
      turns.push(a.args as Record<string, unknown>);
      const ch = String(a.channel);
      send(ch, 0, { type: "inline-tool-call", toolCallId: "cli_1", toolName: "create_note", args: { title: "Graph papers", text: "Three papers." } });
      send(ch, 1, { type: "delta", text: "Found three papers on graphs. A note is waiting for approval." });
      send(ch, 2, { type: "usage", inputTokens: 50, outputTokens: 10 });
      send(ch, 3, { type: "done" }, true);
      return new Promise((r) => setTimeout(() => r(null), 20));
    },
    ...extra,
  });
  target = t;
  const services = createServices(host, memoryKV());
  services.library.store.set((s) => ({ ...s, root: ROOT, status: "open" }));
  render(<ServicesContext.Provider value={services}><RoutinesPage tabId="t1" entityKey="routines" active /></ServicesContext.Provider>);
  return { disk, calls, services, toolResults, turns };
}

afterEach(cleanup);

describe("the routines page", { timeout: 20_000 }, () => {
  it("makes a routine from the editor, refusing what is not ready", async () => {
    const { disk } = mount();
    fireEvent.click(await screen.findByText("New routine"));
    fireEvent.click(screen.getByText("Save"));
    expect((await screen.findByRole("alert")).textContent).toBe("Give it a name.");
    fireEvent.change(document.getElementById("routine-template")!, { target: { value: "0" } });
    fireEvent.click(screen.getByText("Save"));
    await waitFor(() => expect(document.getElementById("routine-problem")!.textContent).toBe("Replace TOPIC with what you want."));
    fireEvent.change(document.getElementById("routine-prompt")!, { target: { value: "Digest what is new about graph neural networks." } });
    fireEvent.change(document.getElementById("routine-time")!, { target: { value: "8:00" } });
    fireEvent.click(screen.getByText("Save"));
    await waitFor(() => expect(document.getElementById("routine-problem")!.textContent).toBe("Time should look like 09:00."));
    fireEvent.change(document.getElementById("routine-time")!, { target: { value: "07:30" } });
    await act(async () => { fireEvent.click(screen.getByText("Save")); });
    await waitFor(() => expect(disk.has(`${DIR}/morning-digest/routine.md`)).toBe(true));
    const r = parseRoutine(disk.get(`${DIR}/morning-digest/routine.md`)!, "morning-digest")!;
    expect(r).toMatchObject({ name: "Morning digest", trigger: "schedule", repeat: "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", provider: "claude-code-cli" });
    expect(r.start!.endsWith("T07:30")).toBe(true);
    // Saving set the dealt-with time, so nothing of the past is made up for.
    expect(parseState(disk.get(`${DIR}/morning-digest/.state.json`)!).handledThrough).toBeGreaterThan(0);
    expect((await screen.findAllByText("Every weekday at 07:30")).length).toBeGreaterThan(0);
  });

  it("runs a routine, leaves its proposal, and writes the note only once approved", async () => {
    const routine = "---\nid: r1\nname: Graph watch\nenabled: true\ntrigger: manual\neffort: low\nprovider: claude-code-cli\ntokens_per_run: 40000\ntokens_per_month: 600000\ncreated: 1\n---\n\nWatch for graph papers.\n";
    const { disk, toolResults, turns } = mount({ [`${DIR}/graph-watch/routine.md`]: routine });
    fireEvent.click(await screen.findByText("Graph watch"));
    await act(async () => { fireEvent.click(screen.getByText("Run now")); });
    const approve = await screen.findByText("Approve", {}, { timeout: 8000 });
    expect(turns[0]).toMatchObject({ provider: "claude-code-cli", rootPath: ROOT });
    expect((turns[0].tools as { name: string; readOnly: boolean }[]).find((t) => t.name === "create_note")!.readOnly).toBe(false);
    expect(toolResults).toEqual([{ id: "cli_1", ok: true, payload: "Queued for the user to approve. It has not happened yet, so say that it is waiting." }]);
    expect(disk.has("/lib/notes/Graph papers.md")).toBe(false);
    const notes = [...disk.keys()].filter((k) => k.startsWith(`${DIR}/graph-watch/`) && k.endsWith(".md") && !k.endsWith("routine.md"));
    expect(notes).toHaveLength(1);
    expect(disk.get(notes[0])).toBe("# Graph watch\n\nFound three papers on graphs. A note is waiting for approval.\n");
    await act(async () => { fireEvent.click(approve); });
    await waitFor(() => expect(disk.get("/lib/notes/Graph papers.md")).toBe("Three papers.\n"));
    await waitFor(() => expect(screen.getByText("Approved")).toBeTruthy());
    const st = parseState(disk.get(`${DIR}/graph-watch/.state.json`)!);
    expect(st.runs[0].proposals[0].status).toBe("approved");
    expect(st.runs[0].tokens).toBe(60);
  });

  it("makes a routine of fixed steps that runs when a tagged document is added", async () => {
    const { disk } = mount();
    fireEvent.click(await screen.findByText("New routine"));
    fireEvent.change(document.getElementById("routine-name")!, { target: { value: "Survey watch" } });
    fireEvent.click(document.getElementById("routine-kind-steps")!);
    fireEvent.click(screen.getByText("Save"));
    await waitFor(() => expect(document.getElementById("routine-problem")!.textContent).toBe("Add something for it to do."));
    fireEvent.click(screen.getByText("Add a step"));
    expect((screen.getByLabelText("Tool of step 1") as HTMLSelectElement).value).toBe("search_library");
    // Only the tools a routine may run on its own are offered.
    const offered = [...(screen.getByLabelText("Tool of step 1") as HTMLSelectElement).options].map((o) => o.value).filter(Boolean);
    expect(offered).toEqual(["search_library", "read_paper", "add_task", "create_event"]);
    fireEvent.click(screen.getByText("Save"));
    await waitFor(() => expect(document.getElementById("routine-problem")!.textContent).toBe("Enter what to search for."));
    fireEvent.change(screen.getByLabelText("What step 1 searches for"), { target: { value: "surveys since {{today}}" } });
    fireEvent.click(document.getElementById("routine-paper-added")!);
    fireEvent.change(document.getElementById("routine-tag")!, { target: { value: " Survey " } });
    expect(document.getElementById("routine-provider")).toBeNull();  // steps need no assistant
    await act(async () => { fireEvent.click(screen.getByText("Save")); });
    await waitFor(() => expect(disk.has(`${DIR}/survey-watch/routine.md`)).toBe(true));
    const r = parseRoutine(disk.get(`${DIR}/survey-watch/routine.md`)!, "survey-watch")!;
    expect(r).toMatchObject({ trigger: "paper-added", tag: "Survey", prompt: "", steps: [{ toolId: "search_library", args: { query: "surveys since {{today}}" }, onlyNew: true }] });
    expect((await screen.findAllByText("When a document tagged “Survey” is added")).length).toBeGreaterThan(0);
  });

  it("makes a routine that runs before a calendar event, asking for the event first", async () => {
    const calendar = JSON.stringify({ type: "paperloom/calendar", version: 1, id: "cal", createdAt: 1, events: [
      { id: "ev-talk", title: "Reading group", start: "2030-05-02T15:00", end: "2030-05-02T16:00", createdAt: 1, updatedAt: 1 },
      { id: "ev-review", title: "Thesis review", start: "2030-04-10T10:00", end: "2030-04-10T11:00", createdAt: 1, updatedAt: 1 },
    ] });
    const { disk } = mount({ "/lib/.calendar": calendar });
    fireEvent.click(await screen.findByText("New routine"));
    fireEvent.change(document.getElementById("routine-name")!, { target: { value: "Group prep" } });
    fireEvent.change(document.getElementById("routine-prompt")!, { target: { value: "Summarise the paper we read." } });
    fireEvent.click(document.getElementById("routine-before-event")!);
    const events = document.getElementById("routine-event") as HTMLSelectElement;
    expect([...events.options].filter((o) => o.value).map((o) => o.value)).toEqual(["ev-review", "ev-talk"]);
    fireEvent.click(screen.getByText("Save"));
    await waitFor(() => expect(document.getElementById("routine-problem")!.textContent).toBe("Pick a calendar event."));
    fireEvent.change(events, { target: { value: "ev-talk" } });
    fireEvent.change(document.getElementById("routine-event-minutes")!, { target: { value: "60" } });
    await act(async () => { fireEvent.click(screen.getByText("Save")); });
    await waitFor(() => expect(disk.has(`${DIR}/group-prep/routine.md`)).toBe(true));
    const text = disk.get(`${DIR}/group-prep/routine.md`)!;
    expect(text).toContain("trigger: before-event\nevent: ev-talk\nminutes_before: 60\n");
    expect(parseRoutine(text, "group-prep")).toMatchObject({ trigger: "before-event", event: "ev-talk", minutesBefore: 60 });
    expect((await screen.findAllByText("1 hour before “Reading group” starts")).length).toBeGreaterThan(0);
  });

  it("shows and changes whether Orvanta starts at login, and says when the system refuses", async () => {
    let on = false;
    let refuse: string | null = null;
    const { calls } = mount({}, {
      routines_autostart_enabled: () => on,
      routines_autostart_set: (a) => { if (refuse) throw refuse; on = a.enabled === true; return null; },
    });
    const box = () => document.getElementById("routines-autostart") as HTMLInputElement;
    await waitFor(() => expect(box().disabled).toBe(false));
    expect(box().checked).toBe(false);
    fireEvent.click(box());
    await waitFor(() => expect(box().checked).toBe(true));
    expect(calls.filter((c) => c.cmd === "routines_autostart_set").map((c) => c.args)).toEqual([{ enabled: true }]);
    refuse = "the autostart entry could not be written";
    fireEvent.click(box());
    expect((await screen.findByText(/could not be turned off/)).textContent).toBe("Starting at login could not be turned off: the autostart entry could not be written");
    expect(box().checked).toBe(true);
  });

  it("describes schedules and keeps their forms", () => {
    const now = new Date(2026, 2, 11, 12, 0); // a Wednesday
    const r = (patch: Partial<Routine>) => ({ trigger: "schedule", minutesBefore: 30, ...patch }) as Routine;
    expect(scheduleFields({ kind: "weekly", time: "09:15", date: "", days: [4, 0] }, now)).toEqual({ start: "2026-03-13T09:15", repeat: "FREQ=WEEKLY;BYDAY=MO,FR" });
    expect(scheduleFields({ kind: "monthly", time: "10:00", date: "2026-04-03", days: [] }, now)).toEqual({ start: "2026-04-03T10:00", repeat: "FREQ=MONTHLY;BYMONTHDAY=3" });
    expect(scheduleFields({ kind: "once", time: "10:00", date: "2026-04-03", days: [] }, now)).toEqual({ start: "2026-04-03T10:00" });
    expect(scheduleForm({ start: "2026-03-13T09:15", repeat: "FREQ=WEEKLY;BYDAY=MO,FR" }, now)).toMatchObject({ kind: "weekly", days: [0, 4], time: "09:15" });
    const cases: [Partial<Routine>, string][] = [
      [{ trigger: "manual" }, "Only when you run it"],
      [{ start: "2026-04-03T10:00" }, "Once, on 2026-04-03 at 10:00"],
      [{ start: "2026-04-03T10:05", repeat: "FREQ=HOURLY" }, "Every hour at :05"],
      [{ start: "2026-04-03T10:00", repeat: "FREQ=WEEKLY;BYDAY=MO,WE,FR" }, "Every Monday, Wednesday and Friday at 10:00"],
      [{ start: "2026-04-22T10:00", repeat: "FREQ=MONTHLY;BYMONTHDAY=22" }, "Monthly on the 22nd at 10:00"],
      [{ start: "2026-04-03T10:00", repeat: "FREQ=YEARLY" }, "Repeating from 2026-04-03 at 10:00"],
      [{ trigger: "before-event", event: "e", minutesBefore: 120 }, "2 hours before “the event” starts"],
    ];
    for (const [patch, text] of cases) expect(describeTrigger(r(patch))).toBe(text);
  });
});
