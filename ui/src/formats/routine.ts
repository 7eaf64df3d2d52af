// A routine's files in the library: "routine.md" (front matter of settings,
// then the prompt), ".state.json" (what is dealt with, tokens by month, items
// already reported, the last runs) and the run's result notes, in
// notes/AI/Routines/<slug>/.

export type RoutineTrigger = "manual" | "schedule" | "before-event" | "paper-added";
export type Effort = "low" | "medium" | "high" | "mad_hatter";
export const EFFORTS: Effort[] = ["low", "medium", "high", "mad_hatter"];

export interface RoutineStep {
  toolId: string;
  args: Record<string, unknown>;
  onlyNew?: true;
}

export interface Routine {
  id: string;
  slug: string;
  name: string;
  enabled: boolean;
  trigger: RoutineTrigger;
  start?: string;        // schedule: wall-clock "YYYY-MM-DDTHH:MM"
  repeat?: string;       // schedule: a recurrence rule
  event?: string;        // before-event: a calendar event id
  minutesBefore: number; // before-event
  tag?: string;          // paper-added
  effort: Effort;
  provider?: string;
  personality?: string;
  tokensPerRun: number;
  tokensPerMonth: number;
  device?: string;
  created: number;
  steps?: RoutineStep[];
  prompt: string;
}

export type RunStatus = "ok" | "partial" | "quiet" | "failed" | "skipped";
export type ProposalStatus = "pending" | "approved" | "declined" | "failed";

export interface Proposal {
  id: string;
  toolId: string;
  args: Record<string, unknown>;
  status: ProposalStatus;
  error?: string;
}

export interface RoutineRun {
  id: string;
  startedAt: number;
  finishedAt: number;
  status: RunStatus;
  cause: string;
  scheduledFor?: number;
  lateByMs?: number;
  detail?: string;
  notePath?: string;
  summary?: string;
  tokens: number;
  tokensEstimated: boolean;
  proposals: Proposal[];
}

export interface RoutineState {
  handledThrough: number;
  tokensByMonth: Record<string, number>;
  seen: string[];
  runs: RoutineRun[];
}

export const ROUTINES_DIR = "notes/AI/Routines";
export const TOKENS_PER_RUN = 40_000;
export const TOKENS_PER_MONTH = 600_000;
export const MAX_SEEN = 2000;
export const MAX_RUNS = 50;

export function emptyState(): RoutineState {
  return { handledThrough: 0, tokensByMonth: {}, seen: [], runs: [] };
}

// The folder name of a routine: lower case, runs of other characters as one
// "-", at most 64 characters, unique among `taken`.
export function routineSlug(name: string, taken: ReadonlySet<string>, now: () => number = Date.now): string {
  let base = name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 64).replace(/-+$/, "");
  if (!base) base = "skill";
  if (!taken.has(base)) return base;
  for (let n = 2; n <= 999; n++) {
    const s = `${base}-${n}`;
    if (!taken.has(s)) return s;
  }
  return `${base}-${now()}`;
}

const oneLine = (v: string) => v.replace(/\s*[\r\n]+\s*/g, " ");

function unquote(v: string): string {
  const t = v.trim();
  if (t.length >= 2 && ((t.startsWith('"') && t.endsWith('"')) || (t.startsWith("'") && t.endsWith("'")))) return t.slice(1, -1);
  return t;
}

function positive(v: string | undefined, fallback: number): number {
  const n = v === undefined ? NaN : Number(v);
  return Number.isFinite(n) && n > 0 ? Math.round(n) : fallback;
}

function parseSteps(v: string | undefined): RoutineStep[] | undefined {
  if (!v) return undefined;
  try {
    const list = JSON.parse(v) as unknown;
    if (!Array.isArray(list) || list.length === 0) return undefined;
    const steps: RoutineStep[] = [];
    for (const s of list) {
      if (!s || typeof s !== "object" || typeof (s as RoutineStep).toolId !== "string") return undefined;
      const step = s as RoutineStep;
      const args = step.args && typeof step.args === "object" && !Array.isArray(step.args) ? step.args : {};
      steps.push(step.onlyNew === true ? { toolId: step.toolId, args, onlyNew: true } : { toolId: step.toolId, args });
    }
    return steps;
  } catch {
    return undefined;
  }
}

// Null for a file with neither a prompt nor valid steps.
export function parseRoutine(text: string, slug: string): Routine | null {
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  const fields = new Map<string, string>();
  let body = text;
  if (lines[0] === "---") {
    const end = lines.indexOf("---", 1);
    if (end > 0) {
      for (const l of lines.slice(1, end)) {
        const i = l.indexOf(":");
        if (i <= 0) continue;
        fields.set(l.slice(0, i).trim().toLowerCase(), unquote(l.slice(i + 1)));
      }
      body = lines.slice(end + 1).join("\n");
    }
  }
  const prompt = body.trim();
  const steps = parseSteps(fields.get("steps"));
  if (!prompt && !steps) return null;
  const f = (k: string) => {
    const v = fields.get(k);
    return v === undefined || v === "" ? undefined : v;
  };
  let trigger = (f("trigger") ?? "manual") as RoutineTrigger;
  if (!["manual", "schedule", "before-event", "paper-added"].includes(trigger)) trigger = "manual";
  if (trigger === "schedule" && !f("start")) trigger = "manual";
  if (trigger === "before-event" && !f("event")) trigger = "manual";
  const effort = EFFORTS.includes(f("effort") as Effort) ? (f("effort") as Effort) : "low";
  const r: Routine = {
    id: f("id") ?? slug,
    slug,
    name: f("name") ?? slug,
    enabled: fields.get("enabled") !== "false",
    trigger,
    minutesBefore: positive(f("minutes_before"), 30),
    effort,
    tokensPerRun: positive(f("tokens_per_run"), TOKENS_PER_RUN),
    tokensPerMonth: positive(f("tokens_per_month"), TOKENS_PER_MONTH),
    created: Number(f("created")) || 0,
    prompt,
  };
  if (trigger === "schedule") {
    r.start = f("start");
    if (f("repeat")) r.repeat = f("repeat");
  }
  if (trigger === "before-event") r.event = f("event");
  if (trigger === "paper-added" && f("tag")) r.tag = f("tag");
  if (f("provider")) r.provider = f("provider");
  if (f("personality")) r.personality = f("personality");
  if (f("device")) r.device = f("device");
  if (steps) r.steps = steps;
  return r;
}

export function serializeRoutine(r: Routine): string {
  const out: [string, string][] = [["id", r.id], ["name", r.name], ["enabled", String(r.enabled)], ["trigger", r.trigger]];
  if (r.trigger === "schedule") {
    out.push(["start", r.start ?? ""]);
    if (r.repeat) out.push(["repeat", r.repeat]);
  }
  if (r.trigger === "before-event") out.push(["event", r.event ?? ""], ["minutes_before", String(r.minutesBefore)]);
  if (r.trigger === "paper-added" && r.tag) out.push(["tag", r.tag]);
  out.push(["effort", r.effort]);
  if (r.provider) out.push(["provider", r.provider]);
  if (r.personality) out.push(["personality", r.personality]);
  out.push(["tokens_per_run", String(r.tokensPerRun)], ["tokens_per_month", String(r.tokensPerMonth)]);
  if (r.device) out.push(["device", r.device]);
  out.push(["created", String(r.created)]);
  if (r.steps) out.push(["steps", JSON.stringify(r.steps)]);
  let text = "---\n" + out.map(([k, v]) => `${k}: ${oneLine(v)}`).join("\n") + "\n---\n";
  if (!r.steps && r.prompt.trim()) text += `\n${r.prompt.trim()}\n`;
  return text;
}

// A state that does not parse reads as empty.
export function parseState(text: string | null): RoutineState {
  if (!text) return emptyState();
  try {
    const v = JSON.parse(text) as Partial<RoutineState>;
    if (!v || typeof v !== "object") return emptyState();
    return {
      handledThrough: typeof v.handledThrough === "number" ? v.handledThrough : 0,
      tokensByMonth: v.tokensByMonth && typeof v.tokensByMonth === "object" ? v.tokensByMonth : {},
      seen: Array.isArray(v.seen) ? v.seen.filter((s) => typeof s === "string") : [],
      runs: Array.isArray(v.runs) ? v.runs : [],
    };
  } catch {
    return emptyState();
  }
}

export function serializeState(s: RoutineState): string {
  return JSON.stringify({ ...s, seen: s.seen.slice(-MAX_SEEN), runs: s.runs.slice(0, MAX_RUNS) }, null, 2) + "\n";
}

const pad = (n: number) => String(n).padStart(2, "0");

export function monthKey(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}`;
}

// "2026-03-14 09.00.md", with " (2)" and on when the name is taken.
export function resultNoteName(startMs: number, taken: ReadonlySet<string>): string {
  const d = new Date(startMs);
  const base = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}.${pad(d.getMinutes())}`;
  if (!taken.has(`${base}.md`)) return `${base}.md`;
  for (let n = 2; ; n++) if (!taken.has(`${base} (${n}).md`)) return `${base} (${n}).md`;
}

// The output trimmed and cut to 500 characters, then "…".
export function runSummary(text: string): string {
  const t = text.trim();
  return t.length > 500 ? t.slice(0, 500) + "…" : t;
}
