// Links, identifiers, DOI lists and local files: the first section of the Import page.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge/api";
import { useServices } from "../../app/services";
import { classifyInput, classifyToken } from "../../lib/importClassify";
import { useKeptWidth } from "../../components/ResizeHandle";
import { ImportPeek, IMPORT_PEEK_WIDTH, type PeekItem } from "./ImportPeek";
import { useStore } from "../../lib/store";
import { finishedText, importHint, linkImports, LOCAL_TYPES, stageText } from "../../stores/linkImport";
import { carriesFiles, droppedItems, fileUriList, localPathOf, type DroppedItem } from "../../stores/droppedFiles";
import { useFileDrop } from "../../stores/nativeDrops";

function timeLeft(ms: number): string {
  const s = Math.round(ms / 1000);
  return s < 60 ? `about ${s} s left` : `about ${Math.round(s / 60)} min left`;
}

// The local file a text names when it is one whole "file://" address (a name
// after its last slash), else null.
function fileOfAddress(text: string): string | null {
  const paths = fileUriList(text);
  return paths?.length === 1 && !paths[0].endsWith("/") ? paths[0] : null;
}

export function LinkSection({ root }: { root: string }) {
  const services = useServices();
  const imports = linkImports(services);
  const run = useStore(imports.store);
  const [text, setTextState] = useState("");
  // The field's text as last set, for the answers of checks that come later.
  const textNow = useRef("");
  const setText = (t: string) => { textNow.current = t; setTextState(t); };
  const [file, setFileState] = useState<string | null>(null);
  const [title, setTitle] = useState("");
  const [authors, setAuthors] = useState("");
  const [abstract, setAbstract] = useState("");
  const [snapshot, setSnapshot] = useState(true);
  const [browseError, setBrowseError] = useState<string | null>(null);
  const [dropping, setDropping] = useState(false);
  const [staging, setStaging] = useState<string | null>(null);
  // A file's address in the field, whole or still being typed, counts as that file.
  const typedFile = file ? null : fileOfAddress(text);
  const chosen = file ?? typedFile;
  const tokens = classifyInput(text);
  const web = !chosen && tokens.length === 1 && tokens[0].kind === "web";
  // What the native side said of the typed address's file: null while not asked.
  const [checked, setChecked] = useState<{ path: string; refusal: string | null } | null>(null);
  const typedChecked = typedFile && checked?.path === typedFile ? checked : null;
  const typedRefusal = typedChecked?.refusal ?? null;
  // A typed file is offered only once the native side has said it may be read.
  const typedPending = !!typedFile && !typedChecked;
  const hint = typedRefusal ? [typedRefusal]
    : typedPending ? [`Looking at ${typedFile!.split("/").pop() || typedFile}…`] : importHint(text, chosen);
  // A refused typed file is offered nothing: no preview item, no extra fields.
  const single = (!!chosen && !typedRefusal) || (!chosen && tokens.length === 1);
  const refusing = !!typedRefusal || (!chosen && tokens.some((t) => t.kind === "unknown"));
  const papers = useStore(services.papers.store);
  const [peek, setPeek] = useState<PeekItem | null>(null);
  const [peekWidth, setPeekWidth] = useKeptWidth(services.kv, IMPORT_PEEK_WIDTH);
  const baseName = (t: string) => t.split("/").pop() ?? t;
  // The items the preview can show: what the form holds now, else what the
  // last run did.
  const queued: PeekItem[] = chosen ? (typedRefusal ? [] : [{ kind: "file", text: chosen }])
    : tokens.flatMap((t) => (t.kind === "unknown" ? [] : [{ kind: t.kind, text: t.text }]));
  const items: PeekItem[] = queued.length > 0 || text.trim() ? queued
    : (run.results ?? []).map((o) => {
      const kind = classifyToken(o.target);
      return { kind: kind === "unknown" ? "file" : kind, text: o.target };
    });
  const outcomeOf = (item: PeekItem) => run.results?.find((o) => o.target === item.text || (item.kind === "file" && o.target === baseName(item.text))) ?? null;
  const same = (a: PeekItem, b: PeekItem) => a.text === b.text || (a.kind === "file" && b.kind === "file" && baseName(a.text) === baseName(b.text));
  const peeked = peek ? items.find((i) => same(i, peek)) ?? null : null;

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

  // A file chosen anew: the last run's status belongs to what it imported.
  const setFile = (path: string | null) => {
    if (path) imports.forgetFinished();
    setFileState(path);
  };
  // A file named by a typed (or pasted) address is checked as soon as it is
  // one: the native side reads no file the researcher did not pick, so one it
  // may not read is refused under the field before anything is offered, and
  // the typed text stays. Answers the refusal, or null.
  const checkTyped = async (path: string): Promise<string | null> => {
    const refusal = checked?.path === path ? checked.refusal : await imports.typedFileRefusal(path);
    setChecked({ path, refusal });
    return refusal;
  };
  // A readable file's whole address becomes that file, unless the text changed meanwhile.
  const takeTyped = async (value: string, path: string): Promise<boolean> => {
    if (await checkTyped(path)) return false;
    if (textNow.current === value) {
      setText("");
      setFile(path);
    }
    return true;
  };
  // While an address is typed, its file is checked once the typing pauses.
  useEffect(() => {
    if (!typedFile || checked?.path === typedFile) return;
    let live = true;
    const timer = setTimeout(() => {
      void imports.typedFileRefusal(typedFile).then((refusal) => { if (live) setChecked({ path: typedFile, refusal }); });
    }, 250);
    return () => { live = false; clearTimeout(timer); };
  }, [typedFile, checked, imports]);

  const browse = async () => {
    setBrowseError(null);
    try {
      const picked = await services.api.selectFile([{ name: "Documents", extensions: LOCAL_TYPES }]);
      if (picked) setFile(picked);
    } catch (err) {
      setBrowseError(errorText(err));
    }
  };
  // A file dropped on the field is chosen as Browse file… chooses it; several
  // are imported at once. Bytes without a path are staged first.
  const drop = async (items: DroppedItem[]) => {
    setBrowseError(null);
    if (items.length > 1) {
      await imports.importDropped(root, items);
      return;
    }
    setStaging(items[0].name);
    try {
      const path = await localPathOf(services.api, items[0]);
      setText("");
      setFile(path);
    } catch (err) {
      setBrowseError(`${items[0].name} could not be taken in: ${errorText(err)}`);
    } finally {
      setStaging(null);
    }
  };
  // Files dropped from another program, as the native side took them; links fill the field.
  const dropRef = useFileDrop<HTMLFormElement>((d) => {
    setDropping(false);
    if (d.items.length) { void drop(d.items); return; }
    if (d.links.length && !file) setText([textNow.current.trim(), ...d.links].filter(Boolean).join("\n"));
  });
  // A file's address pasted or dropped into the field is that file at once; a
  // typed one only when it is whole (the field is left, or Import pressed):
  // read at its third slash it would be the file "/".
  const typed = (value: string, how: string | undefined) => {
    const whole = how === "insertFromPaste" || how === "insertFromDrop" || value.length - text.length > 1;
    const path = whole ? fileOfAddress(value) : null;
    if (value.trim()) imports.forgetFinished();
    setText(value);
    if (path) void takeTyped(value, path);
  };
  const settle = () => {
    if (typedFile) void takeTyped(text, typedFile);
  };
  const submit = async () => {
    if (typedFile && (await checkTyped(typedFile))) return;
    const extras = single ? {
      ...(title.trim() ? { title: title.trim() } : {}),
      ...(authors.trim() ? { authors: authors.split(/[;,\n]/).map((a) => a.trim()).filter(Boolean) } : {}),
      ...(abstract.trim() ? { abstract: abstract.trim() } : {}),
      ...(web && snapshot ? { snapshotPdf: true } : {}),
    } : {};
    const ran = await imports.run(root, chosen ? "" : text, chosen, extras);
    if (ran) {
      setText(""); setFile(null); setTitle(""); setAuthors(""); setAbstract("");
    }
  };
  const p = run.progress;
  return (
    <div className={`import-peek-wrap${peeked ? " peeking" : ""}`}>
    <form ref={dropRef} data-file-drop="" className={`panel-form${dropping ? " drop-target" : ""}`} aria-label="Import links, identifiers or a file" onSubmit={(e) => { e.preventDefault(); void submit(); }}
      onDragOver={(e) => { if (!carriesFiles(e.dataTransfer)) return; e.preventDefault(); e.dataTransfer.dropEffect = "copy"; setDropping(true); }}
      onDragLeave={(e) => { if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDropping(false); }}
      onDrop={(e) => {
        setDropping(false);
        const items = droppedItems(e.dataTransfer);
        if (items.length === 0) return;
        e.preventDefault();
        void drop(items);
      }}>
      <label className="field"><span>Links or identifiers</span>
        <textarea id="link-import-input" className="input mono" rows={3} value={text} disabled={!!file}
          placeholder="https://arxiv.org/abs/2401.01234, 10.1145/…, one or many, or drop a file here"
          onChange={(e) => typed(e.target.value, (e.nativeEvent as InputEvent).inputType)} onBlur={settle} />
      </label>
      <div className="row">
        <button type="button" id="link-import-browse" className="btn" onClick={() => void browse()}>Browse file…</button>
        {file && <span className="chip mono ellipsis" data-testid="link-import-file" title={file}>{file}
          <button type="button" className="icon-btn" aria-label="Clear the file" onClick={() => setFile(null)}>×</button></span>}
      </div>
      <div id="link-import-hint" className={`muted small${refusing ? " form-error" : ""}`} aria-live="polite">
        {hint.map((h) => <div key={h} role={typedRefusal ? "alert" : undefined}>{h}</div>)}
      </div>
      {items.length > 0 && (
        <ul className="import-peek-items" aria-label={queued.length > 0 ? "To import" : "Last import"}>
          {items.slice(0, 100).map((item) => {
            const on = !!peeked && same(item, peeked);
            const o = queued.length > 0 ? null : outcomeOf(item);
            return (
              <li key={`${item.kind}:${item.text}`}>
                <button type="button" className={`import-peek-item${on ? " selected" : ""}`} aria-pressed={on} title="Show what this item imports"
                  onClick={() => setPeek(item)} onFocus={() => setPeek(item)} onMouseEnter={() => setPeek(item)}>
                  <span className="mono ellipsis">{item.kind === "file" ? baseName(item.text) : item.text}</span>
                  {o && <span className={`tag small import-outcome-${o.status}`}>{o.status === "imported" ? "imported" : o.status === "skipped" ? "already there" : "failed"}</span>}
                </button>
              </li>
            );
          })}
          {items.length > 100 && <li className="muted small">and {items.length - 100} more</li>}
        </ul>
      )}
      {staging && <div className="progress-line" role="status"><span className="spinner" /><span>Taking in {staging}…</span></div>}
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
      <button type="submit" id="link-import-start" className="btn primary" disabled={run.running || !!typedRefusal || typedPending || (!chosen && (tokens.length === 0 || refusing))}>Import</button>
      {run.refused && <div className="banner error" role="alert">{run.refused}</div>}
      {p && (run.running || p.stage === "done") && (
        <div className={`progress-line${!run.running && finishedText(run.results) !== "Done" ? " form-error" : ""}`} role="status" id="link-import-progress" data-stage={p.stage}>
          {run.running && <span className="spinner" />}
          <span>{!run.running && p.stage === "done" ? finishedText(run.results) : stageText(p)}</span>
          {p.wait !== null && <span className="muted small">wait {p.wait} s</span>}
          {run.running && p.stage === "fetching" && p.etaMs !== null && p.etaMs > 0 && <span className="muted small">{timeLeft(p.etaMs)}</span>}
          {p.total > 0 && p.stage === "fetching" && <progress max={p.total} value={p.completed} aria-label="Import progress" />}
          {p.current && <span className="muted small ellipsis mono">{p.current}</span>}
        </div>
      )}
    </form>
    {peeked && (
      <ImportPeek item={peeked} rows={papers.rows} outcome={outcomeOf(peeked)} snapshot={snapshot} width={peekWidth} onResize={setPeekWidth}
        extras={single && queued.length > 0 ? { title: title.trim() || undefined, abstract: abstract.trim() || undefined,
          authors: authors.split(/[;,\n]/).map((a) => a.trim()).filter(Boolean) } : null}
        onClose={() => setPeek(null)} onOpenPaper={(id) => services.tabs.open("paper", id)} />
    )}
    </div>
  );
}
