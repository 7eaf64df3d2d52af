// The log of requests to model providers, kept by chat under
// `ai-provider-events.index.v1`: what was asked of which provider, when, how
// it ended and what it cost. The request and answer themselves are in the
// browser database, and leave it when their entry leaves the log.
import type { BrowserDb, TraceContent } from "../lib/browserDb";
import { key, safeGet, type KV } from "../formats/prefs";

const KEY = key("ai-provider-events.index.v1");
export const PER_CHAT = 150;
export const IN_ALL = 1000;
export const ERROR_CHARS = 500;

export type ProviderEventStatus = "running" | "done" | "error" | "cancelled";

export interface ProviderEvent {
  id: string;
  threadId: string;
  kind: string;
  label: string;
  startedAt: number;
  completedAt?: number;
  status: ProviderEventStatus;
  errorMessage?: string;
  usage?: { inputTokens?: number; outputTokens?: number };
  answeredBy?: string;
}

export type EventIndex = Record<string, ProviderEvent[]>;

function isEvent(v: unknown): v is ProviderEvent {
  const e = v as ProviderEvent | null;
  return !!e && typeof e === "object" && typeof e.id === "string" && typeof e.threadId === "string" && typeof e.startedAt === "number";
}

export function readEvents(kv: KV): EventIndex {
  try {
    const v = JSON.parse(safeGet(kv, KEY) ?? "{}") as unknown;
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out: EventIndex = {};
    for (const [chat, list] of Object.entries(v as Record<string, unknown>)) {
      const events = Array.isArray(list) ? list.filter(isEvent) : [];
      if (events.length) out[chat] = events;
    }
    return out;
  } catch {
    return {};
  }
}

// Adds or replaces an event and answers the ids dropped to stay within 150 per
// chat and 1000 in all, the oldest by start first.
export function putEvent(index: EventIndex, event: ProviderEvent): { index: EventIndex; dropped: string[] } {
  const next: EventIndex = { ...index };
  const kept = { ...event, ...(event.errorMessage !== undefined ? { errorMessage: event.errorMessage.slice(0, ERROR_CHARS) } : {}) };
  const list = (next[event.threadId] ?? []).filter((e) => e.id !== event.id);
  next[event.threadId] = [...list, kept].sort((a, b) => a.startedAt - b.startedAt);
  const dropped: string[] = [];
  const chat = next[event.threadId];
  while (chat.length > PER_CHAT) dropped.push(chat.shift()!.id);
  const all = Object.values(next).flat().sort((a, b) => a.startedAt - b.startedAt);
  const over = new Set(all.slice(0, Math.max(0, all.length - IN_ALL)).map((e) => e.id));
  if (over.size) {
    for (const [c, events] of Object.entries(next)) {
      next[c] = events.filter((e) => !over.has(e.id));
      if (!next[c].length) delete next[c];
    }
    dropped.push(...over);
  }
  return { index: next, dropped };
}

export class ProviderEventLog {
  constructor(private readonly kv: KV, private readonly db: () => Promise<BrowserDb | null>) {}

  events(threadId: string): ProviderEvent[] {
    return readEvents(this.kv)[threadId] ?? [];
  }

  async record(event: ProviderEvent, content?: TraceContent): Promise<void> {
    const { index, dropped } = putEvent(readEvents(this.kv), event);
    try {
      this.kv.setItem(KEY, JSON.stringify(index));
    } catch {
      // No storage: the log is for this run only.
    }
    // The contents are a cache: a database that is missing or refuses keeps none.
    const db = await this.db().catch(() => null);
    if (!db) return;
    try {
      if (content) await db.putTrace(event.id, content);
      if (dropped.length) await db.deleteTraces(dropped);
    } catch {
      // Nothing kept; the entry stands without its content.
    }
  }
}
