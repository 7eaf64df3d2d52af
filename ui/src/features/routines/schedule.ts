// The routine editor's schedule forms, stored as a start and a recurrence rule,
// and the sentence that describes a routine's trigger.
import type { CalendarEvent } from "../../formats/calendar";
import type { Routine, RoutineStep } from "../../formats/routine";

export type ScheduleKind = "once" | "hourly" | "daily" | "weekdays" | "weekly" | "monthly";

export interface ScheduleForm {
  kind: ScheduleKind;
  time: string;      // "HH:MM"
  date: string;      // "YYYY-MM-DD", for once and monthly
  days: number[];    // weekly: 0 = Monday … 6 = Sunday
}

export const DAY_CODES = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"];
export const DAY_NAMES = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"];

const pad = (n: number) => String(n).padStart(2, "0");
const ymd = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

export function scheduleError(f: ScheduleForm): string | null {
  if (!/^([01]\d|2[0-3]):[0-5]\d$/.test(f.time)) return "Time should look like 09:00.";
  if ((f.kind === "once" || f.kind === "monthly") && !/^\d{4}-\d{2}-\d{2}$/.test(f.date)) return "Date should look like 2026-03-14.";
  return null;
}

// Monday = 0.
const weekdayOf = (d: Date) => (d.getDay() + 6) % 7;

// `start` is the date (or the next day that matches the chosen weekdays), "T"
// and the time; `repeat` the rule, none for once.
export function scheduleFields(f: ScheduleForm, now: Date): { start: string; repeat?: string } {
  const days = f.kind === "weekly" ? (f.days.length ? [...f.days].sort() : [0]) : f.kind === "weekdays" ? [0, 1, 2, 3, 4] : null;
  let day: string;
  if (f.kind === "once" || f.kind === "monthly") {
    day = f.date;
  } else if (days) {
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    while (!days.includes(weekdayOf(d))) d.setDate(d.getDate() + 1);
    day = ymd(d);
  } else {
    day = ymd(now);
  }
  const start = `${day}T${f.time}`;
  switch (f.kind) {
    case "once": return { start };
    case "hourly": return { start, repeat: "FREQ=HOURLY" };
    case "daily": return { start, repeat: "FREQ=DAILY" };
    case "weekdays": return { start, repeat: "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR" };
    case "weekly": return { start, repeat: `FREQ=WEEKLY;BYDAY=${days!.map((d) => DAY_CODES[d]).join(",")}` };
    case "monthly": return { start, repeat: `FREQ=MONTHLY;BYMONTHDAY=${Number(f.date.slice(8, 10))}` };
  }
}

// The form of a stored schedule (the editor opens on it).
export function scheduleForm(r: Pick<Routine, "start" | "repeat">, now: Date): ScheduleForm {
  const [date = ymd(now), time = "09:00"] = (r.start ?? "").split("T");
  const rule = r.repeat ?? "";
  const base = { time: time.slice(0, 5), date, days: [0] };
  if (!rule) return { ...base, kind: "once" };
  if (rule === "FREQ=HOURLY") return { ...base, kind: "hourly" };
  if (rule === "FREQ=DAILY") return { ...base, kind: "daily" };
  if (rule === "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR") return { ...base, kind: "weekdays" };
  const weekly = /^FREQ=WEEKLY;BYDAY=([A-Z,]+)$/.exec(rule);
  if (weekly) return { ...base, kind: "weekly", days: weekly[1].split(",").map((c) => DAY_CODES.indexOf(c)).filter((i) => i >= 0) };
  if (rule.startsWith("FREQ=MONTHLY")) return { ...base, kind: "monthly" };
  return { ...base, kind: "daily" };
}

function ordinal(n: number): string {
  const s = n % 100 >= 11 && n % 100 <= 13 ? "th" : ({ 1: "st", 2: "nd", 3: "rd" } as Record<number, string>)[n % 10] ?? "th";
  return `${n}${s}`;
}

function joinAnd(items: string[]): string {
  return items.length <= 1 ? items.join("") : `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`;
}

export function beforeText(minutes: number): string {
  if (minutes % 1440 === 0) return `${minutes / 1440} ${minutes === 1440 ? "day" : "days"}`;
  if (minutes % 60 === 0) return `${minutes / 60} ${minutes === 60 ? "hour" : "hours"}`;
  return `${minutes} ${minutes === 1 ? "minute" : "minutes"}`;
}

export function describeTrigger(r: Routine, events: readonly CalendarEvent[] = []): string {
  if (r.trigger === "manual") return "Only when you run it";
  if (r.trigger === "paper-added") return r.tag ? `When a document tagged “${r.tag}” is added` : "When a document is added";
  if (r.trigger === "before-event") {
    const title = events.find((e) => e.id === r.event)?.title ?? "the event";
    return r.minutesBefore > 0 ? `${beforeText(r.minutesBefore)} before “${title}” starts` : `When “${title}” starts`;
  }
  const [date = "", time = ""] = (r.start ?? "").split("T");
  const rule = r.repeat ?? "";
  if (!rule) return `Once, on ${date} at ${time}`;
  if (rule === "FREQ=HOURLY") return `Every hour at :${time.slice(3, 5)}`;
  if (rule === "FREQ=DAILY") return `Every day at ${time}`;
  if (rule === "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR") return `Every weekday at ${time}`;
  const weekly = /^FREQ=WEEKLY;BYDAY=([A-Z,]+)$/.exec(rule);
  if (weekly) return `Every ${joinAnd(weekly[1].split(",").map((c) => DAY_NAMES[DAY_CODES.indexOf(c)] ?? c))} at ${time}`;
  const monthly = /^FREQ=MONTHLY;BYMONTHDAY=(\d+)$/.exec(rule);
  if (monthly) return `Monthly on the ${ordinal(Number(monthly[1]))} at ${time}`;
  return `Repeating from ${date} at ${time}`;
}

export interface RoutineTemplate {
  name: string;
  prompt: string;
  form: ScheduleForm;
}

export const PLACEHOLDERS = ["TOPIC", "PAPER TITLE"];

export const TEMPLATES: RoutineTemplate[] = [
  {
    name: "Morning digest",
    prompt: "Search the library for documents about TOPIC and write a short digest of what they say, newest first.",
    form: { kind: "weekdays", time: "08:00", date: "", days: [0] },
  },
  {
    name: "Weekly reading notes",
    prompt: "Read PAPER TITLE from the library and propose a note with its main claims, methods and open questions.",
    form: { kind: "weekly", time: "17:00", date: "", days: [4] },
  },
];

// The editor's refusal, or null when the routine can be saved.
export function routineError(name: string, prompt: string): string | null {
  if (!name.trim()) return "Give it a name.";
  if (!prompt.trim()) return "Say what it should do.";
  for (const p of PLACEHOLDERS) if (prompt.includes(p)) return `Replace ${p} with what you want.`;
  return null;
}

// One step as the editor holds it: the tool, what to search for (for a tool
// that takes a query), a task's title (add_task), the other arguments as JSON.
export interface StepDraft {
  toolId: string;
  query: string;
  title: string;
  extra: string;
  onlyNew: boolean;
}

export const takesQuery = (schema: unknown): boolean => {
  const props = schema && typeof schema === "object" ? (schema as { properties?: unknown }).properties : undefined;
  return !!props && typeof props === "object" && "query" in (props as object);
};

// The editor's refusal of a list of steps, or null. `tools` gives each tool's schema.
export function stepsError(steps: readonly StepDraft[], schemaOf: (toolId: string) => unknown): string | null {
  if (steps.length === 0) return "Add something for it to do.";
  for (const s of steps) {
    if (!s.toolId) return "Add something for it to do.";
    if (takesQuery(schemaOf(s.toolId)) && !s.query.trim()) return "Enter what to search for.";
    if (s.toolId === "add_task" && !s.title.trim()) return "Enter the task to add.";
    if (s.extra.trim()) {
      let v: unknown;
      try {
        v = JSON.parse(s.extra);
      } catch {
        v = null;
      }
      if (!v || typeof v !== "object" || Array.isArray(v)) return "Other arguments should be a JSON object, such as {\"limit\": 5}.";
    }
  }
  return null;
}

// The stored step of a draft (checked by stepsError first).
export function stepOf(s: StepDraft, schemaOf: (toolId: string) => unknown): RoutineStep {
  const args: Record<string, unknown> = s.extra.trim() ? (JSON.parse(s.extra) as Record<string, unknown>) : {};
  if (takesQuery(schemaOf(s.toolId))) args.query = s.query.trim();
  if (s.toolId === "add_task") args.title = s.title.trim();
  return s.onlyNew ? { toolId: s.toolId, args, onlyNew: true } : { toolId: s.toolId, args };
}

export function draftOfStep(step: RoutineStep, schemaOf: (toolId: string) => unknown): StepDraft {
  const rest: Record<string, unknown> = { ...step.args };
  const pick = (key: string, when: boolean): string => {
    const v = rest[key];
    if (!when || typeof v !== "string") return "";
    delete rest[key];
    return v;
  };
  const query = pick("query", takesQuery(schemaOf(step.toolId)));
  const title = pick("title", step.toolId === "add_task");
  return { toolId: step.toolId, query, title, extra: Object.keys(rest).length ? JSON.stringify(rest) : "", onlyNew: step.onlyNew === true };
}
