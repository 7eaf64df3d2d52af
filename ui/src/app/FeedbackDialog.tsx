import { useEffect, useState } from "react";
import { Modal } from "../components/Modal";
import { errorText, isMissingCommand } from "../bridge/api";
import { nativeBuilt } from "../bridge/pendingCommands";
import { useStore } from "../lib/store";
import { errorDetails } from "../stores/errors";
import { countSentFeedback } from "../stores/startHealth";
import { useServices } from "./services";

const DRAFT_KEY = "pl.feedbackDraft.v1";

interface Draft {
  v: 1;
  name: string;
  email: string;
  anonymous: boolean;
  comment: string;
  diagnostics: string | null;
  attachmentPaths: string[];
  overallRating: number | null;
}

function readDraft(raw: string | null): Draft {
  const empty: Draft = { v: 1, name: "", email: "", anonymous: false, comment: "", diagnostics: null, attachmentPaths: [], overallRating: null };
  try {
    const d = JSON.parse(raw ?? "") as Draft;
    return d && d.v === 1 ? { ...empty, ...d } : empty;
  } catch {
    return empty;
  }
}

// The service's own words from its answer, when it gave some.
function serviceMessage(body: string): string | null {
  try {
    const j = JSON.parse(body) as { message?: unknown; error?: unknown };
    const m = typeof j.message === "string" ? j.message : typeof j.error === "string" ? j.error : null;
    return m ? m.slice(0, 300) : null;
  } catch {
    return null;
  }
}

// After this many seconds without an answer the dialog says it is still sending.
export const SLOW_SEND_S = 2;

export function FeedbackDialog() {
  const { ui, kv, errors, account, api, notices, host } = useServices();
  const fb = useStore(ui).feedback;
  const acc = useStore(account.store);
  const [draft, setDraftState] = useState<Draft>(() => readDraft(kv.getItem(DRAFT_KEY)));
  const [sending, setSending] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  // Seconds since Send while the site has not answered: a long upload says so.
  const [waited, setWaited] = useState(0);
  useEffect(() => {
    if (!sending) return;
    const started = Date.now();
    setWaited(0);
    const timer = setInterval(() => setWaited(Math.floor((Date.now() - started) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [sending]);
  // On opening, files of the draft that are gone since leave it.
  useEffect(() => {
    if (!fb.open) return;
    const paths = readDraft(kv.getItem(DRAFT_KEY)).attachmentPaths;
    if (!paths.length) return;
    let live = true;
    void Promise.all(paths.map((p) => api.exists(p).then((yes) => yes === true, () => true))).then((kept) => {
      if (!live || kept.every(Boolean)) return;
      const gone = new Set(paths.filter((_, i) => !kept[i]));
      setDraftState((d) => {
        const next = { ...d, attachmentPaths: d.attachmentPaths.filter((p) => !gone.has(p)) };
        try { kv.setItem(DRAFT_KEY, JSON.stringify(next)); } catch { /* kept in memory */ }
        return next;
      });
    });
    return () => { live = false; };
  }, [fb.open]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!fb.open) return null;
  const entry = fb.errorId ? errors.find(fb.errorId) : undefined;
  const diagnostics = entry ? errorDetails(entry) : draft.diagnostics;
  const setDraft = (patch: Partial<Draft>) => {
    const next = { ...draft, ...patch };
    setDraftState(next);
    try { kv.setItem(DRAFT_KEY, JSON.stringify(next)); } catch { /* kept in memory */ }
  };
  const attachFailed = (body: string) => notices.push({ level: "error", source: "Feedback", title: "Couldn't add the attachment", body });
  // A typed path is attached only when the file is there.
  const attachPath = async (path: string) => {
    const name = path.split("/").pop() || path;
    try {
      if (!(await api.exists(path))) return attachFailed(`${name} was not found.`);
    } catch (err) {
      return attachFailed(`${name}: ${errorText(err)}`);
    }
    setDraftState((d) => {
      const next = { ...d, attachmentPaths: [...new Set([...d.attachmentPaths, path])] };
      try { kv.setItem(DRAFT_KEY, JSON.stringify(next)); } catch { /* kept in memory */ }
      return next;
    });
  };
  const close = () => ui.set((u) => ({ ...u, feedback: { open: false, errorId: null } }));
  const signedIn = !!acc.session;
  const send = async () => {
    const site = acc.siteUrl.trim();
    if (!site) return setProblem("Set the Orvanta site URL in Settings before sending feedback.");
    if (!acc.session?.token) return setProblem("Sign in to Orvanta first.");
    setSending(true);
    setProblem(null);
    try {
      const answer = await api.submitFeedback({
        baseUrl: site, apiKey: acc.session.token, name: signedIn || draft.anonymous ? null : draft.name, email: signedIn || draft.anonymous ? null : draft.email,
        anonymous: draft.anonymous, comment: diagnostics ? `${draft.comment}\n\n${diagnostics}` : draft.comment,
        attachmentPaths: draft.attachmentPaths, appVersion: host.meta.version || null, platform: host.capabilities.platform, overallRating: draft.overallRating,
      });
      if (answer?.ok) {
        notices.push({ level: "success", source: "Feedback", title: "Feedback sent", body: serviceMessage(answer.body) ?? "Thanks, we got it." });
        countSentFeedback(kv, Date.now());
        try { kv.removeItem(DRAFT_KEY); } catch { /* nothing stored */ }
        setDraftState(readDraft(null));
        close();
      } else {
        const body = answer?.body ?? "";
        const text = /^\s*</.test(body) ? `The server rejected the report (HTTP ${answer?.status}). Please try again later.` : body ? body.slice(0, 300) : `HTTP ${answer?.status}`;
        notices.push({ level: "error", source: "Feedback", title: "Couldn't send feedback", body: text });
        setProblem(`The site answered: ${serviceMessage(body) ?? text}`);
      }
    } catch (err) {
      notices.push({ level: "error", source: "Feedback", title: "Couldn't send feedback", body: isMissingCommand(err) ? "Sending feedback is not available in this build." : errorText(err) });
    } finally {
      setSending(false);
    }
  };
  return (
    <Modal title="Send feedback" onClose={close} wide actions={<>
      <button className="btn" onClick={close}>Cancel</button>
      <button className="btn primary" disabled={sending || (!draft.comment.trim() && !diagnostics)} onClick={() => void send()}>{sending ? "Sending…" : "Send"}</button>
    </>}>
      <textarea className="input area" autoFocus placeholder={diagnostics ? "What were you doing when this happened? (optional)" : "What's on your mind?"}
        value={draft.comment} onChange={(e) => setDraft({ comment: e.target.value })} />
      <div className="rating"><span>How would you rate Orvanta overall?</span>
        {[1, 2, 3, 4, 5].map((n) => <button key={n} className={`star ${draft.overallRating !== null && n <= draft.overallRating ? "on" : ""}`} aria-label={`${n} of 5`} onClick={() => setDraft({ overallRating: n })}>★</button>)}
      </div>
      <label className="check"><input type="checkbox" checked={draft.anonymous} onChange={(e) => setDraft({ anonymous: e.target.checked })} /> Submit anonymously</label>
      {!signedIn && !draft.anonymous && (
        <div className="row">
          <input className="input" placeholder="Name" value={draft.name} onChange={(e) => setDraft({ name: e.target.value })} />
          <input className="input" placeholder="E-mail" value={draft.email} onChange={(e) => setDraft({ email: e.target.value })} />
        </div>
      )}
      <div className="feedback-attachments">
        {draft.attachmentPaths.map((p) => (
          <span key={p} className="chip" title={p}>{p.split("/").pop()}
            <button className="btn ghost small" aria-label={`Remove ${p.split("/").pop()}`} onClick={() => setDraft({ attachmentPaths: draft.attachmentPaths.filter((x) => x !== p) })}>×</button>
          </span>
        ))}
        {nativeBuilt("dialog_select_files") ? (
          <button className="btn small" id="feedback-attach" onClick={() => void api.selectFiles().then((paths) => {
            if (paths?.length) setDraft({ attachmentPaths: [...new Set([...draft.attachmentPaths, ...paths])] });
          }).catch((err) => attachFailed(errorText(err)))}>Attach files…</button>
        ) : (
          <input className="input small" id="feedback-attach-path" placeholder="Attach a file by its path, then Enter"
            onKeyDown={(e) => {
              const v = e.currentTarget.value.trim();
              if (e.key === "Enter" && v) { void attachPath(v); e.currentTarget.value = ""; }
            }} />
        )}
      </div>
      {sending && waited >= SLOW_SEND_S && (
        <p className="muted small" role="status" id="feedback-progress">
          {`Still sending… ${waited} s${draft.attachmentPaths.length ? `, with ${draft.attachmentPaths.length} attached ${draft.attachmentPaths.length === 1 ? "file" : "files"}` : ""}. The dialog closes when the site has answered.`}
        </p>
      )}
      {diagnostics && <details><summary>Error details attached</summary><pre className="diag">{diagnostics}</pre></details>}
      {problem && <p className="form-error">{problem}</p>}
      <p className="muted small">{signedIn ? "We send your comment, rating, attachments, app version, and operating system. Unless you submit anonymously, it's linked to your Orvanta account." : ""}</p>
      <p className="muted small">App version {host.meta.version || "-"} · {host.capabilities.platform || "-"}</p>
    </Modal>
  );
}
