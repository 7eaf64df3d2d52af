// The synchronisation part of the Zotero settings: how linked papers follow
// their Zotero items, a run by hand with its progress, and the last report.
import { useEffect, useState } from "react";
import type { ZoteroSyncResult } from "../../bridge/api";
import { useStore } from "../../lib/store";
import { conflictsByField, type ZoteroSyncChoices, type ZoteroSyncStore } from "../../stores/zoteroSync";
import { ZoteroCollectionFolders } from "./ZoteroCollectionFolders";

const PHASES: Record<string, string> = { fetch: "Checking Zotero", items: "Syncing items", push: "Sending changes to Zotero", done: "Finishing" };

export function ZoteroSyncReport({ report }: { report: ZoteroSyncResult }) {
  const groups = conflictsByField(report);
  return (
    <div className="zotero-sync-report" role="status" aria-label="Last Zotero sync">
      {report.ok ? (
        <p>
          {report.full ? "Full read" : "Changes since the last sync"}: {report.checked} checked, {report.updated} updated,{" "}
          {report.pushed} sent to Zotero, {report.imported} imported, {report.linked} linked
          {report.notesUpdated ? `, ${report.notesUpdated} notes` : ""}
          {report.pdfsAdded ? `, ${report.pdfsAdded} PDFs` : ""}.
        </p>
      ) : (
        <p className="form-error">{report.error}</p>
      )}
      {report.removedInZotero > 0 && (
        <div className="zotero-removed">
          <p>
            {report.removedInZotero === 1 ? "1 paper was" : `${report.removedInZotero} papers were`} removed in Zotero; their files
            are kept, and the Zotero link of each is marked as removed, so that a sync no longer changes them:
          </p>
          <ul aria-label="Papers removed in Zotero">
            {(report.removedPapers ?? []).map((p) => <li key={p.paperId}>{p.title || p.paperId}</li>)}
          </ul>
        </div>
      )}
      {groups.length > 0 && (
        <details open>
          <summary>{report.conflicts.length} conflicts</summary>
          {groups.map((g) => (
            <div key={g.field} className="zotero-sync-conflicts">
              <h4>{g.field}</h4>
              <ul>
                {g.conflicts.map((c) => (
                  <li key={`${c.paperId}-${c.field}`}>
                    <strong>{c.title || c.paperId}</strong>: library “{c.local}”, Zotero “{c.remote}” — kept {c.winner === "local" ? "the library's" : "Zotero's"}
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </details>
      )}
      {report.failures.length > 0 && (
        <details open>
          <summary>{report.failures.length} failed</summary>
          <ul>
            {report.failures.map((f, i) => (
              <li key={`${f.key}-${i}`}>{f.title ? <strong>{f.title}: </strong> : f.key ? <code>{f.key}: </code> : null}{f.reason}</li>
            ))}
          </ul>
        </details>
      )}
    </div>
  );
}

export function ZoteroSyncSection({ sync, root }: { sync: ZoteroSyncStore; root: string }) {
  const s = useStore(sync.state);
  const [draft, setDraft] = useState<ZoteroSyncChoices>(s.choices);
  useEffect(() => {
    if (!s.loaded) void sync.load(root);
  }, [sync, root, s.loaded]);
  useEffect(() => setDraft(s.choices), [s.choices]);
  const dirty = JSON.stringify(draft) !== JSON.stringify(s.choices);
  const canRun = sync.configured() && !s.running;
  const p = s.progress;

  return (
    <section className="zotero-sync" aria-label="Zotero sync">
      <h4>Sync</h4>
      <div className="zotero-grid">
        <label className="field">
          Mode
          <select id="zotero-sync-mode" className="input small" value={draft.mode} onChange={(e) => setDraft({ ...draft, mode: e.target.value as ZoteroSyncChoices["mode"] })}>
            <option value="off">Off</option>
            <option value="pull">Bring Zotero changes in</option>
            <option value="two_way">Two-way</option>
          </select>
        </label>
        <label className="field">
          When both sides changed a field
          <select id="zotero-sync-conflict" className="input small" value={draft.conflict} onChange={(e) => setDraft({ ...draft, conflict: e.target.value as ZoteroSyncChoices["conflict"] })}>
            <option value="zotero">Keep Zotero's</option>
            <option value="local">Keep the library's</option>
          </select>
        </label>
        <label className="field">
          Every (minutes)
          <input id="zotero-sync-interval" className="input small" type="number" min={1} value={draft.intervalMinutes}
            onChange={(e) => setDraft({ ...draft, intervalMinutes: Number(e.target.value) })} />
        </label>
        <label className="row">
          <input id="zotero-sync-import-new" type="checkbox" checked={draft.importNew} onChange={(e) => setDraft({ ...draft, importNew: e.target.checked })} />
          Import new Zotero items
        </label>
      </div>
      {s.source === "local" && draft.mode === "two_way" && (
        <p className="muted">The desktop database is only read: changes go to Zotero through the web library.</p>
      )}
      <div className="row zotero-actions">
        <button id="zotero-sync-save" className="btn small" disabled={!dirty || s.saving} onClick={() => void sync.saveChoices(root, draft)}>
          {s.saving ? "Saving…" : "Save sync settings"}
        </button>
        <span className="zotero-spacer" />
        <button id="zotero-sync-now" className="btn small primary" disabled={!canRun} onClick={() => void sync.run(root)}>
          {s.running ? "Syncing…" : "Sync now"}
        </button>
        <button id="zotero-sync-full" className="btn small ghost" disabled={!canRun} title="Read the whole Zotero library again"
          onClick={() => void sync.run(root, { full: true })}>Full re-read</button>
      </div>
      {!sync.configured() && <p className="muted">Save a data folder or a web user id above to sync.</p>}
      {s.running && (
        <p id="zotero-sync-progress" role="status">
          {PHASES[p?.phase ?? "fetch"] ?? "Syncing"}{p && p.total > 0 ? ` ${p.completed} of ${p.total}` : ""}{p?.currentTitle ? ` — ${p.currentTitle}` : ""}
          {p && p.total > 0 && <progress max={p.total} value={p.completed} />}
        </p>
      )}
      {s.error && !s.report && <p className="form-error" role="alert">{s.error}</p>}
      {s.status && (
        <p id="zotero-sync-status" className="muted">
          {s.status.linkedPapers} linked papers{s.status.lastSync ? ` · last sync ${new Date(s.status.lastSync).toLocaleString()}` : " · never synced"}
          {s.status.lastError ? ` · last error: ${s.status.lastError}` : ""}
        </p>
      )}
      {s.report && !s.running && <ZoteroSyncReport report={s.report} />}
      {s.loaded && sync.configured() && <ZoteroCollectionFolders sync={sync} root={root} />}
    </section>
  );
}
