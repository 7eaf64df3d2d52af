import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emptyState, parseRoutine, serializeRoutine, type Routine, type RoutineState } from "../../formats/routine";
import type { McpTool } from "../../stores/mcpServer";
import { itemKey, resultItems, runRoutine, stepAllowed, type RunDeps } from "./run";
import { draftOfStep, stepOf, stepsError, type StepDraft } from "./schedule";
import {
  addedContext, CHECK_EVERY_MS, FIRST_CHECK_MS, PAPER_ADDED_EVERY_MS, RoutineScheduler, SETTLE_MS,
  type LibraryDocument, type LoadedRoutine, type QueuedRun, type SchedulerDeps,
} from "./scheduler";

const T0 = new Date(2026, 2, 10, 12, 0).getTime();

function routine(patch: Partial<Routine> = {}): Routine {
  return {
    id: "r1", slug: "new-papers", name: "New papers", enabled: true, trigger: "paper-added", minutesBefore: 30, effort: "low",
    tokensPerRun: 40_000, tokensPerMonth: 600_000, created: T0 - 86_400_000, prompt: "Say what the new papers are about.", ...patch,
  };
}

const doc = (id: string, tags: string[] = [], title: string | null = `Paper ${id}`): LibraryDocument => ({ id, title, tags });

// The scheduler with a library whose document list the test changes.
function harness(list: LoadedRoutine[]) {
  let docs: LibraryDocument[] = [];
  const runs: QueuedRun[] = [];
  const deps: SchedulerDeps = {
    now: () => Date.now(), deviceId: "here", load: async () => list, saveState: async () => {},
    run: async (item) => { runs.push(item); }, skip: async () => {}, setNextWake: async () => {},
    holdAwake: async () => {}, releaseAwake: async () => {}, events: () => [], documents: async () => docs,
  };
  return { runs, deps, setDocs: (d: LibraryDocument[]) => { docs = d; } };
}

describe("the paper-added trigger on a fake clock", () => {
  beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(T0); });
  afterEach(() => { vi.useRealTimers(); });

  it("offers the documents that came after the first look, once no more arrive for a minute", async () => {
    const h = harness([
      { routine: routine(), state: emptyState() },
      { routine: routine({ slug: "surveys", name: "Surveys", tag: "Survey" }), state: emptyState() },
      { routine: routine({ slug: "elsewhere", device: "other" }), state: emptyState() },
      { routine: routine({ slug: "timed", trigger: "manual" }), state: emptyState() },
    ]);
    h.setDocs([doc("old1"), doc("old2")]);
    const s = new RoutineScheduler(h.deps);
    await s.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS);
    expect(h.runs).toEqual([]);  // the first list is the baseline
    h.setDocs([doc("a", ["survey"]), doc("old1"), doc("old2")]);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    h.setDocs([doc("b"), doc("a", ["survey"]), doc("old1"), doc("old2")]);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    // A document came 0 s ago: the batch waits a minute after the last one.
    await vi.advanceTimersByTimeAsync(SETTLE_MS - 1_000);
    expect(h.runs).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.runs).toEqual([
      { slug: "new-papers", cause: "paper-added", context: "Documents just added to the library:\n- Paper a\n- Paper b" },
      // The tag is compared without regard to case.
      { slug: "surveys", cause: "paper-added", context: "Documents just added to the library:\n- Paper a" },
    ]);
    await s.stop();
  });

  it("fires a routine at most once in ten minutes, holding what came meanwhile, and forgets the baseline when stopped", async () => {
    const h = harness([{ routine: routine(), state: emptyState() }]);
    const s = new RoutineScheduler(h.deps);
    await s.start();
    h.setDocs([doc("a")]);
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + SETTLE_MS);
    expect(h.runs).toHaveLength(1);
    h.setDocs([doc("b"), doc("a")]);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS + SETTLE_MS);
    expect(h.runs).toHaveLength(1);  // too soon after the last one
    h.setDocs([doc("c"), doc("b"), doc("a")]);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS + SETTLE_MS);
    expect(h.runs).toHaveLength(1);
    // Held until it may fire again, then offered together.
    await vi.advanceTimersByTimeAsync(PAPER_ADDED_EVERY_MS);
    expect(h.runs).toHaveLength(2);
    expect(h.runs[1].context).toBe("Documents just added to the library:\n- Paper b\n- Paper c");
    await s.stop();
    // A new start takes the library as it is then as its baseline.
    h.setDocs([doc("d"), doc("c"), doc("b"), doc("a")]);
    await s.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + SETTLE_MS + PAPER_ADDED_EVERY_MS);
    expect(h.runs).toHaveLength(2);
    await s.stop();
  });

  it("lists at most thirty titles", () => {
    const docs = Array.from({ length: 33 }, (_, i) => doc(`p${i}`, [], i === 0 ? null : `T${i}`));
    const lines = addedContext(docs).split("\n");
    expect(lines).toHaveLength(32);
    expect(lines[1]).toBe("- p0");  // a document without a title shows its id
    expect(lines.at(-1)).toBe("...and 3 more.");
  });
});

// ---- fixed steps ----

function runDeps(tools: McpTool[], now = T0) {
  const notes = new Map<string, string>();
  const saved: RoutineState[] = [];
  const notices: { kind: string; title: string; body?: string }[] = [];
  let n = 0;
  const deps: RunDeps = {
    now: () => now, tools, provider: () => { throw new Error("a steps routine asks no provider"); },
    turn: async () => { throw new Error("a steps routine runs no turn"); }, toolResult: async () => {},
    noteNames: async () => new Set(notes.keys()), writeNote: async (path, text) => { notes.set(path, text); },
    saveState: async (_slug, state) => { saved.push(state); }, notify: (x) => { notices.push(x); }, newId: () => `id${++n}`,
  };
  return { deps, notes, saved, notices };
}

const searchTool = (hits: unknown, seenArgs: unknown[] = []): McpTool => ({
  name: "search_library", description: "Search", write: false,
  inputSchema: { type: "object", properties: { query: { type: "string" } } },
  run: async (a) => { seenArgs.push(a); return hits; },
});

describe("a routine of fixed steps", () => {
  const stepsRoutine = (steps: Routine["steps"]) => routine({ trigger: "manual", prompt: "", steps });

  it("writes new items under each tool, fills in today, and is quiet when nothing is new", async () => {
    const args: unknown[] = [];
    const hits = [
      { id: "p1", title: "Graph nets", doi: "10.1/ABC", year: 2024, venue: "NeurIPS", snippet: "x".repeat(400) },
      { id: "p2", title: "Kernels", url: "https://example.org/k" },
    ];
    const tools = [searchTool(hits, args), { name: "today", description: "", write: false, inputSchema: {}, run: async () => "Nothing on today." } as McpTool];
    const r = stepsRoutine([{ toolId: "search_library", args: { query: "graphs since {{today}}", tags: ["{{today}}"] }, onlyNew: true }, { toolId: "today", args: {} }]);
    const { deps, notes, saved, notices } = runDeps(tools);
    const state: RoutineState = { ...emptyState(), seen: ["older"] };
    const out = await runRoutine(deps, r, state, { slug: r.slug, cause: "manual" });
    expect(args).toEqual([{ query: "graphs since 2026-03-10", tags: ["2026-03-10"] }]);
    expect(out.run.status).toBe("ok");
    expect(out.run.tokens).toBe(0);
    expect(out.state.seen).toEqual(["older", "10.1/abc", "https://example.org/k"]);
    const note = notes.get(out.run.notePath!)!;
    expect(note).toBe([
      "# New papers", "", "## search_library", "",
      "- **Graph nets** (2024 · NeurIPS)", `  ${"x".repeat(300)}…`,
      "- **[Kernels](https://example.org/k)**", "", "## today", "", "- Nothing on today.", "",
    ].join("\n"));
    expect(saved).toHaveLength(1);
    expect(notices[0]).toMatchObject({ kind: "success", title: "New papers is ready" });

    // The same items again: the search step has nothing new; only the other step reports.
    const again = await runRoutine(runDeps([searchTool(hits), tools[1]]).deps, r, out.state, { slug: r.slug, cause: "manual" });
    expect(again.run.status).toBe("ok");
    const quiet = await runRoutine(runDeps([searchTool(hits)]).deps, stepsRoutine([{ toolId: "search_library", args: { query: "g" }, onlyNew: true }]), out.state, { slug: r.slug, cause: "manual" });
    expect(quiet.run).toMatchObject({ status: "quiet", detail: "Nothing new." });
  });

  it("refuses a tool that changes things or needs the user, before running any step", async () => {
    const ran: string[] = [];
    const tools: McpTool[] = [
      searchTool([]),
      { name: "edit_note", description: "", write: true, inputSchema: {}, run: async () => { ran.push("edit"); } },
      { name: "open_paper", description: "", write: false, inputSchema: {}, run: async () => { ran.push("open"); } },
      { name: "add_task", description: "", write: true, inputSchema: {}, run: async () => { ran.push("task"); return "Added."; } },
    ];
    expect(tools.map(stepAllowed)).toEqual([true, false, false, true]);
    for (const id of ["edit_note", "open_paper", "missing"]) {
      const { deps, notices } = runDeps(tools);
      const out = await runRoutine(deps, stepsRoutine([{ toolId: "add_task", args: { title: "t" } }, { toolId: id, args: {} }]), emptyState(), { slug: "s", cause: "manual" });
      expect(out.run).toMatchObject({ status: "failed", detail: `A routine can't run ${id} on its own.` });
      expect(notices[0]).toMatchObject({ kind: "warning", title: "New papers didn't finish" });
    }
    expect(ran).toEqual([]);
    const ok = await runRoutine(runDeps(tools).deps, stepsRoutine([{ toolId: "add_task", args: { title: "Read {{today}}" } }]), emptyState(), { slug: "s", cause: "manual" });
    expect(ok.run.status).toBe("ok");
    expect(ran).toEqual(["task"]);
  });

  it("reads lists and item keys the way the note needs them", () => {
    expect(resultItems({ results: [{ id: 1 }], papers: [{ id: 2 }] })).toEqual([{ id: 2 }]);
    expect(resultItems("text")).toBeNull();
    expect(resultItems({ count: 3 })).toBeNull();
    const keys: [Record<string, unknown>, string | null][] = [
      [{ doi: "10.1/X", id: "p" }, "10.1/x"], [{ arxiv_id: "2401.1", title: "T" }, "2401.1"], [{ path: "Notes/A.md" }, "notes/a.md"],
      [{ title: "Only A Title" }, "only a title"], [{ year: 2020 }, null],
    ];
    for (const [item, key] of keys) expect(itemKey(item)).toBe(key);
  });

  it("keeps its steps through routine.md, and the editor refuses what cannot run", () => {
    const r = stepsRoutine([{ toolId: "search_library", args: { query: "gnn", limit: 5 }, onlyNew: true }]);
    const back = parseRoutine(serializeRoutine(r), r.slug)!;
    expect(back.steps).toEqual(r.steps);
    expect(back.prompt).toBe("");
    const schema = (id: string) => (id === "search_library" ? { properties: { query: {} } } : {});
    const draft: StepDraft = draftOfStep(back.steps![0], schema);
    expect(draft).toEqual({ toolId: "search_library", query: "gnn", title: "", extra: '{"limit":5}', onlyNew: true });
    expect(stepOf(draft, schema)).toEqual(back.steps![0]);
    const cases: [StepDraft[], string | null][] = [
      [[], "Add something for it to do."],
      [[{ ...draft, query: "  " }], "Enter what to search for."],
      [[{ toolId: "add_task", query: "", title: "", extra: "", onlyNew: false }], "Enter the task to add."],
      [[{ ...draft, extra: "[1]" }], 'Other arguments should be a JSON object, such as {"limit": 5}.'],
      [[draft], null],
    ];
    for (const [steps, err] of cases) expect(stepsError(steps, schema)).toBe(err);
  });
});

describe("a paper-added prompt routine", () => {
  it("tells the model which documents were added", async () => {
    const sent: unknown[] = [];
    const { deps } = runDeps([]);
    deps.provider = () => ({ provider: "ollama", baseUrl: "", model: "m" });
    deps.turn = async (req, onEvent) => { sent.push(req.messages[0]); onEvent({ type: "delta", text: "Two papers on graphs." }); onEvent({ type: "done" }); };
    const out = await runRoutine(deps, routine(), emptyState(), { slug: "new-papers", cause: "paper-added", context: addedContext([doc("a"), doc("b")]) });
    expect(out.run).toMatchObject({ status: "ok", cause: "paper-added" });
    expect(sent[0]).toEqual({ role: "user", parts: [{ kind: "text", text: "Say what the new papers are about.\n\nDocuments just added to the library:\n- Paper a\n- Paper b" }] });
  });
});
