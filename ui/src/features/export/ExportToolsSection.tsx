import { useEffect, useMemo } from "react";
import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import { ExportToolsStore, formatBytes, TOOL_LABELS, type ExportToolName, type ToolStatus } from "../../stores/exportTools";

const ROLE: Record<ExportToolName, string> = {
  pandoc: "converts every export",
  typst: "typesets PDF exports",
};

// Settings → Integrations: the export tools, where they were found, and the
// program's own pinned copy of each.
export default function ExportToolsSection() {
  const { host } = useServices();
  const store = useMemo(() => new ExportToolsStore(host), [host]);
  useEffect(() => void store.load(false), [store]);
  return <ExportToolsPanel store={store} />;
}

export function ExportToolsPanel({ store }: { store: ExportToolsStore }) {
  const s = useStore(store.store);
  return (
    <div className="export-tools" aria-label="Export tools">
      <h3>Export tools</h3>
      <p className="muted small">Export converts notes and documents with Pandoc, and PDFs need Typst. A copy on this computer is used when it is new enough; otherwise download a checked copy here.</p>
      {s.tools.map((t) => <ToolRow key={t.tool} status={t} store={store} />)}
      <div className="row">
        <button type="button" className="btn" id="export-tools-refresh" disabled={s.loading} onClick={() => void store.load(true)}>Look again</button>
        {s.loading && <span className="spinner" aria-label="Looking for the tools" />}
      </div>
      {s.error && (
        <div className="notice error" role="alert">
          <span>{s.error}</span>
          <button type="button" className="btn small" onClick={() => store.dismissError()}>Dismiss</button>
        </div>
      )}
    </div>
  );
}

function ToolRow({ status, store }: { status: ToolStatus; store: ExportToolsStore }) {
  const s = useStore(store.store);
  const run = s.runs[status.tool];
  const label = TOOL_LABELS[status.tool];
  const where =
    status.source === "missing"
      ? `${status.outdated ? `Only version ${status.outdated} was found` : "Not found on this computer"}; ${label} ${status.needed} or newer is needed.`
      : `${status.source === "downloaded" ? "Downloaded copy" : "Installed"}: version ${status.version} at ${status.path}`;
  const percent = run && run.total > 0 ? Math.min(100, Math.round((run.received / run.total) * 100)) : 0;
  return (
    <section className="export-tool" data-tool={status.tool} aria-label={label}>
      <h4>{label} <span className="muted small">— {ROLE[status.tool]}</span></h4>
      <p className="small" data-testid={`export-tool-${status.tool}-where`}>{where}</p>
      {status.source === "missing" && !status.download && <p className="small muted" data-testid={`export-tool-${status.tool}-install`}>{status.install}</p>}
      <div className="row">
        {status.download && !run && (
          <button type="button" className="btn" id={`export-tool-${status.tool}-download`} onClick={() => void store.download(status.tool)}>
            {status.downloaded ? `Download ${label} ${status.download.version} again` : `Download ${label} ${status.download.version}`}
            {status.download.sizeBytes ? ` (${formatBytes(status.download.sizeBytes)})` : ""}
          </button>
        )}
        {status.downloaded && !run && (
          <button type="button" className="btn" id={`export-tool-${status.tool}-remove`} onClick={() => void store.remove(status.tool)}>Remove the downloaded copy</button>
        )}
        {run?.action === "download" && (
          <>
            <progress max={100} value={percent} aria-label={`Downloading ${label}`} />
            <span className="muted small" role="status">{formatBytes(run.received)} of {formatBytes(run.total)}</span>
            <button type="button" className="btn" id={`export-tool-${status.tool}-cancel`} onClick={() => void store.cancel(status.tool)}>Cancel</button>
          </>
        )}
        {run?.action === "remove" && <span className="spinner" aria-label={`Removing ${label}`} />}
      </div>
    </section>
  );
}
