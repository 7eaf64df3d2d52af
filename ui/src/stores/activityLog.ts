// `activity-log.v1`: `days`, a local date to the number of things the user
// opened that day, for at most 420 days. `activity-log.seeded.v1` is "1" once the
// document opens remembered before the log existed (`recent-papers.v1`) were
// counted into it.
import { key, safeGet, type KV } from "../formats/prefs";
import { readRecentPapers } from "./recentPapers";
import { dayOf } from "./usageRollup";

const KEY = key("activity-log.v1");
const SEEDED = key("activity-log.seeded.v1");
export const MAX_DAYS = 420;

export function readActivity(kv: KV): Record<string, number> {
  try {
    const v = JSON.parse(safeGet(kv, KEY) ?? "null") as { days?: unknown } | null;
    const out: Record<string, number> = {};
    if (v && v.days && typeof v.days === "object" && !Array.isArray(v.days))
      for (const [d, n] of Object.entries(v.days as Record<string, unknown>))
        if (/^\d{4}-\d{2}-\d{2}$/.test(d) && typeof n === "number" && Number.isFinite(n) && n > 0) out[d] = Math.floor(n);
    return out;
  } catch {
    return {};
  }
}

function save(kv: KV, days: Record<string, number>): void {
  const kept = Object.fromEntries(Object.entries(days).sort((a, b) => b[0].localeCompare(a[0])).slice(0, MAX_DAYS).sort((a, b) => a[0].localeCompare(b[0])));
  try {
    kv.setItem(KEY, JSON.stringify({ days: kept }));
  } catch {
    // No storage: not counted.
  }
}

export function recordActivity(kv: KV, at = Date.now(), n = 1): void {
  const days = readActivity(kv);
  const d = dayOf(at);
  days[d] = (days[d] ?? 0) + n;
  save(kv, days);
}

// Once: the remembered document opens are counted on their days.
export function seedActivity(kv: KV): void {
  if (safeGet(kv, SEEDED) === "1") return;
  const days = readActivity(kv);
  for (const t of Object.values(readRecentPapers(kv).opens)) {
    const d = dayOf(t);
    days[d] = (days[d] ?? 0) + 1;
  }
  save(kv, days);
  try {
    kv.setItem(SEEDED, "1");
  } catch {
    // Seeded again next time.
  }
}

// The last `n` days up to the day of `now`, oldest first.
export function lastDays(kv: KV, n: number, now = Date.now()): { day: string; count: number }[] {
  const days = readActivity(kv);
  const out: { day: string; count: number }[] = [];
  const base = new Date(now);
  for (let i = n - 1; i >= 0; i--) {
    const d = dayOf(new Date(base.getFullYear(), base.getMonth(), base.getDate() - i, 12).getTime());
    out.push({ day: d, count: days[d] ?? 0 });
  }
  return out;
}
