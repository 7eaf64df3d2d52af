// The side panels of a document: details, annotations, attachments, connections.
import { useState, type ReactNode } from "react";
import { errorText, type Api, type Attachment, type AttachmentKind, type ConnectionEdge } from "../../bridge/api";
import { useServices } from "../../app/services";
import { nativeBuilt } from "../../bridge/pendingCommands";
import { colorName, HIGHLIGHT_COLORS, type Annotations } from "../../formats/annotations";
import { mainAttachment, repoFolderName, type AnnotationsState, type DocumentState, type DocumentStore } from "../../stores/document";
import { unresolvedDoi, standInTitleText } from "../../stores/papers";
import { tagText } from "../../formats/tagText";
import { annotationsExpanded, sectionFolded, setAnnotationsExpanded, setSectionFolded } from "../../stores/folds";


// Links the paper to its entry in a catalogue: the metadata merged in, the PDF
// fetched when the folder has none.
const ATTACH_SOURCES = {
  openreview: { label: "Attach OpenReview", field: "OpenReview link", placeholder: "https://openreview.net/forum?id=…", source: "OpenReview", fallback: "Couldn't attach the OpenReview note.",
    attach: (api: Api, root: string, paperId: string, link: string) => api.paperAttachOpenreview(root, paperId, link) },
  arxiv: { label: "Attach arXiv", field: "arXiv link or id", placeholder: "2401.01234 or https://arxiv.org/abs/…", source: "arXiv", fallback: "Couldn't attach the arXiv entry.",
    attach: (api: Api, root: string, paperId: string, link: string) => api.paperAttachArxiv(root, paperId, link) },
} as const;

function AttachSource({ kind, paperId, onAttached }: { kind: keyof typeof ATTACH_SOURCES; paperId: string; onAttached: () => void }) {
  const s = useServices();
  const src = ATTACH_SOURCES[kind];
  const [open, setOpen] = useState(false);
  const [link, setLink] = useState("");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const root = s.library.store.get().root;
  if (!root) return null;
  const attach = async () => {
    setBusy(true);
    setProblem(null);
    try {
      const r = await src.attach(s.api, root, paperId, link.trim());
      if (!r.ok) { setProblem(r.error ?? src.fallback); return; }
      s.notices.push({ level: "success", source: src.source, title: r.downloadedPdf ? `${src.source} metadata and PDF attached` : `${src.source} metadata attached` });
      setOpen(false);
      setLink("");
      onAttached();
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  if (!open) return <button className="btn small ghost" id={`doc-attach-${kind}`} onClick={() => setOpen(true)}>{src.label}</button>;
  return (
    <form className="doc-attach-openreview" onSubmit={(e) => { e.preventDefault(); void attach(); }}>
      <input className="input small" aria-label={src.field} placeholder={src.placeholder} value={link} onChange={(e) => setLink(e.target.value)} autoFocus />
      <button className="btn small primary" type="submit" disabled={busy || !link.trim()}>{busy ? "Attaching…" : "Attach"}</button>
      <button className="btn small ghost" type="button" onClick={() => setOpen(false)}>Cancel</button>
      {problem && <p className="form-error small" role="alert">{problem}</p>}
    </form>
  );
}

// The paper's author list, one name a line; the index's author profiles follow it.
function AuthorsEditor({ paperId, authors, onSaved }: { paperId: string; authors: string[]; onSaved: () => void }) {
  const s = useServices();
  const [text, setText] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const root = s.library.store.get().root;
  if (!root) return null;
  if (text === null) {
    return <button className="btn small ghost" id="doc-edit-authors" onClick={() => { setText(authors.join("\n")); setProblem(null); }}>Edit authors</button>;
  }
  const save = async () => {
    setBusy(true);
    setProblem(null);
    try {
      await s.api.paperSetAuthors(root, paperId, text.split("\n").map((a) => a.trim()).filter(Boolean));
      setText(null);
      onSaved();
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="doc-edit-authors" onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <label className="field"><span>Authors, one a line</span>
        <textarea id="doc-authors-input" className="input" rows={Math.min(8, Math.max(3, authors.length + 1))} value={text} onChange={(e) => setText(e.target.value)} autoFocus />
      </label>
      <button className="btn small primary" type="submit" disabled={busy}>{busy ? "Saving…" : "Save authors"}</button>
      <button className="btn small ghost" type="button" onClick={() => setText(null)}>Cancel</button>
      {problem && <p className="form-error small" role="alert">{problem}</p>}
    </form>
  );
}

export function DetailsPanel({ state, onChanged }: { state: DocumentState; onChanged?: () => void }) {
  const s = useServices();
  const p = state.paper;
  if (state.missing) return <p className="muted">This document is no longer in the library.</p>;
  if (!p) return <p className="muted">Loading…</p>;
  const ids: [string, string, string][] = [];
  if (p.doi) ids.push(["DOI", p.doi, `https://doi.org/${encodeURIComponent(p.doi).replace(/%2F/g, "/")}`]);
  if (p.arxivId) ids.push(["arXiv", p.arxivId, `https://arxiv.org/abs/${encodeURIComponent(p.arxivId).replace(/%2F/g, "/")}`]);
  if (p.openreviewId) ids.push(["OpenReview", p.openreviewId, `https://openreview.net/forum?id=${encodeURIComponent(p.openreviewId)}`]);
  return (
    <div className="doc-details">
      <h2 className="doc-title">{p.title || "Untitled document"}</h2>
      {unresolvedDoi(p) && <p className="banner warning small" role="status" id="doc-doi-warning">{standInTitleText(unresolvedDoi(p)!)}</p>}
      {p.authors.length > 0 && <p className="doc-authors">{p.authors.join(", ")}</p>}
      <AuthorsEditor key={p.id} paperId={p.id} authors={p.authors} onSaved={() => onChanged?.()} />
      {(p.year || p.venue) && <p className="muted">{[p.year, p.venue].filter(Boolean).join(" · ")}</p>}
      {ids.length > 0 && (
        <dl className="doc-ids">
          {ids.map(([label, value, href]) => (
            <div key={label}><dt>{label}</dt><dd><a href={href} title={href} onClick={(e) => {
              e.preventDefault();
              void s.api.openInAppWindow(href).catch((err: unknown) =>
                s.notices.push({ level: "error", source: "Document", title: `Couldn't open the ${label} page`, body: errorText(err) }));
            }}>{value}</a></dd></div>
          ))}
        </dl>
      )}
      {p.openreviewId && nativeBuilt("openreview_refresh_forum") && <OpenReviewsLink forumId={p.openreviewId} />}
      <div className="row doc-attach-sources">
        {!p.arxivId && <AttachSource kind="arxiv" paperId={p.id} onAttached={() => onChanged?.()} />}
        {nativeBuilt("paper_attach_openreview") && <AttachSource kind="openreview" paperId={p.id} onAttached={() => onChanged?.()} />}
      </div>
      <Enrichment state={state} />
      {p.abstract_ && (
        <FoldSection label="Abstract">
          <p className="doc-abstract">{p.abstract_}</p>
        </FoldSection>
      )}
      {(p.tags.length > 0 || p.categories.length > 0) && (
        <FoldSection label="Tags">
          <p>{p.tags.map((t) => <span key={t} className="tag">{tagText(t)}</span>)}{p.categories.map((c) => <span key={c} className="tag muted-tag">{c}</span>)}</p>
        </FoldSection>
      )}
    </div>
  );
}

// A section of the details that folds under its heading; the choice is kept for every document.
function FoldSection({ label, children }: { label: string; children: ReactNode }) {
  const { kv } = useServices();
  const [folded, setFolded] = useState(() => sectionFolded(kv, label));
  const toggle = () => { setSectionFolded(kv, label, !folded); setFolded(!folded); };
  return (
    <section className={`doc-fold${folded ? " folded" : ""}`} data-section={label}>
      <h3><button className="fold-toggle" aria-expanded={!folded} onClick={toggle}>
        <span className="fold-caret" aria-hidden>{folded ? "▸" : "▾"}</span> {label}
      </button></h3>
      {!folded && children}
    </section>
  );
}

function OpenReviewsLink({ forumId }: { forumId: string }) {
  const s = useServices();
  return <button className="btn small ghost" onClick={() => s.tabs.open("openreview-forum", forumId, { preview: false })}>Reviews</button>;
}

function Enrichment({ state }: { state: DocumentState }) {
  const pr = state.progress;
  let text = "Nothing running for this document.";
  if (pr) {
    const done = pr.phase === "done" && pr.completed >= pr.total;
    text = done ? "Processed: text, references and metadata are up to date." : `Processing: ${pr.phase.replace(/[_-]+/g, " ")} (${pr.completed} of ${pr.total})`;
  }
  return <p className="doc-enrichment small muted" data-phase={pr?.phase ?? ""}>{text}</p>;
}

type Edit = (edit: (d: Annotations) => Annotations) => void;

export function AnnotationsPanel({ state, editing, setEditing, onGo, change }: {
  state: AnnotationsState; editing: string | null; setEditing: (id: string | null) => void; onGo: (page: number) => void; change: Edit;
}) {
  const { highlights, freeText } = state.doc;
  const byPlace = <T extends { page: number }>(a: T, b: T, ay: number, by: number) => a.page - b.page || ay - by;
  const hs = [...highlights].sort((a, b) => byPlace(a, b, a.rects[0]?.y ?? 0, b.rects[0]?.y ?? 0));
  const ns = [...freeText].sort((a, b) => byPlace(a, b, a.y, b.y));
  const setHighlight = (id: string, patch: Record<string, unknown>) =>
    change((d) => ({ ...d, highlights: d.highlights.map((h) => (h.id === id ? { ...h, ...patch } : h)) }));
  const setNote = (id: string, patch: Record<string, unknown>) =>
    change((d) => ({ ...d, freeText: d.freeText.map((n) => (n.id === id ? { ...n, ...patch } : n)) }));
  const { kv } = useServices();
  const [open, setOpen] = useState(() => annotationsExpanded(kv));
  const count = highlights.length + freeText.length;
  // A note being written is never hidden.
  const shown = open || editing !== null;
  const toggle = () => { setAnnotationsExpanded(kv, !shown); setOpen(!shown); if (shown) setEditing(null); };
  return (
    <div className="doc-annotations">
      {count > 0 && (
        <button className="fold-toggle ann-fold" aria-expanded={shown} onClick={toggle}>
          <span className="fold-caret" aria-hidden>{shown ? "▾" : "▸"}</span> {count === 1 ? "1 annotation" : `${count} annotations`}
        </button>
      )}
      {state.unreadable && (
        <p className="warning-text small" role="alert">annotations.json can't be read, so it is left as it is; new annotations go to a conflicted copy beside it.</p>
      )}
      {state.saveError && <p className="error-text small" role="alert">Not saved: {state.saveError}</p>}
      {!state.loaded && <p className="muted">Loading…</p>}
      {state.loaded && hs.length === 0 && ns.length === 0 && (
        <p className="muted small">Select text on a page and press <b>Highlight</b>, or press <b>Note</b> and click on a page.</p>
      )}
      {shown && hs.length > 0 && <h3>Highlights</h3>}
      {shown && <ul className="ann-list">
        {hs.map((h) => (
          <li key={h.id} className="ann-item ann-highlight" data-annotation-id={h.id}>
            <div className="ann-head">
              <span className={`ann-dot pl-color-${colorName(h.color)}`} />
              <button className="btn link small" onClick={() => onGo(h.page)}>p. {h.page + 1}</button>
              <span className="grow" />
              <select aria-label="Colour" value={h.color} onChange={(e) => setHighlight(h.id, { color: e.target.value })}>
                {HIGHLIGHT_COLORS.map((c) => <option key={c} value={c}>{c}</option>)}
              </select>
              <button className="icon-btn" aria-label="Delete highlight" title="Delete"
                onClick={() => change((d) => ({ ...d, highlights: d.highlights.filter((x) => x.id !== h.id) }))}>×</button>
            </div>
            <blockquote className="ann-quote">{h.text}</blockquote>
            <NoteText value={h.note} placeholder="Add a comment" autoFocus={editing === h.id}
              onCommit={(note) => { setEditing(null); if (note !== h.note) setHighlight(h.id, { note }); }} />
          </li>
        ))}
      </ul>}
      {shown && ns.length > 0 && <h3>Notes</h3>}
      {shown && <ul className="ann-list">
        {ns.map((n) => (
          <li key={n.id} className="ann-item ann-note" data-annotation-id={n.id}>
            <div className="ann-head">
              <span className={`ann-dot pl-color-${colorName(n.color)}`} />
              <button className="btn link small" onClick={() => onGo(n.page)}>p. {n.page + 1}</button>
              <span className="grow" />
              <button className="icon-btn" aria-label="Delete note" title="Delete"
                onClick={() => change((d) => ({ ...d, freeText: d.freeText.filter((x) => x.id !== n.id) }))}>×</button>
            </div>
            <NoteText value={n.text} placeholder="Write the note" autoFocus={editing === n.id}
              onCommit={(text) => { setEditing(null); if (text !== n.text) setNote(n.id, { text }); }} />
          </li>
        ))}
      </ul>}
    </div>
  );
}

// Saved when the field is left (or Ctrl+Enter), not at every key.
function NoteText({ value, placeholder, autoFocus, onCommit }: { value: string; placeholder: string; autoFocus: boolean; onCommit: (v: string) => void }) {
  const [text, setText] = useState(value);
  const [prev, setPrev] = useState(value);
  if (value !== prev) {
    setPrev(value);
    setText(value);
  }
  return (
    <textarea className="ann-text" rows={text ? Math.min(6, text.split("\n").length + 1) : 1} placeholder={placeholder} value={text} autoFocus={autoFocus}
      onChange={(e) => setText(e.target.value)} onBlur={() => onCommit(text)}
      onKeyDown={(e) => { if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) (e.target as HTMLTextAreaElement).blur(); }} />
  );
}

const KINDS: [AttachmentKind, string][] = [
  ["pdf", "PDF"], ["web_url", "Web page"], ["image", "Image"], ["docx", "Word document"], ["spreadsheet", "Spreadsheet"],
  ["pptx", "Slides"], ["epub", "Book"], ["text", "Text"], ["markdown", "Markdown"], ["latex", "LaTeX"], ["other", "Other"],
];
// The files the dialog shows for each kind of attachment ("Other" shows all).
const KIND_FILTERS: Partial<Record<AttachmentKind, { name: string; extensions: string[] }>> = {
  pdf: { name: "PDF", extensions: ["pdf"] },
  image: { name: "Images", extensions: ["png", "jpg", "jpeg", "gif", "webp", "bmp", "tiff", "svg"] },
  docx: { name: "Word documents", extensions: ["docx", "doc", "odt"] },
  spreadsheet: { name: "Spreadsheets", extensions: ["xlsx", "xls", "xlsb", "ods", "csv"] },
  pptx: { name: "Slides", extensions: ["pptx", "ppt", "odp"] },
  epub: { name: "Books", extensions: ["epub"] },
  text: { name: "Text", extensions: ["txt"] },
  markdown: { name: "Markdown", extensions: ["md", "markdown"] },
  latex: { name: "LaTeX", extensions: ["tex", "bib"] },
};
const kindLabel = (k: AttachmentKind) => KINDS.find(([id]) => id === k)?.[1] ?? k;
const nameOf = (a: Attachment) => a.title || a.path?.split("/").pop() || a.url || a.id;

export function AttachmentsPanel({ state, doc }: { state: DocumentState; doc: DocumentStore }) {
  const { host, notices } = useServices();
  const items = [...state.attachments].sort((a, b) => a.order - b.order);
  const main = mainAttachment(items);
  const [renaming, setRenaming] = useState<{ id: string; title: string } | null>(null);
  const [adding, setAdding] = useState<{ kind: AttachmentKind; source: string; title: string; makeMain: boolean } | null>(null);
  const [repo, setRepo] = useState<{ url: string; name: string; busy: boolean; error: string | null } | null>(null);
  const addRepo = async () => {
    if (!repo || repo.busy) return;
    setRepo({ ...repo, busy: true, error: null });
    const error = await doc.addRepository(repo.url, repo.name);
    setRepo(error ? { ...repo, busy: false, error } : null);
  };
  const move = (i: number, by: number) => {
    const ids = items.map((a) => a.id);
    const [id] = ids.splice(i, 1);
    ids.splice(i + by, 0, id);
    void doc.editAttachments((api, folder) => api.attachmentsReorder(folder, ids));
  };
  const chooseFile = async () => {
    if (!adding) return;
    const filter = KIND_FILTERS[adding.kind];
    try {
      const path = await host.invoke<string | null>("dialog_select_file", { filters: filter ? [filter] : null });
      if (path) setAdding((a) => (a ? { ...a, source: path } : a));
    } catch (err) {
      notices.push({ level: "error", source: "Attachments", title: "The file dialog did not open", body: errorText(err) });
    }
  };
  // Another file in place of an attachment's: same entry, name and place in the list.
  const replace = async (a: Attachment) => {
    const filter = KIND_FILTERS[a.kind];
    let path: string | null;
    try {
      path = await host.invoke<string | null>("dialog_select_file", { filters: filter ? [filter] : null });
    } catch (err) {
      notices.push({ level: "error", source: "Attachments", title: "The file dialog did not open", body: errorText(err) });
      return;
    }
    if (path) void doc.editAttachments((api, folder) => api.attachmentsReplaceFile(folder, a.id, path), a.id === main?.id);
  };
  const add = () => {
    if (!adding || !adding.source.trim()) return;
    const source = adding.kind === "web_url" ? { url: adding.source.trim() } : { localPath: adding.source.trim() };
    const { kind, title, makeMain } = adding;
    setAdding(null);
    void doc.editAttachments((api, folder) => api.attachmentsAdd(folder, kind, source, title.trim() || null, makeMain));
  };
  return (
    <div className="doc-attachments">
      {items.length === 0 && <p className="muted small">No attachments.</p>}
      <ul className="att-list">
        {items.map((a, i) => (
          <li key={a.id} className={`att-item ${a.id === main?.id ? "main" : ""}`} data-attachment-id={a.id}>
            {renaming?.id === a.id ? (
              <form className="att-rename" onSubmit={(e) => {
                e.preventDefault();
                const title = renaming.title.trim() || null;
                setRenaming(null);
                void doc.editAttachments((api, folder) => api.attachmentsRename(folder, a.id, title));
              }}>
                <input autoFocus aria-label="Name" value={renaming.title} onChange={(e) => setRenaming({ id: a.id, title: e.target.value })}
                  onKeyDown={(e) => { if (e.key === "Escape") setRenaming(null); }} />
                <button className="btn small primary" type="submit">Save</button>
              </form>
            ) : (
              <div className="att-name">
                <span className="ellipsis" title={a.path ?? a.url ?? ""}>{nameOf(a)}</span>
                <span className="muted small">{kindLabel(a.kind)}{a.id === main?.id ? " · main" : ""}</span>
              </div>
            )}
            <div className="att-actions">
              {a.path && doc.folderPath && (
                <button className="btn small ghost" title="Open in the program the desktop uses for it" onClick={() => {
                  void host.invoke<null>("shell_open_path", { path: `${doc.folderPath!.replace(/\/+$/, "")}/${a.path}` })
                    .catch((err: unknown) => notices.push({ level: "error", source: "Attachments", title: `Couldn't open ${nameOf(a)}`, body: errorText(err) }));
                }}>Open</button>
              )}
              <button className="icon-btn" aria-label="Move up" title="Move up" disabled={i === 0} onClick={() => move(i, -1)}>↑</button>
              <button className="icon-btn" aria-label="Move down" title="Move down" disabled={i === items.length - 1} onClick={() => move(i, 1)}>↓</button>
              <button className="btn small ghost" disabled={a.id === main?.id} onClick={() => void doc.editAttachments((api, folder) => api.attachmentsSetMain(folder, a.id))}>Make main</button>
              <button className="btn small ghost" onClick={() => setRenaming({ id: a.id, title: a.title ?? "" })}>Rename</button>
              {a.path && <button className="btn small ghost" title="Put another file in its place" onClick={() => void replace(a)}>Replace…</button>}
              <button className="btn small ghost danger" onClick={() => {
                if (!window.confirm(`Remove “${nameOf(a)}”? Its file is deleted from the document's folder.`)) return;
                void doc.editAttachments((api, folder) => api.attachmentsRemove(folder, a.id));
              }}>Remove</button>
            </div>
          </li>
        ))}
      </ul>
      {adding ? (
        <form className="att-add" onSubmit={(e) => { e.preventDefault(); add(); }}>
          <label>Kind
            <select value={adding.kind} onChange={(e) => setAdding({ ...adding, kind: e.target.value as AttachmentKind, source: "" })}>
              {KINDS.map(([id, label]) => <option key={id} value={id}>{label}</option>)}
            </select>
          </label>
          {adding.kind === "web_url" ? (
            <label>Address
              <input autoFocus value={adding.source} placeholder="https://…" onChange={(e) => setAdding({ ...adding, source: e.target.value })} />
            </label>
          ) : (
            <div className="att-file">
              <span>File</span>
              <div className="row">
                <button id="att-choose-file" className="btn small" type="button" autoFocus onClick={() => void chooseFile()}>{adding.source ? "Choose another…" : "Choose file…"}</button>
                {adding.source && <span className="mono small ellipsis" title={adding.source}>{adding.source.split("/").pop()}</span>}
              </div>
            </div>
          )}
          <label>Name (optional)
            <input value={adding.title} onChange={(e) => setAdding({ ...adding, title: e.target.value })} />
          </label>
          <label className="check"><input type="checkbox" checked={adding.makeMain} onChange={(e) => setAdding({ ...adding, makeMain: e.target.checked })} /> Make it the main attachment</label>
          <div className="row">
            <button id="att-add-submit" className="btn small primary" type="submit" disabled={!adding.source.trim()}>Add</button>
            <button className="btn small" type="button" onClick={() => setAdding(null)}>Cancel</button>
          </div>
        </form>
      ) : (
        <div className="row">
          <button id="att-add" className="btn small" onClick={() => setAdding({ kind: "pdf", source: "", title: "", makeMain: false })}>Add attachment</button>
          {!repo && <button id="att-add-repo" className="btn small" disabled={!doc.folderPath} onClick={() => setRepo({ url: "", name: "", busy: false, error: null })}>Add code repository…</button>}
        </div>
      )}
      {repo && (
        <form className="att-add" id="att-repo-form" aria-label="Add code repository" onSubmit={(e) => { e.preventDefault(); void addRepo(); }}>
          <p className="muted small">Its files are copied into the paper's folder, without git's history.</p>
          <label>Repository address
            <input autoFocus id="att-repo-url" value={repo.url} placeholder="https://github.com/…" disabled={repo.busy}
              onChange={(e) => setRepo({ ...repo, url: e.target.value, error: null })} />
          </label>
          <label>Folder name
            <input id="att-repo-name" value={repo.name} placeholder={repoFolderName(repo.url)} disabled={repo.busy}
              onChange={(e) => setRepo({ ...repo, name: e.target.value, error: null })} />
          </label>
          {repo.busy && <p className="muted small" role="status"><span className="spinner" /> Copying the repository…</p>}
          {repo.error && <p className="error-text" role="alert">{repo.error}</p>}
          <div className="row">
            <button id="att-repo-submit" className="btn small primary" type="submit" disabled={repo.busy || !repo.url.trim()}>Copy into the paper's folder</button>
            <button className="btn small" type="button" disabled={repo.busy} onClick={() => setRepo(null)}>Cancel</button>
          </div>
        </form>
      )}
    </div>
  );
}

export function ConnectionsPanel({ state, doc, openPaper, titleOf }: {
  state: DocumentState; doc: DocumentStore; openPaper: (id: string) => void; titleOf: (id: string) => string | null;
}) {
  const c = state.connections;
  if (state.connectionsError) {
    return (
      <div>
        <p className="error-text small" role="alert">{state.connectionsError}</p>
        <button className="btn small" onClick={() => void doc.loadConnections()}>Try again</button>
      </div>
    );
  }
  if (!c) return <p className="muted">Loading…</p>;
  const item = (e: ConnectionEdge, other: string | undefined, label: string) => (
    <li key={`${e.srcPaperId}>${e.dstCanon}`} className="conn-item">
      {other ? <button className="btn link conn-open" onClick={() => openPaper(other)}>{label}</button> : <span>{label}</span>}
      {e.dstYear ? <span className="muted small"> {e.dstYear}</span> : null}
    </li>
  );
  return (
    <div className="doc-connections">
      <h3>Cites <span className="muted small">{c.outgoing.length}</span></h3>
      {c.outgoing.length === 0 ? <p className="muted small">No references found.</p>
        : <ul className="conn-list">{c.outgoing.map((e) => item(e, e.dstPaperId, (e.dstPaperId && titleOf(e.dstPaperId)) || e.dstLabel || e.dstCanon))}</ul>}
      <h3>Cited by <span className="muted small">{c.incoming.length}</span></h3>
      {c.incoming.length === 0 ? <p className="muted small">No document of the library cites it.</p>
        : <ul className="conn-list">{c.incoming.map((e) => item(e, e.srcPaperId, titleOf(e.srcPaperId) || "Untitled document"))}</ul>}
    </div>
  );
}
