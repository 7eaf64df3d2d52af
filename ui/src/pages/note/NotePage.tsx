// A note of the library (or a paper's own notes.md) in the Markdown editor, or a
// canvas file in the drawing canvas. The tab's key is the file's absolute path.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useServices } from "../../app/services";
import { Icon } from "../../components/Icon";
import { Modal } from "../../components/Modal";
import { libraryItemsOf } from "../../formats/excalidraw";
import { MarkdownEditor, type EditorPrefs, type PastedImage } from "../../features/editor/MarkdownEditor";
import { applyVimrc, problemText } from "../../features/editor/vimrc";
import { errorText } from "../../bridge/api";
import { localImagePaths, outline } from "../../features/editor/markdown";
import { ReadingView } from "../../features/editor/ReadingView";
import type { EditorView } from "@codemirror/view";
import { formatAccelerator } from "../../lib/accelerator";
import { ExportDialog } from "../../features/export/ExportDialog";
import { FORMAT_MENU_ITEMS, isExportFormat, type ExportFormat } from "../../features/export/exportArgs";
import { useMenuExport } from "../../app/menuExport";
import { ShareMenu } from "../../features/share/ShareMenu";
import { PAPER_LINK, relativePath, resolveWikiName, type LinkTarget } from "../../features/editor/wikilinks";
import type { PaperRow } from "../../bridge/api";
import type { NoteEntry } from "../../stores/notes";
import { CANVAS_VIEWPORTS_KEY, parseViewports, recordViewport } from "../../formats/canvasViewports";
import { key, readPref, safeGet, writePref } from "../../formats/prefs";
import { nativeBuilt } from "../../bridge/pendingCommands";
import { DictationButton } from "../../features/voice/DictationButton";
import { ReadAloudButton } from "../../features/voice/ReadAloudButton";
import { plainForSpeech } from "../../lib/speechText";
import { useStore } from "../../lib/store";
import { NoteFile, type NoteFileState } from "../../stores/noteFile";
import { QUITTING_EVENT } from "../../stores/startHealth";
import { Store } from "../../lib/store";
import type { PageProps } from "../registry";
import "./note.css";

const Canvas = lazy(() => import("../../features/canvas/Canvas"));
const InlineAskBubble = lazy(() => import("../../features/assistant/InlineAsk"));

const LOADING = new Store<NoteFileState>({
  status: "loading", error: null, text: "", synced: "", dirty: false, saving: false, saveError: null, conflict: null, revision: 0, fresh: false,
});

// Which notes show their outline: note path to true or false, nothing else kept.
const TOC_KEY = "notes.tocOpen.v1";
function readToc(raw: string | null): Record<string, boolean> {
  try {
    const v = JSON.parse(raw ?? "{}") as unknown;
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    return Object.fromEntries(Object.entries(v).filter(([, b]) => typeof b === "boolean")) as Record<string, boolean>;
  } catch {
    return {};
  }
}

const dirOf = (p: string) => p.replace(/\/[^/]*$/, "") || "/";

const IMAGE_EXTENSIONS: Record<string, string> = { "image/png": "png", "image/jpeg": "jpg", "image/gif": "gif", "image/webp": "webp", "image/svg+xml": "svg" };
const two = (n: number) => String(n).padStart(2, "0");

// "Pasted image 20240131093005.png": the name a pasted picture is saved under,
// beside the note.
export function pastedImageName(at: Date, type: string, attempt = 1): string {
  const stamp = `${at.getFullYear()}${two(at.getMonth() + 1)}${two(at.getDate())}${two(at.getHours())}${two(at.getMinutes())}${two(at.getSeconds())}`;
  return `Pasted image ${stamp}${attempt > 1 ? ` ${attempt}` : ""}.${IMAGE_EXTENSIONS[type] ?? "png"}`;
}

function useAppTheme(): "light" | "dark" {
  const read = (): "light" | "dark" => (typeof document !== "undefined" && document.documentElement.classList.contains("dark") ? "dark" : "light");
  const [theme, setTheme] = useState(read);
  useEffect(() => {
    const o = new MutationObserver(() => setTheme(read()));
    o.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
    return () => o.disconnect();
  }, []);
  return theme;
}

// What "[[" offers in a note: the library's papers, and its other notes by a
// path relative to this one.
function linkTargetsOf(rows: readonly PaperRow[], tree: readonly NoteEntry[] | null, noteDir: string, self: string): LinkTarget[] {
  const out: LinkTarget[] = [];
  const walk = (list: readonly NoteEntry[]) => {
    for (const e of list) {
      if (e.kind === "note" && e.path !== self) {
        const parent = dirOf(e.path).split("/").pop();
        out.push({ kind: "note", label: e.name.replace(/\.(md|markdown)$/i, ""), detail: parent, href: relativePath(noteDir, e.path) });
      }
      if (e.children) walk(e.children);
    }
  };
  if (tree) walk(tree);
  for (const r of rows) {
    const who = r.authors.length > 1 ? `${r.authors[0]} et al.` : r.authors[0];
    out.push({ kind: "paper", label: r.title || r.id, detail: [who, r.year].filter(Boolean).join(", "), href: `${PAPER_LINK}${encodeURIComponent(r.id)}` });
  }
  return out;
}

// The vim configuration whose problems were last told, kept with the other
// settings: a note opened, a page start or a reload does not tell them again,
// a configuration changed since does.
const VIMRC_TOLD = key("editor-vimrc-told.v1");

export default function NotePage({ tabId, entityKey, active }: PageProps) {
  const { host, api, kv, notices, tabs, papers, ui, notes, library, shortcuts, mac } = useServices();
  const libraryRoot = useStore(library.store).root;
  const path = entityKey;
  const canvas = /\.excalidraw$/i.test(path);
  const settingsVersion = useStore(ui).settingsVersion;
  // Made by the effect, so that each mount has its own file (and its own watch).
  const [file, setFile] = useState<NoteFile | null>(null);
  useEffect(() => {
    const f = new NoteFile(path, {
      host, api,
      onSaveError: (message) => notices.push({ level: "error", source: "Notes", title: `Couldn't save ${path.split("/").pop()}`, body: message }),
    });
    setFile(f);
    void f.open();
    return () => void f.dispose();
  }, [host, api, notices, path]);
  const s = useStore(file?.store ?? LOADING);
  // A real change keeps the tab: an editor that reports its unchanged text on
  // mounting does not.
  const change = (t: string) => {
    if (file && t !== file.store.get().text) tabs.edited(tabId);
    file?.edit(t);
  };
  const [reading, setReading] = useState(() => !canvas && readPref(kv, "notesReadingModeDefault"));
  const [images, setImages] = useState<Record<string, string>>({});
  const prefs = useMemo<EditorPrefs>(() => ({
    fontSize: readPref(kv, "editorFontSize"),
    wordWrap: readPref(kv, "editorWordWrap"),
    lineNumbers: readPref(kv, "editorLineNumbers"),
    theme: readPref(kv, "editorTheme"),
    minimap: readPref(kv, "editorMinimap"),
    vimMode: readPref(kv, "editorVimMode"),
    relativeLineNumbers: readPref(kv, "editorRelativeLineNumbers"),
  }), [kv, settingsVersion]); // eslint-disable-line react-hooks/exhaustive-deps
  // The vim configuration holds while the vim keys are on; a line it cannot
  // apply is said once per text.
  const vimrc = useMemo(() => readPref(kv, "editorVimrc"), [kv, settingsVersion]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!prefs.vimMode || canvas) return;
    const problems = applyVimrc(vimrc);
    if (problems.length && safeGet(kv, VIMRC_TOLD) !== vimrc) {
      try { kv.setItem(VIMRC_TOLD, vimrc); } catch { /* told again at the next start */ }
      notices.push({ level: "warning", source: "Editor", key: "vimrc-problems", title: "Some lines of the vim configuration are not applied",
        body: problems.map(problemText).join("\n") });
    }
  }, [prefs.vimMode, vimrc, canvas, notices, kv]);
  const appTheme = useAppTheme();
  const canvasPref = readPref(kv, "canvasTheme");
  const canvasMinimap = readPref(kv, "canvasMinimapVisible");
  const setCanvasMinimap = (on: boolean) => {
    writePref(kv, "canvasMinimapVisible", on);
    ui.set((u) => ({ ...u, settingsVersion: u.settingsVersion + 1 }));
  };
  const canvasTheme = canvasPref === "app" ? appTheme : canvasPref;

  // Edits are written when the tab goes to the back, the page hides or closes.
  useEffect(() => {
    if (!active) void file?.flush();
  }, [active, file]);
  useEffect(() => {
    const flush = () => void file?.flush();
    const hidden = () => { if (document.visibilityState === "hidden") flush(); };
    document.addEventListener("visibilitychange", hidden);
    window.addEventListener("pagehide", flush);
    window.addEventListener("beforeunload", flush);
    // A quit ends the page without its pagehide: the shell says so first.
    const offQuit = host.listen(QUITTING_EVENT, flush);
    return () => {
      offQuit();
      document.removeEventListener("visibilitychange", hidden);
      window.removeEventListener("pagehide", flush);
      window.removeEventListener("beforeunload", flush);
    };
  }, [file, host]);

  // The note's pictures, fetched again only when the set of local paths changes.
  const noteDir = dirOf(path);
  const rows = useStore(papers.store).rows;
  const noteTree = useStore(notes.store).tree;
  const targets = useMemo(() => linkTargetsOf(rows, noteTree, noteDir, path), [rows, noteTree, noteDir, path]);
  const targetsRef = useRef(targets);
  targetsRef.current = targets;
  const linkTargets = useCallback(() => targetsRef.current, []);
  const wikilink = useCallback((name: string) => resolveWikiName(name, targets)?.href ?? null, [targets]);
  const imagePaths = useMemo(() => (canvas ? new Map<string, string>() : localImagePaths(s.text, noteDir)), [canvas, s.text, noteDir]);
  const imageKey = [...imagePaths.values()].sort().join("\n");
  useEffect(() => {
    if (!imageKey || !file) { setImages({}); return; }
    let live = true;
    const t = setTimeout(() => {
      void file.images([...new Set(imagePaths.values())]).then((byPath) => {
        if (!live) return;
        const out: Record<string, string> = {};
        for (const [src, abs] of imagePaths) if (byPath[abs]) out[src] = byPath[abs];
        setImages(out);
      });
    }, 250);
    return () => { live = false; clearTimeout(t); };
  }, [imageKey, file]); // eslint-disable-line react-hooks/exhaustive-deps

  const save = useCallback(() => void file?.flush(), [file]);
  // A pasted picture becomes a file beside the note, linked where the caret was.
  // The page is handed a picture copied in the page itself; one copied in
  // another program is read from the desktop's clipboard.
  const pasteImage = useCallback(async (given: PastedImage | null): Promise<string | null> => {
    try {
      let image = given;
      if (!image) {
        const png = await host.invoke<number[] | null>("clipboard_read_image_png", {});
        if (!png?.length) return null;
        image = { bytes: Uint8Array.from(png), type: "image/png" };
      }
      const at = new Date();
      let name = pastedImageName(at, image.type);
      for (let attempt = 2; await api.exists(`${noteDir}/${name}`); attempt++) name = pastedImageName(at, image.type, attempt);
      await host.invoke("fs_write_binary", { filePath: `${noteDir}/${name}`, data: Array.from(image.bytes) });
      tabs.edited(tabId);
      return `![](${encodeURI(name)})`;
    } catch (err) {
      notices.push({ level: "error", source: "Notes", title: "Couldn't paste the picture", body: errorText(err) });
      return null;
    }
  }, [host, api, noteDir, notices, tabs, tabId]);
  const [tocOpen, setTocOpen] = useState(() => readToc(safeGet(kv, TOC_KEY))[path] === true);
  const toggleToc = () => {
    const next = !tocOpen;
    setTocOpen(next);
    try {
      kv.setItem(TOC_KEY, JSON.stringify({ ...readToc(safeGet(kv, TOC_KEY)), [path]: next }));
    } catch {
      // Kept for this run only.
    }
  };
  const headings = useMemo(() => (canvas || !tocOpen ? [] : outline(s.text)), [canvas, tocOpen, s.text]);
  const jump = useRef<((line: number) => void) | null>(null);
  const body = useRef<HTMLDivElement>(null);
  const goTo = (index: number, line: number) => {
    if (!reading) { jump.current?.(line); return; }
    body.current?.querySelectorAll(".md-body h1, .md-body h2, .md-body h3, .md-body h4, .md-body h5, .md-body h6")[index]?.scrollIntoView({ block: "start" });
  };
  const toggleReading = useCallback(() => { if (!canvas) setReading((r) => !r); }, [canvas]);
  const viewport = useMemo(() => (canvas ? parseViewports(safeGet(kv, CANVAS_VIEWPORTS_KEY))[path] ?? null : null), [canvas, kv, path]);
  const saveViewport = useCallback((v: { scrollX: number; scrollY: number; zoom: number }) => {
    try {
      kv.setItem(CANVAS_VIEWPORTS_KEY, JSON.stringify(recordViewport(parseViewports(safeGet(kv, CANVAS_VIEWPORTS_KEY)), path, { ...v, at: Date.now() })));
    } catch {
      // A full storage forgets the viewport.
    }
  }, [kv, path]);
  // A shape library offered by a link (from a web page, through the desktop) is
  // added only once the user agrees.
  const [offeredLibrary, setOfferedLibrary] = useState<{ count: number; add: () => void } | null>(null);
  const registerLibrary = useCallback((add: (items: unknown) => void) => file?.onCanvasLibrary((items) => {
    if (!active) return;
    const count = libraryItemsOf(items).length;
    if (count) setOfferedLibrary({ count, add: () => add(items) });
  }) ?? (() => {}), [file, active]);

  // The editor shown, for the inline assistant beside its text.
  const [editorView, setEditorView] = useState<EditorView | null>(null);
  const askAction = shortcuts.list().find((a) => a.id === "notes.inlineAsk");
  const askKeys = askAction ? shortcuts.acceleratorOf(askAction) : "";
  const [exporting, setExporting] = useState(false);
  const [exportFormat, setExportFormat] = useState<ExportFormat | undefined>(undefined);
  const fileName = path.split("/").pop() ?? path;
  const paper = fileName === "notes.md" ? papers.store.get().rows.find((r) => r.folderPath === noteDir) : undefined;
  const title = paper ? `Notes · ${paper.title || "Untitled document"}` : fileName.replace(/\.(md|markdown|excalidraw)$/i, "");
  const status = s.status !== "ready" ? null
    : s.conflict ? "Changed on disk"
    : s.saveError ? "Not saved"
    : s.saving ? "Saving…"
    : s.dirty ? "Edited"
    : s.fresh ? "New" : "Saved";

  useMenuExport(active && !canvas && s.status === "ready", FORMAT_MENU_ITEMS, (id) => {
    if (!isExportFormat(id)) return;
    setExportFormat(id);
    setExporting(true);
  });

  return (
    <div className={`page note-page ${canvas ? "is-canvas" : ""}`} data-note-path={path}>
      {offeredLibrary && (
        <Modal title="Add these shapes to the library?" onClose={() => setOfferedLibrary(null)}
          actions={<>
            <button className="btn" onClick={() => setOfferedLibrary(null)}>Cancel</button>
            <button className="btn primary" autoFocus onClick={() => { offeredLibrary.add(); setOfferedLibrary(null); }}>Add</button>
          </>}>
          <p>A link offers {offeredLibrary.count} shape{offeredLibrary.count === 1 ? "" : "s"} for this drawing's library.</p>
        </Modal>
      )}
      <header className="note-header">
        <Icon name="note" size={16} />
        <b className="ellipsis note-title" title={path}>{title}</b>
        <span className="muted mono small ellipsis note-path" title={path}>{path}</span>
        <div className="spacer" />
        {status && <span className={`note-status small ${s.saveError || s.conflict ? "warn" : "muted"}`} data-testid="note-status" role="status">{status}</span>}
        {!canvas && s.status === "ready" && (
          <button className="btn small ghost" id="note-toggle-reading" aria-pressed={reading} title="Reading view (Ctrl+E)" onClick={toggleReading}>
            {reading ? "Edit" : "Read"}
          </button>
        )}
        {!canvas && s.status === "ready" && (
          <button className="btn small ghost" id="note-toggle-outline" aria-pressed={tocOpen} title="Outline of the note" onClick={toggleToc}>Outline</button>
        )}
        {!canvas && s.status === "ready" && (
          <button className="btn small ghost" id="note-export" title="Export to Word, PDF, OpenDocument, HTML, LaTeX or Markdown" onClick={() => { setExportFormat(undefined); setExporting(true); }}>Export…</button>
        )}
        {!canvas && s.status === "ready" && file && nativeBuilt("stt_transcribe_start") && readPref(kv, "sttEnabled") && (
          <DictationButton onFinal={(t) => { tabs.edited(tabId); file.append(t); }} />
        )}
        {!canvas && s.status === "ready" && <ReadAloudButton id="note-read-aloud" getText={() => plainForSpeech(s.text)} />}
        {paper && <button className="btn small ghost" onClick={() => tabs.open("paper", paper.id, { from: tabId })}>Open document</button>}
        {s.status === "ready" && <ShareMenu target={{ kind: "note", title, path, root: libraryRoot ?? "", text: s.text }} />}
      </header>
      {exporting && (
        <ExportDialog key={exportFormat ?? ""} format={exportFormat} source={{ kind: "markdown", markdown: s.text, baseDir: noteDir, imageCaptions: true }} sourceName={fileName} sourceDir={noteDir}
          onClose={() => setExporting(false)} />
      )}
      {s.status === "error" && (
        <div className="banner error" role="alert" data-testid="note-error">
          <b>This file can't be opened.</b> {s.error} <span className="muted">It is left as it is on disk.</span>
        </div>
      )}
      {s.conflict && (
        <div className="banner warning" role="alert" data-testid="note-conflict">
          <span><b>{fileName} changed on disk</b> while you had unsaved edits here. Both versions are kept until you choose.</span>
          <span className="spacer" />
          <button className="btn small" id="note-take-disk" onClick={() => void file?.takeDisk()}>Load the disk version</button>
          <button className="btn small primary" id="note-keep-mine" onClick={() => void file?.keepMine()}>Keep mine</button>
        </div>
      )}
      {s.saveError && !s.conflict && <div className="banner error" role="alert">{s.saveError} <span className="muted">Your text is kept here; saving is tried again with the next edit.</span></div>}
      {s.status === "loading" && <div className="page loading"><span className="spinner" /></div>}
      {s.status === "ready" && (
        <div className={`note-body ${tocOpen && !canvas ? "with-outline" : ""}`} ref={body}>
          {tocOpen && !canvas && (
            <nav className="note-outline" aria-label="Outline">
              {headings.length === 0 && <p className="muted small">No headings yet</p>}
              {headings.map((h, i) => (
                <button key={`${h.line}:${h.text}`} className={`outline-item level-${h.level}`} onClick={() => goTo(i, h.line)}>{h.text}</button>
              ))}
            </nav>
          )}
          {canvas ? (
            <Suspense fallback={<div className="page loading"><span className="spinner" /></div>}>
              <Canvas path={path} text={s.text} revision={s.revision} theme={canvasTheme} onChange={change} onSave={save} registerLibrary={registerLibrary}
                viewport={viewport} onViewport={saveViewport} minimap={canvasMinimap} onMinimap={setCanvasMinimap} />
            </Suspense>
          ) : reading ? (
            <ReadingView text={s.text} noteDir={noteDir} images={images} onChange={change} onToggleReading={toggleReading} onSave={save}
              onOpenNote={(p) => tabs.open("note", p, { from: tabId })} onOpenPaper={(id) => tabs.open("paper", id, { from: tabId })} wikilink={wikilink} autoFocus={active} />
          ) : (
            <MarkdownEditor text={s.text} revision={s.revision} onChange={change} onSave={save} onToggleReading={toggleReading}
              prefs={prefs} images={images} autoFocus={active} onReady={(j) => { jump.current = j; }} linkTargets={linkTargets} onPasteImage={pasteImage}
              onView={setEditorView} />
          )}
          {!canvas && !reading && editorView && (
            <Suspense fallback={null}>
              <InlineAskBubble view={editorView} title={title} shortcut={askKeys ? formatAccelerator(askKeys, mac) : ""} />
            </Suspense>
          )}
        </div>
      )}
    </div>
  );
}
