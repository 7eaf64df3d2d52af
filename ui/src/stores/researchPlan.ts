// Research plans: a sequence of steps the assistant proposes and the user
// approves, then run one by one with each output checked before the next. The
// plan and each step's output are kept in a folder of their own under the
// notes folder, so the user can read what a plan found after the chat is gone.

import type { TaskIndex } from "../formats/prefs";

export type StepKind = "tool" | "research" | "synthesize" | "write_note";
export type NoteSource = "last" | "synthesis" | "raw";

export interface PlanStep {
  id: string;
  title: string;
  kind: StepKind;
  toolId?: string;
  args?: Record<string, unknown>;
  objective?: string;
  tools?: string[];
  inputs?: string[];
  path?: string;
  from?: NoteSource;
  content?: string;
  // Phrases the output must hold to count (checked before the verifier).
  mustInclude?: string[];
}

export interface ResearchPlan {
  title: string;
  goal: string;
  deliverable: string;
  steps: PlanStep[];
}

export const PLAN_LIMITS = {
  steps: 24,
  toolPasses: 60,
  attempts: 2,
  researchPasses: 6,
  wallMs: 15 * 60 * 1000,
  running: 3,
} as const;

// What a plan's "tool" step may call, and what a research step may use: only
// reading and network tools, never one that loads more instructions.
export interface PlanTool {
  name: string;
  readOnly: boolean;
}

export const planToolAllowed = (t: PlanTool): boolean => t.readOnly && t.name !== "load_skill";

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

export function safeNotePath(p: string): boolean {
  if (!p || p.startsWith("/") || p.startsWith("\\") || /^[a-zA-Z]:/.test(p)) return false;
  return !p.split(/[\\/]/).some((seg) => seg === "..");
}

export interface StepCheck {
  step: PlanStep | null;
  problem: string | null;
  // An unknown tool in a "tool" step, turned into a research step by the lenient reading.
  converted?: boolean;
}

// Reads one step. Strict: any fault is a problem. Lenient (after a repair): an
// unknown tool becomes a research step, anything else unreadable is dropped.
function readStep(raw: unknown, index: number, tools: readonly PlanTool[], lenient: boolean): StepCheck {
  const where = `Step ${index + 1}`;
  if (!isObj(raw)) return { step: null, problem: `${where} is not an object.` };
  const title = str(raw.title);
  if (!title) return { step: null, problem: `${where} has no title.` };
  const id = str(raw.id) || `s${index + 1}`;
  const kind = str(raw.kind) as StepKind;
  const mustInclude = Array.isArray(raw.mustInclude) ? raw.mustInclude.filter((x): x is string => typeof x === "string" && !!x.trim()) : undefined;
  const extra = mustInclude?.length ? { mustInclude } : {};
  switch (kind) {
    case "tool": {
      const toolId = str(raw.toolId);
      const tool = tools.find((t) => t.name === toolId);
      if (!tool || !planToolAllowed(tool)) {
        if (lenient) return { step: { id, title, kind: "research", objective: title + (isObj(raw.args) ? ` (${JSON.stringify(raw.args)})` : ""), ...extra }, problem: null, converted: true };
        return { step: null, problem: `${where} calls ${toolId ? `the tool ${toolId}, which a plan cannot use` : "no tool"}.` };
      }
      if (raw.args !== undefined && !isObj(raw.args)) return { step: null, problem: `${where}'s args are not an object.` };
      return { step: { id, title, kind, toolId, args: isObj(raw.args) ? raw.args : {}, ...extra }, problem: null };
    }
    case "research": {
      const objective = str(raw.objective);
      if (!objective) return { step: null, problem: `${where} has no objective.` };
      const listed = Array.isArray(raw.tools) ? raw.tools.filter((x): x is string => typeof x === "string") : undefined;
      return { step: { id, title, kind, objective, ...(listed ? { tools: listed } : {}), ...extra }, problem: null };
    }
    case "synthesize": {
      const objective = str(raw.objective);
      if (!objective) return { step: null, problem: `${where} has no objective.` };
      const inputs = Array.isArray(raw.inputs) ? raw.inputs.filter((x): x is string => typeof x === "string") : undefined;
      return { step: { id, title, kind, objective, ...(inputs ? { inputs } : {}), ...extra }, problem: null };
    }
    case "write_note": {
      const path = str(raw.path);
      if (!safeNotePath(path)) return { step: null, problem: `${where}'s path must be relative to the notes folder, without "..".` };
      const from = (str(raw.from) || "last") as NoteSource;
      if (!["last", "synthesis", "raw"].includes(from)) return { step: null, problem: `${where}'s "from" must be last, synthesis or raw.` };
      if (from === "raw" && typeof raw.content !== "string") return { step: null, problem: `${where} writes raw content but gives none.` };
      return { step: { id, title, kind, path, from, ...(from === "raw" ? { content: raw.content as string } : {}) }, problem: null };
    }
    default:
      return { step: null, problem: `${where} has the unknown kind "${kind}".` };
  }
}

export interface PlanReading {
  plan: ResearchPlan | null;
  problems: string[];
}

export function readPlan(raw: unknown, tools: readonly PlanTool[], lenient = false): PlanReading {
  if (!isObj(raw)) return { plan: null, problems: ["The plan is not a JSON object."] };
  const problems: string[] = [];
  const title = str(raw.title);
  if (!title) problems.push("The plan has no title.");
  if (!Array.isArray(raw.steps) || raw.steps.length === 0) return { plan: null, problems: [...problems, "The plan has no steps."] };
  if (raw.steps.length > PLAN_LIMITS.steps) {
    if (!lenient) problems.push(`The plan has ${raw.steps.length} steps; at most ${PLAN_LIMITS.steps} are allowed.`);
  }
  const steps: PlanStep[] = [];
  const seen = new Set<string>();
  raw.steps.slice(0, lenient ? PLAN_LIMITS.steps : raw.steps.length).forEach((s, i) => {
    const r = readStep(s, i, tools, lenient);
    if (r.step) {
      let id = r.step.id;
      while (seen.has(id)) id = `${id}_${i + 1}`;
      seen.add(id);
      steps.push({ ...r.step, id });
    } else if (!lenient && r.problem) problems.push(r.problem);
  });
  if (lenient && steps.length === 0) return { plan: null, problems: ["No step of the plan could be made valid."] };
  const plan: ResearchPlan = { title: title || (lenient ? "Research plan" : ""), goal: str(raw.goal), deliverable: str(raw.deliverable), steps };
  return problems.length && !lenient ? { plan: null, problems } : { plan, problems: [] };
}

// The first JSON object in a model's answer (code fence or prose around it).
export function firstJsonObject(text: string): unknown {
  const start = text.indexOf("{");
  if (start < 0) return undefined;
  let depth = 0;
  let inStr = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inStr) {
      if (c === "\\") i++;
      else if (c === '"') inStr = false;
    } else if (c === '"') inStr = true;
    else if (c === "{") depth++;
    else if (c === "}" && --depth === 0) {
      try {
        return JSON.parse(text.slice(start, i + 1));
      } catch {
        return undefined;
      }
    }
  }
  return undefined;
}

const REFUSAL = /\b(?:i|we)\s+(?:cannot|can't|can not|am unable to|are unable to|won't|will not|am not able to)\b|\bas an ai\b|\bi(?:'m| am) (?:just )?an ai\b|\b(?:i|we) (?:do not|don't) have (?:any )?access\b|\bno access to\b/i;

// The checks that need no model: too short, an error object, a refusal, a missing phrase.
export function mechanicalCheck(output: string, step: PlanStep): string | null {
  const t = output.trim();
  if (t.length < 20) return "The output is too short.";
  if (/^\{\s*"error"/.test(t)) return "The step answered with an error.";
  if (REFUSAL.test(t.slice(0, 400))) return "The output is a refusal.";
  for (const phrase of step.mustInclude ?? []) if (!t.toLowerCase().includes(phrase.toLowerCase())) return `The output lacks "${phrase}".`;
  return null;
}

export interface Verdict {
  ok: boolean;
  action: "accept" | "retry" | "skip";
  reason: string;
}

export function readVerdict(text: string): Verdict | null {
  const v = firstJsonObject(text);
  if (!isObj(v) || typeof v.ok !== "boolean") return null;
  const action = v.action === "accept" || v.action === "retry" || v.action === "skip" ? v.action : v.ok ? "accept" : null;
  if (!action) return null;
  return { ok: v.ok, action, reason: typeof v.reason === "string" ? v.reason : "" };
}

export const PLAN_PAUSED_VERDICT = "Could not read a clear verdict - pausing for your review.";
export const REPAIR_NO_JSON = "Repair produced no JSON object.";

export const RESEARCH_PLANNING_PROMPT =
  "## Research planning\nWhen a request needs several searches, readings and a written result, propose a research plan with the tool " +
  "propose_research_plan instead of doing the work at once. A plan has a title, a goal, a deliverable and steps. Each step has a title and a kind: " +
  '"tool" (toolId and args), "research" (objective, optionally tools), "synthesize" (objective, optionally inputs: earlier step ids or titles) or ' +
  '"write_note" (path relative to the notes folder, from "last", "synthesis" or "raw" with content). Use at most 24 steps. ' +
  "After proposing the plan, stop: the user approves or declines it, and an approved plan runs by itself.";

export const PLAN_THIS_REQUEST = "## Plan this request\nThe user asked for a plan. Propose one with propose_research_plan now, then stop.";

export const PLAN_STEP_PROMPT =
  "You carry out one step of a research plan the user approved. Work autonomously with the tools you have; do not ask the user anything. " +
  "Base every statement on evidence you found and cite the documents you use. Answer with the step's result only.";

export const PLAN_VERIFIER_PROMPT =
  "You check whether an output meets an objective. Be strict and conservative. Answer with only a JSON object: " +
  '{"ok": true or false, "action": "accept", "retry" or "skip", "reason": "one short sentence"}.';

export const PLAN_SYNTHESIS_PROMPT =
  "Write one section of a research report from the gathered material below, and only from it. Use Markdown; no preamble, no closing remarks. " +
  "Cite the sources the material names.";

export const PLAN_REPAIR_PROMPT =
  "You normalise a malformed research plan into the plan schema. Answer with only a JSON object: " +
  '{"title", "goal", "deliverable", "steps": [{"title", "kind": "tool"|"research"|"synthesize"|"write_note", ...}]}. ' +
  '"tool" steps carry toolId and args and may use only these tools: TOOLS. "research" and "synthesize" steps carry an objective; ' +
  '"write_note" steps a relative path and from ("last", "synthesis" or "raw" with content). Keep the plan\'s intent; drop what cannot be fixed.';

export function stepObjectivePrompt(plan: ResearchPlan, step: PlanStep, context: string): string {
  return [`Plan: ${plan.title}`, plan.goal && `Goal: ${plan.goal}`, `Step: ${step.title}`, `Objective: ${step.objective ?? step.title}`, context && `Material from earlier steps:\n${context}`]
    .filter(Boolean)
    .join("\n\n");
}

// ---- running ----

export type StepStatus = "pending" | "running" | "done" | "failed" | "skipped";
export type PlanStatus = "proposed" | "declined" | "running" | "done" | "stopped" | "paused" | "failed";

export interface StepState {
  status: StepStatus;
  output?: string;
  attempts: number;
  note?: string;
}

// Which of its limits stopped a plan: its time, its tool passes or its spend.
export type PlanLimit = "time" | "passes" | "spend";

export interface PlanRunState {
  id: string;
  threadId: string;
  plan: ResearchPlan;
  status: PlanStatus;
  steps: StepState[];
  toolPasses: number;
  // The tokens its model calls reported so far, kept across a restart.
  tokens?: number;
  // Set when the plan stopped at one of its limits.
  stoppedAt?: PlanLimit;
  message?: string;
  folder: string;
  startedAt?: number;
}

export interface PlanRunner {
  // One model call without tools: the text it answered.
  complete(system: string, user: string, temperature: number): Promise<string>;
  // A tool loop with the given tools: its final text and the tool passes it took.
  research(system: string, user: string, temperature: number, tools: string[], maxPasses: number): Promise<{ text: string; passes: number }>;
  runTool(name: string, args: Record<string, unknown>): Promise<unknown>;
  // Writes a note (path relative to the notes folder), creating or replacing it.
  writeNote(path: string, content: string): Promise<void>;
  readOnlyTools(): string[];
  now(): number;
  cancelled(): boolean;
  update(state: PlanRunState): void;
  temperature: number;
  // The tokens the model calls of this run reported so far, and how many it
  // may spend. A plan resumed by the user, who asked it to go on, gets the
  // limit afresh; its record counts every run.
  tokensUsed(): number;
  tokenLimit: number;
}

export const spendLimitText = (limit: number): string =>
  `The plan reached its spend limit of ${limit.toLocaleString("en-US")} tokens; this is what it has.`;

const asText = (v: unknown): string => (typeof v === "string" ? v : JSON.stringify(v ?? null, null, 2));

export function planFolder(title: string, now: number): string {
  const slug = title.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 48) || "plan";
  const d = new Date(now);
  const stamp = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  return `AI/Research/${stamp} ${slug}-${now.toString(36).slice(-4)}`;
}

function findInputs(plan: ResearchPlan, state: PlanRunState, step: PlanStep, upTo: number): string {
  const names = step.inputs;
  const parts: string[] = [];
  for (let i = 0; i < upTo; i++) {
    const s = plan.steps[i];
    const st = state.steps[i];
    if (st.status !== "done" || !st.output) continue;
    if (names && names.length && !names.includes(s.id) && !names.includes(s.title)) continue;
    parts.push(`### ${s.title}\n${st.output}`);
  }
  return parts.join("\n\n");
}

export function planReport(state: PlanRunState): string {
  const lines = [`**Research plan: ${state.plan.title}** (${state.stoppedAt === "spend" ? "stopped at its spend limit" : state.status})`];
  state.plan.steps.forEach((s, i) => {
    const st = state.steps[i];
    const wrote = s.kind === "write_note" && st.status === "done" && st.output ? ` - ${st.output}` : "";
    lines.push(`${i + 1}. ${s.title}: ${st.status}${st.note ? ` (${st.note})` : ""}${wrote}`);
  });
  if (state.message) lines.push("", state.message);
  // The last finding or synthesis; a written note is named in the step list.
  const last = [...state.steps].map((s, i) => ({ s, kind: state.plan.steps[i].kind })).reverse()
    .find(({ s, kind }) => s.status === "done" && s.output && kind !== "write_note")?.s;
  if (last?.output) lines.push("", last.output.length > 6000 ? `${last.output.slice(0, 6000)}…` : last.output);
  return lines.join("\n");
}

async function saveState(r: PlanRunner, state: PlanRunState): Promise<void> {
  r.update({ ...state, steps: state.steps.map((s) => ({ ...s })) });
  const body = { plan: state.plan, status: state.status, steps: state.steps, toolPasses: state.toolPasses, tokens: state.tokens ?? 0,
    ...(state.stoppedAt ? { stoppedAt: state.stoppedAt } : {}), message: state.message ?? null };
  await r.writeNote(`${state.folder}/plan.json`, `${JSON.stringify(body, null, 2)}\n`).catch(() => {});
}

// Runs an approved plan from its first unfinished step. Each output is checked;
// a failed check is retried once, then the step counts as failed.
export async function runPlan(r: PlanRunner, initial: PlanRunState): Promise<PlanRunState> {
  const state: PlanRunState = { ...initial, status: "running", startedAt: initial.startedAt ?? r.now(), steps: initial.steps.map((s) => ({ ...s })) };
  delete state.stoppedAt;
  const earlierTokens = initial.tokens ?? 0;
  const { plan } = state;
  const stop = async (status: PlanStatus, message: string, limit?: PlanLimit) => {
    state.status = status;
    state.message = message;
    state.tokens = earlierTokens + r.tokensUsed();
    if (limit) state.stoppedAt = limit;
    await saveState(r, state);
    return state;
  };
  const overSpend = () => r.tokensUsed() >= r.tokenLimit;
  // A step cut off by the limit keeps what it had found before it; the report
  // goes out with it.
  const stopAtSpend = () => stop("stopped", spendLimitText(r.tokenLimit), "spend");
  await saveState(r, state);
  let lastSynthesis = "";
  let lastOutput = "";
  for (let i = 0; i < plan.steps.length; i++) {
    const step = plan.steps[i];
    const st = state.steps[i];
    if (st.status === "done") {
      lastOutput = st.output ?? lastOutput;
      if (step.kind === "synthesize") lastSynthesis = st.output ?? lastSynthesis;
      continue;
    }
    if (st.status === "skipped" || st.status === "failed") continue;
    if (r.cancelled()) return stop("stopped", "Cancelled");
    if (r.now() - (state.startedAt ?? 0) > PLAN_LIMITS.wallMs) return stop("stopped", "The plan reached its time limit of 15 minutes; this is what it has.", "time");
    if (state.toolPasses >= PLAN_LIMITS.toolPasses) return stop("stopped", `The plan used its ${PLAN_LIMITS.toolPasses} tool passes; this is what it has.`, "passes");
    if (overSpend()) return stopAtSpend();
    st.status = "running";
    await saveState(r, state);
    let accepted = false;
    while (st.attempts < PLAN_LIMITS.attempts && !accepted) {
      st.attempts++;
      let output: string;
      try {
        switch (step.kind) {
          case "tool":
            state.toolPasses++;
            output = asText(await r.runTool(step.toolId!, step.args ?? {}));
            break;
          case "research": {
            const allowed = new Set(r.readOnlyTools());
            const tools = (step.tools?.length ? step.tools : [...allowed]).filter((t) => allowed.has(t));
            const passes = Math.min(PLAN_LIMITS.researchPasses, PLAN_LIMITS.toolPasses - state.toolPasses);
            const res = await r.research(PLAN_STEP_PROMPT, stepObjectivePrompt(plan, step, findInputs(plan, state, step, i).slice(0, 12000)), r.temperature, tools, passes);
            state.toolPasses += res.passes;
            output = res.text;
            break;
          }
          case "synthesize":
            output = await r.complete(PLAN_SYNTHESIS_PROMPT, stepObjectivePrompt(plan, step, findInputs(plan, state, step, i).slice(0, 24000)), 0.3);
            break;
          case "write_note": {
            const content = step.from === "raw" ? (step.content ?? "") : step.from === "synthesis" ? lastSynthesis : lastOutput;
            if (!content.trim()) throw new Error("There is nothing to write yet.");
            await r.writeNote(step.path!, content);
            output = `Wrote ${step.path} (${content.length} characters).`;
            break;
          }
        }
      } catch (err) {
        output = JSON.stringify({ error: err instanceof Error ? err.message : String(err) });
      }
      if (overSpend()) {
        // What the step found is kept with it, unchecked; a resumed plan runs it again.
        st.status = "pending";
        st.attempts = Math.max(0, st.attempts - 1);
        if (!output.startsWith('{"error"')) {
          st.output = output;
          st.note = "Cut off by the spend limit before its check.";
        }
        return stopAtSpend();
      }
      if (r.cancelled()) return stop("stopped", "Cancelled");
      st.output = output;
      // Writing a note is its own proof; the other kinds are checked.
      const problem = step.kind === "write_note" ? (output.startsWith("Wrote ") ? null : "The note was not written.") : mechanicalCheck(output, step);
      if (problem) {
        st.note = problem;
        continue;
      }
      if (step.kind === "research" || step.kind === "synthesize") {
        let verdictText: string;
        try {
          verdictText = await r.complete(PLAN_VERIFIER_PROMPT, `Objective: ${step.objective}\n\nOutput:\n${output.slice(0, 3000)}`, 0.1);
        } catch (err) {
          if (overSpend()) {
            st.status = "pending";
            st.attempts = Math.max(0, st.attempts - 1);
            return stopAtSpend();
          }
          st.status = "failed";
          return stop("failed", `Verification call failed: ${err instanceof Error ? err.message : String(err)}`);
        }
        const verdict = readVerdict(verdictText);
        if (!verdict) {
          st.status = "pending";
          st.attempts = Math.max(0, st.attempts - 1);
          return stop("paused", PLAN_PAUSED_VERDICT);
        }
        if (verdict.action === "skip") {
          st.status = "skipped";
          st.note = verdict.reason || "Skipped by the check.";
          break;
        }
        if (verdict.action === "retry" || !verdict.ok) {
          st.note = verdict.reason || "The check asked for another attempt.";
          continue;
        }
      }
      accepted = true;
    }
    if (st.status === "skipped") {
      await saveState(r, state);
      continue;
    }
    if (accepted) {
      st.status = "done";
      st.note = undefined;
      lastOutput = st.output ?? "";
      if (step.kind === "synthesize") lastSynthesis = lastOutput;
      if (step.kind !== "write_note") await r.writeNote(`${state.folder}/step-${String(i + 1).padStart(2, "0")}.md`, `# ${step.title}\n\n${lastOutput}\n`).catch(() => {});
    } else {
      st.status = "failed";
    }
    await saveState(r, state);
  }
  state.status = "done";
  state.message = undefined;
  state.tokens = earlierTokens + r.tokensUsed();
  await saveState(r, state);
  return state;
}

// Repairs a plan that did not validate: the repair prompt at temperature 0,
// then the lenient reading of its answer.
export async function repairPlan(raw: unknown, problems: string[], tools: readonly PlanTool[], complete: PlanRunner["complete"]): Promise<ResearchPlan> {
  const allowed = tools.filter(planToolAllowed).map((t) => t.name).join(", ") || "(none)";
  const answer = await complete(PLAN_REPAIR_PROMPT.replace("TOOLS", allowed), `Problems:\n- ${problems.join("\n- ")}\n\nPlan:\n${JSON.stringify(raw ?? null)}`, 0);
  const json = firstJsonObject(answer);
  if (json === undefined) throw new Error(REPAIR_NO_JSON);
  const read = readPlan(json, tools, true);
  if (!read.plan) throw new Error(REPAIR_NO_JSON);
  return read.plan;
}

// Plans as saved with the chats. One that was running when the program ended
// counts as stopped, to be resumed from its first unfinished step.
export function restorePlans(raw: readonly unknown[], tools: readonly PlanTool[]): PlanRunState[] {
  const out: PlanRunState[] = [];
  for (const v of raw) {
    if (!v || typeof v !== "object") continue;
    const r = v as Record<string, unknown>;
    if (typeof r.id !== "string" || typeof r.threadId !== "string" || typeof r.folder !== "string") continue;
    const plan = readPlan(r.plan, tools, true).plan;
    if (!plan || !Array.isArray(r.steps) || r.steps.length !== plan.steps.length) continue;
    const steps: StepState[] = r.steps.map((x) => {
      const o = x && typeof x === "object" ? (x as Record<string, unknown>) : {};
      const status = (["pending", "running", "done", "failed", "skipped"] as const).find((k) => k === o.status) ?? "pending";
      return { status: status === "running" ? "pending" : status, attempts: status === "running" ? 0 : Number(o.attempts) || 0, ...(typeof o.output === "string" ? { output: o.output } : {}), ...(typeof o.note === "string" ? { note: o.note } : {}) };
    });
    const known = (["proposed", "declined", "running", "done", "stopped", "paused", "failed"] as const).find((k) => k === r.status) ?? "stopped";
    const interrupted = known === "running";
    out.push({
      id: r.id, threadId: r.threadId, plan, folder: r.folder, steps, toolPasses: Number(r.toolPasses) || 0,
      ...(Number(r.tokens) > 0 ? { tokens: Number(r.tokens) } : {}),
      ...(!interrupted && (["time", "passes", "spend"] as const).some((k) => k === r.stoppedAt) ? { stoppedAt: r.stoppedAt as PlanLimit } : {}),
      status: interrupted ? "stopped" : known,
      ...(interrupted ? { message: "Orvanta closed while the plan ran; resume it to go on." } : typeof r.message === "string" ? { message: r.message } : {}),
    });
  }
  return out;
}

// ---- the task index ----

export const MAX_FINISHED_TASKS = 200;
const FINISHED: readonly PlanStatus[] = ["declined", "done", "stopped", "failed"];

// The plans as the task index keeps them: the unfinished ones all, the finished
// ones only the newest 200 (later in the order is newer).
export function plansToTasks(plans: readonly PlanRunState[]): TaskIndex {
  let finished = plans.filter((p) => FINISHED.includes(p.status)).length;
  const kept = plans.filter((p) => {
    if (!FINISHED.includes(p.status) || finished <= MAX_FINISHED_TASKS) return true;
    finished--;
    return false;
  });
  return { tasks: Object.fromEntries(kept.map((p) => [p.id, p])), order: kept.map((p) => p.id) };
}

export function tasksToPlans(index: TaskIndex): unknown[] {
  return index.order.map((id) => index.tasks[id]);
}
