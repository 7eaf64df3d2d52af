import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import { groupIssues, type NoteImportKind } from "../../stores/noteImport";
import { noteImports } from "./runs";

const PHASES: Record<string, string> = { scan: "Scanning", transform: "Importing", done: "Finishing" };
// The importer quotes names and links in backticks: shown as code, without the marks.
function IssueDetail({ text }: { text: string }) {
  const parts = text.split(/`([^`\n]+)`/);
  return <span className="muted small">{parts.map((p, i) => (i % 2 ? <code key={i}>{p}</code> : p))}</span>;
}

const count = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// The progress of a run, its cancel button, and what it did.
export function RunStatus({ kind }: { kind: NoteImportKind }) {
  const services = useServices();
  const imports = noteImports(services);
  const run = useStore(imports.runs[kind]);
  const { progress, result } = run;
  const wroteNotes = !!result && (result.importedNotes > 0 || result.copiedAttachments > 0);
  const pct = progress && progress.total > 0 ? Math.round((100 * progress.completed) / progress.total) : null;
  return (
    <div className="import-status" aria-live="polite">
      {run.running && (
        <div className="progress-line" role="status">
          <span className="spinner" />
          <span>{progress ? PHASES[progress.phase] ?? progress.phase : "Starting"}{progress && progress.total > 0 ? ` ${progress.completed} of ${progress.total}` : ""}</span>
          {pct !== null && <progress max={100} value={pct} aria-label="Import progress" />}
          {progress?.currentPath && <span className="muted small ellipsis mono">{progress.currentPath}</span>}
          <span className="spacer" />
          <button type="button" className="btn small" disabled={run.cancelling} onClick={() => void imports.cancel(kind)}>
            {run.cancelling ? "Cancelling…" : "Cancel"}
          </button>
        </div>
      )}
      {run.error && <div className="banner error" role="alert">{run.error}</div>}
      {result && (
        <div className="import-result">
          <div className="row">
            <span className="count" data-count="imported">{result.importedNotes} imported</span>
            <span className="count" data-count="merged">{result.mergedNotes} merged into papers</span>
            <span className="count" data-count="attachments">{count(result.copiedAttachments, "attachment")} copied</span>
            <span className="count" data-count="skipped">{result.skipped} skipped</span>
            {"skippedCsvs" in result && <span className="count" data-count="csv">{count(result.skippedCsvs, "database (CSV)", "databases (CSV)")} left out</span>}
            <span className="spacer" />
            {/* Everything merged into papers: nothing was written under notes to show. */}
            {wroteNotes && <button type="button" className="btn small primary" onClick={() => {
              services.notes.load().catch(() => {});
              services.tabs.open("folder", result.destPath);
            }}>Show in notes</button>}
          </div>
          {wroteNotes && <div className="muted small mono ellipsis">{result.destPath}</div>}
          {result.replacedUnfinished > 0 && (
            <div className="banner info small" role="status" data-testid="import-replaced">
              An earlier import of this {kind === "notion" ? "export" : "vault"} was interrupted before it finished.
              Its incomplete notes were discarded; this import holds the whole {kind === "notion" ? "export" : "vault"}.
            </div>
          )}
          {result.issues.length > 0 && (
            <div className="import-issues">
              {groupIssues(result.issues).map((g) => (
                <details key={g.kind} data-kind={g.kind}>
                  <summary><span className="tag">{g.kind.replace(/_/g, " ")}</span> {g.items.length}</summary>
                  <ul className="import-issue-list">
                    {g.items.slice(0, 200).map((i, n) => (
                      <li key={n}><span className="mono small">{i.source || "—"}</span> <IssueDetail text={i.detail} /></li>
                    ))}
                    {g.items.length > 200 && <li className="muted small">and {g.items.length - 200} more</li>}
                  </ul>
                </details>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
