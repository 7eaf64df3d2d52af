// Days of the month and week views, and the common recurrence rules that the
// event editor offers, to and from their RFC 5545 text.
import { formatDate, parseWallClock, wallOfLocal } from "../../formats/calendar";

export const DAY_CODES = ["SU", "MO", "TU", "WE", "TH", "FR", "SA"] as const;
const DAY_NAMES = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

export const startOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
export const addDays = (d: Date, n: number) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
export const addMonths = (d: Date, n: number) => {
  const last = new Date(d.getFullYear(), d.getMonth() + n + 1, 0).getDate();
  return new Date(d.getFullYear(), d.getMonth() + n, Math.min(d.getDate(), last));
};
export const dayKey = (d: Date) => formatDate(wallOfLocal(d, true));
export const sameDay = (a: Date, b: Date) => dayKey(a) === dayKey(b);

// The first day of the week holding `d`; weekStart is 0 (Sunday), 1 (Monday) or 6 (Saturday).
export function startOfWeek(d: Date, weekStart: number): Date {
  const back = (d.getDay() - weekStart + 7) % 7;
  return addDays(startOfDay(d), -back);
}

export function weekDays(d: Date, weekStart: number): Date[] {
  const first = startOfWeek(d, weekStart);
  return Array.from({ length: 7 }, (_, i) => addDays(first, i));
}

// Six weeks from the week that holds the first of the month.
export function monthGrid(d: Date, weekStart: number): Date[] {
  const first = startOfWeek(new Date(d.getFullYear(), d.getMonth(), 1), weekStart);
  return Array.from({ length: 42 }, (_, i) => addDays(first, i));
}

export type RepeatChoice = "none" | "daily" | "weekdays" | "weekly" | "biweekly" | "monthly" | "yearly" | "custom";
export type RepeatEnd = { kind: "never" } | { kind: "until"; date: string } | { kind: "count"; count: number };

export const REPEAT_LABELS: Record<RepeatChoice, string> = {
  none: "Does not repeat", daily: "Every day", weekdays: "Every weekday (Monday to Friday)", weekly: "Every week", biweekly: "Every two weeks",
  monthly: "Every month", yearly: "Every year", custom: "Custom rule",
};

const weekdayCode = (start: string) => {
  const w = parseWallClock(start);
  return w ? DAY_CODES[new Date(Date.UTC(w.year, w.month - 1, w.day)).getUTCDay()]! : "MO";
};

// The rule text of a choice, or undefined for no repetition.
export function ruleOf(choice: RepeatChoice, start: string, end: RepeatEnd, custom = ""): string | undefined {
  const base: Record<Exclude<RepeatChoice, "none" | "custom">, string> = {
    daily: "FREQ=DAILY",
    weekdays: "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR",
    weekly: `FREQ=WEEKLY;BYDAY=${weekdayCode(start)}`,
    biweekly: `FREQ=WEEKLY;INTERVAL=2;BYDAY=${weekdayCode(start)}`,
    monthly: "FREQ=MONTHLY",
    yearly: "FREQ=YEARLY",
  };
  if (choice === "none") return undefined;
  if (choice === "custom") return custom.trim().replace(/^RRULE:/i, "") || undefined;
  let rule = base[choice];
  if (end.kind === "count" && end.count >= 1) rule += `;COUNT=${Math.floor(end.count)}`;
  if (end.kind === "until") {
    const w = parseWallClock(end.date);
    // The rule's times are the event's wall clock, so UNTIL is a floating time
    // too (RFC 5545 asks that of a floating start), or a date for a day event.
    const s = parseWallClock(start);
    if (w) rule += `;UNTIL=${formatDate(w).replace(/-/g, "")}${s?.dateOnly ? "" : "T235959"}`;
  }
  return rule;
}

// Reads a rule back into the editor's terms; what it does not offer is "custom".
export function choiceOf(rule: string | undefined, start: string): { choice: RepeatChoice; end: RepeatEnd } {
  if (!rule) return { choice: "none", end: { kind: "never" } };
  const parts = new Map(rule.split(";").map((p) => p.split("=") as [string, string]).map(([k, v]) => [k?.toUpperCase() ?? "", v ?? ""]));
  let end: RepeatEnd = { kind: "never" };
  const count = parts.get("COUNT");
  const until = parts.get("UNTIL");
  parts.delete("COUNT");
  parts.delete("UNTIL");
  if (count && until) return { choice: "custom", end };
  if (count) end = { kind: "count", count: Number(count) };
  if (until) {
    const m = /^(\d{4})(\d{2})(\d{2})/.exec(until);
    if (!m) return { choice: "custom", end: { kind: "never" } };
    end = { kind: "until", date: `${m[1]}-${m[2]}-${m[3]}` };
  }
  const rest = [...parts.entries()].map(([k, v]) => `${k}=${v}`).sort().join(";");
  const day = weekdayCode(start);
  const table: [RepeatChoice, string][] = [
    ["daily", "FREQ=DAILY"],
    ["weekdays", "BYDAY=MO,TU,WE,TH,FR;FREQ=WEEKLY"],
    ["weekly", `BYDAY=${day};FREQ=WEEKLY`],
    ["weekly", "FREQ=WEEKLY"],
    ["biweekly", `BYDAY=${day};FREQ=WEEKLY;INTERVAL=2`],
    ["biweekly", "FREQ=WEEKLY;INTERVAL=2"],
    ["monthly", "FREQ=MONTHLY"],
    ["yearly", "FREQ=YEARLY"],
  ];
  const hit = table.find(([, text]) => text === rest);
  return hit ? { choice: hit[0], end } : { choice: "custom", end: { kind: "never" } };
}

// A short description for the event's details.
export function describeRule(rule: string | undefined, start: string): string {
  if (!rule) return "";
  const { choice, end } = choiceOf(rule, start);
  if (choice === "custom") return `Repeats (${rule})`;
  let text = REPEAT_LABELS[choice];
  if (choice === "weekly" || choice === "biweekly") {
    const w = parseWallClock(start);
    if (w) text += ` on ${DAY_NAMES[new Date(Date.UTC(w.year, w.month - 1, w.day)).getUTCDay()]}`;
  }
  if (end.kind === "count") text += `, ${end.count} times`;
  if (end.kind === "until") text += `, until ${end.date}`;
  return text;
}
