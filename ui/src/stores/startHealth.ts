// Start-up health and the feedback reminder, both kept in local storage.
//
// `page-health.v1`: each start writes `settled` false and sets it true once the
// page has settled. A start that finds the previous start unsettled and less
// than 10 minutes old counts one more unsettled run; at 2 the app starts safely,
// on the dashboard. `last-screen.v1` says what was showing. Each window keeps
// its own record (window "main" the plain keys, another the keys followed by
// "::" and its label): windows starting together are not a reload loop.
import { key, safeGet, windowKey, type KV } from "../formats/prefs";
import type { NoticeInput } from "./notices";

const HEALTH = (label: string) => windowKey("page-health.v1", label);
const LAST_SCREEN = (label: string) => windowKey("last-screen.v1", label);
const PROMPT_LAST = key("feedback-prompt-last.v1");
const HISTORY = key("feedback-history.v1");

interface Health {
  startedAt: number;
  settled: boolean;
  unsettledRun: number;
}

function readJson<T>(kv: KV, k: string): Partial<T> {
  try {
    const v = JSON.parse(safeGet(kv, k) ?? "null") as unknown;
    return v && typeof v === "object" ? (v as Partial<T>) : {};
  } catch {
    return {};
  }
}

function write(kv: KV, k: string, v: unknown): void {
  try {
    kv.setItem(k, typeof v === "string" ? v : JSON.stringify(v));
  } catch {
    // No storage: nothing remembered.
  }
}

// Called once at start: answers whether this start is a safe one, and the
// screen the page was showing when it last stopped.
export function beginStart(kv: KV, now: number, label = "main"): { safe: boolean; lastScreen: string } {
  const prev = readJson<Health>(kv, HEALTH(label));
  const unsettledBefore = prev.settled === false && typeof prev.startedAt === "number" && now - prev.startedAt < 10 * 60_000;
  const run = unsettledBefore ? (typeof prev.unsettledRun === "number" ? prev.unsettledRun : 0) + 1 : 0;
  const safe = run >= 2;
  write(kv, HEALTH(label), { startedAt: now, settled: false, unsettledRun: safe ? 0 : run });
  return { safe, lastScreen: safeGet(kv, LAST_SCREEN(label)) ?? "unknown" };
}

export function settled(kv: KV, label = "main"): void {
  const h = readJson<Health>(kv, HEALTH(label));
  write(kv, HEALTH(label), { startedAt: h.startedAt ?? Date.now(), settled: true, unsettledRun: 0 });
}

// The shell's word that the program is about to end on purpose (Exit, the tray's
// Quit, a logout's stop): the end of the process ends the page without its
// `pagehide`, and a start that ended so did not stop.
export const QUITTING_EVENT = "app:quitting";

export function settleOnQuit(listen: (event: string, handler: () => void) => () => void, kv: KV, label = "main"): () => void {
  return listen(QUITTING_EVENT, () => settled(kv, label));
}

// "paper tab", "no tab", and " + side sheet" while one is open.
export function recordScreen(kv: KV, activeKind: string | null, sideSheet: boolean, label = "main"): void {
  write(kv, LAST_SCREEN(label), `${activeKind ? `${activeKind} tab` : "no tab"}${sideSheet ? " + side sheet" : ""}`);
}

export const SAFE_START_NOTICE: NoticeInput = {
  level: "info", source: "Orvanta", title: "Reopened on the dashboard",
  body: "Orvanta's page stopped while showing your last tab, so it started here instead. Your tabs are still open.",
};

// The title of the report prompt for the previous run's crash.
export function crashPromptTitle(cause: string, safe: boolean): string {
  if (cause === "webcontent") {
    return safe ? "Orvanta's page kept stopping, so it reopened on the dashboard. Report it?" : "Orvanta's page stopped and had to reload. Report it?";
  }
  return "Orvanta closed unexpectedly last time. Report it?";
}

// Where the page came back, from the kind of the tab it reopened on (undefined:
// not known, taken as the tab it showed) against what it showed when it ended.
function reopenedOn(health: { safe: boolean; lastScreen: string }, reopened?: string | null): string {
  if (health.safe) return "the dashboard (reload-loop guard)";
  if (reopened === undefined) return "the same tab";
  const before = (health.lastScreen || "unknown").replace(/ \+ side sheet$/, "");
  const now = reopened ? `${reopened} tab` : "no tab";
  if (before === "unknown" || before === now) return "the same tab";
  return reopened === "dashboard" ? "the dashboard" : reopened ? `a ${reopened} tab` : "no tab";
}

// The details of the previous run's crash: when the page's own process ended,
// what it was showing then and where the page really reopened (`reopened`: the
// kind of the active tab after the start, null for none).
export function crashDetails(details: string | undefined, cause: string, health: { safe: boolean; lastScreen: string }, reopened?: string | null): string | undefined {
  if (cause !== "webcontent") return details;
  const lines = [`Showing when it ended: ${health.lastScreen || "unknown"}`, `Reopened on: ${reopenedOn(health, reopened)}`];
  return [details, ...lines].filter((l) => !!l).join("\n");
}

const WEEK = 7 * 86_400_000;

// The feedback reminder, checked at start and once an hour: the first check only
// notes the time; 7 days after the later of the last reminder and the last sent
// feedback, it notes the time again and asks.
export function feedbackReminder(kv: KV, now: number): NoticeInput | null {
  const raw = safeGet(kv, PROMPT_LAST);
  const last = raw === null ? NaN : Number(raw);
  if (!Number.isFinite(last)) {
    write(kv, PROMPT_LAST, String(now));
    return null;
  }
  const sent = Number(readJson<{ lastSentAt: number }>(kv, HISTORY).lastSentAt) || 0;
  if (now - Math.max(last, sent) < WEEK) return null;
  write(kv, PROMPT_LAST, String(now));
  return { level: "info", source: "Feedback", title: "Got an idea to make Orvanta better?", body: "Click to tell us what to improve.", action: { type: "give-feedback" } };
}

export function sentFeedbackCount(kv: KV): number {
  return Number(readJson<{ sentCount: number }>(kv, HISTORY).sentCount) || 0;
}

// `feedback-history.v1`: how many feedbacks were sent, and when the last one was.
export function countSentFeedback(kv: KV, now: number): void {
  const h = readJson<{ sentCount: number }>(kv, HISTORY);
  write(kv, HISTORY, { sentCount: (Number(h.sentCount) || 0) + 1, lastSentAt: now });
}
