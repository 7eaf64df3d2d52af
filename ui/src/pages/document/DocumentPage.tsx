// A document of the library (tab kind `paper`, entity key = paper id): its
// main attachment (a PDF with highlights and notes, or a readable fallback)
// beside its details, annotations, attachments and connections.
import { useEffect, useMemo, useRef, useState } from "react";
import { useServices } from "../../app/services";
import { errorText } from "../../bridge/api";
import { PdfViewer, type ViewerPrefs } from "../../features/pdf/PdfViewer";
import { warmPdfjs } from "../../features/pdf/pdfjs";
import { emptyAnnotations } from "../../formats/annotations";
import { readPref, writePref } from "../../formats/prefs";
import { timeId } from "../../lib/ids";
import { Store, useStore } from "../../lib/store";
import { QUITTING_EVENT } from "../../stores/startHealth";
import { DocumentStore, inLibrary, type AnnotationsState, type MainView } from "../../stores/document";
import { ShareMenu } from "../../features/share/ShareMenu";
import { ReadAloudButton } from "../../features/voice/ReadAloudButton";
import type { PageProps } from "../registry";
import { OcrButton } from "./OcrButton";
import { PaperExportButton } from "./PaperExport";
import { AnnotationsPanel, AttachmentsPanel, ConnectionsPanel, DetailsPanel } from "./panels";
import "./document.css";

const EMPTY_STORE = new Store<AnnotationsState>({ doc: emptyAnnotations(), loaded: false, unreadable: null, saveError: null });

type SideTab = "details" | "annotations" | "attachments" | "connections";
const SIDE_TABS: [SideTab, string][] = [["details", "Details"], ["annotations", "Notes"], ["attachments", "Attachments"], ["connections", "Connections"]];

export default function DocumentPage({ tabId, entityKey, active }: PageProps) {
  const services = useServices();
  const { host, api, notices, library, kv, ui, tabs, papers } = services;
  const rows = useStore(papers.store).rows;
  const titles = useMemo(() => new Map(rows.map((r) => [r.id, r.title])), [rows]);
  const root = useStore(library.store).root;
  const settingsVersion = useStore(ui).settingsVersion;
  // The tab opened now: the first page's paint is measured from here.
  const [openedAt] = useState(() => performance.now());
  const doc = useMemo(
    () => (root ? new DocumentStore({ host, api, notify: (n) => notices.push(n) }, root, entityKey) : null),
    [host, api, notices, root, entityKey],
  );
  useEffect(() => {
    if (!doc) return;
    warmPdfjs();
    const row = papers.store.get().rows.find((r) => r.id === doc.paperId);
    void doc.open(row ? { folderPath: row.folderPath, pdfPath: row.pdfPath } : undefined);
    const flush = () => doc.flushReading();
    window.addEventListener("pagehide", flush);
    // A quit ends the page without its pagehide: the shell says so first.
    const offQuit = host.listen(QUITTING_EVENT, flush);
    return () => {
      offQuit();
      window.removeEventListener("pagehide", flush);
      doc.close();
    };
  }, [doc, papers, host]);

  if (!doc) return <div className="page"><div className="empty"><p className="muted">No library is open.</p></div></div>;
  return <DocumentView key={entityKey} doc={doc} active={active} openedAt={openedAt} settingsVersion={settingsVersion}
    openPaper={(id) => tabs.open("paper", id, { preview: false, from: tabId })} kv={kv} titleOf={(id) => titles.get(id) ?? null}
    edited={() => tabs.edited(tabId)} />;
}

function DocumentView({ doc, active, openedAt, settingsVersion, openPaper, kv, titleOf, edited }: {
  doc: DocumentStore; active: boolean; openedAt: number; settingsVersion: number; openPaper: (id: string) => void;
  titleOf: (id: string) => string | null;
  // A highlight or a note is work on the paper: its tab stays when the next item opens.
  edited: () => void;
  kv: ReturnType<typeof useServices>["kv"];
}) {
  const s = useStore(doc.store);
  const [side, setSide] = useState<SideTab>("details");
  const [jump, setJump] = useState<{ page: number; nonce: number } | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const prefs = useMemo<ViewerPrefs>(() => ({
    scrollMode: readPref(kv, "pdfScrollMode"),
    spreadMode: readPref(kv, "pdfSpreadMode"),
    pageTheme: readPref(kv, "pdfPageTheme"),
    zoomSensitivity: readPref(kv, "pdfZoomSensitivity"),
  }), [kv, settingsVersion]); // a new settings version: another window changed them
  const [localPrefs, setLocalPrefs] = useState(prefs);
  useEffect(() => setLocalPrefs(prefs), [prefs]);
  const setPrefs = (change: Partial<ViewerPrefs>) => {
    if (change.scrollMode !== undefined) writePref(kv, "pdfScrollMode", change.scrollMode);
    if (change.spreadMode !== undefined) writePref(kv, "pdfSpreadMode", change.spreadMode);
    if (change.pageTheme !== undefined) writePref(kv, "pdfPageTheme", change.pageTheme);
    setLocalPrefs((p) => ({ ...p, ...change }));
  };
  const ann = doc.annotations;
  const annState = useStore(ann?.store ?? EMPTY_STORE);
  const measured = useRef(false);

  const firstPaint = () => {
    if (measured.current) return;
    measured.current = true;
    try {
      performance.measure("document-first-page", { start: openedAt, end: performance.now() });
    } catch {
      // Older engines without measure options: the figure is only a help.
    }
  };

  return (
    <div className="page doc-page" data-paper-id={doc.paperId}>
      <div className="doc-body">
        <div className="doc-main">
          <MainPane main={s.main} doc={doc} active={active} prefs={localPrefs} setPrefs={setPrefs} jump={jump}
            annotations={annState.doc} loaded={annState.loaded} firstPaint={firstPaint}
            onNoteAdded={(id) => { edited(); setSide("annotations"); setEditing(id); }}
            onSelectAnnotation={(id) => { setSide("annotations"); setEditing(id); }}
            onListChanged={() => { edited(); setSide("annotations"); }} />
        </div>
        <aside className="doc-side" aria-label="About this document">
          {s.paper && <div className="doc-share"><ShareMenu target={{
            kind: "paper", title: s.paper.title ?? "Untitled paper", root: doc.root,
            path: s.main.kind === "pdf" || s.main.kind === "image" ? s.main.path : s.paper.pdfPath ? inLibrary(doc.root, s.paper.pdfPath) : null,
            paperFolder: inLibrary(doc.root, s.paper.folderPath),
            paper: { authors: s.paper.authors, year: s.paper.year, venue: s.paper.venue, doi: s.paper.doi, arxivId: s.paper.arxivId, abstract: s.paper.abstract_ },
          }} /><PaperExportButton folder={inLibrary(doc.root, s.paper.folderPath)} title={s.paper.title} attachments={s.attachments} active={active} />
            <OcrButton doc={doc} />
            <DocReadAloud main={s.main} title={s.paper.title} abstract={s.paper.abstract_} /></div>}
          <div className="doc-side-tabs" role="tablist">
            {SIDE_TABS.map(([id, label]) => (
              <button key={id} role="tab" aria-selected={side === id} className={`doc-side-tab ${side === id ? "on" : ""}`} data-side={id}
                onClick={() => setSide(id)}>
                {label}{id === "annotations" && annState.doc.highlights.length + annState.doc.freeText.length > 0
                  ? <span className="count">{annState.doc.highlights.length + annState.doc.freeText.length}</span> : null}
              </button>
            ))}
          </div>
          <div className="doc-side-body">
            {s.error && <p className="error-text small" role="alert">{s.error}</p>}
            {side === "details" && <DetailsPanel state={s} onChanged={() => void doc?.open()} />}
            {side === "annotations" && <AnnotationsPanel state={annState} editing={editing} setEditing={setEditing}
              onGo={(page) => setJump({ page, nonce: Date.now() })}
              change={(edit) => void ann?.change(edit)} />}
            {side === "attachments" && <AttachmentsPanel state={s} doc={doc} />}
            {side === "connections" && <ConnectionsPanel state={s} doc={doc} openPaper={openPaper} titleOf={titleOf} />}
          </div>
        </aside>
      </div>
    </div>
  );
}

function MainPane({ main, doc, active, prefs, setPrefs, jump, annotations, loaded, firstPaint, onNoteAdded, onSelectAnnotation, onListChanged }: {
  main: MainView; doc: DocumentStore; active: boolean; prefs: ViewerPrefs; setPrefs: (c: Partial<ViewerPrefs>) => void;
  jump: { page: number; nonce: number } | null; annotations: AnnotationsState["doc"]; loaded: boolean; firstPaint: () => void;
  onNoteAdded: (id: string) => void; onSelectAnnotation: (id: string) => void; onListChanged: () => void;
}) {
  const startPage = useStore(doc.store).startPage;
  const { api, kv } = useServices();
  const path = main.kind === "pdf" ? main.path : null;
  const peek = useMemo(() => ({
    sourcePath: path, kv,
    cache: { get: api.previewCacheGet, put: api.previewCachePut },
  }), [api, kv, path]);
  const imageUrl = useMemo(() => (main.kind === "image" ? URL.createObjectURL(new Blob([main.bytes as BlobPart], { type: main.mime })) : null), [main]);
  useEffect(() => () => { if (imageUrl) URL.revokeObjectURL(imageUrl); }, [imageUrl]);
  switch (main.kind) {
    case "loading":
      return <div className="doc-fallback"><span className="spinner" /></div>;
    case "pdf":
      // The reading position is known before the bytes; the annotations may come a moment later.
      return (
        <PdfViewer data={main.bytes} initialPage={startPage} annotations={annotations} prefs={prefs} active={active} jump={jump} peek={peek}
          onPrefs={setPrefs} onPageChange={(p) => doc.pageChanged(p)} onFirstPaint={firstPaint}
          onSelectAnnotation={onSelectAnnotation}
          onHighlight={(h) => {
            if (!loaded) return;
            onListChanged();
            void doc.annotations?.change((d) => ({ ...d, highlights: [...d.highlights, { id: timeId(), ...h, color: "yellow", note: "", createdAt: Date.now() }] }));
          }}
          onNote={(n) => {
            if (!loaded) return;
            const id = timeId();
            void doc.annotations?.change((d) => ({ ...d, freeText: [...d.freeText, { id, ...n, text: "", color: "yellow", createdAt: Date.now() }] }));
            onNoteAdded(id);
          }} />
      );
    case "image":
      return <div className="doc-fallback doc-image"><img src={imageUrl ?? ""} alt="" /></div>;
    case "text":
      return (
        <div className="doc-fallback doc-text">
          <div className="doc-fallback-head"><b>{main.label}</b>{main.path && <OpenExternally path={main.path} />}</div>
          <pre>{main.text}</pre>
        </div>
      );
    case "web":
      return (
        <div className="doc-fallback">
          <div className="empty">
            <p>This document is a web page: <span className="doc-url">{main.url}</span></p>
            <OpenExternally url={main.url} />
          </div>
        </div>
      );
    case "none":
      return <div className="doc-fallback"><div className="empty"><p className="muted">{main.reason}</p>{main.path && <OpenExternally path={main.path} />}</div></div>;
    case "error":
      return <div className="doc-fallback"><div className="empty"><p className="error-text" role="alert">The document can't be opened: {main.message}</p></div></div>;
  }
}

// Reads the document's own text: a PDF's as the library extracts it, a text
// attachment as it is; without either, the title and abstract.
function DocReadAloud({ main, title, abstract }: { main: MainView; title?: string | null; abstract?: string | null }) {
  const { api } = useServices();
  const summary = () => [title, abstract].filter((t): t is string => !!t && t.trim() !== "").join(". ");
  const getText = async () => {
    if (main.kind === "text") return main.text;
    if (main.kind === "pdf") {
      const text = await api.pdfExtractText(main.path).catch(() => "");
      if (text.trim()) return text;
    }
    return summary();
  };
  return <ReadAloudButton id="doc-read-aloud" getText={getText} />;
}

// Hands the file to the program the desktop opens it with (a web page to the browser).
function OpenExternally({ path, url }: { path?: string; url?: string }) {
  const { host, api, notices } = useServices();
  const open = () => {
    const opened = path ? host.invoke<null>("shell_open_path", { path }) : api.openExternal(url ?? "");
    void opened.catch((err: unknown) =>
      notices.push({ level: "error", source: "Document", title: "Couldn't open it in another program", body: errorText(err) }));
  };
  return <button className="btn small" title={path ?? url} onClick={open}>Open externally</button>;
}
