import { useMemo, useState } from "react";
import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import { MaintenanceStore } from "../../stores/maintenance";

// The index of the open library: rebuild, reconcile, the one-shot migrations.
export default function MaintenancePane() {
  const { host, api, library, papers } = useServices();
  const { root } = useStore(library.store);
  const store = useMemo(() => (root ? new MaintenanceStore(host, api, root, () => void papers.load(root, true)) : null), [host, api, root, papers]);
  if (!store || !root) return <div className="empty"><p className="muted">Open a library to look after its index.</p></div>;
  return <Pane store={store} />;
}

function Pane({ store }: { store: MaintenanceStore }) {
  const s = useStore(store.store);
  const [clean, setClean] = useState(true);
  const busy = s.busy !== null;
  const r = s.rebuild;
  return (
    <div className="maintenance-pane">
      <section aria-label="Rebuild the index">
        <h4>Search index</h4>
        <p className="muted small">The index is made from the paper folders and can always be made again.</p>
        <div className="row">
          <button type="button" className="btn" id="maint-rebuild" disabled={busy} onClick={() => void store.rebuild(clean)}>Rebuild index</button>
          <label className="check small"><input type="checkbox" checked={clean} onChange={(e) => setClean(e.target.checked)} /> Start from an empty index</label>
          {s.busy === "rebuild" && <span className="spinner" />}
          {r && <span className="muted small" role="status">{r.done ? "Done: " : "So far: "}{r.scanned} folders, {r.imported} indexed, {r.errors} failed{r.done ? `, ${r.edges} citations` : ""}</span>}
        </div>
        <div className="row">
          <button type="button" className="btn" id="maint-reconcile" disabled={busy} onClick={() => void store.reconcile()}>Bring index up to date</button>
          {s.busy === "reconcile" && <span className="spinner" />}
          {s.reconcile && <span className="muted small" role="status">
            {s.reconcile.scanned} papers, {s.reconcile.reindexed} re-indexed, {s.reconcile.deleted} removed, {s.reconcile.backfilled} dated
            {s.reconcile.connectionsRebuilt ? ", citations rebuilt" : ""}
            {!s.reconcile.complete ? ` — the library could not be read in full (${s.reconcile.problem ?? "unknown"}); nothing was removed` : ""}
            {s.reconcile.unindexed.length > 0 ? `, ${s.reconcile.unindexed.length} left out` : ""}
          </span>}
        </div>
        {s.reconcile && s.reconcile.unindexed.length > 0 && (
          <div className="small" role="alert" aria-label="Papers left out of the index">
            <p>Left out of the index (mend or remove the file, then bring the index up to date again):</p>
            <ul>{s.reconcile.unindexed.map((u) => <li key={u.folder} className="mono">{u.reason}</li>)}</ul>
          </div>
        )}
      </section>
      <section aria-label="Metadata migrations">
        <h4>One-time updates of metadata.yaml</h4>
        <div className="row">
          <button type="button" className="btn" id="maint-yaml" disabled={busy} onClick={() => void store.migrateYaml()}>Rewrite in the current form</button>
          {s.yamlRewritten !== null && <span className="muted small">{s.yamlRewritten} files rewritten</span>}
        </div>
        <div className="row">
          <button type="button" className="btn" id="maint-comments" disabled={busy} onClick={() => void store.migrateComments()}>Move comments into notes</button>
          {s.commentsMoved !== null && <span className="muted small">{s.commentsMoved} comments moved</span>}
        </div>
      </section>
      <section aria-label="Schema migrations">
        <div className="row">
          <h4>Index schema</h4>
          <button type="button" className="btn small" id="maint-status" disabled={busy} onClick={() => void store.loadStatus()}>Show</button>
        </div>
        {s.status && (
          <table><tbody>
            {s.status.map((m) => (
              <tr key={m.id}><td className="mono">{m.id}</td><td>{m.description}</td><td>{m.applied ? `applied ${m.appliedAt ? new Date(m.appliedAt).toLocaleDateString() : ""}` : "pending"}</td></tr>
            ))}
          </tbody></table>
        )}
      </section>
      {s.error && <div className="banner error" role="alert">{s.error}</div>}
    </div>
  );
}
