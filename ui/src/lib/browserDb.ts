// The browser database: larger caches that do not fit local storage, in the web
// view's IndexedDB. Everything in it can be computed again, so a database that
// cannot be opened only means nothing is cached.
import { openDB, type DBSchema, type IDBPDatabase } from "idb";
import type { KV } from "../formats/prefs";

export const DB_NAME = "pl-graph-cache";
export const DB_VERSION = 1;
export const STORE = "kv";

export const KEEP_BUILDS = 6;
export const KEEP_POSITIONS = 48;
export const KEEP_TRACES = 1000;
export const TRACES_IN_MEMORY = 32;
export const TEXT_LIMIT = 32_000;
export const LEGACY_TRACE_PREFIX = "paperloom.ai-provider-events.content.";

export interface CacheRecord<T = unknown> {
  value: T;
  ts: number;
}

interface Schema extends DBSchema {
  kv: { key: string; value: CacheRecord };
}

// The scope of a built graph: the whole library, one paper, one note, or one
// LaTeX label with its number of references.
export const graphScope = {
  library: () => "g",
  paper: (id: string) => `p:${id}`,
  note: (path: string) => `n:${path}`,
  label: (label: string, refs: number) => `l:${label}:${refs}`,
};

export const buildKey = (root: string, scope: string) => `build:${root}::${scope}`;
export const positionsKey = (graphKey: string) => `pos:${graphKey}`;
export const traceKey = (eventId: string) => `ai-trace:${eventId}`;

export interface BuiltGraph<G> {
  graph: G;
  fingerprint: string;
}

export interface TraceContent {
  request?: unknown;
  response?: unknown;
  error?: unknown;
  [extra: string]: unknown;
}

const sizeText = (bytes: number) =>
  bytes < 1024 ? `${bytes} B` : bytes < 1024 * 1024 ? `${(bytes / 1024).toFixed(1)} KB` : `${(bytes / (1024 * 1024)).toFixed(1)} MB`;

const DATA_URL = /^data:([^;,]*)?(;[^,]*)?,/;

// A long text keeps its first 32,000 characters and says how many more there were;
// an attachment sent as a data URL keeps only what it was.
export function shrinkText(text: string, locale?: string): string {
  const m = DATA_URL.exec(text);
  if (m) {
    const type = m[1] || "";
    const kind = type.startsWith("image/") ? "image" : type.startsWith("audio/") ? "audio" : type.startsWith("video/") ? "video" : "file";
    const payload = text.length - m[0].length;
    const bytes = m[2]?.includes("base64") ? Math.floor((payload * 3) / 4) : payload;
    return `[${kind}${type ? `, ${type}` : ""}, ${sizeText(bytes)} - not stored]`;
  }
  if (text.length <= TEXT_LIMIT) return text;
  const more = (text.length - TEXT_LIMIT).toLocaleString(locale);
  return `${text.slice(0, TEXT_LIMIT)} … [${more} more characters not stored]`;
}

function shrinkDeep(v: unknown, locale?: string): unknown {
  if (typeof v === "string") return shrinkText(v, locale);
  if (Array.isArray(v)) return v.map((x) => shrinkDeep(x, locale));
  if (v && typeof v === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, x] of Object.entries(v)) out[k] = shrinkDeep(x, locale);
    return out;
  }
  return v;
}

// What of one request to a model provider is stored: its request, answer and
// error made small, and extra fields only when they are small already.
export function traceForStorage(content: TraceContent, locale?: string): TraceContent {
  const out: TraceContent = {};
  for (const [k, v] of Object.entries(content)) {
    if (k === "request" || k === "response" || k === "error") out[k] = shrinkDeep(v, locale);
    else {
      let text: string | undefined;
      try {
        text = JSON.stringify(v);
      } catch {
        text = undefined;
      }
      if (text !== undefined && text.length <= TEXT_LIMIT) out[k] = v;
    }
  }
  return out;
}

export class BrowserDb {
  // The last traces read, newest last.
  private readonly recentTraces = new Map<string, TraceContent>();

  constructor(private readonly db: IDBPDatabase<Schema>, private readonly now: () => number = Date.now) {}

  close(): void {
    this.db.close();
  }

  async get<T>(key: string): Promise<CacheRecord<T> | undefined> {
    return (await this.db.get(STORE, key)) as CacheRecord<T> | undefined;
  }

  // Writes a record and keeps only the newest `keep` of those under its prefix.
  async put(key: string, value: unknown, prefix: string, keep: number): Promise<void> {
    await this.db.put(STORE, { value, ts: this.now() }, key);
    await this.prune(prefix, keep);
  }

  async prune(prefix: string, keep: number): Promise<void> {
    const tx = this.db.transaction(STORE, "readwrite");
    const range = IDBKeyRange.bound(prefix, `${prefix}\uffff`);
    const [keys, records] = await Promise.all([tx.store.getAllKeys(range), tx.store.getAll(range)]);
    if (keys.length > keep) {
      const byAge = keys.map((k, i) => ({ k, ts: records[i]?.ts ?? 0 })).sort((a, b) => b.ts - a.ts || (a.k < b.k ? 1 : -1));
      await Promise.all(byAge.slice(keep).map((x) => tx.store.delete(x.k)));
    }
    await tx.done;
  }

  async keys(prefix: string): Promise<string[]> {
    return this.db.getAllKeys(STORE, IDBKeyRange.bound(prefix, `${prefix}\uffff`));
  }

  // ---- built graphs ----
  async graph<G>(root: string, scope: string): Promise<BuiltGraph<G> | undefined> {
    return (await this.get<BuiltGraph<G>>(buildKey(root, scope)))?.value;
  }
  putGraph<G>(root: string, scope: string, built: BuiltGraph<G>): Promise<void> {
    return this.put(buildKey(root, scope), built, "build:", KEEP_BUILDS);
  }

  // ---- laid-out positions ----
  async positions<P>(graphKey: string): Promise<P | undefined> {
    return (await this.get<P>(positionsKey(graphKey)))?.value;
  }
  putPositions(graphKey: string, positions: unknown): Promise<void> {
    return this.put(positionsKey(graphKey), positions, "pos:", KEEP_POSITIONS);
  }

  // ---- model-provider traces ----
  async trace(eventId: string): Promise<TraceContent | undefined> {
    const hit = this.recentTraces.get(eventId);
    if (hit) {
      this.remember(eventId, hit);
      return hit;
    }
    const value = (await this.get<TraceContent>(traceKey(eventId)))?.value;
    if (value) this.remember(eventId, value);
    return value;
  }
  async putTrace(eventId: string, content: TraceContent, locale?: string): Promise<void> {
    const stored = traceForStorage(content, locale);
    await this.put(traceKey(eventId), stored, "ai-trace:", KEEP_TRACES);
    this.recentTraces.delete(eventId);
  }
  async deleteTraces(eventIds: string[]): Promise<void> {
    const tx = this.db.transaction(STORE, "readwrite");
    await Promise.all(eventIds.map((id) => tx.store.delete(traceKey(id))));
    await tx.done;
    for (const id of eventIds) this.recentTraces.delete(id);
  }
  private remember(eventId: string, value: TraceContent): void {
    this.recentTraces.delete(eventId);
    this.recentTraces.set(eventId, value);
    while (this.recentTraces.size > TRACES_IN_MEMORY) this.recentTraces.delete(this.recentTraces.keys().next().value!);
  }
}

// Opens the database, or answers null when the web view has none or refuses it.
export async function openBrowserDb(opts: { factory?: IDBFactory; now?: () => number } = {}): Promise<BrowserDb | null> {
  const factory = opts.factory ?? (typeof indexedDB !== "undefined" ? indexedDB : undefined);
  if (!factory) return null;
  const saved = globalThis.indexedDB;
  try {
    // idb opens through the global factory, at once inside openDB; a given
    // factory stands in for that one call.
    if (opts.factory) Object.defineProperty(globalThis, "indexedDB", { value: opts.factory, configurable: true, writable: true });
    let pending: Promise<IDBPDatabase<Schema>>;
    try {
      pending = openDB<Schema>(DB_NAME, DB_VERSION, {
        upgrade(d, oldVersion) {
          if (oldVersion < 1) d.createObjectStore(STORE);
        },
      });
    } finally {
      if (opts.factory) Object.defineProperty(globalThis, "indexedDB", { value: saved, configurable: true, writable: true });
    }
    return new BrowserDb(await pending, opts.now);
  } catch {
    return null;
  }
}

// A graph from the cache when it was built for the fingerprint the native side
// answers now; else built, stored and returned. A fingerprint that could not be
// had (empty or failed) says nothing about the inputs: the graph is built and
// not stored, so that a stale one is never served for it.
export async function cachedGraph<G>(db: BrowserDb | null, root: string, scope: string, fingerprint: () => Promise<string>, build: () => Promise<G>): Promise<G> {
  if (!db) return build();
  const [stored, current] = await Promise.all([db.graph<G>(root, scope).catch(() => undefined), fingerprint().catch(() => "")]);
  if (!current) return build();
  if (stored && stored.fingerprint === current) return stored.graph;
  const graph = await build();
  await db.putGraph(root, scope, { graph, fingerprint: current }).catch(() => {});
  return graph;
}

// Trace contents that an earlier version kept in local storage move into the database.
export async function moveLegacyTraces(kv: KV, db: BrowserDb | null): Promise<number> {
  if (!db) return 0;
  const found: string[] = [];
  try {
    for (let i = 0; i < kv.length; i++) {
      const k = kv.key(i);
      if (k?.startsWith(LEGACY_TRACE_PREFIX)) found.push(k);
    }
  } catch {
    return 0;
  }
  let moved = 0;
  for (const k of found) {
    const raw = kv.getItem(k);
    let content: TraceContent | null = null;
    try {
      const v = raw === null ? null : (JSON.parse(raw) as unknown);
      content = v && typeof v === "object" && !Array.isArray(v) ? (v as TraceContent) : null;
    } catch {
      content = null;
    }
    try {
      if (content) {
        await db.putTrace(k.slice(LEGACY_TRACE_PREFIX.length), content);
        moved += 1;
      }
      kv.removeItem(k);
    } catch {
      // Left in place; the next load tries again.
    }
  }
  return moved;
}
