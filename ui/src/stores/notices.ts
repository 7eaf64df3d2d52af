// The notice centre: every message of the application to the user goes here.
import { timeId } from "../lib/ids";
import { Store } from "../lib/store";
import { key, safeGet, type KV } from "../formats/prefs";

export type NoticeLevel = "error" | "warning" | "info" | "success";

export type NoticeAction =
  | { type: "open-settings"; category: string }
  | { type: "open-url"; url: string }
  | { type: "report-error"; errorId: string }
  | { type: "give-feedback" }
  | { type: "open-share"; shareUuid: string }
  | { type: "resolve-sync-conflict" }
  | { type: "open-routine"; routineId: string }
  | { type: "open-openreview-forum"; forumId: string; noteId?: string }
  | { type: "open-ai-thread"; threadId: string }
  // Puts a file (for pasting into a mail or a chat) or a text on the clipboard.
  | { type: "copy-file"; path: string }
  | { type: "open-paper"; paperId: string }
  | { type: "open-setup-guidance" }
  | { type: "copy-text"; text: string; what: string };

export interface Notice {
  id: string;
  timestamp: number;
  level: NoticeLevel;
  source: string;
  title: string;
  body?: string;
  action?: NoticeAction;
  key?: string;
}

export interface NoticeInput {
  level: NoticeLevel;
  source: string;
  title: string;
  body?: string;
  action?: NoticeAction;
  key?: string;
  system?: boolean;
}

export interface NoticeState {
  items: Notice[];
  lastSeenAt: number;
  tasksClearedAt: number;
  panelOpen: boolean;
  // Notices dismissed lately, so that the window that added one does not put it back.
  dismissed?: { id: string; at: number }[];
}

export const MAX_NOTICES = 200;
// How long a window keeps putting back a notice of its own that a write of
// another window's older view of the list dropped.
export const OWN_NOTICE_HOLD_MS = 15_000;
const STORAGE_KEY = key("notifications.v1");
const MAX_BODY = 2000;

export function unreadCount(s: NoticeState): number {
  return s.items.filter((n) => n.timestamp > s.lastSeenAt).length;
}

export function parseStoredNotices(raw: string | null): Omit<NoticeState, "panelOpen"> {
  const empty = { items: [], lastSeenAt: 0, tasksClearedAt: 0, dismissed: [] };
  if (!raw) return empty;
  try {
    const v = JSON.parse(raw) as Record<string, unknown>;
    const items = (Array.isArray(v.items) ? v.items : [])
      .filter((n): n is Notice => !!n && typeof n === "object" && typeof (n as Notice).id === "string"
        && typeof (n as Notice).title === "string" && typeof (n as Notice).timestamp === "number")
      .slice(0, MAX_NOTICES);
    let lastSeenAt = typeof v.lastSeenAt === "number" ? v.lastSeenAt : 0;
    // An older form kept the unread count; the item at that index was the last one seen.
    if (typeof v.lastSeenAt !== "number" && typeof v.unreadCount === "number")
      lastSeenAt = items[v.unreadCount]?.timestamp ?? 0;
    const dismissed = (Array.isArray(v.dismissed) ? v.dismissed : [])
      .filter((d): d is { id: string; at: number } => !!d && typeof d === "object"
        && typeof (d as { id: unknown }).id === "string" && typeof (d as { at: unknown }).at === "number")
      .slice(0, MAX_NOTICES);
    return { items, lastSeenAt, tasksClearedAt: typeof v.tasksClearedAt === "number" ? v.tasksClearedAt : 0, dismissed };
  } catch {
    return empty;
  }
}

export interface NoticeCentreDeps {
  kv?: KV;
  now?: () => number;
  // Offers a notice as a system notification; the centre decides when.
  system?: (title: string, body?: string) => void;
}

export class NoticeCentre {
  readonly store: Store<NoticeState>;
  private readonly now: () => number;
  // A write that storage refused: this window's list is then the only whole one.
  private unstored = false;
  // The notices this window added lately. Windows live in separate processes, and
  // one that writes the list from a view older than this window's write would
  // drop them: they are put back until they are surely seen by all.
  private readonly own = new Map<string, Notice>();

  constructor(private readonly deps: NoticeCentreDeps = {}) {
    this.now = deps.now ?? Date.now;
    const stored = deps.kv ? parseStoredNotices(safeGet(deps.kv, STORAGE_KEY)) : parseStoredNotices(null);
    this.store = new Store<NoticeState>({ ...stored, panelOpen: false });
  }

  push(input: NoticeInput): string {
    const s = this.current();
    const id = timeId(this.now());
    // Always newer than the last-seen time, so that a new notice is unread.
    const timestamp = Math.max(this.now(), s.lastSeenAt + 1, (s.items[0]?.timestamp ?? 0) + 1);
    const body = input.body && input.body.length > MAX_BODY ? `${input.body.slice(0, MAX_BODY)} …` : input.body;
    const notice: Notice = { id, timestamp, level: input.level, source: input.source, title: input.title };
    if (body) notice.body = body;
    if (input.action) notice.action = input.action;
    if (input.key) notice.key = input.key;
    const rest = input.key ? s.items.filter((n) => n.key !== input.key) : s.items;
    const items = [notice, ...rest].slice(0, MAX_NOTICES);
    this.own.set(id, notice);
    if (input.key) for (const [k, n] of this.own) if (n.key === input.key && k !== id) this.own.delete(k);
    this.update({ ...s, items, lastSeenAt: s.panelOpen ? timestamp : s.lastSeenAt });
    if (input.system) {
      try {
        this.deps.system?.(input.title, body);
      } catch (err) {
        console.warn("[osNotify] failed:", err);
      }
    }
    return id;
  }

  dismiss(id: string): void {
    this.own.delete(id);
    const s = this.current();
    this.update({ ...s, items: s.items.filter((n) => n.id !== id), dismissed: this.tombstones(s, [id]) });
  }

  dismissKey(k: string): void {
    for (const [id, n] of this.own) if (n.key === k) this.own.delete(id);
    const s = this.current();
    const gone = s.items.filter((n) => n.key === k).map((n) => n.id);
    this.update({ ...s, items: s.items.filter((n) => n.key !== k), dismissed: this.tombstones(s, gone) });
  }

  private tombstones(s: NoticeState, ids: string[]): { id: string; at: number }[] {
    const now = this.now();
    const kept = (s.dismissed ?? []).filter((d) => now - d.at <= 2 * OWN_NOTICE_HOLD_MS);
    return [...ids.map((id) => ({ id, at: now })), ...kept].slice(0, MAX_NOTICES);
  }

  clearAll(): void {
    this.own.clear();
    const now = this.now();
    const s = this.current();
    this.update({ ...s, items: [], lastSeenAt: Math.max(s.lastSeenAt, now), tasksClearedAt: now });
  }

  markAllRead(): void {
    const s = this.current();
    this.update({ ...s, lastSeenAt: Math.max(s.lastSeenAt, this.now(), s.items[0]?.timestamp ?? 0) });
  }

  setPanelOpen(open: boolean): void {
    const s = this.current();
    this.update({ ...s, panelOpen: open });
    if (open) this.markAllRead();
  }

  // Every main window keeps a centre over the same stored list. Each change starts from
  // the stored list, so that one window's write never drops a notice another window just
  // added.
  private current(): NoticeState {
    const s = this.store.get();
    if (!this.deps.kv || this.unstored) return s;
    const stored = parseStoredNotices(safeGet(this.deps.kv, STORAGE_KEY));
    return { ...stored, items: this.withOwn(stored), panelOpen: s.panelOpen };
  }

  // The stored list with this window's recent notices that it lacks: missing
  // since a clear-all of another window only when added after it.
  private withOwn(stored: Omit<NoticeState, "panelOpen">): Notice[] {
    const now = this.now();
    const have = new Set([...stored.items.map((n) => n.id), ...(stored.dismissed ?? []).map((d) => d.id)]);
    const back: Notice[] = [];
    for (const [id, n] of this.own) {
      if (now - n.timestamp > OWN_NOTICE_HOLD_MS || n.timestamp <= stored.tasksClearedAt) {
        this.own.delete(id);
      } else if (!have.has(id) && !(n.key && stored.items.some((m) => m.key === n.key && m.timestamp > n.timestamp))) {
        back.push(n);
      }
    }
    if (!back.length) return stored.items;
    return [...stored.items, ...back].sort((x, y) => y.timestamp - x.timestamp).slice(0, MAX_NOTICES);
  }

  // Another window changed the stored list.
  reload(): void {
    if (!this.deps.kv) return;
    const stored = parseStoredNotices(safeGet(this.deps.kv, STORAGE_KEY)).items;
    const s = this.current();
    const next = s.panelOpen ? { ...s, lastSeenAt: Math.max(s.lastSeenAt, s.items[0]?.timestamp ?? 0) } : s;
    // A write from an older view dropped some of this window's notices: they go
    // back into the stored list at once, not only at this window's next change,
    // so that the list every window and the next start read holds them.
    const putBack = s.items.length !== stored.length || s.items.some((n, i) => n.id !== stored[i]?.id);
    if (putBack && !this.unstored) this.update(next);
    else this.store.set(next);
  }

  static readonly storageKey = STORAGE_KEY;

  private update(next: NoticeState): void {
    this.store.set(next);
    if (!this.deps.kv) return;
    try {
      this.deps.kv.setItem(STORAGE_KEY, JSON.stringify({
        items: next.items, lastSeenAt: next.lastSeenAt, tasksClearedAt: next.tasksClearedAt,
        ...(next.dismissed?.length ? { dismissed: next.dismissed } : {}),
      }));
      this.unstored = false;
    } catch {
      // A full storage keeps the notices for this run.
      this.unstored = true;
    }
  }
}
