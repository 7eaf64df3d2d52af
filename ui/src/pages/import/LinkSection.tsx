// Links, identifiers, DOI lists and local files: the first section of the Import page.
import { useEffect, useState } from "react";
import { errorText } from "../../bridge/api";
import { useServices, type Services } from "../../app/services";
import { readPref } from "../../formats/prefs";
import { classifyInput } from "../../lib/importClassify";
import { useStore } from "../../lib/store";
import { importHint, LinkImportStore, LOCAL_TYPES, type ImportProgress } from "../../stores/linkImport";

const stores = new WeakMap<object, LinkImportStore>();

// One store per window, so that a batch outlives the page that started it.
export function linkImports(s: Pick<Services, "api" | "notices" | "host" | "papers" | "kv">): LinkImportStore {
  let store = stores.get(s.api);
  if (!store) {
    store = new LinkImportStore({
      api: s.api, notices: s.notices,
      channel: (on) => s.host.bridge.channel(on),
      rows: () => s.papers.store.get().rows,
      reload: (root) => s.papers.load(root, true),
      concurrency: () => readPref(s.kv, "reprocessSettings").concurrency,
    });
    stores.set(s.api, store);
  }
  return store;
}

const STAGES: Record<ImportProgress["stage"], string> = {
  resolving: "Resolving DOIs", fetching: "Fetching", extracting: "Extracting", updating: "Updating the library", done: "Done",
};

export function stageText(p: ImportProgress): string {
  if (p.stage === "fetching") return p.total > 0 ? `Fetched ${p.completed} of ${p.total}` : "Fetching";
  if (p.stage === "resolving" && p.total > 0) return `Resolving DOIs ${p.completed} of ${p.total}`;
  return STAGES[p.stage];
}

function timeLeft(ms: number): string {
  const s = Math.round(ms / 1000);
  return s < 60 ? `about ${s} s left` : `about ${Math.round(s / 60)} min left`;
}

export function LinkSection({ root }: { root: string }) {
  const services = useServices();
  const imports = linkImports(services);
  const run = useStore(imports.store);
  const [text, setText] = useState("");
  const [file, setFile] = useState<string | null>(null);
  const [title, setTitle] = useState("");
  const [authors, setAuthors] = useState("");
  const [abstract, setAbstract] = useState("");
  const [snapshot, setSnapshot] = useState(true);
  const [browseError, setBrowseError] = useState<string | null>(null);
  const tokens = classifyInput(text);
  const single = !!file || tokens.length === 1;
  const web = !file && tokens.length === 1 && tokens[0].kind === "web";
  const hint = importHint(text, file);
  const refusing = !file && tokens.some((t) => t.kind === "unknown");

  // What another program or the tray handed over: a shared file is imported
  // as a local file, a shared text fills the input.
  useEffect(() => {
    let live = true;
    void services.api.quickActionTakePending().catch(() => null);
    void services.api.incomingShareTakePending().then((shares) => {
      if (!live || !Array.isArray(shares)) return;
      const f = shares.find((s) => s.kind === "file");
      const t = shares.filter((s) => s.kind === "text").map((s) => (s as { text: string }).text).join("\n");
      if (f && f.kind === "file") setFile(f.path);
      else if (t) setText(t);
    }).catch(() => {});
    return () => { live = false; };
  }, [services.api]);

  const browse = async () => {
    setBrowseError(null);
    try {
      const picked = await services.api.selectFile([{ name: "Documents", extensions: LOCAL_TYPES }]);
      if (picked) setFile(picked);
    } catch (err) {
      setBrowseError(errorText(err));
    }
  };
  const submit = async () => {
    const extras = single ? {
      ...(title.trim() ? { title: title.trim() } : {}),
      ...(authors.trim() ? { authors: authors.split(/[;,\n]/).map((a) => a.trim()).filter(Boolean) } : {}),
      ...(abstract.trim() ? { abstract: abstract.trim() } : {}),
      ...(web && snapshot ? { snapshotPdf: true } : {}),
    } : {};
    const ran = await imports.run(root, text, file, extras);
    if (ran) {
      setText(""); setFile(null); setTitle(""); setAuthors(""); setAbstract("");
    }
  };
  const p = run.progress;
  return (
    <form className="panel-form" aria-label="Import links, identifiers or a file" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
      <label className="field"><span>Links or identifiers</span>
        <textarea id="link-import-input" className="input mono" rows={3} value={text} disabled={!!file}
          placeholder="https://arxiv.org/abs/2401.01234, 10.1145/…, one or many"
          onChange={(e) => setText(e.target.value)} />
      </label>
      <div className="row">
        <button type="button" id="link-import-browse" className="btn" onClick={() => void browse()}>Browse file…</button>
        {file && <span className="chip mono ellipsis" data-testid="link-import-file">{file}
          <button type="button" className="icon-btn" aria-label="Clear the file" onClick={() => setFile(null)}>×</button></span>}
      </div>
      <div id="link-import-hint" className={`muted small${refusing ? " form-error" : ""}`} aria-live="polite">
        {hint.map((h) => <div key={h}>{h}</div>)}
      </div>
      {browseError && <div className="banner error" role="alert">{browseError}</div>}
      {single && (
        <details className="import-extras">
          <summary className="small">Title, authors and abstract (optional)</summary>
          <label className="field"><span>Title</span><input id="link-import-title" className="input" value={title} onChange={(e) => setTitle(e.target.value)} /></label>
          <label className="field"><span>Authors</span><input id="link-import-authors" className="input" placeholder="Separated by commas" value={authors} onChange={(e) => setAuthors(e.target.value)} /></label>
          <label className="field"><span>Abstract</span><textarea id="link-import-abstract" className="input" rows={3} value={abstract} onChange={(e) => setAbstract(e.target.value)} /></label>
        </details>
      )}
      {web && <label className="check small"><input type="checkbox" checked={snapshot} onChange={(e) => setSnapshot(e.target.checked)} /> Save a PDF snapshot of the page</label>}
      <button type="submit" id="link-import-start" className="btn primary" disabled={run.running || (!file && (tokens.length === 0 || refusing))}>Import</button>
      {run.refused && <div className="banner error" role="alert">{run.refused}</div>}
      {p && (run.running || p.stage === "done") && (
        <div className="progress-line" role="status" id="link-import-progress" data-stage={p.stage}>
          {run.running && <span className="spinner" />}
          <span>{stageText(p)}</span>
          {p.wait !== null && <span className="muted small">wait {p.wait} s</span>}
          {run.running && p.stage === "fetching" && p.etaMs !== null && p.etaMs > 0 && <span className="muted small">{timeLeft(p.etaMs)}</span>}
          {p.total > 0 && p.stage === "fetching" && <progress max={p.total} value={p.completed} aria-label="Import progress" />}
          {p.current && <span className="muted small ellipsis mono">{p.current}</span>}
        </div>
      )}
    </form>
  );
}
