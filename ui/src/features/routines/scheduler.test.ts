import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CalendarEvent } from "../../formats/calendar";
import { emptyState, parseRoutine, parseState, routineSlug, serializeRoutine, serializeState, type Routine, type RoutineState } from "../../formats/routine";
import type { McpTool } from "../../stores/mcpServer";
import { decideProposal, MAX_PROPOSALS, QUEUED_TEXT, runPromptRoutine, TOO_MANY_TEXT, type RunDeps, type TurnEvent } from "./run";
import { CHECK_EVERY_MS, FIRST_CHECK_MS, RoutineScheduler, type LoadedRoutine, type QueuedRun, type SchedulerDeps } from "./scheduler";

const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();

function routine(patch: Partial<Routine> = {}): Routine {
  return {
    id: "r1", slug: "digest", name: "Morning digest", enabled: true, trigger: "schedule", start: "2026-03-01T09:00",
    repeat: "FREQ=DAILY", minutesBefore: 30, effort: "low", tokensPerRun: 40_000, tokensPerMonth: 600_000,
    created: local(2026, 3, 1), prompt: "Summarise what is new.", ...patch,
  };
}

interface Harness {
  deps: SchedulerDeps;
  runs: QueuedRun[];
  skips: { slug: string; detail: string }[];
  saved: Map<string, RoutineState>;
  wakes: (number | null)[];
  awake: string[];
}

function harness(list: LoadedRoutine[], events: CalendarEvent[] = [], device = "this-device"): Harness {
  const h: Harness = { runs: [], skips: [], saved: new Map(), wakes: [], awake: [], deps: null as never };
  h.deps = {
    now: () => Date.now(),
    deviceId: device,
    load: async () => list,
    saveState: async (slug, state) => { h.saved.set(slug, state); },
    run: async (item) => { h.runs.push(item); },
    skip: async (l, detail) => { h.skips.push({ slug: l.routine.slug, detail }); },
    setNextWake: async (at) => { h.wakes.push(at); },
    holdAwake: async () => { h.awake.push("hold"); },
    releaseAwake: async () => { h.awake.push("release"); },
    events: () => events,
  };
  return h;
}

describe("the routines scheduler on a fake clock", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it("runs a daily routine missed for three days once, on the first check, as late", async () => {
    vi.setSystemTime(local(2026, 3, 10, 12, 0));
    const state = { ...emptyState(), handledThrough: local(2026, 3, 7, 9, 0) };
    const h = harness([{ routine: routine(), state }]);
    const s = new RoutineScheduler(h.deps);
    await s.start();
    expect(h.runs).toEqual([]);
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS);
    expect(h.runs).toEqual([{ slug: "digest", cause: "schedule", scheduledFor: local(2026, 3, 10, 9, 0) }]);
    expect(h.saved.get("digest")!.handledThrough).toBe(local(2026, 3, 10, 9, 0));
    expect(h.awake).toEqual(["hold", "release"]);
    // Dealt with: later checks the same day find nothing more.
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS * 4);
    expect(h.runs).toHaveLength(1);
    // The next wake-up is tomorrow's run.
    expect(h.wakes.at(-1)).toBe(local(2026, 3, 11, 9, 0));
    await s.stop();
  });

  it("runs at the scheduled minute while open, and not before", async () => {
    vi.setSystemTime(local(2026, 3, 10, 8, 58));
    const h = harness([{ routine: routine(), state: { ...emptyState(), handledThrough: local(2026, 3, 9, 9, 0) } }]);
    const s = new RoutineScheduler(h.deps);
    await s.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + CHECK_EVERY_MS * 2);
    expect(h.runs).toEqual([]);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS * 2);
    expect(h.runs.map((r) => r.scheduledFor)).toEqual([local(2026, 3, 10, 9, 0)]);
    await s.stop();
  });

  it("leaves routines of another device and disabled ones alone, until claimed", async () => {
    vi.setSystemTime(local(2026, 3, 10, 12, 0));
    const other: LoadedRoutine = { routine: routine({ device: "laptop" }), state: emptyState() };
    const off: LoadedRoutine = { routine: routine({ slug: "off", enabled: false }), state: emptyState() };
    const h = harness([other, off]);
    const s = new RoutineScheduler(h.deps);
    await s.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + CHECK_EVERY_MS);
    expect(h.runs).toEqual([]);
    expect(h.wakes.at(-1)).toBeNull();
    other.routine = { ...other.routine, device: "this-device" };
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    expect(h.runs.map((r) => r.slug)).toEqual(["digest"]);
    await s.stop();
  });

  it("skips a before-event routine whose event has already begun", async () => {
    vi.setSystemTime(local(2026, 3, 10, 10, 5));
    const ev: CalendarEvent = { id: "ev1", title: "Lab meeting", start: "2026-03-10T10:00", end: "2026-03-10T11:00", links: [], createdAt: 0, updatedAt: 0 };
    const r = routine({ slug: "prep", trigger: "before-event", event: "ev1", start: undefined, repeat: undefined, minutesBefore: 30 });
    const h = harness([{ routine: r, state: { ...emptyState(), handledThrough: local(2026, 3, 10, 9, 0) } }], [ev]);
    const s = new RoutineScheduler(h.deps);
    await s.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS);
    expect(h.runs).toEqual([]);
    expect(h.skips).toEqual([{ slug: "prep", detail: "“Lab meeting” had already started." }]);
    expect(h.saved.get("prep")!.handledThrough).toBe(local(2026, 3, 10, 9, 30));
    await s.stop();
  });

  it("holds each routine once in its queue and clears it on stop", async () => {
    vi.setSystemTime(local(2026, 3, 10, 12, 0));
    let release!: () => void;
    const h = harness([{ routine: routine(), state: emptyState() }, { routine: routine({ slug: "b", name: "B" }), state: emptyState() }]);
    h.deps.run = (item) => { h.runs.push(item); return new Promise((r) => { release = r; }); };
    const s = new RoutineScheduler(h.deps);
    await s.start();
    expect(s.enqueue({ slug: "digest", cause: "manual" })).toBe(true);
    expect(s.enqueue({ slug: "digest", cause: "manual" })).toBe(false);
    expect(s.enqueue({ slug: "b", cause: "manual" })).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.runningSlug()).toBe("digest");
    expect(s.queued().map((q) => q.slug)).toEqual(["b"]);
    await s.stop();
    expect(s.queued()).toEqual([]);
    expect(h.wakes.at(-1)).toBeNull();
    expect(h.awake.at(-1)).toBe("release");
    release();
  });
});

describe("a prompt routine's run", () => {
  const writeTool = (log: Record<string, unknown>[], fail = false): McpTool => ({
    name: "create_note", description: "", inputSchema: {}, write: true,
    run: async (a) => { if (fail) throw new Error("disk full"); log.push(a); return "ok"; },
  });
  const readTool: McpTool = { name: "search_library", description: "", inputSchema: {}, write: false, run: async (a) => ({ hits: [a.query] }) };

  function runDeps(events: TurnEvent[], tools: McpTool[], now = local(2026, 3, 10, 12, 0)) {
    const notes = new Map<string, string>();
    const notices: { kind: string; title: string; body?: string }[] = [];
    const results: { id: string; ok: boolean; payload: string }[] = [];
    let n = 0;
    const deps: RunDeps = {
      now: () => now,
      tools,
      provider: () => ({ provider: "claude-code-cli", baseUrl: "", model: "" }),
      turn: async (_req, on) => { for (const e of events) on(e); },
      toolResult: async (id, ok, payload) => { results.push({ id, ok, payload }); },
      noteNames: async () => new Set(["2026-03-10 12.00.md"]),
      writeNote: async (p, t) => { notes.set(p, t); },
      saveState: async () => {},
      notify: (x) => { notices.push(x); },
      newId: () => `id${++n}`,
    };
    return { deps, notes, notices, results };
  }

  it("turns write calls into at most ten pending proposals and writes the late note", async () => {
    const events: TurnEvent[] = [{ type: "inline-tool-call", toolCallId: "c0", toolName: "search_library", args: { query: "graphs" } }];
    for (let i = 1; i <= MAX_PROPOSALS + 1; i++) events.push({ type: "inline-tool-call", toolCallId: `c${i}`, toolName: "create_note", args: { title: `n${i}` } });
    events.push({ type: "delta", text: "## Found\nTwo new papers." }, { type: "usage", inputTokens: 100, outputTokens: 20 }, { type: "done" });
    const written: Record<string, unknown>[] = [];
    const { deps, notes, notices, results } = runDeps(events, [readTool, writeTool(written)]);
    const out = await runPromptRoutine(deps, routine(), emptyState(), { slug: "digest", cause: "schedule", scheduledFor: local(2026, 3, 7, 9, 0) });
    expect(out.run.status).toBe("ok");
    expect(out.run.proposals).toHaveLength(MAX_PROPOSALS);
    expect(out.run.proposals.every((p) => p.status === "pending")).toBe(true);
    expect(written).toEqual([]);  // nothing happens before approval
    const byId = (id: string) => results.find((r) => r.id === id);
    expect(results).toHaveLength(MAX_PROPOSALS + 2);  // every call answered
    expect(byId("c0")).toEqual({ id: "c0", ok: true, payload: JSON.stringify({ hits: ["graphs"] }) });
    expect(byId("c1")!.payload).toBe(QUEUED_TEXT);
    expect(byId(`c${MAX_PROPOSALS + 1}`)).toEqual({ id: `c${MAX_PROPOSALS + 1}`, ok: false, payload: TOO_MANY_TEXT });
    const path = "notes/AI/Routines/digest/2026-03-10 12.00 (2).md";
    expect(out.run.notePath).toBe(path);
    expect(notes.get(path)).toBe("# Morning digest\n\n*Ran late, because Orvanta wasn't running at the scheduled time.*\n\n## Found\nTwo new papers.\n");
    expect(out.run.lateByMs).toBe(local(2026, 3, 10, 12, 0) - local(2026, 3, 7, 9, 0));
    expect(out.state.tokensByMonth["2026-03"]).toBe(120);
    expect(notices).toEqual([{ kind: "success", title: "Morning digest: 10 suggestions waiting", body: "Two new papers." }]);
  });

  it("is skipped at its monthly budget and fails with the turn's error", async () => {
    const full = { ...emptyState(), tokensByMonth: { "2026-03": 600_000 } };
    const a = runDeps([], []);
    const skipped = await runPromptRoutine(a.deps, routine(), full, { slug: "digest", cause: "manual" });
    expect(skipped.run.status).toBe("skipped");
    expect(skipped.run.detail).toBe(`Reached its limit of ${(600000).toLocaleString()} tokens this month.`);
    expect(a.notices[0].title).toBe("Morning digest was skipped");
    const b = runDeps([{ type: "error", message: "Claude Code didn't connect to Orvanta's tools." }], []);
    const failed = await runPromptRoutine(b.deps, routine(), emptyState(), { slug: "digest", cause: "manual" });
    expect(failed.run.status).toBe("failed");
    expect(b.notices[0]).toEqual({ kind: "warning", title: "Morning digest didn't finish", body: "Claude Code didn't connect to Orvanta's tools." });
  });

  it("approves with the user's arguments, declines, and records a tool that fails", async () => {
    const written: Record<string, unknown>[] = [];
    const state: RoutineState = {
      ...emptyState(),
      runs: [{ id: "run1", startedAt: 1, finishedAt: 2, status: "ok", cause: "manual", tokens: 0, tokensEstimated: false, proposals: [
        { id: "p1", toolId: "create_note", args: { title: "draft" }, status: "pending" },
        { id: "p2", toolId: "create_note", args: { title: "other" }, status: "pending" },
      ] }],
    };
    let s = await decideProposal([writeTool(written)], state, "run1", "p1", true, { title: "edited" });
    s = await decideProposal([writeTool(written)], s, "run1", "p2", false);
    expect(written).toEqual([{ title: "edited" }]);
    expect(s.runs[0].proposals.map((p) => [p.status, p.args])).toEqual([["approved", { title: "edited" }], ["declined", { title: "other" }]]);
    // A decided proposal is not run again.
    s = await decideProposal([writeTool(written)], s, "run1", "p1", true);
    expect(written).toHaveLength(1);
    const f = await decideProposal([writeTool([], true)], state, "run1", "p1", true);
    expect(f.runs[0].proposals[0]).toMatchObject({ status: "failed", error: "disk full" });
  });
});

describe("routine files", () => {
  it("round-trips routine.md and reads it forgivingly", () => {
    const r = routine({ prompt: "Line one\nline two", device: "d1" });
    const text = serializeRoutine(r);
    expect(text.startsWith("---\nid: r1\nname: Morning digest\nenabled: true\ntrigger: schedule\nstart: 2026-03-01T09:00\nrepeat: FREQ=DAILY\neffort: low\n")).toBe(true);
    expect(parseRoutine(text, "digest")).toEqual(r);
    const loose = parseRoutine("---\nName: \"Weekly\"\ntrigger: schedule\neffort: extreme\ntokens_per_run: -3\n---\n\nDo it.\n", "weekly")!;
    expect(loose).toMatchObject({ id: "weekly", name: "Weekly", trigger: "manual", effort: "low", tokensPerRun: 40_000, enabled: true });
    expect(parseRoutine("---\nname: x\n---\n", "x")).toBeNull();
    expect(parseState("not json")).toEqual(emptyState());
    expect(serializeState(emptyState()).endsWith("}\n")).toBe(true);
  });

  it("makes unique slugs", () => {
    expect(routineSlug("Morning Digest!", new Set())).toBe("morning-digest");
    expect(routineSlug("Morning digest", new Set(["morning-digest", "morning-digest-2"]))).toBe("morning-digest-3");
    expect(routineSlug("***", new Set())).toBe("skill");
  });
});

describe("a routine's provider", () => {
  it("runs an agent tool with its defaults and a model with the assistant's settings and key", async () => {
    const { routineProvider } = await import("../../stores/routines");
    let key: string | null = null;
    const assistant = {
      store: { get: () => ({ settings: { active: "ollama", providers: { openai: { baseUrl: "http://127.0.0.1:9/v1", model: "m1" } }, persona: "research" } }) },
      key: async () => key,
    } as never;
    expect(await routineProvider(assistant, "codex-cli")).toEqual({ provider: "codex-cli", baseUrl: "", model: "" });
    expect(await routineProvider(assistant, "ollama")).toMatchObject({ provider: "ollama", model: "llama3.2", apiKey: null });
    await expect(routineProvider(assistant, "openai")).rejects.toThrow("Add a key for OpenAI in Settings, AI assistant.");
    key = "sk-1";
    expect(await routineProvider(assistant, "openai")).toEqual({ provider: "openai", baseUrl: "http://127.0.0.1:9/v1", model: "m1", apiKey: "sk-1" });
    expect(await routineProvider(assistant, "nothing")).toBeNull();
    // The program set for an agent tool in the assistant's settings is the routine's too.
    const custom = {
      store: { get: () => ({ settings: { active: "ollama", providers: { "claude-code-cli": { baseUrl: " /opt/claude ", model: "opus" } }, persona: "research" } }) },
      key: async () => null,
    } as never;
    expect(await routineProvider(custom, "claude-code-cli")).toEqual({ provider: "claude-code-cli", baseUrl: "/opt/claude", model: "opus" });
  });
});
