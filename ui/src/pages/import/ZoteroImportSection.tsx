// The Import page's Zotero section: the connection settings, then the import
// of the local Zotero library or the web library with its progress, cancel and report.
import { useStore } from "../../lib/store";
import { ZoteroSettingsSection } from "../../features/zotero/ZoteroSettingsSection";
import type { ZoteroStore } from "../../stores/zotero";

const PHASES: Record<string, string> = {
  fetch: "Reading the Zotero library",
  items: "Importing items",
  collections: "Collecting collections",
  done: "Finishing",
};

// Zotero keeps titles as typed, blanks at either end included.
const itemName = (title: string | null | undefined, key: string) => title?.trim() || key;

// `onImported` runs after an import that wrote papers (the Library's list reloads).
export function ZoteroImportSection({ zotero, root, onImported }: { zotero: ZoteroStore; root: string; onImported?: () => void }) {
  const s = useStore(zotero.settings);
  const run = useStore(zotero.importRun);
  const dataDir = s.draft.dataDir.trim() || s.defaultDataDir;  // as the form names it, saved or not
  const web = s.draft.source === "web";
  const userId = s.draft.userId.trim();
  // The web import takes its key from the keychain only: the user id must be the
  // saved one that a key is stored for.
  const webReady = /^\d+$/.test(userId) && userId === s.userId && s.hasKey;
  const p = run.progress;
  const r = run.report;
  const counts: [string, number][] = r
    ? [
        ["Items read", r.totalItems], ["New papers", r.imported], ["Merged into existing", r.skippedExisting], ["Failed", r.failed],
        ["PDFs", r.pdfsDownloaded], ["Other files", r.filesImported], ["Web links", r.linksImported], ["Notes", r.notesWritten],
        ["Highlights", r.annotationsImported], ["Annotations in notes", r.annotationsNoted], ["Linked files missing", r.linkedFilesMissing],
        ["Attachments failed", r.attachmentsFailed], ["Collections", r.collectionsImported],
      ]
    : [];
  return (
    <section id="import-zotero" className="import-section zotero-import" aria-labelledby="import-zotero-title">
      <h2 id="import-zotero-title">Zotero</h2>
      <p className="muted">
        Brings a Zotero library in, from Zotero on this computer or from the web library: each item becomes a paper, or merges
        into the paper it duplicates, with its files, notes, tags and PDF highlights. Zotero may stay open; its database is only read.
      </p>
      <ZoteroSettingsSection zotero={zotero} root={root} title="Connection" />
      <div className="row zotero-import-actions">
        <button id="zotero-import-start" className="btn primary" disabled={run.status === "running" || (web ? !webReady : !dataDir)} onClick={async () => {
          const rep = await zotero.startImport(root, web ? { source: "web", userId } : { source: "local", dataDir });
          if (rep?.ok && rep.imported + rep.skippedExisting > 0) onImported?.();
        }}>
          {web ? (userId ? `Import the web library of user ${userId}` : "Import the web library") : `Import from ${dataDir || "Zotero"}`}
        </button>
        {run.status === "running" && <button id="zotero-import-cancel" className="btn" onClick={() => void zotero.cancelImport()}>Cancel</button>}
      </div>
      {web && !webReady && run.status !== "running" && (
        <p id="zotero-import-web-hint" className="muted">Save the user id with its API key above to import the web library.</p>
      )}
      {run.status === "running" && (
        <div className="zotero-progress" role="status" aria-live="polite">
          <div className="progress-line">
            <b>{PHASES[p?.phase ?? "fetch"] ?? "Importing"}</b>
            {p && p.total > 0 && <span>{p.completed} of {p.total}</span>}
            {p?.currentTitle && <span className="muted">— {p.currentTitle}</span>}
          </div>
          <progress max={p?.total || 1} value={p?.total ? p.completed : undefined} />
        </div>
      )}
      {run.status === "failed" && <p id="zotero-import-error" className="form-error" role="alert">{run.error}</p>}
      {r?.ok && (
        <div id="zotero-import-report">
          {r.cancelled && (
            <p id="zotero-import-cancelled" role="status">
              Import cancelled.{r.remaining > 0 ? ` ${r.remaining} of ${r.totalItems} items were not imported; import again to bring them in.` : ""}
            </p>
          )}
          <dl className="zotero-report">
            {counts.map(([label, n]) => (
              <div key={label}><dt>{label}</dt><dd>{n}</dd></div>
            ))}
          </dl>
          {r.failures.length > 0 && (
            <ul className="zotero-failures" aria-label="Items that failed">
              {r.failures.map((f) => <li key={f.key}><b>{itemName(f.title, f.key)}</b>: {f.reason}</li>)}
            </ul>
          )}
          {(r.attachmentIssues ?? []).length > 0 && (
            <ul className="zotero-failures" aria-label="Attachments not imported">
              {r.attachmentIssues.map((a, i) => (
                <li key={`${a.itemKey}-${i}`}>
                  <b>{itemName(a.itemTitle, a.itemKey)}</b>, {a.attachment || "attachment"}{" "}
                  {a.kind === "skipped" ? "skipped" : a.kind === "missing" ? "missing" : "not imported"}: {a.reason}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </section>
  );
}
