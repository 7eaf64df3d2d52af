// The assistant's saved chats as files of the library: one JSON file per thread
// in `.paperloom/ai/threads`, `{version: 1, meta, repo}`. Large pictures and
// files of a chat are kept beside it, one blob each in "<name>.blobs", and the
// file names them as "pl-blob:<name>", so the file itself stays small enough to
// rewrite after every change.
import type { CommandClient } from "../bridge";
import { errorText } from "../bridge/api";
import type { Thread, ThreadMessage } from "../formats/assistant";
import { key, type KV } from "../formats/prefs";

export type ThreadFileCommands = Pick<CommandClient,
  "assistantThreadsList" | "assistantThreadBlob" | "assistantThreadWrite" | "assistantThreadDelete" | "assistantThreadSetAside">;

export const BLOB_MIN = 16 * 1024;
export const BLOB_REF = "pl-blob:";
// Saved chats of earlier versions, in the web view's storage: moved into the
// library's files when one opens. The first is the form before this one kept
// chats as a list, the second a record of `threads`, `messages` and `order`.
export const LEGACY_KEYS = [key("assistant-threads.v1"), key("ai-threads.v1")] as const;

// FNV-1a over the UTF-16 units, as 8 hex digits.
function shortHash(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, "0");
}

// A 53-bit hash, for naming a blob by what it holds.
function longHash(text: string): string {
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return (4294967296 * (2097151 & h2) + (h1 >>> 0)).toString(36);
}

export function threadFileName(id: string): string {
  return `${id.replace(/[^A-Za-z0-9._-]/g, "_").slice(0, 40)}-${shortHash(id)}.json`;
}

export interface EncodedThread {
  name: string;
  text: string;
  blobs: { name: string; text: string }[];
}

type Part = Record<string, unknown> & { kind?: unknown };

// The fields of a part that may hold a picture's or a file's text.
function blobFields(p: Part): string[] {
  if (p.kind === "image") return ["image", "url"];
  if (p.kind === "file") return ["data"];
  return [];
}

export function encodeThread(t: Thread, name = threadFileName(t.id)): EncodedThread {
  const blobs = new Map<string, string>();
  const repo = t.messages.map((m) => ({
    ...m,
    parts: m.parts.map((part) => {
      const p = part as unknown as Part;
      let out: Part | null = null;
      for (const f of blobFields(p)) {
        const v = p[f];
        if (typeof v !== "string" || v.length < BLOB_MIN) continue;
        const blob = `${longHash(v)}-${v.length.toString(36)}`;
        blobs.set(blob, v);
        out = { ...(out ?? p), [f]: BLOB_REF + blob };
      }
      return out ?? p;
    }),
  }));
  const meta = { id: t.id, title: t.title, updatedAt: t.updatedAt };
  return { name, text: JSON.stringify({ version: 1, meta, repo }), blobs: [...blobs].map(([n, text]) => ({ name: n, text })) };
}

export type DecodedThread =
  | { kind: "thread"; thread: Thread }
  | { kind: "corrupt" }
  | { kind: "foreign" };

const MISSING_BLOB = "[An attachment of this saved chat is missing.]";

// Reads a thread file; `blob` gives the text of one of its blobs, or fails.
export async function decodeThread(text: string, blob: (name: string) => Promise<string>): Promise<DecodedThread> {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return { kind: "corrupt" };
  }
  const o = raw as { meta?: { id?: unknown; title?: unknown; updatedAt?: unknown }; repo?: unknown } | null;
  if (!o || typeof o !== "object" || typeof o.meta?.id !== "string" || !Array.isArray(o.repo)) return { kind: "foreign" };
  const messages: ThreadMessage[] = [];
  for (const m of o.repo as unknown[]) {
    const msg = m as ThreadMessage;
    if (!msg || typeof msg !== "object" || typeof msg.role !== "string" || !Array.isArray(msg.parts)) continue;
    const parts = [];
    for (const part of msg.parts) {
      const p = part as unknown as Part;
      let out: Part = p;
      for (const f of blobFields(p)) {
        const v = p[f];
        if (typeof v !== "string" || !v.startsWith(BLOB_REF)) continue;
        const got = await blob(v.slice(BLOB_REF.length)).catch(() => null);
        out = got === null ? { kind: "text", text: MISSING_BLOB } : { ...out, [f]: got };
        if (got === null) break;
      }
      parts.push(out as unknown as ThreadMessage["parts"][number]);
    }
    messages.push({ ...msg, parts });
  }
  const meta = o.meta;
  return {
    kind: "thread",
    thread: {
      id: meta.id as string,
      title: typeof meta.title === "string" ? meta.title : "Conversation",
      updatedAt: typeof meta.updatedAt === "number" ? meta.updatedAt : 0,
      messages,
    },
  };
}

export interface LoadedThreads {
  threads: Thread[];
  // The file each thread was read from, by thread id.
  files: Map<string, string>;
  // Damaged files, as they are named now.
  corrupt: string[];
}

export async function loadThreads(c: ThreadFileCommands, rootPath: string): Promise<LoadedThreads> {
  const out: LoadedThreads = { threads: [], files: new Map(), corrupt: [] };
  for (const f of await c.assistantThreadsList({ rootPath })) {
    const read = await decodeThread(f.text, async (blob) => (await c.assistantThreadBlob({ rootPath, name: f.name, blob })).text);
    if (read.kind === "corrupt") {
      const aside = await c.assistantThreadSetAside({ rootPath, name: f.name }).then((r) => r.name, () => f.name);
      out.corrupt.push(aside);
    } else if (read.kind === "thread" && !out.files.has(read.thread.id)) {
      out.threads.push(read.thread);
      out.files.set(read.thread.id, f.name);
    }
  }
  out.threads.sort((a, b) => b.updatedAt - a.updatedAt);
  return out;
}

export async function writeThread(c: ThreadFileCommands, rootPath: string, t: Thread, name?: string): Promise<void> {
  const e = encodeThread(t, name);
  await c.assistantThreadWrite({ rootPath, name: e.name, text: e.text, blobs: e.blobs });
}

// ---- chats saved by earlier versions ----

function restoreMessages(v: unknown): ThreadMessage[] {
  // A list of messages, or a record holding one (each entry the message or `{message}`).
  const list = Array.isArray(v) ? v : Array.isArray((v as { messages?: unknown } | null)?.messages) ? (v as { messages: unknown[] }).messages : [];
  const out: ThreadMessage[] = [];
  for (const x of list) {
    const m = ((x as { message?: unknown } | null)?.message ?? x) as Record<string, unknown> | null;
    if (!m || typeof m !== "object" || typeof m.role !== "string") continue;
    if (Array.isArray(m.parts)) out.push(m as unknown as ThreadMessage);
    else if (typeof m.content === "string") out.push({ role: m.role, parts: [{ kind: "text", text: m.content }] });
    else if (Array.isArray(m.content)) {
      const parts = m.content.flatMap((p: { type?: unknown; text?: unknown }) => (p && p.type === "text" && typeof p.text === "string" ? [{ kind: "text" as const, text: p.text }] : []));
      if (parts.length) out.push({ role: m.role, parts });
    }
  }
  return out;
}

function threadOf(meta: unknown, messages: unknown, fallbackId?: string): Thread | null {
  const m = (meta ?? {}) as { id?: unknown; title?: unknown; updatedAt?: unknown; lastMessageAt?: unknown; createdAt?: unknown };
  const id = typeof m.id === "string" ? m.id : fallbackId;
  if (!id) return null;
  const at = [m.updatedAt, m.lastMessageAt, m.createdAt].find((x) => typeof x === "number") as number | undefined;
  return { id, title: typeof m.title === "string" && m.title ? m.title : "Conversation", updatedAt: at ?? 0, messages: restoreMessages(messages) };
}

// The threads kept under one legacy key; a value that cannot be read holds none.
export function legacyThreads(raw: string | null): Thread[] {
  if (!raw) return [];
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return [];
  }
  if (Array.isArray(v)) return v.flatMap((t) => threadOf(t, (t as { messages?: unknown } | null)?.messages) ?? []);
  const o = v as { threads?: unknown; messages?: unknown; order?: unknown } | null;
  if (!o || typeof o !== "object" || !o.threads || typeof o.threads !== "object") return [];
  const byId = o.threads as Record<string, unknown>;
  const messages = (o.messages && typeof o.messages === "object" ? o.messages : {}) as Record<string, unknown>;
  const order = Array.isArray(o.order) ? o.order.filter((x): x is string => typeof x === "string" && x in byId) : [];
  const ids = [...new Set([...order, ...Object.keys(byId)])];
  return ids.flatMap((id) => threadOf(byId[id], messages[id], id) ?? []);
}

export interface Migrated {
  moved: number;
  failed: string | null;
}

// Moves the chats of the web view's storage into the library's files, once:
// a key is removed only when every one of its chats was written. A chat whose
// file exists already is not written again.
export async function migrateLegacyThreads(c: ThreadFileCommands, kv: KV, rootPath: string, existing: ReadonlySet<string>): Promise<Migrated> {
  let moved = 0;
  for (const k of LEGACY_KEYS) {
    let raw: string | null = null;
    try { raw = kv.getItem(k); } catch { /* storage unavailable */ }
    if (raw === null) continue;
    try {
      for (const t of legacyThreads(raw)) {
        if (existing.has(t.id)) continue;
        await writeThread(c, rootPath, t);
        moved++;
      }
    } catch (err) {
      return { moved, failed: errorText(err) };
    }
    try { kv.removeItem(k); } catch { /* kept for the next library */ }
  }
  return { moved, failed: null };
}
