import { useEffect, useMemo, useState, type ReactNode } from "react";
import { errorText } from "../../bridge/api";
import { useServices } from "../../app/services";
import { Modal } from "../../components/Modal";
import { useStore } from "../../lib/store";
import { stageCanvases, stageDepsOf } from "../../stores/exportStage";
import { ExportToolsStore, formatBytes, TOOL_LABELS, type ExportToolName } from "../../stores/exportTools";
import {
  bibtexFor, citeKeys, DEFAULT_PREFS, defaultOutputName, FORMATS, linkedPaperIds, PREFS_KEY, readPrefs,
  type ExportChoice, type ExportFormat, type ExportPrefs, type ExportSource,
} from "./exportArgs";
import "./export.css";

interface Outcome {
  output: string;
  warnings: string[];
  mediaDir: string | null;
}

type SourceProps =
  | { source: ExportSource; sourceName: string; sourceDir: string | null; choices?: undefined; empty?: undefined }
  // A page with several things to export (a paper's notes and its file); `empty`
  // says why there is nothing when the list is empty.
  | { choices: ExportChoice[]; empty?: ReactNode; source?: undefined; sourceName?: undefined; sourceDir?: undefined };

// The Export window: a note, document file or LaTeX project to another format,
// with the library papers it links to cited in the chosen style.
// The second choice of the file dialogs: the files of every kind.
const ALL_FILES = { name: "All files", extensions: ["*"] };

export function ExportDialog(props: SourceProps & { onClose: () => void; format?: ExportFormat }) {
  const { onClose } = props;
  const choices: ExportChoice[] = props.choices
    ?? [{ id: "source", label: props.sourceName, source: props.source, sourceName: props.sourceName, sourceDir: props.sourceDir }];
  const [chosenId, setChosenId] = useState(choices[0]?.id ?? "");
  const chosen = choices.find((c) => c.id === chosenId) ?? choices[0] ?? null;
  const { host, kv, papers, api } = useServices();
  const tools = useMemo(() => new ExportToolsStore(host), [host]);
  const t = useStore(tools.store);
  // Opened from File ▸ Export on one format: that format, the other choices as last time.
  const [prefs, setPrefs] = useState<ExportPrefs>(() => {
    const saved = readPrefs(safeGet(kv, PREFS_KEY));
    return props.format ? { ...saved, format: props.format } : saved;
  });
  const [title, setTitle] = useState((chosen?.sourceName ?? "").replace(/\.[^.]+$/, ""));
  const [styles, setStyles] = useState<{ id: string; title: string }[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<Outcome | null>(null);

  useEffect(() => { void tools.load(false); }, [tools]);
  useEffect(() => {
    void host.commands.citationStylesList().then((list) => setStyles(list.map((s) => ({ id: s.id, title: s.title })))).catch(() => setStyles([]));
  }, [host]);
  const change = (patch: Partial<ExportPrefs>) => {
    const next = { ...prefs, ...patch };
    setPrefs(next);
    try { kv.setItem(PREFS_KEY, JSON.stringify(next)); } catch { /* kept for this window only */ }
  };

  const needed: ExportToolName[] = prefs.format === "pdf" ? ["pandoc", "typst"] : ["pandoc"];
  const missing = needed.filter((n) => t.tools.find((s) => s.tool === n)?.source === "missing");

  const chooseStyleFile = async () => {
    const path = await api.selectFile([{ name: "Citation styles (.csl)", extensions: ["csl"] }, ALL_FILES]).catch(() => null);
    if (path) change({ style: path });
  };
  const chooseReferenceDoc = async () => {
    const path = await api.selectFile([{ name: "Reference documents (.docx, .odt)", extensions: ["docx", "odt"] }, ALL_FILES]).catch(() => null);
    if (path) change({ referenceDoc: path });
  };

  const run = async () => {
    if (!chosen) return;
    const { source, sourceName, sourceDir } = chosen;
    setError(null);
    setDone(null);
    const name = defaultOutputName(sourceName, prefs.format);
    const ext = FORMATS.find((f) => f.id === prefs.format)!.ext;
    const output = await host.commands.dialogSaveFile<string | null>({
      opts: { defaultPath: sourceDir ? `${sourceDir}/${name}` : name, filters: [{ name: FORMATS.find((f) => f.id === prefs.format)!.label, extensions: [ext] }] },
    }).catch((e) => { setError(errorText(e)); return null; });
    if (!output) return;
    setBusy(true);
    try {
      let bibtex: string | null = null;
      let keys: Record<string, string> = {};
      if (source.kind === "markdown") {
        const ids = linkedPaperIds(source.markdown);
        const rows = papers.store.get().rows.filter((r) => ids.includes(r.id));
        const map = citeKeys(rows);
        keys = Object.fromEntries(map);
        bibtex = rows.map((r) => bibtexFor(r, map.get(r.id)!)).join("\n") || null;
      }
      // The export deletes the stage folder, whatever its outcome.
      const sent = source.kind === "markdown"
        ? { ...source, ...(await stageCanvases(stageDepsOf(host), source.markdown, source.baseDir ?? "")) }
        : source;
      const outcome = await host.commands.exportDocument<Outcome>({
        args: {
          source: sent, format: prefs.format, output, style: prefs.style || null, bibtex, citeKeys: keys,
          referenceDoc: prefs.format === "docx" && prefs.referenceDoc ? prefs.referenceDoc : null,
          paperSize: prefs.format === "pdf" ? prefs.paperSize : null, toc: prefs.toc, numberSections: prefs.numberSections,
          title: prefs.format === "html" ? title : null,
        },
      } as never);
      setDone(outcome);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title="Export" onClose={onClose} actions={<>
      <button type="button" className="btn" onClick={onClose}>Close</button>
      <button type="button" className="btn primary" id="export-run" disabled={busy || !chosen || missing.length > 0} onClick={() => void run()}>{busy ? "Exporting…" : "Export…"}</button>
    </>}>
      <div className="export-dialog form-grid">
        {!chosen && <div className="banner small" role="status" data-testid="export-nothing">{props.empty ?? "There is nothing here to export."}</div>}
        {chosen && choices.length === 1 && <p className="muted small">Exports <b>{chosen.label}</b>.</p>}
        {choices.length > 1 && (
          <label>Source
            <select id="export-source" value={chosen!.id} onChange={(e) => {
              const next = choices.find((c) => c.id === e.target.value)!;
              setChosenId(next.id);
              setTitle(next.sourceName.replace(/\.[^.]+$/, ""));
              setDone(null);
              setError(null);
            }}>
              {choices.map((c) => <option key={c.id} value={c.id}>{c.label}</option>)}
            </select>
          </label>
        )}
        <label>Format
          <select id="export-format" value={prefs.format} onChange={(e) => change({ format: e.target.value as ExportPrefs["format"] })}>
            {FORMATS.map((f) => <option key={f.id} value={f.id}>{f.label}</option>)}
          </select>
        </label>
        <label>Citation style
          <select id="export-style" value={styles.some((s) => s.id === prefs.style) || !prefs.style ? prefs.style : "__file"} onChange={(e) => { if (e.target.value === "__file") void chooseStyleFile(); else change({ style: e.target.value }); }}>
            <option value="">Chicago author-date (default)</option>
            {styles.map((s) => <option key={s.id} value={s.id}>{s.title}</option>)}
            <option value="__file">{prefs.style && !styles.some((s) => s.id === prefs.style) ? `File: ${prefs.style}` : "A CSL file…"}</option>
          </select>
        </label>
        {prefs.format === "docx" && (
          <div className="row">
            <span className="small">Reference document: {prefs.referenceDoc || <span className="muted">none</span>}</span>
            <button type="button" className="btn small" onClick={() => void chooseReferenceDoc()}>Choose…</button>
            {prefs.referenceDoc && <button type="button" className="btn small ghost" onClick={() => change({ referenceDoc: "" })}>Clear</button>}
          </div>
        )}
        {prefs.format === "pdf" && (
          <label>Paper size
            <select id="export-paper" value={prefs.paperSize} onChange={(e) => change({ paperSize: e.target.value === "letter" ? "letter" : "a4" })}>
              <option value="a4">A4</option><option value="letter">US Letter</option>
            </select>
          </label>
        )}
        {prefs.format === "html" && <label>Title <input id="export-title" value={title} onChange={(e) => setTitle(e.target.value)} /></label>}
        <label className="check"><input type="checkbox" id="export-toc" checked={prefs.toc} onChange={(e) => change({ toc: e.target.checked })} /> Table of contents</label>
        <label className="check"><input type="checkbox" id="export-numbered" checked={prefs.numberSections} onChange={(e) => change({ numberSections: e.target.checked })} /> Numbered sections</label>

        {missing.map((name) => {
          const status = t.tools.find((s) => s.tool === name)!;
          const r = t.runs[name];
          return (
            <div key={name} className="banner warning small" role="status" data-testid={`export-missing-${name}`}>
              <span>{TOOL_LABELS[name]} {status.needed} or newer is needed{status.outdated ? ` (version ${status.outdated} was found)` : ""}.{status.download ? "" : ` ${status.install}`}</span>
              {!r && status.download && <button type="button" className="btn small" id={`export-download-${name}`} onClick={() => void tools.download(name)}>Download {TOOL_LABELS[name]} {status.download.version}</button>}
              {!r && !status.download && <button type="button" className="btn small" id={`export-look-again-${name}`} disabled={t.loading} onClick={() => void tools.load(true)}>{t.loading ? "Looking…" : "Look again"}</button>}
              {r && <>
                <progress max={100} value={r.total ? Math.round((r.received / r.total) * 100) : 0} aria-label={`Downloading ${TOOL_LABELS[name]}`} />
                <span className="muted">{formatBytes(r.received)} of {formatBytes(r.total)}</span>
                <button type="button" className="btn small" onClick={() => void tools.cancel(name)}>Cancel</button>
              </>}
            </div>
          );
        })}
        {t.error && <div className="banner error small" role="alert">{t.error}</div>}
        {error && <div className="banner error small" role="alert" data-testid="export-error">{error}</div>}
        {done && (
          <div className="banner info small export-done" role="status" data-testid="export-done">
            <b>Exported to {done.output}.</b>
            {done.mediaDir && <span> Its pictures and the files it links to are in {done.mediaDir}.</span>}
            {done.warnings.length > 0 && <ul className="export-warnings">{done.warnings.map((w) => <li key={w}>{w}</li>)}</ul>}
          </div>
        )}
      </div>
    </Modal>
  );
}

function safeGet(kv: { getItem(k: string): string | null }, key: string): string | null {
  try { return kv.getItem(key); } catch { return null; }
}

export { DEFAULT_PREFS };
