// Error capture: every front-end error is redacted for analytics, kept whole in a
// small local log, and offered to the user for a report under a few limits.
import { fnv1a32Hex } from "../lib/fnv";
import { timeId } from "../lib/ids";
import { redact } from "../lib/redact";
import type { KV } from "../formats/prefs";
import type { NoticeCentre } from "./notices";

export type ErrorKind = "uncaught" | "unhandledrejection" | "render" | "console" | "manual" | "native_crash";

export interface Breadcrumb {
  activeTabKind: string | null;
  activeTabTitle: string | null;
  activeDocumentPath: string | null;
  route: string;
}

export interface ErrorLogEntry {
  id: string;
  fingerprint: string;
  kind: ErrorKind;
  errorName: string;
  message: string;
  stack: string;
  filename: string;
  lineno: number | null;
  colno: number | null;
  component: string | null;
  op: string | null;
  componentStack: string;
  route: string;
  severity: "error" | "warning";
  occurrences: number;
  firstAt: number;
  lastAt: number;
  reportedAt: number | null;
  breadcrumb: Breadcrumb | null;
  details: string;
}

export interface CaptureInput {
  kind: ErrorKind;
  error: unknown;
  filename?: string;
  lineno?: number;
  colno?: number;
  component?: string;
  op?: string;
  componentStack?: string;
  details?: string;
  context?: Record<string, unknown>;
  severity?: "error" | "warning";
}

export const LOG_KEY = "pl.errorLog.v1";
const MEMORY_ENTRIES = 25;
const STORED_ENTRIES = 5;
const DEDUPE_MS = 30_000;
const PROMPT_LIMIT = 6;
const PROMPT_GAP_MS = 45_000;

const cut = (s: string, n: number) => (s.length > n ? `${s.slice(0, n - 1)}…` : s);

export function describeError(err: unknown): { name: string; message: string; stack: string } {
  if (typeof err === "string") return { name: "String", message: err, stack: "" };
  if (err instanceof Error) return { name: err.name || "Error", message: err.message, stack: err.stack ?? "" };
  let text: string;
  try {
    text = JSON.stringify(err) ?? String(err);
  } catch {
    text = String(err);
  }
  const name = err === null ? "null" : typeof err === "object" ? (err.constructor?.name ?? "Object") : typeof err;
  return { name, message: text, stack: "" };
}

export function isCancellation(err: unknown): boolean {
  if (!err || typeof err !== "object") return false;
  const e = err as { name?: unknown; message?: unknown; type?: unknown };
  if (e.name === "AbortError") return true;
  if (e.name === "Canceled" && (e.message === "Canceled" || !e.message)) return true;
  return e.type === "cancelation";
}

// The browser's note that a size observer's callback changed the layout it was
// watching: the notifications come a frame later, nothing is lost, and it is
// no fault of the page's.
export function isResizeObserverLoop(message: unknown): boolean {
  return typeof message === "string" && /^ResizeObserver loop (completed with undelivered notifications|limit exceeded)/.test(message);
}

// The page's path and fragment with every segment that is not a plain word as ":id".
export function routeOf(path: string, hash: string): string {
  const norm = (p: string) => p.split("/").map((seg) => (seg === "" || /^[a-z][a-z0-9-]{0,23}$/.test(seg) ? seg : ":id")).join("/");
  const route = norm(path) + (hash && hash !== "#" ? `#${norm(hash.replace(/^#/, ""))}` : "");
  return route.slice(0, 255);
}

const CTX_NAME = /^[A-Za-z0-9][A-Za-z0-9_.:+-]{0,63}$/;
export function cleanContext(ctx: Record<string, unknown> | undefined): Record<string, unknown> | undefined {
  if (!ctx) return undefined;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(ctx)) {
    if (!CTX_NAME.test(k)) continue;
    if (typeof v === "boolean" || (typeof v === "number" && Number.isFinite(v)) || (typeof v === "string" && CTX_NAME.test(v)))
      out[k] = v;
  }
  return Object.keys(out).length ? out : undefined;
}

export function fingerprintOf(name: string, redactedMessage: string, redactedFile: string, line: number | null): string {
  return fnv1a32Hex(`${name}|${redactedMessage.slice(0, 80)}|${redactedFile}:${line ?? ""}`);
}

export function parseErrorLog(raw: string | null): ErrorLogEntry[] {
  if (!raw) return [];
  try {
    const v = JSON.parse(raw) as { v?: unknown; entries?: unknown };
    if (v.v !== 1 || !Array.isArray(v.entries)) return [];
    return v.entries.filter((e): e is ErrorLogEntry => !!e && typeof e === "object"
      && ["id", "fingerprint", "errorName", "message"].every((k) => typeof (e as Record<string, unknown>)[k] === "string"));
  } catch {
    return [];
  }
}

export function errorDetails(e: ErrorLogEntry): string {
  const lines = ["--- Auto-captured error details ---", `Error: ${e.errorName}: ${e.message}`];
  const where = [
    e.route && `route ${e.route}`, e.component && `component ${e.component}`, e.op && `op ${e.op}`,
    e.filename && `${e.filename}:${e.lineno ?? "?"}:${e.colno ?? "?"}`,
  ].filter(Boolean);
  if (where.length) lines.push(`Where: ${where.join(" · ")}`);
  const b = e.breadcrumb;
  if (b && (b.activeTabKind || b.activeDocumentPath || b.activeTabTitle)) {
    const parts = [b.activeTabKind && `tab ${b.activeTabKind}`,
      b.activeDocumentPath ? `editing ${b.activeDocumentPath}` : b.activeTabTitle && `on ${b.activeTabTitle}`].filter(Boolean);
    lines.push(`Context: ${parts.join(" · ")}`);
  }
  lines.push(`Kind: ${e.kind}`);
  if (e.occurrences > 1) lines.push(`Occurrences: ${e.occurrences}`);
  lines.push(`When: ${new Date(e.lastAt).toISOString()}`);
  if (e.details) lines.push("", "Details:", e.details);
  if (e.stack) lines.push("", "Stack:", cut(e.stack, 4000));
  if (e.componentStack) lines.push("", "Component stack:", e.componentStack);
  return lines.join("\n");
}

export interface CaptureDeps {
  kv?: KV;
  now?: () => number;
  notices?: NoticeCentre;
  // Sends one analytics event; the caller checks consent.
  emit?: (type: string, props: Record<string, unknown>) => void;
  breadcrumb?: () => Breadcrumb | null;
  route?: () => string;
}

export class ErrorCapture {
  entries: ErrorLogEntry[];
  private recent = new Map<string, { at: number; count: number }>();
  private prompted = new Set<string>();
  private prompts = 0;
  private lastPromptAt = -Infinity;
  private readonly now: () => number;

  constructor(private readonly deps: CaptureDeps = {}) {
    this.now = deps.now ?? Date.now;
    let raw: string | null = null;
    try {
      raw = deps.kv?.getItem(LOG_KEY) ?? null;
    } catch {
      raw = null;
    }
    this.entries = parseErrorLog(raw);
  }

  capture(input: CaptureInput): string {
    const now = this.now();
    const { name, message, stack } = describeError(input.error);
    const severity = input.severity ?? "error";
    const filename = input.filename ?? "";
    const lineno = input.lineno ?? null;
    const rMessage = redact(message);
    const rFile = redact(filename);
    const fingerprint = fingerprintOf(name, rMessage, rFile, lineno);
    const route = this.deps.route?.() ?? "";

    // Analytics: one event per fingerprint in 30 s, the repeats ride along with the next.
    if (this.recent.size >= 500) this.recent.clear();
    const seen = this.recent.get(fingerprint);
    if (seen && now - seen.at < DEDUPE_MS) {
      seen.count += 1;
    } else {
      const occurrences = (seen?.count ?? 0) + 1;
      this.recent.set(fingerprint, { at: now, count: 0 });
      try {
        this.deps.emit?.("error_occurred", {
          kind: input.kind, error_name: name, message: redact(message).slice(0, 500), stack: redact(stack).slice(0, 8000),
          filename: rFile, lineno, colno: input.colno ?? null, fingerprint, severity, component: input.component ?? null,
          op: input.op ?? null, component_stack: redact(input.componentStack ?? "").slice(0, 4000), route, occurrences,
          context: cleanContext(input.context),
        });
      } catch {
        // Analytics never raises errors of its own.
      }
    }

    // The local log keeps the unredacted error.
    const native = input.kind === "native_crash";
    const fields = {
      fingerprint, kind: input.kind, errorName: name, message: cut(message, 500), stack: cut(stack, 8000), filename,
      lineno, colno: input.colno ?? null, component: input.component ?? null, op: input.op ?? null,
      componentStack: cut(input.componentStack ?? "", 4000), route: native ? "" : route, severity,
      breadcrumb: native ? null : (this.deps.breadcrumb?.() ?? null), details: cut(input.details ?? "", 8000),
    };
    const newest = this.entries[0];
    let entry: ErrorLogEntry;
    let isNew: boolean;
    if (newest && newest.fingerprint === fingerprint) {
      entry = { ...newest, ...fields, lastAt: now, occurrences: newest.occurrences + 1 };
      this.entries = [entry, ...this.entries.slice(1)];
      isNew = false;
    } else {
      entry = { id: timeId(now), ...fields, occurrences: 1, firstAt: now, lastAt: now, reportedAt: null };
      this.entries = [entry, ...this.entries].slice(0, MEMORY_ENTRIES);
      isNew = true;
    }
    this.persist();
    if (isNew && severity === "error" && !native) this.offer(entry, now, false);
    return entry.id;
  }

  // Offers a report of an entry; the previous run's crash skips the pause between prompts.
  offer(entry: ErrorLogEntry, now = this.now(), skipGap = false, title = "Something went wrong. Report it?"): boolean {
    if (!this.deps.notices) return false;
    if (this.prompts >= PROMPT_LIMIT || this.prompted.has(entry.fingerprint) || entry.reportedAt !== null) return false;
    if (!skipGap && now - this.lastPromptAt < PROMPT_GAP_MS) return false;
    this.prompts += 1;
    this.prompted.add(entry.fingerprint);
    this.lastPromptAt = now;
    this.markReported(entry.id, now);
    const text = entry.message || entry.errorName;
    this.deps.notices.push({
      level: "warning", source: "Error", title,
      body: text.length > 140 ? `${text.slice(0, 140)}…` : text, action: { type: "report-error", errorId: entry.id },
    });
    return true;
  }

  // At start, an unreported error that is still the newest stored entry is offered.
  offerPendingAtStart(): void {
    const newest = this.entries[0];
    if (newest && newest.reportedAt === null && newest.severity === "error") this.offer(newest);
  }

  markReported(id: string, now = this.now()): void {
    this.entries = this.entries.map((e) => (e.id === id ? { ...e, reportedAt: e.reportedAt ?? now } : e));
    this.persist();
  }

  find(id: string): ErrorLogEntry | undefined {
    return this.entries.find((e) => e.id === id);
  }

  private persist(): void {
    try {
      this.deps.kv?.setItem(LOG_KEY, JSON.stringify({ v: 1, entries: this.entries.slice(0, STORED_ENTRIES) }));
    } catch {
      // A full storage keeps the log in memory.
    }
  }

  // Hooks the page's error sources; returns the undo.
  install(win: Window & { console: Console }): () => void {
    const onError = (ev: ErrorEvent) => {
      if (isCancellation(ev.error)) return;
      // Kept in the log, but not offered as a fault to report.
      const severity = !ev.error && isResizeObserverLoop(ev.message) ? "warning" : "error";
      this.capture({ kind: "uncaught", error: ev.error ?? ev.message, filename: ev.filename, lineno: ev.lineno, colno: ev.colno, severity });
    };
    const onRejection = (ev: PromiseRejectionEvent) => {
      if (isCancellation(ev.reason)) return;
      this.capture({ kind: "unhandledrejection", error: ev.reason });
    };
    win.addEventListener("error", onError);
    win.addEventListener("unhandledrejection", onRejection);
    const original = win.console.error;
    let inside = false;
    win.console.error = (...args: unknown[]) => {
      original.apply(win.console, args);
      if (inside) return;
      inside = true;
      try {
        const first = args[0];
        const text = typeof first === "string" ? first : "";
        const severity = text.startsWith("Warning:") || text.includes("Download the React DevTools") ? "warning" : "error";
        const err = args.find((a) => a instanceof Error) ?? args.map((a) => (typeof a === "string" ? a : describeError(a).message)).join(" ");
        this.capture({ kind: "console", error: err, severity });
      } finally {
        inside = false;
      }
    };
    return () => {
      win.removeEventListener("error", onError);
      win.removeEventListener("unhandledrejection", onRejection);
      win.console.error = original;
    };
  }
}
