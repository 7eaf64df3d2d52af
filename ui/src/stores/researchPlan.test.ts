import { describe, expect, it } from "vitest";
import {
  mechanicalCheck, PLAN_PAUSED_VERDICT, PLAN_VERIFIER_PROMPT, planReport, readPlan, readVerdict, repairPlan, REPAIR_NO_JSON, restorePlans, runPlan, spendLimitText,
  type PlanRunner, type PlanRunState, type PlanTool, type ResearchPlan,
} from "./researchPlan";

const TOOLS: PlanTool[] = [
  { name: "search_library", readOnly: true },
  { name: "web_search", readOnly: true },
  { name: "load_skill", readOnly: true },
  { name: "edit_note", readOnly: false },
];

describe("reading a proposed plan", () => {
  const base = { title: "Wombats", goal: "Know them", deliverable: "A note" };
  it.each<[string, unknown[], string | null]>([
    ["every kind of step", [
      { title: "Search", kind: "tool", toolId: "search_library", args: { query: "wombat" } },
      { title: "Read", kind: "research", objective: "Read the top papers", tools: ["web_search"] },
      { id: "syn", title: "Write", kind: "synthesize", objective: "Summarise", inputs: ["Read"] },
      { title: "Save", kind: "write_note", path: "Research/wombats.md", from: "synthesis" },
    ], null],
    ["a writing tool in a tool step", [{ title: "Edit", kind: "tool", toolId: "edit_note", args: {} }], "Step 1 calls the tool edit_note, which a plan cannot use."],
    ["load_skill in a tool step", [{ title: "Skill", kind: "tool", toolId: "load_skill", args: {} }], "Step 1 calls the tool load_skill, which a plan cannot use."],
    ["a path leaving the notes folder", [{ title: "Save", kind: "write_note", path: "../outside.md", from: "last" }], 'Step 1\'s path must be relative to the notes folder, without "..".'],
    ["an absolute path", [{ title: "Save", kind: "write_note", path: "/etc/x.md", from: "last" }], 'Step 1\'s path must be relative to the notes folder, without "..".'],
    ["raw without content", [{ title: "Save", kind: "write_note", path: "a.md", from: "raw" }], "Step 1 writes raw content but gives none."],
    ["research without an objective", [{ title: "Look", kind: "research" }], "Step 1 has no objective."],
    ["an unknown kind", [{ title: "Dance", kind: "dance" }], 'Step 1 has the unknown kind "dance".'],
    ["too many steps", Array.from({ length: 25 }, (_, i) => ({ title: `S${i}`, kind: "research", objective: "x" })), "The plan has 25 steps; at most 24 are allowed."],
  ])("%s", (_label, steps, problem) => {
    const r = readPlan({ ...base, steps }, TOOLS);
    if (problem === null) {
      expect(r.problems).toEqual([]);
      expect(r.plan?.steps.map((s) => s.id)).toEqual(["s1", "s2", "syn", "s4"]);
    } else {
      expect(r.plan).toBeNull();
      expect(r.problems).toContain(problem);
    }
  });

  it("after a repair, an unknown tool becomes research and what cannot be fixed is dropped", () => {
    const r = readPlan({ title: "T", steps: [
      { title: "Ask the oracle", kind: "tool", toolId: "oracle", args: { q: 1 } },
      { title: "Broken", kind: "write_note", path: "../x" },
      { title: "Fine", kind: "synthesize", objective: "Write it" },
    ] }, TOOLS, true);
    expect(r.plan?.steps.map((s) => [s.title, s.kind])).toEqual([["Ask the oracle", "research"], ["Fine", "synthesize"]]);
  });

  it("a repair that answers no usable JSON object is reported", async () => {
    await expect(repairPlan({ steps: 3 }, ["x"], TOOLS, async () => "Sorry, I can't.")).rejects.toThrow(REPAIR_NO_JSON);
    const plan = await repairPlan({ steps: 3 }, ["x"], TOOLS, async (system, _user, t) => {
      expect(t).toBe(0);
      expect(system).toContain("search_library, web_search");
      expect(system).not.toContain("load_skill");
      return 'Here: ```{"title": "Fixed", "steps": [{"title": "Look", "kind": "research", "objective": "Find {things}"}]}```';
    });
    expect(plan).toMatchObject({ title: "Fixed", steps: [{ kind: "research", objective: "Find {things}" }] });
  });
});

describe("checking a step's output", () => {
  const step = { id: "s", title: "S", kind: "research" as const, objective: "o" };
  it.each<[string, string | null]>([
    ["Too short.", "The output is too short."],
    ['{"error": "the index is busy, try later"}', "The step answered with an error."],
    ["I'm sorry, but I cannot access the papers you mention in this plan.", "The output is a refusal."],
    ["As an AI language model, I have no way to browse these sources.", "The output is a refusal."],
    ["We don't have access to that database, so nothing was found.", "The output is a refusal."],
    ["Three papers discuss wombat burrows: Smith 2020, Lee 2021 and Ng 2019.", null],
  ])("%s", (output, problem) => {
    expect(mechanicalCheck(output, step)).toBe(problem);
  });
  it("a required phrase that is missing", () => {
    expect(mechanicalCheck("A long enough answer without it.", { ...step, mustInclude: ["burrow"] })).toBe('The output lacks "burrow".');
  });
  it.each<[string, boolean]>([
    ['{"ok": true, "action": "accept", "reason": "fine"}', true],
    ['Verdict: {"ok": false, "action": "retry", "reason": "thin"}', true],
    ['{"ok": "yes"}', false],
    ["Looks good to me.", false],
  ])("a verdict %s", (text, readable) => {
    expect(readVerdict(text) !== null).toBe(readable);
  });
});

function stateOf(plan: ResearchPlan): PlanRunState {
  return { id: "p", threadId: "t", plan, status: "running", toolPasses: 0, folder: "AI/Research/p", steps: plan.steps.map(() => ({ status: "pending", attempts: 0 })) };
}

function runner(o: { complete?: (system: string, user: string) => Promise<string>; research?: () => Promise<string>; cancelAfter?: number } = {}) {
  const notes = new Map<string, string>();
  const calls: string[] = [];
  let t = 0;
  let updates = 0;
  const r: PlanRunner = {
    complete: async (system, user, temperature) => {
      calls.push(system === PLAN_VERIFIER_PROMPT ? `verify@${temperature}` : `complete@${temperature}`);
      if (o.complete) return o.complete(system, user);
      return system === PLAN_VERIFIER_PROMPT ? '{"ok": true, "action": "accept", "reason": "ok"}' : `Synthesis from: ${user.slice(0, 200)}`;
    },
    research: async (_s, _u, temperature, tools, maxPasses) => {
      calls.push(`research@${temperature} ${tools.join(",")} max${maxPasses}`);
      return { text: o.research ? await o.research() : "Found: wombats dig burrows at night (Smith 2020).", passes: 2 };
    },
    runTool: async (name, args) => {
      calls.push(`tool ${name}`);
      return [{ id: "p1", title: `Hit for ${String(args.query)} in the library index` }];
    },
    writeNote: async (path, content) => { notes.set(path, content); },
    readOnlyTools: () => ["search_library", "web_search"],
    now: () => (t += 1000),
    cancelled: () => o.cancelAfter !== undefined && updates > o.cancelAfter,
    update: () => { updates++; },
    temperature: 0.4,
    tokensUsed: () => 0,
    tokenLimit: 400_000,
  };
  return { r, notes, calls };
}

const PLAN: ResearchPlan = {
  title: "Wombats", goal: "Know them", deliverable: "A note",
  steps: [
    { id: "s1", title: "Search", kind: "tool", toolId: "search_library", args: { query: "wombat" } },
    { id: "s2", title: "Read", kind: "research", objective: "Read the top papers" },
    { id: "s3", title: "Write", kind: "synthesize", objective: "Summarise" },
    { id: "s4", title: "Save", kind: "write_note", path: "Research/wombats.md", from: "synthesis" },
  ],
};

describe("running an approved plan", () => {
  it("runs each kind of step in order, checks research and synthesis, and writes the note", async () => {
    const { r, notes, calls } = runner();
    const end = await runPlan(r, stateOf(PLAN));
    expect(end.status).toBe("done");
    expect(calls).toEqual(["tool search_library", "research@0.4 search_library,web_search max6", "verify@0.1", "complete@0.3", "verify@0.1"]);
    expect(end.steps.map((s) => s.status)).toEqual(["done", "done", "done", "done"]);
    expect(end.toolPasses).toBe(3);
    expect(notes.get("Research/wombats.md")).toMatch(/^Synthesis from:/);
    expect(end.steps[3].output).toBe(`Wrote Research/wombats.md (${notes.get("Research/wombats.md")!.length} characters).`);
    expect(JSON.parse(notes.get("AI/Research/p/plan.json")!)).toMatchObject({ status: "done" });
    expect(notes.get("AI/Research/p/step-02.md")).toContain("# Read");
  });

  it("retries a short refusal instead of accepting it, then goes on", async () => {
    const answers = ["I cannot do that.", "Found: wombats dig burrows at night (Smith 2020)."];
    const { r, calls } = runner({ research: async () => answers.shift()! });
    const end = await runPlan(r, stateOf({ ...PLAN, steps: [PLAN.steps[1]] }));
    expect(end.status).toBe("done");
    expect(end.steps[0]).toMatchObject({ status: "done", attempts: 2 });
    expect(calls.filter((c) => c.startsWith("research"))).toHaveLength(2);
    expect(calls.filter((c) => c.startsWith("verify"))).toHaveLength(1);
  });

  it("a step that fails both attempts counts as failed and the plan goes on", async () => {
    const { r } = runner({ research: async () => "No." });
    const end = await runPlan(r, stateOf({ ...PLAN, steps: [PLAN.steps[1], PLAN.steps[0]] }));
    expect(end.steps.map((s) => s.status)).toEqual(["failed", "done"]);
    expect(end.status).toBe("done");
  });

  it.each<[string, (system: string) => Promise<string>, string, string]>([
    ["an unreadable verdict pauses for review", async (s) => (s === PLAN_VERIFIER_PROMPT ? "Seems fine" : "x".repeat(30)), "paused", PLAN_PAUSED_VERDICT],
    ["a failed verification call stops the plan", async (s) => { if (s === PLAN_VERIFIER_PROMPT) throw new Error("HTTP 500"); return "x"; }, "failed", "Verification call failed: HTTP 500"],
  ])("%s", async (_label, complete, status, message) => {
    const { r } = runner({ complete });
    const end = await runPlan(r, stateOf({ ...PLAN, steps: [PLAN.steps[1], PLAN.steps[0]] }));
    expect(end).toMatchObject({ status, message });
    expect(end.steps[1].status).toBe("pending");
  });

  it("a verdict of skip leaves the step and goes on", async () => {
    const { r } = runner({ complete: async (s) => (s === PLAN_VERIFIER_PROMPT ? '{"ok": false, "action": "skip", "reason": "off topic"}' : "x") });
    const end = await runPlan(r, stateOf({ ...PLAN, steps: [PLAN.steps[1], PLAN.steps[0]] }));
    expect(end.steps.map((s) => [s.status, s.note])).toEqual([["skipped", "off topic"], ["done", undefined]]);
  });

  it("stops when cancelled, and at the tool-pass limit with what it has", async () => {
    const cancelled = runner({ cancelAfter: 2 });
    expect(await runPlan(cancelled.r, stateOf(PLAN))).toMatchObject({ status: "stopped", message: "Cancelled" });
    const many = { ...PLAN, steps: Array.from({ length: 24 }, (_, i) => ({ ...PLAN.steps[1], id: `r${i}` })) };
    const { r } = runner();
    r.research = async (_s, _u, _t, _tools, maxPasses) => ({ text: "Found: wombats dig burrows at night (Smith 2020).", passes: maxPasses });
    const end = await runPlan(r, stateOf(many));
    expect(end.status).toBe("stopped");
    expect(end.message).toBe("The plan used its 60 tool passes; this is what it has.");
    expect(end.toolPasses).toBe(60);
  });

  it("stops at its wall-clock limit", async () => {
    const { r } = runner();
    let t = 0;
    r.now = () => (t += 10 * 60 * 1000);
    const end = await runPlan(r, stateOf(PLAN));
    expect(end).toMatchObject({ status: "stopped", message: "The plan reached its time limit of 15 minutes; this is what it has." });
  });

  // Each model call reports its tokens as the provider does; the plan stops
  // at the first check after the spend passed its limit.
  describe("at its spend limit", () => {
    const spending = (perCall: number, limit: number) => {
      const h = runner();
      let spent = 0;
      const complete = h.r.complete;
      const research = h.r.research;
      h.r.complete = async (...a) => { spent += perCall; return complete(...a); };
      h.r.research = async (...a) => { spent += perCall; return research(...a); };
      h.r.tokensUsed = () => spent;
      h.r.tokenLimit = limit;
      return h;
    };

    it.each<[string, number, number, string[], string[]]>([
      // search (no model), research 5000, its check 5000: the limit is reached before the synthesis.
      ["before a step", 5_000, 10_000, ["done", "done", "pending", "pending"], ["tool search_library", "research@0.4 search_library,web_search max6", "verify@0.1"]],
      // the research alone passes the limit: its finding is kept, unchecked.
      ["after a step's own call", 12_000, 10_000, ["done", "pending", "pending", "pending"], ["tool search_library", "research@0.4 search_library,web_search max6"]],
    ])("%s: stopped, marked so, with what it has", async (_label, perCall, limit, statuses, calls) => {
      const h = spending(perCall, limit);
      const end = await runPlan(h.r, stateOf(PLAN));
      expect(end).toMatchObject({ status: "stopped", stoppedAt: "spend", message: spendLimitText(limit) });
      expect(end.steps.map((s) => s.status)).toEqual(statuses);
      expect(h.calls).toEqual(calls);
      expect(end.tokens).toBeGreaterThanOrEqual(limit);
      expect(h.notes.has("Research/wombats.md")).toBe(false);
      const report = planReport(end);
      expect(report).toContain("(stopped at its spend limit)");
      expect(report).toContain(spendLimitText(limit));
      if (statuses[1] === "done") expect(report).toContain("wombats dig burrows at night");
      else expect(end.steps[1]).toMatchObject({ output: "Found: wombats dig burrows at night (Smith 2020).", note: "Cut off by the spend limit before its check." });
      // The record on disk says so too, and reads back marked.
      const saved = JSON.parse(h.notes.get(`${end.folder}/plan.json`)!) as Record<string, unknown>;
      expect(saved).toMatchObject({ status: "stopped", stoppedAt: "spend", tokens: end.tokens });
      expect(restorePlans([{ ...end, status: saved.status, stoppedAt: saved.stoppedAt }], TOOLS)[0]).toMatchObject({ stoppedAt: "spend", tokens: end.tokens });
    });

    it("a plan under its limit finishes and counts what it spent; a resumed one gets the limit afresh", async () => {
      const h = spending(1_000, 10_000);
      const end = await runPlan(h.r, stateOf(PLAN));
      expect(end.status).toBe("done");
      expect(end.stoppedAt).toBeUndefined();
      expect(end.tokens).toBe(4_000);
      const stopped = await runPlan(spending(6_000, 10_000).r, stateOf(PLAN));
      expect(stopped.stoppedAt).toBe("spend");
      const resumed = await runPlan(spending(1_000, 10_000).r, stopped);
      expect(resumed.status).toBe("done");
      expect(resumed.stoppedAt).toBeUndefined();
      // The synthesis and its check remained.
      expect(resumed.tokens).toBe(stopped.tokens! + 2_000);
    });
  });
});
