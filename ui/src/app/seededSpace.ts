// A window opened with a seeded space: `pl:seed-temp-space::` and the window's
// label hold a widget (`type`, `title`, `config`). Once the workspace state is
// hydrated the key is removed and the widget becomes the first widget of a new
// temporary space.
import type { KV } from "../formats/prefs";
import { uuid } from "../lib/ids";
import type { Services } from "./services";

export const SEED_PREFIX = "pl:seed-temp-space::";

export function takeSeed(kv: KV, label: string, now = Date.now()): { id: string; type: string; title: string; config: Record<string, unknown>; createdAt: number } | null {
  const k = SEED_PREFIX + label;
  let raw: string | null = null;
  try {
    raw = kv.getItem(k);
    if (raw === null) return null;
    kv.removeItem(k);
    const v = JSON.parse(raw) as { type?: unknown; title?: unknown; config?: unknown };
    if (!v || typeof v.type !== "string" || !v.type) return null;
    const config = v.config && typeof v.config === "object" && !Array.isArray(v.config) ? (v.config as Record<string, unknown>) : {};
    return { id: uuid(), type: v.type, title: typeof v.title === "string" ? v.title : "", config, createdAt: now };
  } catch {
    return null;
  }
}

export function openSeededSpace(s: Pick<Services, "kv" | "host" | "library" | "tabs">): () => void {
  let done = false;
  const tryNow = () => {
    if (done || !s.library.store.get().workspace) return;
    done = true;
    const w = takeSeed(s.kv, s.host.meta.label);
    if (w) s.tabs.openSplitOf(w);
  };
  const off = s.library.store.subscribe(tryNow);
  tryNow();
  return off;
}
