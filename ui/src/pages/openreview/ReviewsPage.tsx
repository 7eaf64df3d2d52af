import { useCallback, useEffect, useMemo, useState, type ReactElement } from "react";
import { giveConsent, hasConsent } from "../../stores/openreviewConsent";
import { useServices } from "../../app/services";
import { errorText } from "../../bridge/api";
import { useStore } from "../../lib/store";
import { OPENREVIEW_REPLY_PROMPT, replyDraftMessage, replyDraftText } from "../../stores/assistantPrompt";
import { isLocalAddress } from "../../stores/openreviewTool";
import { libraryFiles } from "../../stores/libraryFiles";
import {
  apiError, changeWords, replyProblem, type ApiError, type CachedForum, type ForumChange, type ForumNote, type ForumView, type RefreshOutcome, type ReplyOptionsView,
} from "../../features/openreview/openreview";
import type { PageProps } from "../registry";
import "./openreview.css";

// The words a score's label adds to its number: none when the label only
// repeats the number or names the field ("rating 5" under "Rating 5").
export function scoreWords(score: { value: number; label: string }): string {
  return score.label.replace(/\d+(?:\.\d+)?/g, " ").replace(/\b(?:rating|score)\b/gi, " ").replace(/[\s:·.,\-–/]+/g, " ").trim();
}

const KIND_WORDS: Record<string, string> = {
  review: "Review", metaReview: "Meta-review", decision: "Decision", rebuttal: "Rebuttal", comment: "Comment", withdrawal: "Withdrawal", other: "Note",
};

// The forum as one Markdown note: the submission, then every note in thread
// order (a reply right under the note it answers), each with its scores and
// its fields as they read on the page.
export function reviewsMarkdown(view: ForumView): string {
  const lines: string[] = [`# Reviews: ${view.title || view.forumId}`, ""];
  const where = [view.venueLabel ?? view.venue.shortName, view.number != null ? `#${view.number}` : null, view.status.label].filter(Boolean).join(" · ");
  if (where) lines.push(where, "");
  lines.push(`Forum: ${view.forumUrl}`, "");
  const under = new Map<string, ForumNote[]>();
  for (const r of view.replies) {
    const parent = r.replyto && view.replies.some((x) => x.id === r.replyto) ? r.replyto : view.forumId;
    under.set(parent, [...(under.get(parent) ?? []), r]);
  }
  const walk = (parent: string, depth: number) => {
    for (const r of under.get(parent) ?? []) {
      const head = `${KIND_WORDS[r.kind] ?? r.invitationLabel} by ${r.author.label}`;
      lines.push(`${"#".repeat(Math.min(2 + depth, 6))} ${head}${r.title ? `: ${r.title}` : ""}`, "");
      const meta = [
        `${new Date(r.cdateMs).toISOString().slice(0, 10)}${r.edited ? " (edited)" : ""}`,
        r.rating ? `Rating ${r.rating.value}${r.rating.max ? `/${r.rating.max}` : ""}${scoreWords(r.rating) ? ` (${r.rating.label})` : ""}` : null,
        r.confidence ? `Confidence ${r.confidence.value}` : null,
        r.recommendation,
        r.public ? null : `Readers: ${r.readers.join(", ")}`,
      ].filter(Boolean);
      lines.push(`*${meta.join(" · ")}*`, "");
      for (const f of r.fields.filter((x) => !x.secondary && x.text.trim())) lines.push(`**${f.label}**`, "", f.text.trim(), "");
      walk(r.id, depth + 1);
    }
  };
  walk(view.forumId, 0);
  return `${lines.join("\n").trimEnd()}\n`;
}

// A file name from a title: no path separators or characters that other
// systems refuse, and not too long.
function noteStem(title: string): string {
  const clean = title.replace(/[\\/:*?"<>|#^[\]\u0000-\u001f]+/g, " ").replace(/\s+/g, " ").trim().slice(0, 80).trim();
  return `Reviews - ${clean || "OpenReview forum"}`;
}

// One forum: the cached copy at once, then the site's; replies threaded under
// the note they answer, scores with their history, what is new since the last
// visit, and the reply forms open to the account.
export default function ReviewsPage({ entityKey: forumId, active }: PageProps) {
  const s = useServices();
  const [forum, setForum] = useState<CachedForum | null>(null);
  const [changes, setChanges] = useState<ForumChange[]>([]);
  const [error, setError] = useState<ApiError | null>(null);
  const [loading, setLoading] = useState(true);
  const [seenAt, setSeenAt] = useState<number | null>(null);
  // The replies the user posted from this page: their own, never "new" to them.
  const [ownIds, setOwnIds] = useState<Set<string>>(() => new Set());
  // Saving the reviews to a note: the notice before the first save of a forum
  // with non-public notes, and the outcome.
  const [askNotes, setAskNotes] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<{ path?: string; error?: string } | null>(null);

  const refresh = useCallback(async () => {
    setLoading(true);
    try {
      const r = (await s.host.invoke<unknown>("openreview_refresh_forum", { forumId })) as RefreshOutcome;
      setForum(r.forum);
      setChanges(r.changes);
      setError(null);
    } catch (e) {
      setError(apiError(e));
    } finally {
      setLoading(false);
    }
  }, [s, forumId]);

  useEffect(() => {
    let live = true;
    void s.host.invoke<unknown>("openreview_cached_forum", { forumId }).then((c: unknown) => {
      if (!live) return;
      if (c) { setForum(c as CachedForum); setSeenAt((c as CachedForum).digest.seenAtMs); }
    }, () => {}).finally(() => { if (live) void refresh(); });
    return () => { live = false; };
  }, [s, forumId, refresh]);

  // Read once shown: what was new stays marked on the page until it is left.
  useEffect(() => {
    if (!active || !forum) return;
    if (seenAt === null) setSeenAt(forum.digest.seenAtMs);
    void s.host.invoke<unknown>("openreview_mark_seen", { forumId }).catch(() => {});
  }, [s, forumId, active, forum?.view.forumId]); // eslint-disable-line react-hooks/exhaustive-deps

  const view = forum?.view;
  const children = useMemo(() => {
    const m = new Map<string, ForumNote[]>();
    for (const r of view?.replies ?? []) {
      const parent = r.replyto && view?.replies.some((x) => x.id === r.replyto) ? r.replyto : forumId;
      m.set(parent, [...(m.get(parent) ?? []), r]);
    }
    return m;
  }, [view, forumId]);
  const otherChanges = changes.filter((c) => !c.noteId || !ownIds.has(c.noteId));
  const changedIds = new Set(otherChanges.map((c) => c.noteId).filter(Boolean) as string[]);
  const isNew = (r: ForumNote) =>
    !ownIds.has(r.id) && (changedIds.has(r.id) || (seenAt !== null && Math.max(r.cdateMs, r.edited ? r.tmdateMs : 0) > seenAt));
  const historyOf = (id: string) => (forum?.history ?? []).filter((h) => h.noteId === id);
  const ratings = (view?.replies ?? []).filter((r) => r.kind === "review" && r.rating).map((r) => r.rating!.value);
  const avg = ratings.length ? (ratings.reduce((a, b) => a + b, 0) / ratings.length).toFixed(2) : null;

  const saveToNotes = async (accepted: boolean) => {
    if (!view) return;
    const hidden = !view.public || view.replies.some((r) => !r.public);
    if (hidden && !accepted && !hasConsent(s.kv, "notes", forumId)) { setAskNotes(true); return; }
    if (accepted) giveConsent(s.kv, "notes", forumId);
    setAskNotes(false);
    const lib = s.library.store.get();
    if (lib.status !== "open" || !lib.root) { setSaved({ error: "Open a library to save the reviews to its notes." }); return; }
    setSaving(true);
    setSaved(null);
    try {
      const path = await libraryFiles(s).createFree(`${lib.root.replace(/\/+$/, "")}/notes`, noteStem(view.title), ".md");
      await s.api.writeText(path, reviewsMarkdown(view));
      setSaved({ path });
      void s.notes.load().catch(() => {});
    } catch (e) {
      setSaved({ error: `The reviews could not be saved to notes: ${errorText(e)}` });
    } finally {
      setSaving(false);
    }
  };

  const thread = (parent: string, depth: number): ReactElement[] =>
    (children.get(parent) ?? []).map((r) => (
      <li key={r.id} className={`or-note or-kind-${r.kind}${isNew(r) ? " or-new" : ""}`} style={{ marginLeft: Math.min(depth, 4) * 16 }}>
        <div className="or-note-head">
          <b>{KIND_WORDS[r.kind] ?? r.invitationLabel}</b>
          <span className="muted small">{r.author.label} · {new Date(r.cdateMs).toLocaleString()}{r.edited ? " · edited" : ""}</span>
          {isNew(r) && <span className="or-mark" title="Changed since your last visit">changed since your last visit</span>}
          {r.rating && <span className="or-score" aria-label="Rating">Rating {r.rating.value}{r.rating.max ? `/${r.rating.max}` : ""}{scoreWords(r.rating) ? ` · ${r.rating.label}` : ""}</span>}
          {r.confidence && <span className="or-score muted">Confidence {r.confidence.value}</span>}
          {r.recommendation && <span className="or-score">{r.recommendation}</span>}
        </div>
        {historyOf(r.id).filter((h) => h.from !== null).map((h) => (
          <p key={h.atMs} className="muted small">Rating {h.from} → {h.to} on {new Date(h.atMs).toLocaleDateString()}</p>
        ))}
        {r.title && <h4>{r.title}</h4>}
        <dl className="or-fields">
          {r.fields.filter((f) => !f.secondary).map((f) => (
            <div key={f.key}><dt>{f.label}</dt><dd className={f.kind === "markdown" ? "or-markdown" : ""}>{f.text}</dd></div>
          ))}
        </dl>
        <ul className="or-thread">{thread(r.id, depth + 1)}</ul>
      </li>
    ));

  return (
    <div className="page page-openreview-forum">
      <header className="or-head">
        <h2>{view?.title || "Reviews"}</h2>
        {view && <span className={`or-status or-${view.status.kind}`}>{view.status.label}</span>}
        {view && <span className="muted small">{view.venue.shortName}{view.number != null ? ` · #${view.number}` : ""}{avg ? ` · average rating ${avg}` : ""}</span>}
        <span className="spacer" />
        {view && <button className="btn" data-action="save-reviews" disabled={saving} onClick={() => void saveToNotes(false)}
          title="Writes this forum's reviews and replies into one Markdown note of the library.">{saving ? "Saving…" : "Save reviews to notes"}</button>}
        <button className="btn" disabled={loading} onClick={() => void refresh()}>{loading ? "Refreshing…" : "Refresh"}</button>
      </header>
      {askNotes && (
        <div className="or-draft-confirm or-notes-confirm" role="alertdialog" aria-label="Save non-public reviews">
          <p className="small">Some notes of this forum are not public. A note in your library keeps their text for anyone who can read the library, and it goes wherever the library is synced or shared. Save them anyway? A yes holds for this forum.</p>
          <div className="row">
            <button type="button" className="btn small primary" onClick={() => void saveToNotes(true)}>Save them</button>
            <button type="button" className="btn small ghost" onClick={() => setAskNotes(false)}>Don't save</button>
          </div>
        </div>
      )}
      {saved?.error && <p className="form-error small" role="alert">{saved.error}</p>}
      {saved?.path && (
        <p className="small or-saved" role="status">Saved to {saved.path.split("/").pop()}.{" "}
          <button className="btn small ghost" onClick={() => s.tabs.open("note", saved.path!)}>Open the note</button>
        </p>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error.message}{error.retryAfterSecs ? ` Try again in ${error.retryAfterSecs} s.` : ""}
          {error.code === "signin-required" && <> <button className="btn small" onClick={() => s.ui.set((u) => ({ ...u, settings: { open: true, pane: "openreview" } }))}>Sign in</button></>}
        </p>
      )}
      {otherChanges.length > 0 && (
        <p className="or-changes" role="status">Since the last refresh: {otherChanges.map((c) => changeWords(c.kind) + (c.who ? ` (${c.who})` : "")).join(", ")}</p>
      )}
      {!view && loading && <p className="muted">Loading the discussion…</p>}
      {view && (
        <>
          {view.abstractText && <p className="or-abstract">{view.abstractText}</p>}
          <ul className="or-thread" aria-label="Discussion">{thread(forumId, 0)}</ul>
          <ReplyBox forumId={forumId} view={view} onPosted={(noteId, r) => {
            if (noteId) setOwnIds((ids) => new Set(ids).add(noteId));
            if (r) { setForum(r.forum); setChanges(r.changes); }
            // Seen with the reply in it: the next visit does not show it as new either.
            if (noteId) void s.host.invoke<unknown>("openreview_mark_seen", { forumId }).catch(() => {});
          }} />
        </>
      )}
    </div>
  );
}

// The reply a model drafts from the note being answered, at a temperature
// that keeps it close to the review's points.
const DRAFT_TEMPERATURE = 0.4;

function ReplyBox({ forumId, view, onPosted }: { forumId: string; view: ForumView; onPosted: (noteId: string | null, r: RefreshOutcome | null) => void }) {
  const s = useServices();
  useStore(s.assistant.store);  // the draft button follows the provider settings
  const [drafting, setDrafting] = useState(false);
  // A non-public review waits for the user's yes before it goes to a provider off this computer.
  const [askPrivate, setAskPrivate] = useState(false);
  // The reply text before the last draft replaced it.
  const [before, setBefore] = useState<string | null>(null);
  const [options, setOptions] = useState<ReplyOptionsView | null>(null);
  const [chosen, setChosen] = useState(0);
  const [replyto, setReplyto] = useState(forumId);
  const [signature, setSignature] = useState("");
  const [body, setBody] = useState("");
  const [title, setTitle] = useState("");
  const [extra, setExtra] = useState<Record<string, string>>({});
  const [readers, setReaders] = useState<string[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [landed, setLanded] = useState<string | null>(null);

  useEffect(() => {
    void s.host.invoke<unknown>("openreview_reply_options", { forumId }).then((v: unknown) => setOptions(v as ReplyOptionsView), (e: unknown) => setProblem(apiError(e).message));
  }, [s, forumId]);
  const o = options?.options[chosen];
  useEffect(() => { setAskPrivate(false); }, [replyto]);
  useEffect(() => {
    if (!o) return;
    setSignature(o.signatures[0]?.value ?? "");
    setReplyto(o.option.targets.includes(forumId) ? forumId : o.option.targets[0] ?? forumId);
    setReaders(o.option.readerChoices.map((r) => r.value));
  }, [o, forumId]);

  if (!options) return null;
  if (options.readOnly) return <p className="muted small">Replies to this venue can only be posted on the OpenReview site.</p>;
  if (!o) return <p className="muted small">No reply is open to you in this forum.</p>;
  const answering = view.replies.find((r) => r.id === replyto) ?? null;
  const canDraft = s.assistant.providerReady();
  const draft = async (sendPrivate: boolean) => {
    if (!answering) return;
    if ((!answering.public || !view.public) && !sendPrivate && !hasConsent(s.kv, "ai", forumId) && !isLocalAddress(s.assistant.providerAddress())) {
      setAskPrivate(true);
      return;
    }
    // A yes holds for the forum's other non-public notes too.
    if (sendPrivate) giveConsent(s.kv, "ai", forumId);
    setAskPrivate(false);
    setProblem(null);
    setLanded(null);
    setDrafting(true);
    try {
      const message = replyDraftMessage({
        paperTitle: view.title, venue: view.venueLabel ?? view.venue.shortName, abstract: view.abstractText, notes: body,
        review: { kind: (KIND_WORDS[answering.kind] ?? answering.invitationLabel ?? "note").toLowerCase(), by: answering.author.label, title: answering.title,
          fields: answering.fields.map((f) => ({ label: f.label, text: f.text })) },
      });
      const text = replyDraftText(await s.assistant.answerOnce(OPENREVIEW_REPLY_PROMPT, message, DRAFT_TEMPERATURE));
      if (!text) throw new Error("The assistant answered with an empty draft.");
      setBefore(body);
      setBody(text);
    } catch (e) {
      setProblem(`The draft could not be written: ${errorText(e)}`);
    } finally {
      setDrafting(false);
    }
  };
  const post = async () => {
    const p = replyProblem(o.option, body, title, extra, replyto);
    setProblem(p);
    if (p) return;
    setBusy(true);
    try {
      const r = (await s.host.invoke<unknown>("openreview_post_reply", { args: { forumId, invitation: o.option.invitation, replyto, signature, readers,
        title: o.option.titleField ? title : null, body, extra, noteId: null } })) as { noteId: string; refreshed: RefreshOutcome | null; confirmedAfterTimeout: boolean };
      setLanded(r.noteId || "posted");
      setBefore(null);
      setBody("");
      setTitle("");
      onPosted(r.noteId || null, r.refreshed);
    } catch (e) {
      const err = apiError(e);
      setProblem(err.message + (err.retryAfterSecs ? ` Try again in ${err.retryAfterSecs} s.` : ""));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="or-reply" onSubmit={(e) => { e.preventDefault(); void post(); }} aria-label="Reply">
      <h3>Reply</h3>
      <div className="or-reply-row">
        {options.options.length > 1 && (
          <select className="input small" aria-label="Kind of reply" value={chosen} onChange={(e) => setChosen(Number(e.target.value))}>
            {options.options.map((x, i) => <option key={x.option.invitation} value={i}>{x.option.label}</option>)}
          </select>
        )}
        <select className="input small" aria-label="Sign as" value={signature} onChange={(e) => setSignature(e.target.value)}>
          {o.signatures.map((x) => <option key={x.value} value={x.value}>{x.label}</option>)}
        </select>
        {o.option.targets.length > 1 && (
          <select className="input small" aria-label="In reply to" value={replyto} onChange={(e) => setReplyto(e.target.value)}>
            {o.option.targets.map((t) => <option key={t} value={t}>{t === forumId ? "The submission" : t}</option>)}
          </select>
        )}
      </div>
      {o.option.titleField && <input className="input" aria-label="Title" placeholder="Title" value={title} onChange={(e) => setTitle(e.target.value)} />}
      <textarea className="input" aria-label="Reply text" rows={6} value={body} readOnly={drafting} onChange={(e) => setBody(e.target.value)} />
      {canDraft && (answering ? (
        <div className="or-reply-row or-draft">
          <button type="button" className="btn small" data-action="draft-reply" disabled={drafting || busy} onClick={() => void draft(false)}
            title="The assistant drafts a point-by-point answer to this note; you edit it before posting.">{drafting ? "Drafting…" : "Draft with the assistant"}</button>
          {drafting && <div className="spinner" aria-label="Drafting the reply" />}
          {before !== null && !drafting && (
            <button type="button" className="btn small ghost" data-action="restore-reply" onClick={() => { setBody(before); setBefore(null); }}>
              {before.trim() ? "Put back my text" : "Clear the draft"}
            </button>
          )}
          {before !== null && !drafting && <span className="muted small">A draft: check it and fill in every TODO before posting.</span>}
        </div>
      ) : o.option.targets.some((t) => t !== forumId) && (
        <p className="muted small">To draft a reply with the assistant, choose the note you answer under “In reply to”.</p>
      ))}
      {askPrivate && (
        <div className="or-draft-confirm" role="alertdialog" aria-label="Send a non-public review">
          <p className="small">This review is not public. Send it to the assistant's provider, which is not on this computer? A yes holds for the other notes of this forum.</p>
          <div className="row">
            <button type="button" className="btn small primary" onClick={() => void draft(true)}>Send it</button>
            <button type="button" className="btn small ghost" onClick={() => setAskPrivate(false)}>Don't send</button>
          </div>
        </div>
      )}
      <p className="muted small">{body.length}{o.option.bodyMaxLength ? ` / ${o.option.bodyMaxLength}` : ""} characters</p>
      {o.option.extraFields.map((f) => (
        <label key={f.key} className="or-extra">{f.label}
          <input className="input small" value={extra[f.key] ?? ""} onChange={(e) => setExtra({ ...extra, [f.key]: e.target.value })} />
        </label>
      ))}
      {o.option.readerChoices.length > 0 && (
        <fieldset className="or-readers"><legend className="small">Readers</legend>
          {o.option.readerChoices.map((r) => (
            <label key={r.value} className="small">
              <input type="checkbox" disabled={r.mandatory} checked={readers.includes(r.value)}
                onChange={(e) => setReaders(e.target.checked ? [...readers, r.value] : readers.filter((x) => x !== r.value))} /> {r.label}
            </label>
          ))}
        </fieldset>
      )}
      {problem && <p className="form-error small" role="alert">{problem}</p>}
      {landed && <p className="small" role="status">Your reply is posted.</p>}
      <button className="btn primary" type="submit" disabled={busy}>{busy ? "Posting…" : "Post reply"}</button>
    </form>
  );
}
