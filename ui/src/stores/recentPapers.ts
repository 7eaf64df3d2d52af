// `recent-papers.v1`: when each document was last opened and imported, paper id
// to time, at most 200 of each (the oldest dropped). The dashboard reads it.
import { key, safeGet, type KV } from "../formats/prefs";
import type { TabsStore } from "./tabs";

const KEY = key("recent-papers.v1");
const MAX = 200;

export interface RecentPapers {
  opens: Record<string, number>;
  imports: Record<string, number>;
}

const times = (v: unknown): Record<string, number> => {
  const out: Record<string, number> = {};
  if (v && typeof v === "object" && !Array.isArray(v))
    for (const [k, t] of Object.entries(v as Record<string, unknown>)) if (typeof t === "number" && Number.isFinite(t)) out[k] = t;
  return out;
};

export function readRecentPapers(kv: KV): RecentPapers {
  try {
    const v = JSON.parse(safeGet(kv, KEY) ?? "{}") as { opens?: unknown; imports?: unknown };
    return { opens: times(v?.opens), imports: times(v?.imports) };
  } catch {
    return { opens: {}, imports: {} };
  }
}

const keepNewest = (m: Record<string, number>) =>
  Object.fromEntries(Object.entries(m).sort((a, b) => b[1] - a[1]).slice(0, MAX));

export function recordPaper(kv: KV, which: keyof RecentPapers, paperId: string, at = Date.now()): void {
  const r = readRecentPapers(kv);
  r[which] = keepNewest({ ...r[which], [paperId]: at });
  try {
    kv.setItem(KEY, JSON.stringify(r));
  } catch {
    // No storage: not remembered.
  }
}

// The ids most recently opened first.
export function recentlyOpened(kv: KV): string[] {
  return Object.entries(readRecentPapers(kv).opens).sort((a, b) => b[1] - a[1]).map(([id]) => id);
}

// Every document that becomes the active tab counts as opened.
export function trackOpenedPapers(kv: KV, tabs: TabsStore): () => void {
  let last: string | null = null;
  return tabs.store.subscribe(() => {
    const st = tabs.store.get();
    const t = st.tabs.find((x) => x.id === st.activeTabId);
    const id = t?.kind === "paper" ? t.entityKey : null;
    if (id && id !== last) recordPaper(kv, "opens", id);
    last = id;
  });
}
