// `setup-milestones.v1`: the first-use milestones the app has seen happen, by id
// to the time, as `{ "version": 1, "done": { id: ms } }`. The older
// `space-pin-history.v1` and `dictation-history.v1` are folded in once and removed.
// Most milestones of the Zero to Hero page are read from the library itself;
// only those that leave no trace there are recorded here.
import { key, safeGet, type KV } from "../formats/prefs";

const KEY = key("setup-milestones.v1");
const OLD_PINS = key("space-pin-history.v1");
const OLD_DICTATION = key("dictation-history.v1");

export type RecordedMilestone = "palette" | "pinSpace" | "dictate";

function nonEmpty(raw: string | null): boolean {
  if (raw === null) return false;
  try {
    const v = JSON.parse(raw) as unknown;
    return Array.isArray(v) ? v.length > 0 : !!v && typeof v === "object" ? Object.keys(v).length > 0 : Boolean(v);
  } catch {
    return raw.trim() !== "";
  }
}

export function readMilestones(kv: KV): Record<string, number> {
  let done: Record<string, number> = {};
  try {
    const v = JSON.parse(safeGet(kv, KEY) ?? "{}") as { done?: unknown };
    if (v?.done && typeof v.done === "object")
      for (const [k, t] of Object.entries(v.done as Record<string, unknown>)) if (typeof t === "number") done[k] = t;
  } catch {
    done = {};
  }
  return done;
}

function write(kv: KV, done: Record<string, number>): void {
  try {
    kv.setItem(KEY, JSON.stringify({ version: 1, done }));
  } catch {
    // No storage: not remembered.
  }
}

// Folds the older keys in, once; answers whether anything was folded.
export function foldOldMilestones(kv: KV, now = Date.now()): boolean {
  const pins = safeGet(kv, OLD_PINS);
  const dictation = safeGet(kv, OLD_DICTATION);
  if (pins === null && dictation === null) return false;
  const done = readMilestones(kv);
  if (nonEmpty(pins)) done.pinSpace ??= now;
  if (nonEmpty(dictation)) done.dictate ??= now;
  write(kv, done);
  try {
    kv.removeItem(OLD_PINS);
    kv.removeItem(OLD_DICTATION);
  } catch {
    // Left for the next start.
  }
  return true;
}

export function markMilestone(kv: KV, id: RecordedMilestone, now = Date.now()): void {
  const done = readMilestones(kv);
  if (done[id]) return;
  done[id] = now;
  write(kv, done);
}
