// The side panels of a document: details, annotations, attachments, connections.
import { useState } from "react";
import type { Attachment, AttachmentKind, ConnectionEdge } from "../../bridge/api";
import { colorName, HIGHLIGHT_COLORS, type Annotations } from "../../formats/annotations";
import { mainAttachment, type AnnotationsState, type DocumentState, type DocumentStore } from "../../stores/document";
import { unresolvedDoi, unresolvedDoiText } from "../../stores/papers";


export function DetailsPanel({ state }: { state: DocumentState }) {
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
      {unresolvedDoi(p) && <p className="banner warning small" role="status" id="doc-doi-warning">{unresolvedDoiText(unresolvedDoi(p)!)}</p>}
      {p.authors.length > 0 && <p className="doc-authors">{p.authors.join(", ")}</p>}
      {(p.year || p.venue) && <p className="muted">{[p.year, p.venue].filter(Boolean).join(" · ")}</p>}
      {ids.length > 0 && (
        <dl className="doc-ids">
          {ids.map(([label, value, href]) => (
            <div key={label}><dt>{label}</dt><dd><a href={href} title={href}>{value}</a></dd></div>
          ))}
        </dl>
      )}
      <Enrichment state={state} />
      {p.abstract_ && (
        <section>
          <h3>Abstract</h3>
          <p className="doc-abstract">{p.abstract_}</p>
        </section>
      )}
      {(p.tags.length > 0 || p.categories.length > 0) && (
        <section>
          <h3>Tags</h3>
          <p>{p.tags.map((t) => <span key={t} className="tag">{t}</span>)}{p.categories.map((c) => <span key={c} className="tag muted-tag">{c}</span>)}</p>
        </section>
      )}
    </div>
  );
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
  return (
    <div className="doc-annotations">
      {state.unreadable && (
        <p className="warning-text small" role="alert">annotations.json can't be read, so it is left as it is; new annotations go to a conflicted copy beside it.</p>
      )}
      {state.saveError && <p className="error-text small" role="alert">Not saved: {state.saveError}</p>}
      {!state.loaded && <p className="muted">Loading…</p>}
      {state.loaded && hs.length === 0 && ns.length === 0 && (
        <p className="muted small">Select text on a page and press <b>Highlight</b>, or press <b>Note</b> and click on a page.</p>
      )}
      {hs.length > 0 && <h3>Highlights</h3>}
      <ul className="ann-list">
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
      </ul>
      {ns.length > 0 && <h3>Notes</h3>}
      <ul className="ann-list">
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
      </ul>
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
const kindLabel = (k: AttachmentKind) => KINDS.find(([id]) => id === k)?.[1] ?? k;
const nameOf = (a: Attachment) => a.title || a.path?.split("/").pop() || a.url || a.id;

export function AttachmentsPanel({ state, doc }: { state: DocumentState; doc: DocumentStore }) {
  const items = [...state.attachments].sort((a, b) => a.order - b.order);
  const main = mainAttachment(items);
  const [renaming, setRenaming] = useState<{ id: string; title: string } | null>(null);
  const [adding, setAdding] = useState<{ kind: AttachmentKind; source: string; title: string; makeMain: boolean } | null>(null);
  const move = (i: number, by: number) => {
    const ids = items.map((a) => a.id);
    const [id] = ids.splice(i, 1);
    ids.splice(i + by, 0, id);
    void doc.editAttachments((api, folder) => api.attachmentsReorder(folder, ids));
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
              <button className="icon-btn" aria-label="Move up" title="Move up" disabled={i === 0} onClick={() => move(i, -1)}>↑</button>
              <button className="icon-btn" aria-label="Move down" title="Move down" disabled={i === items.length - 1} onClick={() => move(i, 1)}>↓</button>
              <button className="btn small ghost" disabled={a.id === main?.id} onClick={() => void doc.editAttachments((api, folder) => api.attachmentsSetMain(folder, a.id))}>Make main</button>
              <button className="btn small ghost" onClick={() => setRenaming({ id: a.id, title: a.title ?? "" })}>Rename</button>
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
            <select value={adding.kind} onChange={(e) => setAdding({ ...adding, kind: e.target.value as AttachmentKind })}>
              {KINDS.map(([id, label]) => <option key={id} value={id}>{label}</option>)}
            </select>
          </label>
          <label>{adding.kind === "web_url" ? "Address" : "File (full path)"}
            <input autoFocus value={adding.source} placeholder={adding.kind === "web_url" ? "https://…" : "/home/…/file.pdf"}
              onChange={(e) => setAdding({ ...adding, source: e.target.value })} />
          </label>
          <label>Name (optional)
            <input value={adding.title} onChange={(e) => setAdding({ ...adding, title: e.target.value })} />
          </label>
          <label className="check"><input type="checkbox" checked={adding.makeMain} onChange={(e) => setAdding({ ...adding, makeMain: e.target.checked })} /> Make it the main attachment</label>
          <div className="row">
            <button className="btn small primary" type="submit" disabled={!adding.source.trim()}>Add</button>
            <button className="btn small" type="button" onClick={() => setAdding(null)}>Cancel</button>
          </div>
        </form>
      ) : (
        <button className="btn small" onClick={() => setAdding({ kind: "pdf", source: "", title: "", makeMain: false })}>Add attachment</button>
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
