import { useCallback, useEffect, useState } from "react";
import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import { apiError, averageScore, decisionOf, type ApiError, type CachedForum, type Digest, type SubmissionEntry } from "../../features/openreview/openreview";
import type { PageProps } from "../registry";
import "./openreview.css";

interface Account { profileId: string; name: string; email: string }

// The digests of the forums kept from earlier refreshes as rows of the list,
// and the time of the latest of those refreshes.
function savedRows(answer: unknown): { rows: SubmissionEntry[]; fetchedAtMs: number } {
  const digests = Array.isArray(answer) ? (answer as (Digest & { venueShort?: string; number?: number | null; fetchedAtMs?: number })[]) : [];
  const rows = digests.map((d) => ({
    summary: { forumId: d.forumId, venueShort: d.venueShort ?? "", venueLabel: null, number: d.number ?? null, title: d.title, status: d.status,
      cdateMs: d.lastActivityMs, forumUrl: "" },
    digest: d,
  }));
  return { rows, fetchedAtMs: Math.max(0, ...digests.map((d) => d.fetchedAtMs ?? 0)) };
}

// The signed-in account's submissions: venue, status, average score, decision
// and what is new in each forum since the last visit.
export default function OpenReviewPage(_: PageProps) {
  const s = useServices();
  const root = useStore(s.library.store).root;
  const [account, setAccount] = useState<Account | null | undefined>(undefined);
  const [rows, setRows] = useState<SubmissionEntry[] | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(false);
  const [importing, setImporting] = useState<string | null>(null);
  // Set when the list could not be fetched and the forums saved at earlier refreshes stand in.
  const [savedAt, setSavedAt] = useState<number | null>(null);
  // The decisions the cached forums state, by forum id.
  const [decisions, setDecisions] = useState<Record<string, string>>({});

  const load = useCallback(async () => {
    setBusy(true);
    setError(null);
    try {
      const a = (await s.host.invoke<unknown>("openreview_account", {})) as Account | null;
      setAccount(a);
      if (!a) return;
      let list: SubmissionEntry[];
      try {
        list = (await s.host.invoke<unknown>("openreview_list_submissions", {})) as SubmissionEntry[];
        setSavedAt(null);
      } catch (e) {
        const offline = savedRows(await s.host.invoke<unknown>("openreview_cached_digests", {}).catch(() => []));
        if (apiError(e).code !== "network" || offline.rows.length === 0) throw e;
        list = offline.rows;
        setSavedAt(offline.fetchedAtMs);
      }
      setRows(list);
      // Only a forum refreshed before has its notes here; the others show their status until then.
      const found: Record<string, string> = {};
      for (const r of list.filter((x) => x.digest)) {
        const c = (await s.host.invoke<unknown>("openreview_cached_forum", { forumId: r.summary.forumId }).catch(() => null)) as CachedForum | null;
        const d = c ? decisionOf(c.view, r.summary.status) : null;
        if (d) found[r.summary.forumId] = d;
      }
      setDecisions(found);
    } catch (e) {
      setError(apiError(e));
    } finally {
      setBusy(false);
    }
  }, [s]);
  useEffect(() => void load(), [load]);

  const importOne = async (r: SubmissionEntry) => {
    if (!root) return;
    setImporting(r.summary.forumId);
    try {
      const out = (await s.host.invoke<unknown>("openreview_import", { urlOrId: r.summary.forumUrl, parentDir: root })) as { ok: boolean; error: string | null; code: string | null };
      if (out.ok) s.notices.push({ level: "success", source: "OpenReview", title: `Imported “${r.summary.title}”` });
      else s.notices.push({ level: out.code === "already-imported" || out.code === "duplicate-title" ? "info" : "error", source: "OpenReview",
        title: out.code === "already-imported" || out.code === "duplicate-title" ? "Already in the library" : "Couldn't import the submission", body: out.error ?? undefined });
    } catch (e) {
      s.notices.push({ level: "error", source: "OpenReview", title: "Couldn't import the submission", body: apiError(e).message });
    } finally {
      setImporting(null);
    }
  };
  const openSettings = () => s.ui.set((u) => ({ ...u, settings: { open: true, pane: "openreview" } }));

  if (account === null || error?.code === "signin-required") {
    return (
      <div className="page page-openreview">
        <div className="empty">
          <h2>Sign in to OpenReview</h2>
          <p className="muted">Your submissions, their reviews and scores come from your OpenReview account.</p>
          <button className="btn primary" onClick={openSettings}>Open OpenReview settings</button>
        </div>
      </div>
    );
  }
  return (
    <div className="page page-openreview">
      <header className="or-head">
        <h2>OpenReview</h2>
        {account && <span className="muted small">{account.name || account.profileId} · {account.email}</span>}
        <span className="spacer" />
        <button className="btn" disabled={busy} onClick={() => void load()}>{busy ? "Refreshing…" : "Refresh"}</button>
      </header>
      {savedAt != null && (
        <p className="muted small" role="status">
          OpenReview can't be reached. These are your submissions as they were at the last refresh ({new Date(savedAt).toLocaleString()}).
        </p>
      )}
      {error && <p className="form-error" role="alert">{error.message}{error.retryAfterSecs ? ` Try again in ${error.retryAfterSecs} s.` : ""}</p>}
      {rows && rows.length === 0 && <p className="muted empty">You have no submissions on OpenReview.</p>}
      {rows && rows.length > 0 && (
        <table className="or-table" aria-label="Submissions">
          <thead><tr><th>Title</th><th>Venue</th><th>Status</th><th>Score</th><th>Decision</th><th>New</th><th /></tr></thead>
          <tbody>
            {rows.map((r) => {
              const d = r.digest as (SubmissionEntry["digest"] & { scores?: { score?: { value: number } | null }[] }) | null;
              const avg = averageScore(d) ?? "–";
              const decision = decisions[r.summary.forumId] ?? decisionOf(null, r.summary.status) ?? "–";
              return (
                <tr key={r.summary.forumId}>
                  <td><button className="link" onClick={() => s.tabs.open("openreview-forum", r.summary.forumId, { preview: false })}>{r.summary.title || r.summary.forumId}</button></td>
                  <td>{r.summary.venueShort}{r.summary.number != null ? ` #${r.summary.number}` : ""}</td>
                  <td><span className={`or-status or-${r.summary.status.kind}`}>{r.summary.status.label}</span></td>
                  <td>{avg}</td>
                  <td>{decision}</td>
                  <td>{d && d.unseen > 0 ? <span className="or-count" aria-label={`${d.unseen} new`}>{d.unseen}</span> : ""}</td>
                  <td>{root && r.summary.forumUrl && <button className="btn small" disabled={importing !== null} onClick={() => void importOne(r)}>{importing === r.summary.forumId ? "Importing…" : "Import"}</button>}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
