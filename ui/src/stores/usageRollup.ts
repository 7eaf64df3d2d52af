// Usage roll-ups, kept only while the user agrees to usage statistics:
//
// - `usage-rollup.v1`: the day's seconds of focused use per tab kind and the
//   moves between kinds. Every 30 s the time since the last slice (at most 60 s)
//   goes to the active tab's kind, when the window has the focus, the page is
//   visible and there was input in the last 5 minutes. A finished day is sent as
//   "usage_rollup" and a new one begins.
// - `library-weekly.v1`: when the last weekly snapshot of the open library was
//   sent ("library_snapshot": its papers, notes, canvases, boards and spaces, and
//   the disk it takes).
// - `system-weekly.v1`: a week of the memory bands seen by the activity ping,
//   sent as "system_weekly" with the band seen most and the peak once the week is
//   over.
import { key, safeGet, type KV } from "../formats/prefs";
import { memoryBand } from "./usage";

export const SLICE_EVERY_MS = 30_000;
const MAX_SLICE_S = 60;
const IDLE_AFTER_MS = 5 * 60_000;
export const WEEK_MS = 7 * 86_400_000;

const ROLLUP = key("usage-rollup.v1");
const LIBRARY_WEEKLY = key("library-weekly.v1");
const SYSTEM_WEEKLY = key("system-weekly.v1");

export interface Rollup {
  day: string;
  seconds: Record<string, number>;
  moves: Record<string, number>;
}

export interface SystemWeek {
  since: number;
  bands: Record<string, number>;
  peak: number;
}

// The local calendar day, as the user lives it.
export function dayOf(t: number): string {
  const d = new Date(t);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

const counts = (v: unknown): Record<string, number> => {
  const out: Record<string, number> = {};
  if (v && typeof v === "object" && !Array.isArray(v))
    for (const [k, n] of Object.entries(v as Record<string, unknown>)) if (typeof n === "number" && Number.isFinite(n) && n >= 0) out[k] = n;
  return out;
};

function readObject(kv: KV, k: string): Record<string, unknown> | null {
  try {
    const v = JSON.parse(safeGet(kv, k) ?? "null") as unknown;
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function write(kv: KV, k: string, v: unknown): void {
  try {
    kv.setItem(k, JSON.stringify(v));
  } catch {
    // No storage: the roll-up of this run is lost, nothing else.
  }
}

function remove(kv: KV, k: string): void {
  try {
    kv.removeItem(k);
  } catch {
    // Nothing to do.
  }
}

export function readRollup(kv: KV): Rollup | null {
  const v = readObject(kv, ROLLUP);
  if (!v || typeof v.day !== "string") return null;
  return { day: v.day, seconds: counts(v.seconds), moves: counts(v.moves) };
}

type Emit = (type: string, props: Record<string, unknown>) => void;

// The roll-up of the day of `now`: a stored one of an earlier day is sent first.
function today(kv: KV, now: number, emit: Emit): Rollup {
  const day = dayOf(now);
  const r = readRollup(kv);
  if (r && r.day === day) return r;
  if (r && (Object.keys(r.seconds).length || Object.keys(r.moves).length)) emit("usage_rollup", { day: r.day, seconds: r.seconds, moves: r.moves });
  return { day, seconds: {}, moves: {} };
}

export function addSeconds(kv: KV, now: number, kind: string, seconds: number, emit: Emit): void {
  const r = today(kv, now, emit);
  r.seconds[kind] = Math.round(((r.seconds[kind] ?? 0) + seconds) * 10) / 10;
  write(kv, ROLLUP, r);
}

export function addMove(kv: KV, now: number, from: string, to: string, emit: Emit): void {
  const r = today(kv, now, emit);
  const k = `${from}>${to}`;
  r.moves[k] = (r.moves[k] ?? 0) + 1;
  write(kv, ROLLUP, r);
}

// A finished day is sent even when nothing was used since it ended.
export function sendFinishedDay(kv: KV, now: number, emit: Emit): void {
  const r = readRollup(kv);
  if (r && r.day !== dayOf(now)) write(kv, ROLLUP, today(kv, now, emit));
}

export interface LibraryCounts {
  papers: number;
  notes: number;
  canvases: number;
  boards: number;
  spaces: number;
}

// Sends the library snapshot when a week has passed since the last one (or none
// was sent yet). The time is taken before the disk is measured, so that two
// windows or a slow measure do not send two.
export async function weeklyLibrary(kv: KV, now: number, root: string, c: LibraryCounts, disk: (root: string) => Promise<{ contentBytes: number; historyBytes: number }>, emit: Emit): Promise<boolean> {
  const last = Number(safeGet(kv, LIBRARY_WEEKLY));
  if (Number.isFinite(last) && last > 0 && now - last < WEEK_MS) return false;
  try {
    kv.setItem(LIBRARY_WEEKLY, String(now));
  } catch {
    return false;
  }
  const usage = await disk(root).catch(() => null);
  emit("library_snapshot", {
    papers: c.papers, notes: c.notes, canvases: c.canvases, boards: c.boards, spaces: c.spaces,
    ...(usage ? { content_bytes: usage.contentBytes, history_bytes: usage.historyBytes } : {}),
  });
  return true;
}

export function readSystemWeek(kv: KV): SystemWeek | null {
  const v = readObject(kv, SYSTEM_WEEKLY);
  if (!v || typeof v.since !== "number") return null;
  return { since: v.since, bands: counts(v.bands), peak: typeof v.peak === "number" && Number.isFinite(v.peak) ? v.peak : 0 };
}

// One memory reading of the activity ping; a week that is over is sent first.
export function noteMemory(kv: KV, now: number, bytes: number, emit: Emit): void {
  let w = readSystemWeek(kv);
  if (w && now - w.since >= WEEK_MS) {
    const top = Object.entries(w.bands).sort((a, b) => b[1] - a[1])[0]?.[0] ?? null;
    emit("system_weekly", { bands: w.bands, usual: top, peak: memoryBand(w.peak) });
    w = null;
  }
  w ??= { since: now, bands: {}, peak: 0 };
  const band = memoryBand(bytes);
  w.bands[band] = (w.bands[band] ?? 0) + 1;
  w.peak = Math.max(w.peak, bytes);
  write(kv, SYSTEM_WEEKLY, w);
}

// Without consent nothing is kept.
export function forgetRollups(kv: KV): void {
  for (const k of [ROLLUP, LIBRARY_WEEKLY, SYSTEM_WEEKLY]) remove(kv, k);
}

export interface RollupDeps {
  kv: KV;
  now: () => number;
  consent: () => boolean;
  emit: Emit;
  // The active tab's kind, or null without one.
  activeKind: () => string | null;
  // Called with every change of the window's tabs.
  onTabs: (fn: () => void) => () => void;
  // Called with every key press, click, touch or scroll of the user.
  onInput: (fn: () => void) => () => void;
  focused: () => boolean;
  visible: () => boolean;
  // The open library and what it holds, or null.
  library: () => ({ root: string } & LibraryCounts) | null;
  diskUsage: (root: string) => Promise<{ contentBytes: number; historyBytes: number }>;
}

export function startRollups(d: RollupDeps): () => void {
  let lastSlice = d.now();
  let lastInput = d.now();
  let kind = d.activeKind();
  const offs: (() => void)[] = [];
  offs.push(d.onInput(() => { lastInput = d.now(); }));
  offs.push(d.onTabs(() => {
    const next = d.activeKind();
    if (next === kind) return;
    const from = kind;
    kind = next;
    if (d.consent() && from && next) addMove(d.kv, d.now(), from, next, d.emit);
  }));
  const snapshot = () => {
    const lib = d.library();
    if (lib && d.consent()) void weeklyLibrary(d.kv, d.now(), lib.root, lib, d.diskUsage, d.emit);
  };
  const tick = () => {
    const now = d.now();
    const slice = Math.min(MAX_SLICE_S, Math.max(0, (now - lastSlice) / 1000));
    lastSlice = now;
    if (!d.consent()) {
      forgetRollups(d.kv);
      return;
    }
    sendFinishedDay(d.kv, now, d.emit);
    const k = d.activeKind();
    if (k && slice > 0 && d.focused() && d.visible() && now - lastInput < IDLE_AFTER_MS) addSeconds(d.kv, now, k, slice, d.emit);
    snapshot();
  };
  const timer = setInterval(tick, SLICE_EVERY_MS);
  return () => {
    clearInterval(timer);
    offs.forEach((off) => off());
  };
}
