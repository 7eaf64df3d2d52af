import { useEffect, useState } from "react";
import { errorText, type Api, type ReprocessOptions } from "../../../bridge/api";
import { useStore } from "../../../lib/store";
import { useServices } from "../../services";
import { ErrorLine, NumberRow, Section, usePref } from "../controls";
import type { SettingsPane } from "../registry";

type Usage = Awaited<ReturnType<Api["diskUsage"]>>;

const STEPS: [keyof ReprocessOptions, string][] = [
  ["text", "Text"], ["figures", "Figures"], ["references", "References"], ["crossref", "Crossref"], ["openalex", "OpenAlex"],
  ["autoTag", "Automatic tags"], ["downloadSource", "arXiv sources"], ["compress", "Compress PDFs"],
];

export function bytes(n: number): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i += 1; }
  return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`;
}

const STATUS_TEXT: Record<string, string> = { done: "Done", error: "Failed", cancelled: "Cancelled", running: "Running", queued: "Waiting" };

function Maintenance() {
  const s = useServices();
  const root = useStore(s.library.store).root!;
  const tasks = useStore(s.tasks.store);
  const [reprocess, setReprocess] = usePref("reprocessSettings");
  const [steps, setSteps] = useState<ReprocessOptions>({ text: true, figures: false, references: true, crossref: true, openalex: true, autoTag: true, downloadSource: false, compress: false });
  const [usage, setUsage] = useState<Usage | null>(null);
  const [tree, setTree] = useState<Awaited<ReturnType<typeof s.api.universeStats>> | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    void s.api.diskUsage(root).then(setUsage, () => setUsage(null));
    void s.api.universeStats(root).then(setTree, () => setTree(null));
  }, [s.api, root]);
  const running = [...tasks.tasks.values()].filter((t) => t.status === "running" || t.status === "queued");
  const batches = [...tasks.batches.values()];
  const recent = (tasks.listed ? [...tasks.tasks.values()].filter((t) => t.rootPath === root) : tasks.cached)
    .filter((t) => t.status !== "running" && t.status !== "queued").sort((a, b) => b.startedAt - a.startedAt).slice(0, 10);
  const run = async () => {
    setProblem(null);
    setNote(null);
    try {
      await s.api.reprocess(root, null, steps, reprocess.concurrency);
      setNote("Processing every document; the status bar shows how far it is.");
    } catch (err) {
      setProblem(errorText(err));
    }
  };
  const rebuild = async () => {
    setProblem(null);
    try {
      const r = await s.api.rebuildConnections(root);
      setNote(`Citation connections rebuilt: ${r.rows} link${r.rows === 1 ? "" : "s"}, ${r.externalsTracked} outside works.`);
    } catch (err) {
      setProblem(errorText(err));
    }
  };
  return (
    <>
      <Section title="Process every document again" description="Reads the documents again with the steps chosen, for example after an update or when metadata is missing.">
        <div className="settings-chips">
          {STEPS.map(([k, label]) => (
            <label key={k} className="chip-check"><input type="checkbox" checked={steps[k]} onChange={(e) => setSteps({ ...steps, [k]: e.target.checked })} /> {label}</label>
          ))}
        </div>
        <NumberRow id="settings-reprocess-concurrency" label="Documents at a time" value={reprocess.concurrency} min={1} max={16} onChange={(n) => setReprocess({ concurrency: Math.round(n) })} />
        <div className="row">
          <button className="btn small" id="settings-reprocess" disabled={batches.length > 0} onClick={() => void run()}>Process all documents</button>
          <button className="btn small" id="settings-rebuild-connections" onClick={() => void rebuild()}>Rebuild citation connections</button>
        </div>
        {note && <p className="small" role="status">{note}</p>}
        <ErrorLine text={problem} />
      </Section>
      <Section title="Running work">
        {running.length === 0 && batches.length === 0 && <p className="muted small">Nothing is running.</p>}
        <ul className="settings-list">
          {batches.map((b) => <li key={b.batchId}><span className="spinner" /> Processing {b.completed} of {b.total} · {b.phase}</li>)}
          {running.map((t) => (
            <li key={t.id}>
              <span className="spinner" /> <span className="ellipsis">{t.label ?? t.kind ?? "Working"}</span>
              <button className="btn link small" onClick={() => void s.api.taskCancel(t.id).catch((err: unknown) => setProblem(errorText(err)))}>Cancel</button>
            </li>
          ))}
        </ul>
      </Section>
      <Section title="Recent work" description="The last tasks of this universe; until this run's list arrives, those known from the last run.">
        {recent.length === 0 && <p className="muted small">No work recorded yet.</p>}
        <ul className="settings-list" id="settings-recent-tasks">
          {recent.map((t) => (
            <li key={t.id} data-status={t.status}>
              <span className="ellipsis">{t.label ?? t.kind ?? "Work"}</span>
              <span className="muted small">{STATUS_TEXT[t.status] ?? t.status}{t.error ? `: ${t.error}` : ""}</span>
            </li>
          ))}
        </ul>
      </Section>
      <Section title="Disk">
        <p className="small" id="settings-disk-usage">
          {usage ? `${bytes(usage.contentBytes)} in ${usage.files.toLocaleString()} files, and ${bytes(usage.historyBytes)} of git history${usage.complete ? "" : " (counting stopped early)"}.` : "…"}
        </p>
        {tree && (
          <p className="small muted" id="settings-tree-stats">
            The whole folder, with the index and git's own files: {bytes(tree.total_bytes)} in {tree.file_count.toLocaleString()} file{tree.file_count === 1 ? "" : "s"} and {tree.dir_count.toLocaleString()} folder{tree.dir_count === 1 ? "" : "s"}{tree.truncated ? " (counting stopped early)" : ""}.
          </p>
        )}
      </Section>
    </>
  );
}

export const pane: SettingsPane = {
  id: "maintenance", title: "Maintenance", group: "Universe", keywords: "reprocess pipeline tasks cancel disk usage connections rebuild",
  needsLibrary: true,
  commands: ["pipeline_reprocess_batch", "pipeline_rebuild_connections", "task_list", "task_cancel", "universe_disk_usage", "universe_stats_get"],
  Pane: Maintenance,
};
