// OpenReview for the pages: the shapes the native commands answer, their
// errors, the watch settings and the watch loop that refreshes the account's
// forums and raises a notice when one changes.
import { key, type KV } from "../../formats/prefs";
import type { Services } from "../../app/services";

export interface ApiError { code: string; message: string; status: number; retryAfterSecs: number | null }
export interface Score { value: number; label: string; max: number | null }
export interface NoteField { key: string; label: string; kind: "markdown" | "text" | "score"; text: string; score: Score | null; secondary: boolean }
export interface ForumNote {
  id: string; replyto: string | null; kind: string; invitation: string; invitationLabel: string;
  author: { role: string; label: string; anonId: string | null; signature: string };
  title: string | null; fields: NoteField[]; rating: Score | null; confidence: Score | null; recommendation: string | null;
  public: boolean; readers: string[]; cdateMs: number; tmdateMs: number; edited: boolean; byAuthors: boolean;
}
export interface Status { kind: string; label: string }
export interface ForumView {
  forumId: string; api: string; venue: { id: string; shortName: string }; number: number | null; title: string;
  authors: string[]; abstractText: string; tldr: string | null; keywords: string[]; venueLabel: string | null;
  status: Status; public: boolean; forumUrl: string; cdateMs: number; replies: ForumNote[];
}
export interface Digest { forumId: string; title: string; status: Status; unseen: number; lastActivityMs: number; seenAtMs: number; [k: string]: unknown }
export interface RatingEvent { noteId: string; reviewer: string; from: number | null; to: number; atMs: number }
export interface CachedForum { view: ForumView; digest: Digest; history: RatingEvent[] }
export interface ForumChange { kind: string; noteId: string | null; who: string; from?: number | null; to?: number | null; label?: string | null; key: string }
export interface RefreshOutcome { forum: CachedForum; changes: ForumChange[]; toNotify: ForumChange[]; first: boolean }
export interface SubmissionEntry {
  summary: { forumId: string; venueShort: string; venueLabel: string | null; number: number | null; title: string; status: Status; cdateMs: number; forumUrl: string };
  digest: Digest | null;
}
export interface ReplyField { key: string; label: string; optional: boolean; maxLength?: number | null; choices?: string[] }
export interface ReplyOption {
  invitation: string; label: string; kind: string; targets: string[]; bodyField: string; bodyMaxLength: number | null;
  titleField: ReplyField | null; extraFields: ReplyField[]; readerChoices: { value: string; label: string; mandatory: boolean }[];
  canPostNew: boolean; expdateMs: number | null; [k: string]: unknown;
}
export interface ReplyOptionsView { forumId: string; options: { option: ReplyOption; signatures: { value: string; label: string; anonymous: boolean }[] }[]; readOnly: boolean }

// The command's error: its ApiError when it sent one, else a plain message.
export function apiError(e: unknown): ApiError {
  const text = e instanceof Error ? e.message : String(e);
  try {
    const j = JSON.parse(text) as Partial<ApiError>;
    if (j && typeof j.code === "string" && typeof j.message === "string")
      return { code: j.code, message: j.message, status: j.status ?? 0, retryAfterSecs: j.retryAfterSecs ?? null };
  } catch { /* a plain message */ }
  return { code: "unknown", message: text, status: 0, retryAfterSecs: null };
}

// The checks of a reply before it is sent, with the site's own wording; null when it may go.
export function replyProblem(option: ReplyOption, body: string, title: string, extra: Record<string, string>, replyto: string, now = Date.now()): string | null {
  if (!body.trim()) return "The reply is empty.";
  const length = body.length; // UTF-16 code units, as the site counts
  if (option.bodyMaxLength != null && length > option.bodyMaxLength) return `The reply is ${length} characters; this venue allows ${option.bodyMaxLength}.`;
  if (!option.targets.includes(replyto)) return "This kind of reply can't go under that note.";
  if (!option.canPostNew) return "A reply of this kind has already been posted here. Edit it instead.";
  if (option.expdateMs != null && now >= option.expdateMs) return "This reply window has closed.";
  for (const f of option.extraFields) if (!f.optional && !(extra[f.key] ?? "").trim()) return `Fill in “${f.label}”.`;
  if (option.titleField && !option.titleField.optional && !title.trim()) return "Add a title.";
  return null;
}

export const WATCH_KEY = key("openreview-watch.v1");
export interface WatchSettings { enabled: boolean; intervalMinutes: 15 | 30 | 60 }
export const WATCH_INTERVALS = [15, 30, 60] as const;

export function readWatch(kv: KV): WatchSettings {
  try {
    const j = JSON.parse(kv.getItem(WATCH_KEY) ?? "null") as Partial<WatchSettings> | null;
    const interval = WATCH_INTERVALS.includes(j?.intervalMinutes as 15) ? (j!.intervalMinutes as WatchSettings["intervalMinutes"]) : 30;
    return { enabled: j?.enabled === true, intervalMinutes: interval };
  } catch {
    return { enabled: false, intervalMinutes: 30 };
  }
}
export const WATCH_CHANGED = "openreview-watch-changed";
export function writeWatch(kv: KV, w: WatchSettings): void {
  kv.setItem(WATCH_KEY, JSON.stringify(w));
  window.dispatchEvent(new Event(WATCH_CHANGED));
}

const CHANGE_WORDS: Record<string, string> = {
  newReview: "New review", ratingChanged: "Rating changed", reviewEdited: "Review edited", metaReview: "Meta-review",
  decision: "Decision", newRebuttal: "New rebuttal", newComment: "New comment", statusChanged: "Status changed", deleted: "Note deleted",
};
export const changeWords = (kind: string) => CHANGE_WORDS[kind] ?? kind;

// One pass of the watch: refreshes every cached forum and announces what changed.
export async function watchOnce(s: Services): Promise<void> {
  const digests = (await s.host.invoke<unknown>("openreview_cached_digests", {})) as Digest[];
  for (const d of digests) {
    try {
      const r = (await s.host.invoke<unknown>("openreview_refresh_forum", { forumId: d.forumId })) as RefreshOutcome;
      if (r.toNotify.length === 0) continue;
      const what = r.toNotify.map((c) => changeWords(c.kind) + (c.who ? ` (${c.who})` : "")).join(", ");
      s.notices.push({ level: "info", source: "OpenReview", title: `${r.forum.view.title || d.forumId}: ${what}`,
        action: { type: "open-openreview-forum", forumId: d.forumId }, key: `openreview:${d.forumId}` });
    } catch (e) {
      const err = apiError(e);
      if (err.code === "signin-required") {
        s.notices.push({ level: "warning", source: "OpenReview", title: "OpenReview needs you to sign in again",
          action: { type: "open-settings", category: "openreview" }, key: "openreview:session" });
        return;
      }
    }
  }
}

// The watch loop while the settings ask for it; the keyed "openreview:session"
// warnings for a renewal that failed. Returns the stop function.
export function startWatch(s: Services, setTimer = setTimeout, clearTimer = clearTimeout): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  const schedule = () => {
    const w = readWatch(s.kv);
    if (stopped || !w.enabled) return;
    timer = setTimer(() => void watchOnce(s).finally(schedule), w.intervalMinutes * 60_000);
  };
  schedule();
  const offSession = s.host.listen<{ state: string }>("openreview:session", (p) => {
    const state = (p as { state?: string })?.state;
    const titles: Record<string, string> = {
      "needs-code": "OpenReview needs a new sign-in code", expiring: "Your OpenReview session ends soon",
      expired: "Your OpenReview session has ended", "signed-out": "Signed out of OpenReview",
    };
    if (!state || !titles[state]) return;
    s.notices.push({ level: state === "signed-out" ? "info" : "warning", source: "OpenReview", title: titles[state],
      action: { type: "open-settings", category: "openreview" }, key: "openreview:session" });
  });
  return () => { stopped = true; if (timer) clearTimer(timer); offSession(); };
}
