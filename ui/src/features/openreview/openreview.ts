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

// The decision a submission's forum states: the latest decision note's
// recommendation, else, once the venue has decided, its status label.
export function decisionOf(view: ForumView | null | undefined, status: Status): string | null {
  const notes = view?.replies ?? [];
  for (let i = notes.length - 1; i >= 0; i--) {
    const rec = notes[i].kind === "decision" ? notes[i].recommendation?.trim() : "";
    if (rec) return rec;
  }
  return status.kind === "accepted" || status.kind === "rejected" ? status.label : null;
}

// The mean of a digest's review ratings, two decimals; null without one.
export function averageScore(digest: { scores?: { score?: { value: number } | null }[] } | null | undefined): string | null {
  const values = (digest?.scores ?? []).map((x) => x.score?.value).filter((v): v is number => typeof v === "number" && Number.isFinite(v));
  return values.length ? (values.reduce((a, b) => a + b, 0) / values.length).toFixed(2) : null;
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
export interface WatchSettings { enabled: boolean; minutes: 15 | 30 | 60 }
export const WATCH_INTERVALS = [15, 30, 60] as const;
const FIRST_WATCH_MS = 60_000;

export function readWatch(kv: KV): WatchSettings {
  try {
    const j = JSON.parse(kv.getItem(WATCH_KEY) ?? "null") as Partial<WatchSettings> | null;
    const minutes = WATCH_INTERVALS.includes(j?.minutes as 15) ? (j!.minutes as WatchSettings["minutes"]) : 15;
    return { enabled: j?.enabled !== false, minutes };
  } catch {
    return { enabled: true, minutes: 15 };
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
const ORDER = ["decision", "metaReview", "statusChanged", "ratingChanged", "newReview", "newComment", "newRebuttal", "reviewEdited", "deleted"];
const line = (c: ForumChange) => {
  if (c.kind === "ratingChanged") return `${c.who || "A reviewer"}: rating ${c.from ?? "–"} → ${c.to ?? "–"}`;
  if (c.kind === "decision" || c.kind === "statusChanged") return `${changeWords(c.kind)}${c.label ? `: ${c.label}` : ""}`;
  return changeWords(c.kind) + (c.who ? ` (${c.who})` : "");
};

// The notice of one submission's changes.
export function changeNotice(title: string, changes: ForumChange[]): { title: string; body: string } {
  const paper = title.length > 90 ? title.slice(0, 87) + "…" : title;
  const sorted = [...changes].sort((a, b) => ORDER.indexOf(a.kind) - ORDER.indexOf(b.kind));
  if (sorted.length === 1) return { title: line(sorted[0]), body: paper };
  const lines = sorted.slice(0, 4).map(line);
  if (sorted.length > 4) lines.push(`and ${sorted.length - 4} more`);
  return { title: `${sorted.length} updates on your submission`, body: [paper, ...lines].join("\n") };
}

const SESSION_KEY = "openreview-session";
const SESSION_TITLES: Record<string, string> = {
  "needs-code": "OpenReview needs a sign-in code", expiring: "Your OpenReview session ends soon", expired: "Your OpenReview session ended",
};

// One pass of the watch: refreshes each submission under review and announces what changed.
export async function watchOnce(s: Services): Promise<void> {
  const account = await s.host.invoke<unknown>("openreview_account", {}).catch(() => null);
  if (!account) return;
  let rows: SubmissionEntry[];
  try {
    rows = (await s.host.invoke<unknown>("openreview_list_submissions", {})) as SubmissionEntry[];
  } catch {
    return;
  }
  for (const row of rows.filter((r) => r.summary.status.kind === "underReview")) {
    try {
      const r = (await s.host.invoke<unknown>("openreview_refresh_forum", { forumId: row.summary.forumId })) as RefreshOutcome;
      // A forum's first refresh only records its state.
      if (r.first || r.toNotify.length === 0) continue;
      const n = changeNotice(r.forum.view.title || row.summary.title, r.toNotify);
      s.notices.push({ level: "info", source: "OpenReview", title: n.title, body: n.body, system: true,
        action: { type: "open-openreview-forum", forumId: row.summary.forumId } });
    } catch {
      // A forum that cannot be refreshed now is tried again on the next round.
    }
  }
}

// The watch loop while the settings ask for it, and the keyed session warnings.
// Returns the stop function.
export function startWatch(s: Services, setTimer = setTimeout, clearTimer = clearTimeout): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  const schedule = (ms: number) => {
    const w = readWatch(s.kv);
    if (stopped || !w.enabled) return;
    timer = setTimer(() => void watchOnce(s).finally(() => schedule(readWatch(s.kv).minutes * 60_000)), ms);
  };
  schedule(FIRST_WATCH_MS);
  const offSession = s.host.listen<{ state: string }>("openreview:session", (p) => {
    const state = (p as { state?: string })?.state;
    if (state === "signed-out") { s.notices.dismissKey(SESSION_KEY); return; }
    if (!state) return;
    s.notices.push({ level: "warning", source: "OpenReview", title: SESSION_TITLES[state] ?? SESSION_TITLES.expired,
      body: "Sign in again to keep getting alerts about your reviews.", system: state !== "expiring",
      action: { type: "open-settings", category: "openreview" }, key: SESSION_KEY });
  });
  return () => { stopped = true; if (timer) clearTimer(timer); offSession(); };
}
