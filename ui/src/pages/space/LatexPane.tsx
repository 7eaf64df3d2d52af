import { useCallback, useEffect, useMemo, useState } from "react";
import { readPref, writePref } from "../../formats/prefs";
import { useServices } from "../../app/services";
import { ExportDialog } from "../../features/export/ExportDialog";
import { FORMAT_MENU_ITEMS, isExportFormat, type ExportFormat } from "../../features/export/exportArgs";
import { useMenuExport } from "../../app/menuExport";
import { PdfViewer, type ViewerPrefs } from "../../features/pdf/PdfViewer";
import { emptyAnnotations } from "../../formats/annotations";
import { useStore } from "../../lib/store";
import { TextEditor } from "./DocumentsWidget";
import { engineOf, errorLines, LatexBuild, mainFileOf } from "./latexBuild";
import { ResizeHandle, useKeptWidth, type KeptWidth } from "../../components/ResizeHandle";

// The references panel beside the preview.
export const REFS_PANEL_WIDTH: KeptWidth = { key: "latex.refsPanel.width.v1", defaultPx: 380, min: 260, max: 680 };

// How long the caret rests before a following PDF moves to it.
export const FOLLOW_AFTER_MS = 400;

const VIEWER_PREFS: ViewerPrefs = { scrollMode: 0, spreadMode: 0, pageTheme: "light", zoomSensitivity: 1 };

// A .tex file of the documents widget: its source beside the built PDF, the
// build with latexmk and its error lines, SyncTeX from a line to the PDF and
// from a click in the PDF back to the line, and \cite keys of the project.
export function LatexPane({ projectDir, file, config, active, onConfig, onOpenFile }: {
  projectDir: string; file: string; config: Record<string, unknown>; active: boolean;
  onConfig?: (patch: Record<string, unknown>) => void; onOpenFile: (path: string) => void;
}) {
  const services = useServices();
  const { host, kv, assistant } = services;
  // The PDF's following of the caret and the assistant's suggestions, each a setting
  // of its own that the bar's switches change too.
  const settingsVersion = useStore(services.ui).settingsVersion;
  const follow = useMemo(() => readPref(kv, "latexSyncFollow"), [kv, settingsVersion]); // eslint-disable-line react-hooks/exhaustive-deps
  const aiSuggestions = useMemo(() => readPref(kv, "latexAiSuggestions"), [kv, settingsVersion]); // eslint-disable-line react-hooks/exhaustive-deps
  const setSetting = (name: "latexSyncFollow" | "latexAiSuggestions", on: boolean) => {
    writePref(kv, name, on);
    services.ui.set((u) => ({ ...u, settingsVersion: u.settingsVersion + 1 }));
  };
  const suggest = useCallback((before: string, after: string) => assistant.suggestLatex(before, after), [assistant]);
  const [refsOpen, setRefsOpen] = useState(false);
  const [refsWidth, setRefsWidth] = useKeptWidth(kv, REFS_PANEL_WIDTH);
  const build = useMemo(() => new LatexBuild(host, projectDir), [host, projectDir]);
  const s = useStore(build.store);
  const [pdf, setPdf] = useState<Uint8Array | null>(null);
  const [caret, setCaret] = useState(1);
  const [jump, setJump] = useState<{ line: number; nonce: number } | null>(null);
  const [pageJump, setPageJump] = useState<{ page: number; nonce: number } | null>(null);
  const [insert, setInsert] = useState<{ text: string; nonce: number } | null>(null);
  const [showLog, setShowLog] = useState(config.showLog === true);
  const [exporting, setExporting] = useState(false);
  const [exportFormat, setExportFormat] = useState<ExportFormat | undefined>(undefined);
  useMenuExport(active, FORMAT_MENU_ITEMS, (id) => {
    if (!isExportFormat(id)) return;
    setExportFormat(id);
    setExporting(true);
  });
  const engine = engineOf(config);
  const main = mainFileOf(config, file);

  useEffect(() => { void build.loadReferences(); }, [build]);
  useEffect(() => {
    const path = s.result?.pdfPath;
    if (!path) return;
    let live = true;
    host.readBinary(path).then((b) => { if (live) setPdf(b); }, () => {});
    return () => { live = false; };
  }, [host, s.result?.pdfPath, s.pdfVersion]);

  const errors = s.result ? errorLines(s.result.log) : [];
  const goToLine = (target: string, line: number) => {
    if (target !== file && !target.endsWith(`/${file.split("/").pop()}`)) {
      onOpenFile(target);
      return;
    }
    setJump({ line, nonce: Date.now() });
  };
  const runBuild = async () => {
    const r = await build.build(main, engine);
    if (r && !r.ok) setShowLog(true);
  };
  const forward = async (line = caret) => {
    const page = await build.forward(file, line);
    if (page !== null) setPageJump({ page, nonce: Date.now() });
  };
  // While following, the PDF shows the caret's line a moment after the caret stops.
  const hasPdf = !!s.result?.pdfPath;
  useEffect(() => {
    if (!follow || !hasPdf) return;
    const t = setTimeout(() => void forward(caret), FOLLOW_AFTER_MS);
    return () => clearTimeout(t);
  }, [follow, hasPdf, caret, s.pdfVersion]); // eslint-disable-line react-hooks/exhaustive-deps

  const bar = (
    <>
      <select className="small" aria-label="LaTeX engine" value={engine} onChange={(e) => onConfig?.({ engine: e.target.value })}>
        <option value="pdflatex">pdfLaTeX</option><option value="xelatex">XeLaTeX</option><option value="lualatex">LuaLaTeX</option>
      </select>
      <button className="btn small primary" id="latex-build" disabled={s.building} onClick={() => void runBuild()}>{s.building ? "Building…" : "Build"}</button>
      <button className="btn small" id="latex-forward" disabled={!s.result?.pdfPath} title="Show the caret's line in the PDF" onClick={() => void forward()}>Show in PDF</button>
      {s.references.length > 0 && (
        <select className="small" aria-label="Insert a citation" value="" onChange={(e) => { if (e.target.value) setInsert({ text: `\\cite{${e.target.value}}`, nonce: Date.now() }); }}>
          <option value="">Cite…</option>
          {s.references.map((r) => <option key={r.citeKey} value={r.citeKey}>{r.citeKey}{r.title ? ` — ${r.title}` : ""}</option>)}
        </select>
      )}
      <button className="btn small ghost" id="latex-follow" aria-pressed={follow} title="The PDF follows the caret after a build"
        onClick={() => setSetting("latexSyncFollow", !follow)}>Follow</button>
      <button className="btn small ghost" id="latex-ai-suggestions" aria-pressed={aiSuggestions} title="The assistant suggests how to go on after a pause in typing"
        onClick={() => setSetting("latexAiSuggestions", !aiSuggestions)}>Suggestions</button>
      <button className="btn small ghost" id="latex-export" title="Export the project to Word, PDF, HTML or another format" onClick={() => { setExportFormat(undefined); setExporting(true); }}>Export…</button>
      <button className="btn small ghost" id="latex-refs-toggle" aria-pressed={refsOpen} onClick={() => setRefsOpen(!refsOpen)}>References</button>
      <button className="btn small ghost" aria-pressed={showLog} onClick={() => { setShowLog(!showLog); onConfig?.({ showLog: !showLog }); }}>Log</button>
    </>
  );

  return (
    <div className="latex-pane" data-testid="latex-pane">
      {exporting && (
        <ExportDialog key={exportFormat ?? ""} format={exportFormat} source={{ kind: "latex", mainFile: main.startsWith("/") ? main : `${projectDir}/${main}` }}
          sourceName={main.split("/").pop() ?? main} sourceDir={projectDir} onClose={() => setExporting(false)} />
      )}
      <div className="latex-source">
        <TextEditor path={file} jump={jump} insert={insert} bar={bar} onCaret={setCaret} suggest={aiSuggestions ? suggest : undefined} />
        {s.result && (
          <p className={`small ${s.result.ok ? "muted" : "error-text"}`} role="status" data-testid="latex-status">
            {s.result.ok ? `Built in ${(s.result.durationMs / 1000).toFixed(1)} s.` : errors.length ? `The build failed: ${errors.length} error${errors.length === 1 ? "" : "s"}.` : "The build failed; see the log."}
          </p>
        )}
        {s.error && <p className="error-text small" role="alert">{s.error}</p>}
        {showLog && s.result && (
          <div className="latex-log" aria-label="Build log">
            {errors.length > 0 && (
              <ul className="latex-errors">
                {errors.map((e) => (
                  <li key={`${e.file}:${e.line}:${e.message}`}>
                    <button className="link-btn small" onClick={() => goToLine(e.file.startsWith("/") ? e.file : `${projectDir}/${e.file}`, e.line)}>{e.file}:{e.line}</button> {e.message}
                  </li>
                ))}
              </ul>
            )}
            <pre className="mono small">{s.result.command}{"\n"}{s.result.log}</pre>
          </div>
        )}
      </div>
      <div className="latex-pdf">
        {pdf ? (
          <PdfViewer data={pdf} initialPage={0} annotations={emptyAnnotations()} prefs={VIEWER_PREFS} active={active} jump={pageJump}
            onPrefs={() => {}} onPageChange={() => {}}
            onPoint={(p) => void build.back(p.page, p.x * p.width, p.y * p.height).then((hit) => { if (hit) goToLine(hit.file, hit.line); })} />
        ) : (
          <div className="empty"><p className="muted">{s.building ? "Building…" : "Build to see the PDF here."}</p></div>
        )}
      </div>
      {refsOpen && (
        <aside className="latex-refs" aria-label="References" style={{ width: refsWidth }}>
          <ResizeHandle label="Resize the references panel" width={refsWidth} defaultPx={REFS_PANEL_WIDTH.defaultPx} onResize={setRefsWidth} edge="left" />
          <header className="row between latex-refs-head"><h3>References</h3>
            <button className="icon-btn" aria-label="Close the references panel" onClick={() => setRefsOpen(false)}>×</button></header>
          {s.references.length === 0 ? (
            <p className="muted small">No references were found in the project's .bib files.</p>
          ) : (
            <ul className="latex-refs-list">
              {s.references.map((r) => (
                <li key={r.citeKey}>
                  <button className="link-btn small mono" title={`Insert \\cite{${r.citeKey}}`} onClick={() => setInsert({ text: `\\cite{${r.citeKey}}`, nonce: Date.now() })}>{r.citeKey}</button>
                  {r.title && <span className="small ellipsis">{r.title}</span>}
                </li>
              ))}
            </ul>
          )}
        </aside>
      )}
    </div>
  );
}
