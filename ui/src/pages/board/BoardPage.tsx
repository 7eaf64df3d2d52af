// A board file: columns of cards, its tags and its saved views. Cards and
// columns move by drag and drop or from the keyboard (Alt with the arrows);
// every change goes through the file-document store, which saves and merges.
import { useEffect, useMemo, useRef, useState, type CSSProperties, type DragEvent, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent } from "react";
import { readActiveView, readColumnWidths, resizeKey, widthFraction, writeActiveView, writeColumnWidth } from "../../stores/boardLayout";
import { errorText, type NoteHit } from "../../bridge/api";
import { linkFailureNotice } from "../../bridge/linkGuard";
import { useServices } from "../../app/services";
import { Icon } from "../../components/Icon";
import { Modal } from "../../components/Modal";
import {
  applyBoard, BOARD_EXTENSION, boardFormat, COLORS, findCard, viewsOf, visibleColumns,
  type Board, type BoardAction, type BoardColor, type Card, type CardPatch, type Column, type Filter, type Tag, type View,
} from "../../formats/board";
import { makeRef, pathKindOf, refId, type ItemRef } from "../../formats/itemRef";
import { useStore } from "../../lib/store";
import { fileDocumentStore, useFileDocument } from "../../stores/fileDocuments";
import { libraryFiles, type FileDialog } from "../../stores/libraryFiles";
import type { PageProps } from "../registry";
import "./board.css";

const CARD_DRAG = "application/x-paperloom-card";
const COLUMN_DRAG = "application/x-paperloom-column";

export const COLOR_SWATCH: Record<BoardColor, string> = {
  blue: "#4a78e0", green: "#3d9a5f", red: "#d2504a", orange: "#e08a3c", yellow: "#d6b43a",
  purple: "#8a63d2", pink: "#d6619e", cyan: "#3aa6b9", grey: "#8c8f96",
};

export default function BoardPage({ tabId, entityKey }: PageProps) {
  const s = useServices();
  const { tabs } = s;
  const { doc, error, edit, saving, saveError } = useFileDocument(boardFormat, entityKey);
  const act = (a: BoardAction) => {
    tabs.edited(tabId);
    edit((b) => ({ ...applyBoard(b, a), updatedAt: Date.now() }));
  };
  // The board's name is its file's name too: the new name is written into the
  // board, then the file takes it, and the sidebar and this tab follow the file.
  const rename = async (name: string) => {
    act({ type: "setName", name });
    await fileDocumentStore(s, boardFormat).flush(entityKey);
    await s.notes.rename(entityKey, name);
  };
  const [viewId, setViewIdOnly] = useState<string>("all");
  const boardId = doc?.id ?? null;
  // The view last chosen for this board, and its column widths, are kept on this device.
  useEffect(() => { if (boardId) setViewIdOnly(readActiveView(s.kv, boardId) ?? "all"); }, [s.kv, boardId]);
  const setViewId = (id: string) => { setViewIdOnly(id); if (boardId) writeActiveView(s.kv, boardId, id); };
  const [widths, setWidths] = useState<Record<string, number>>({});
  useEffect(() => { setWidths(boardId ? readColumnWidths(s.kv, boardId) : {}); }, [s.kv, boardId]);
  const columnsRef = useRef<HTMLDivElement>(null);
  const innerWidth = () => {
    const el = columnsRef.current;
    if (!el) return 1;
    const cs = getComputedStyle(el);
    return el.clientWidth - (parseFloat(cs.paddingLeft) || 0) - (parseFloat(cs.paddingRight) || 0);
  };
  const resize = (columnId: string, px: number | null) => {
    if (!boardId) return;
    setWidths(writeColumnWidth(s.kv, boardId, columnId, px === null ? null : widthFraction(px, innerWidth())));
  };
  const [editing, setEditing] = useState<string | null>(null);
  const [tagsOpen, setTagsOpen] = useState(false);
  const [focusCard, setFocusCard] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);

  // A card moved from the keyboard keeps the focus in its new place.
  useEffect(() => {
    if (!focusCard) return;
    [...(root.current?.querySelectorAll<HTMLElement>("[data-card-id]") ?? [])].find((el) => el.dataset.cardId === focusCard)?.focus();
    setFocusCard(null);
  }, [focusCard, doc]);

  if (error) {
    return (
      <div className="page"><div className="empty" role="alert">
        <h2>This board can't be shown</h2>
        <p className="error-text">{error}</p>
        <p className="muted small">The file is left as it is until it reads as a board again.</p>
      </div></div>
    );
  }
  if (!doc) return <div className="page loading"><span className="spinner" /></div>;

  const views = viewsOf(doc);
  const view = views.find((v) => v.id === viewId) ?? views[0];
  const columns = visibleColumns(doc, view.filter);
  const card = editing ? findCard(doc, editing) : null;

  return (
    <div className="page board-page" ref={root} data-board-path={entityKey}>
      <header className="page-header board-header">
        <div className="title-row">
          <BoardName name={doc.name} onRename={(name) => void rename(name)} />
          <span className="muted small board-state" aria-live="polite">{saveError ? `Not saved: ${saveError}` : saving ? "Saving…" : "Saved"}</span>
          <span className="spacer" />
          <button className="btn small" onClick={() => setTagsOpen(true)}><Icon name="filter" size={14} /> Tags{doc.tags?.length ? ` (${doc.tags.length})` : ""}</button>
          <button className="btn small" id="board-add-column" onClick={() => act({ type: "addColumn", title: "New column" })}><Icon name="plus" size={14} /> Column</button>
          <NewBoard beside={entityKey} />
        </div>
        <ViewBar board={doc} views={views} view={view} onPick={setViewId} act={act} />
        {view.id !== "all" && doc.views?.some((v) => v.id === view.id) && (
          <FilterBar board={doc} filter={view.filter} onChange={(filter) => act({ type: "setViewFilter", viewId: view.id, filter })} />
        )}
      </header>
      <div className="board-columns" role="list" aria-label="Columns" ref={columnsRef} style={{ "--board-visible-columns": Math.max(1, columns.length) } as CSSProperties}>
        {columns.map((col, i) => (
          <ColumnView key={col.id} board={doc} column={col} full={doc.columns.find((c) => c.id === col.id)!} index={i} visible={columns}
            act={act} onOpen={setEditing} onFocusCard={setFocusCard} filtered={!!view.filter}
            width={widths[col.id] ?? null} onResize={(px) => resize(col.id, px)} />
        ))}
        {columns.length === 0 && <div className="empty"><p className="muted">This view hides every column.</p></div>}
      </div>
      {card && <CardEditor board={doc} card={card.card} column={card.column} act={act} onClose={() => setEditing(null)} />}
      {tagsOpen && <TagManager board={doc} act={act} onClose={() => setTagsOpen(false)} />}
    </div>
  );
}

// A new, empty board in the same folder, opened in its own tab; the page
// makes it a board of three columns.
function NewBoard({ beside }: { beside: string }) {
  const s = useServices();
  const [busy, setBusy] = useState(false);
  const make = async () => {
    setBusy(true);
    try {
      const path = await libraryFiles(s).createFree(beside.slice(0, beside.lastIndexOf("/")), "Untitled board", BOARD_EXTENSION);
      s.tabs.open("kanban", path, { preview: false });
    } catch (err) {
      s.notices.push({ level: "error", source: "Boards", title: "Couldn't make a new board", body: errorText(err) });
    } finally {
      setBusy(false);
    }
  };
  return <button className="btn small" id="board-new" disabled={busy} onClick={() => void make()}><Icon name="plus" size={14} /> New board</button>;
}

function BoardName({ name, onRename }: { name: string; onRename: (name: string) => void }) {
  const [draft, setDraft] = useState<string | null>(null);
  if (draft === null) {
    return <h1 className="ellipsis" title="Double-click to rename" onDoubleClick={() => setDraft(name)}><Icon name="list" size={18} /> {name}</h1>;
  }
  const done = () => { if (draft.trim()) onRename(draft); setDraft(null); };
  return (
    <input className="input board-name-input" aria-label="Board name" autoFocus value={draft} onChange={(e) => setDraft(e.target.value)}
      onBlur={done} onKeyDown={(e) => { if (e.key === "Enter") done(); if (e.key === "Escape") setDraft(null); }} />
  );
}

function ViewBar({ board, views, view, onPick, act }: { board: Board; views: View[]; view: View; onPick: (id: string) => void; act: (a: BoardAction) => void }) {
  const [naming, setNaming] = useState<{ id: string | null; name: string } | null>(null);
  const saved = !!board.views?.some((v) => v.id === view.id);
  // A view just added is the last one; it is shown once it exists.
  const added = useRef<number | null>(null);
  useEffect(() => {
    const n = board.views?.length ?? 0;
    if (added.current !== null && n > added.current) onPick(board.views![n - 1].id);
    added.current = null;
  }, [board.views, onPick]);
  const submit = () => {
    if (!naming) return;
    if (naming.id) act({ type: "renameView", viewId: naming.id, name: naming.name });
    else {
      added.current = board.views?.length ?? 0;
      act({ type: "addView", name: naming.name, filter: view.filter });
    }
    setNaming(null);
  };
  return (
    <div className="row board-views">
      <div className="segmented small" role="tablist" aria-label="Views">
        {views.map((v, i) => (
          <button key={v.id} role="tab" aria-selected={v.id === view.id} className={v.id === view.id ? "on" : ""} onClick={() => onPick(v.id)}
            onKeyDown={(e) => {
              if (!e.altKey || !board.views?.length) return;
              if (e.key === "ArrowLeft") { e.preventDefault(); act({ type: "moveView", viewId: v.id, index: i - 1 }); }
              if (e.key === "ArrowRight") { e.preventDefault(); act({ type: "moveView", viewId: v.id, index: i + 1 }); }
            }}>{v.name}</button>
        ))}
      </div>
      {naming ? (
        <form className="row inline-form" onSubmit={(e) => { e.preventDefault(); submit(); }}>
          <input className="input small" aria-label="View name" autoFocus value={naming.name} placeholder="View" onChange={(e) => setNaming({ ...naming, name: e.target.value })}
            onKeyDown={(e) => { if (e.key === "Escape") setNaming(null); }} />
          <button className="btn small primary" type="submit">{naming.id ? "Rename" : "Add view"}</button>
        </form>
      ) : (
        <>
          <button className="btn small ghost" id="board-add-view" onClick={() => setNaming({ id: null, name: "" })}><Icon name="plus" size={13} /> View</button>
          {saved && <button className="btn small ghost" onClick={() => setNaming({ id: view.id, name: view.name })}>Rename view</button>}
          {saved && <button className="btn small ghost" onClick={() => act({ type: "removeView", viewId: view.id })}>Remove view</button>}
        </>
      )}
    </div>
  );
}

function FilterBar({ board, filter, onChange }: { board: Board; filter: Filter | undefined; onChange: (f: Filter) => void }) {
  const f = filter ?? {};
  const toggle = <T,>(list: T[] | undefined, x: T) => (list?.includes(x) ? list.filter((y) => y !== x) : [...(list ?? []), x]);
  return (
    <div className="board-filter" role="group" aria-label="View filter">
      <input className="input small" aria-label="Filter text" placeholder="Filter cards…" value={f.text ?? ""} onChange={(e) => onChange({ ...f, text: e.target.value })} />
      <div className="segmented small" aria-label="Status">
        {([[undefined, "Any"], ["open", "Open"], ["done", "Done"]] as const).map(([status, label]) => (
          <button key={label} className={f.status === status ? "on" : ""} aria-pressed={f.status === status} onClick={() => onChange({ ...f, status })}>{label}</button>
        ))}
      </div>
      {(board.tags ?? []).map((t) => (
        <button key={t.id} className={`chip ${f.tags?.includes(t.id) ? "on" : ""}`} aria-pressed={!!f.tags?.includes(t.id)} onClick={() => onChange({ ...f, tags: toggle(f.tags, t.id) })}>
          <span className="board-dot" style={{ background: COLOR_SWATCH[t.color] }} /> {t.name}
        </button>
      ))}
      {!!f.tags?.length && (
        <label className="check small"><input type="checkbox" checked={f.tagMode === "all"} onChange={(e) => onChange({ ...f, tagMode: e.target.checked ? "all" : undefined })} /> all tags</label>
      )}
      <span className="board-swatches" aria-label="Colours">
        {COLORS.map((c) => (
          <button key={c} className={`board-swatch ${f.colors?.includes(c) ? "on" : ""}`} aria-pressed={!!f.colors?.includes(c)} title={c} aria-label={`Colour ${c}`}
            style={{ background: COLOR_SWATCH[c] }} onClick={() => onChange({ ...f, colors: toggle(f.colors, c) })} />
        ))}
      </span>
      <span className="muted small">Columns:</span>
      {board.columns.map((c) => (
        <button key={c.id} className={`chip ${f.hiddenColumns?.includes(c.id) ? "" : "on"}`} aria-pressed={!f.hiddenColumns?.includes(c.id)}
          onClick={() => onChange({ ...f, hiddenColumns: toggle(f.hiddenColumns, c.id) })}>{c.title}</button>
      ))}
    </div>
  );
}

// Where a drop among the shown cards lands in the whole column.
function fullIndex(full: Column, shown: Card[], at: number): number {
  if (at < shown.length) return full.cards.findIndex((c) => c.id === shown[at].id);
  const last = shown[shown.length - 1];
  return last ? full.cards.findIndex((c) => c.id === last.id) + 1 : full.cards.length;
}

function ColumnView({ board, column, full, index, visible, act, onOpen, onFocusCard, filtered, width, onResize }: {
  board: Board; column: Column; full: Column; index: number; visible: Column[]; act: (a: BoardAction) => void;
  onOpen: (id: string) => void; onFocusCard: (id: string) => void; filtered: boolean;
  // The kept width as a fraction of the board, or null for the default; onResize takes pixels, or null to reset.
  width: number | null; onResize: (px: number | null) => void;
}) {
  const section = useRef<HTMLElement>(null);
  const startDrag = (e: PointerEvent<HTMLDivElement>) => {
    const el = section.current;
    if (!el) return;
    e.preventDefault();
    const x0 = e.clientX;
    const w0 = el.getBoundingClientRect().width;
    const move = (ev: globalThis.PointerEvent) => onResize(w0 + ev.clientX - x0);
    const up = () => { window.removeEventListener("pointermove", move); window.removeEventListener("pointerup", up); };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  const onResizeKey = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const step = resizeKey(e.key, e.shiftKey);
    if (step === null) return;
    e.preventDefault();
    e.stopPropagation();
    if (step === "reset") onResize(null);
    else onResize((section.current?.getBoundingClientRect().width ?? 0) + step);
  };
  const [renaming, setRenaming] = useState<string | null>(null);
  const [adding, setAdding] = useState("");
  const [over, setOver] = useState<number | null>(null);
  const list = useRef<HTMLOListElement>(null);
  const tags = useMemo(() => new Map((board.tags ?? []).map((t) => [t.id, t])), [board.tags]);

  const dropAt = (e: DragEvent) => {
    const items = [...(list.current?.querySelectorAll<HTMLElement>("[data-card-id]") ?? [])];
    const i = items.findIndex((el) => { const r = el.getBoundingClientRect(); return e.clientY < r.top + r.height / 2; });
    return i < 0 ? items.length : i;
  };
  const onDragOver = (e: DragEvent) => {
    const types = [...e.dataTransfer.types];
    if (!types.includes(CARD_DRAG) && !types.includes(COLUMN_DRAG)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "move";
    if (types.includes(CARD_DRAG)) setOver(dropAt(e));
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setOver(null);
    const cardId = e.dataTransfer.getData(CARD_DRAG);
    const columnId = e.dataTransfer.getData(COLUMN_DRAG);
    if (cardId) {
      const at = fullIndex(full, column.cards, dropAt(e));
      const from = findCard(board, cardId);
      // Within one column, the card's own place is gone once it is lifted out.
      const to = from && from.column.id === column.id && from.index < at ? at - 1 : at;
      act({ type: "moveCard", cardId, columnId: column.id, index: to });
    } else if (columnId && columnId !== column.id) {
      act({ type: "moveColumn", columnId, index: board.columns.findIndex((c) => c.id === column.id) });
    }
  };

  const cardKeys = (c: Card, i: number) => (e: ReactKeyboardEvent) => {
    // Keys of the card's own checkbox are the checkbox's.
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") { e.preventDefault(); onOpen(c.id); return; }
    if (!e.altKey) return;
    let move: BoardAction | null = null;
    if (e.key === "ArrowUp" && i > 0) move = { type: "moveCard", cardId: c.id, columnId: column.id, index: fullIndex(full, column.cards, i - 1) };
    // Below the next shown card: its index is the place once this card is lifted out.
    if (e.key === "ArrowDown" && i < column.cards.length - 1) move = { type: "moveCard", cardId: c.id, columnId: column.id, index: fullIndex(full, column.cards, i + 1) };
    const side = e.key === "ArrowLeft" ? visible[index - 1] : e.key === "ArrowRight" ? visible[index + 1] : undefined;
    if (side) {
      const dest = board.columns.find((x) => x.id === side.id)!;
      move = { type: "moveCard", cardId: c.id, columnId: side.id, index: fullIndex(dest, side.cards, Math.min(i, side.cards.length)) };
    }
    if (move) {
      e.preventDefault();
      act(move);
      onFocusCard(c.id);
    }
  };

  const colIndex = board.columns.findIndex((c) => c.id === column.id);
  return (
    <section ref={section} className="board-column" role="listitem" aria-label={column.title} data-column-id={column.id} onDragOver={onDragOver} onDragLeave={() => setOver(null)} onDrop={onDrop}
      style={width === null ? undefined : { flexBasis: `${width * 100}%` }} data-width={width ?? undefined}>
      <div className="board-column-resize" role="separator" aria-orientation="vertical" tabIndex={0} aria-label={`Resize column ${column.title}`}
        title="Drag to resize; arrows resize, Home resets" onPointerDown={startDrag} onKeyDown={onResizeKey} onDoubleClick={() => onResize(null)} />
      <header className="board-column-head" draggable={renaming === null} tabIndex={0} aria-label={`Column ${column.title}; Alt and the arrows move it`}
        onDragStart={(e) => { e.dataTransfer.setData(COLUMN_DRAG, column.id); e.dataTransfer.effectAllowed = "move"; }}
        onKeyDown={(e) => {
          if (e.target !== e.currentTarget || !e.altKey) return;
          if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
            e.preventDefault();
            act({ type: "moveColumn", columnId: column.id, index: colIndex + (e.key === "ArrowLeft" ? -1 : 1) });
          }
        }}>
        {renaming === null ? (
          <>
            <b className="ellipsis" onDoubleClick={() => setRenaming(column.title)}>{column.title}</b>
            <span className="count">{filtered && column.cards.length !== full.cards.length ? `${column.cards.length}/${full.cards.length}` : full.cards.length}</span>
            <span className="spacer" />
            <button className="icon-btn" title="Rename column" aria-label={`Rename column ${column.title}`} onClick={() => setRenaming(column.title)}><Icon name="note" size={13} /></button>
            <button className="icon-btn" title="Remove column" aria-label={`Remove column ${column.title}`}
              onClick={() => { if (full.cards.length === 0 || window.confirm(`Remove the column "${column.title}" and its ${full.cards.length} card${full.cards.length === 1 ? "" : "s"}?`)) act({ type: "removeColumn", columnId: column.id }); }}>
              <Icon name="trash" size={13} />
            </button>
          </>
        ) : (
          <input className="input small" aria-label="Column title" autoFocus value={renaming} onChange={(e) => setRenaming(e.target.value)}
            onBlur={() => { act({ type: "renameColumn", columnId: column.id, title: renaming }); setRenaming(null); }}
            onKeyDown={(e) => {
              if (e.key === "Enter") { act({ type: "renameColumn", columnId: column.id, title: renaming }); setRenaming(null); }
              if (e.key === "Escape") setRenaming(null);
            }} />
        )}
      </header>
      <ol className="board-cards" ref={list}>
        {column.cards.map((c, i) => (
          <li key={c.id} className={over === i ? "drop-before" : ""}>
            <CardTile card={c} tags={tags} onOpen={() => onOpen(c.id)} onKeyDown={cardKeys(c, i)}
              onToggleDone={() => act({ type: "updateCard", cardId: c.id, patch: { done: !c.done } })} />
          </li>
        ))}
        {over !== null && over >= column.cards.length && <li className="drop-end" aria-hidden="true" />}
      </ol>
      <form className="board-add-card" onSubmit={(e) => {
        e.preventDefault();
        if (!adding.trim()) return;
        act({ type: "addCard", columnId: column.id, title: adding.trim() });
        setAdding("");
      }}>
        <input className="input small" aria-label={`New card in ${column.title}`} placeholder="Add a card…" value={adding} onChange={(e) => setAdding(e.target.value)} />
      </form>
    </section>
  );
}

function CardTile({ card, tags, onOpen, onKeyDown, onToggleDone }: { card: Card; tags: Map<string, Tag>; onOpen: () => void; onKeyDown: (e: ReactKeyboardEvent) => void; onToggleDone: () => void }) {
  return (
    <div className={`board-card ${card.done ? "done" : ""}`} role="button" tabIndex={0} draggable data-card-id={card.id}
      aria-label={`${card.title || "Untitled card"}${card.done ? ", done" : ""}; Enter opens, Alt and the arrows move it`}
      style={card.color ? { borderLeftColor: COLOR_SWATCH[card.color] } : undefined}
      onClick={onOpen} onKeyDown={onKeyDown}
      onDragStart={(e) => { e.dataTransfer.setData(CARD_DRAG, card.id); e.dataTransfer.effectAllowed = "move"; }}>
      <div className="row">
        <input type="checkbox" checked={!!card.done} aria-label="Done" onClick={(e) => e.stopPropagation()} onChange={onToggleDone} />
        <span className="board-card-title">{card.title || <span className="muted">Untitled card</span>}</span>
      </div>
      {(card.tags?.length || card.due || card.links.length || card.attachments?.length || card.notes) ? (
        <div className="board-card-meta">
          {(card.tags ?? []).map((id) => tags.get(id)).filter((t): t is Tag => !!t).map((t) => (
            <span key={t.id} className="tag" style={{ borderColor: COLOR_SWATCH[t.color] }}><span className="board-dot" style={{ background: COLOR_SWATCH[t.color] }} />{t.name}</span>
          ))}
          {card.due && <span className={`small ${dueClass(card)}`}>Due {card.due.replace("T", " ")}</span>}
          {card.links.length > 0 && <span className="muted small">{card.links.length} link{card.links.length === 1 ? "" : "s"}</span>}
          {!!card.attachments?.length && <span className="muted small">{card.attachments.length} file{card.attachments.length === 1 ? "" : "s"}</span>}
          {card.notes && <span className="muted small" title={card.notes}>notes</span>}
        </div>
      ) : null}
    </div>
  );
}

function dueClass(card: Card): string {
  if (!card.due || card.done) return "muted";
  const now = new Date();
  const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}-${String(now.getDate()).padStart(2, "0")}`;
  return card.due.slice(0, 10) < today ? "board-overdue" : "muted";
}

function CardEditor({ board, card, column, act, onClose }: { board: Board; card: Card; column: Column; act: (a: BoardAction) => void; onClose: () => void }) {
  const s = useServices();
  const { tabs, notices } = s;
  const files = libraryFiles(s);
  const [title, setTitle] = useState(card.title);
  const [notes, setNotes] = useState(card.notes ?? "");
  const [date, time] = (card.due ?? "").split("T");
  const update = (patch: CardPatch) => act({ type: "updateCard", cardId: card.id, patch });
  const commitText = () => {
    if (title !== card.title || notes !== (card.notes ?? "")) update({ title, notes });
  };
  const close = () => { commitText(); onClose(); };
  const open = (ref: ItemRef) => {
    if (ref.kind === "paper") tabs.open("paper", ref.paperId);
    else if (ref.kind === "list") tabs.open("list", ref.listId);
    else if (ref.kind === "url") { const url = ref.url; void files.openUrl(url).catch((err: unknown) => notices.push(linkFailureNotice(url, errorText(err)))); }
    else tabs.open(ref.kind === "board" ? "kanban" : ref.kind === "space" ? "space" : ref.kind === "graph" ? "graph" : ref.kind === "project" ? "folder" : "note", ref.absPath);
  };
  const choose = async (command: FileDialog) => {
    try {
      const picked = await files.choose(command);
      if (picked.length) act({ type: "addAttachments", cardId: card.id, files: picked });
    } catch (err) {
      notices.push({ level: "error", source: "Boards", title: "Couldn't choose files", body: errorText(err) });
    }
  };
  const openFile = (path: string) => {
    void files.openPath(path).catch((err: unknown) =>
      notices.push({ level: "error", source: "Boards", title: `Couldn't open ${path.split("/").pop()}`, body: errorText(err) }));
  };
  return (
    <Modal title="Card" wide onClose={close} actions={<>
      <button className="btn danger" onClick={() => { act({ type: "removeCard", cardId: card.id }); onClose(); }}><Icon name="trash" size={14} /> Delete card</button>
      <span className="spacer" />
      <button className="btn primary" id="card-done" onClick={close}>Done</button>
    </>}>
      <div className="stack board-editor">
        <label className="field"><span>Title</span>
          <input id="card-title" className="input" autoFocus value={title} onChange={(e) => setTitle(e.target.value)} onBlur={commitText}
            onKeyDown={(e) => { if (e.key === "Enter") close(); }} /></label>
        <label className="field"><span>Notes</span>
          <textarea id="card-notes" className="input area" rows={4} value={notes} onChange={(e) => setNotes(e.target.value)} onBlur={commitText} /></label>
        <div className="row">
          <label className="check"><input type="checkbox" id="card-done-check" checked={!!card.done} onChange={(e) => update({ done: e.target.checked })} /> Done</label>
          <span className="muted small">in {column.title}</span>
          <span className="spacer" />
          <label className="field inline"><span>Due</span>
            <input id="card-due-date" type="date" className="input small" value={date ?? ""} onChange={(e) => update({ due: e.target.value ? (time ? `${e.target.value}T${time}` : e.target.value) : "" })} /></label>
          <input id="card-due-time" type="time" className="input small" aria-label="Due time" value={time ?? ""} disabled={!date}
            onChange={(e) => update({ due: e.target.value ? `${date}T${e.target.value}` : date })} />
        </div>
        <div className="row" role="radiogroup" aria-label="Colour">
          <span className="muted small">Colour</span>
          <button className={`chip ${card.color ? "" : "on"}`} role="radio" aria-checked={!card.color} onClick={() => update({ color: undefined })}>None</button>
          {COLORS.map((c) => (
            <button key={c} role="radio" aria-checked={card.color === c} aria-label={c} title={c} className={`board-swatch ${card.color === c ? "on" : ""}`}
              style={{ background: COLOR_SWATCH[c] }} onClick={() => update({ color: c })} />
          ))}
        </div>
        <div className="row wrap" aria-label="Tags">
          <span className="muted small">Tags</span>
          {(board.tags ?? []).length === 0 && <span className="muted small">The board has no tags yet; add them with Tags in the header.</span>}
          {(board.tags ?? []).map((t) => {
            const on = !!card.tags?.includes(t.id);
            return (
              <button key={t.id} className={`chip ${on ? "on" : ""}`} aria-pressed={on}
                onClick={() => update({ tags: on ? (card.tags ?? []).filter((x) => x !== t.id) : [...(card.tags ?? []), t.id] })}>
                <span className="board-dot" style={{ background: COLOR_SWATCH[t.color] }} /> {t.name}
              </button>
            );
          })}
        </div>
        <section>
          <h3 className="small">Links</h3>
          <ul className="board-links">
            {card.links.map((l) => (
              <li key={refId(l)} className="row">
                <button className="btn link" onClick={() => open(l)}>{l.label || ("absPath" in l ? l.absPath.split("/").pop() : "paperId" in l ? l.paperId : "url" in l ? l.url : l.listId)}</button>
                <span className="muted small">{l.kind}</span>
                <span className="spacer" />
                <button className="icon-btn" aria-label="Remove link" onClick={() => act({ type: "removeLink", cardId: card.id, ref: l })}><Icon name="close" size={12} /></button>
              </li>
            ))}
          </ul>
          <LinkPicker onPick={(ref) => act({ type: "addLink", cardId: card.id, ref })} />
        </section>
        <section>
          <h3 className="small">Attachments</h3>
          <ul className="board-links">
            {(card.attachments ?? []).map((a) => (
              <li key={a.file} className="row">
                {IMAGE.test(a.file) && <Thumb path={a.file} />}
                <button className="btn link" title={a.file} onClick={() => openFile(a.file)}>{a.file.split("/").pop()}</button>
                <span className="muted small mono ellipsis">{a.file}</span>
                <span className="spacer" />
                <button className="icon-btn" aria-label="Remove attachment" onClick={() => act({ type: "removeAttachment", cardId: card.id, file: a.file })}><Icon name="close" size={12} /></button>
              </li>
            ))}
          </ul>
          <div className="row">
            <button className="btn small" type="button" onClick={() => void choose("dialog_select_files")}>Choose files…</button>
            <button className="btn small" type="button" onClick={() => void choose("dialog_select_images")}>Choose images…</button>
          </div>
        </section>
      </div>
    </Modal>
  );
}

const IMAGE = /\.(png|jpe?g|gif|webp|bmp|svg)$/i;
const MIME: Record<string, string> = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp", bmp: "image/bmp", svg: "image/svg+xml" };

// A small picture of an attached image, read through the native side; a file
// that can't be read shows none.
function Thumb({ path }: { path: string }) {
  const s = useServices();
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    let made: string | null = null;
    libraryFiles(s).readBytes(path).then((bytes) => {
      if (!live) return;
      const type = MIME[path.split(".").pop()!.toLowerCase()] ?? "application/octet-stream";
      made = URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
      setUrl(made);
    }, () => {});
    return () => { live = false; if (made) URL.revokeObjectURL(made); };
  }, [s, path]);
  return url ? <img className="board-thumb" src={url} alt="" /> : null;
}

// Finds documents of the library by title and notes through the search of the
// notes, and offers them as links.
function LinkPicker({ onPick }: { onPick: (ref: ItemRef) => void }) {
  const s = useServices();
  const { papers, library } = s;
  const rows = useStore(papers.store).rows;
  const root = useStore(library.store).root;
  const [q, setQ] = useState("");
  const [notes, setNotes] = useState<NoteHit[]>([]);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    const query = q.trim();
    if (!query || !root) { setNotes([]); return; }
    let live = true;
    const t = setTimeout(() => {
      libraryFiles(s).searchNotes(root, query).then((hits) => { if (live) { setNotes(hits.slice(0, 8)); setFailed(null); } },
        (err: unknown) => { if (live) setFailed(errorText(err)); });
    }, 200);
    return () => { live = false; clearTimeout(t); };
  }, [q, root, s]);
  const query = q.trim().toLowerCase();
  const paperHits = query ? rows.filter((r) => (r.title ?? r.id).toLowerCase().includes(query)).slice(0, 8) : [];
  return (
    <div className="board-picker">
      <input className="input small" aria-label="Link a document or note" placeholder="Link a document or note…" value={q} onChange={(e) => setQ(e.target.value)} />
      {(paperHits.length > 0 || notes.length > 0) && (
        <ul className="board-picker-list" role="listbox" aria-label="Items to link">
          {paperHits.map((r) => (
            <li key={`p:${r.id}`}><button role="option" aria-selected={false} className="btn ghost small" onClick={() => { onPick(makeRef("paper", r.id, r.title ?? undefined)); setQ(""); }}>
              <Icon name="doc" size={13} /> {r.title || r.id}</button></li>
          ))}
          {notes.map((n) => (
            <li key={`n:${n.absPath}`}><button role="option" aria-selected={false} className="btn ghost small" onClick={() => { onPick(makeRef(pathKindOf(n.absPath), n.absPath, n.title || undefined)); setQ(""); }}>
              <Icon name="note" size={13} /> {n.title || n.path}</button></li>
          ))}
        </ul>
      )}
      {failed && <p className="error-text small">Notes search failed: {failed}</p>}
    </div>
  );
}

function TagManager({ board, act, onClose }: { board: Board; act: (a: BoardAction) => void; onClose: () => void }) {
  const [name, setName] = useState("");
  const taken = (n: string, except?: string) => (board.tags ?? []).some((t) => t.id !== except && t.name.toLowerCase() === n.trim().toLowerCase());
  return (
    <Modal title="Tags" onClose={onClose} actions={<button className="btn primary" onClick={onClose}>Done</button>}>
      <ul className="stack board-tags">
        {(board.tags ?? []).map((t) => <TagRow key={t.id} tag={t} taken={(n) => taken(n, t.id)} act={act} />)}
        {!board.tags?.length && <li className="muted small">No tags yet.</li>}
      </ul>
      <form className="row" onSubmit={(e) => { e.preventDefault(); if (name.trim() && !taken(name)) { act({ type: "addTag", name }); setName(""); } }}>
        <input className="input small" id="board-new-tag" aria-label="New tag" placeholder="New tag" value={name} onChange={(e) => setName(e.target.value)} />
        <button className="btn small" type="submit" disabled={!name.trim() || taken(name)}>Add tag</button>
        {taken(name) && <span className="form-error small">A tag of that name exists.</span>}
      </form>
    </Modal>
  );
}

function TagRow({ tag, taken, act }: { tag: Tag; taken: (n: string) => boolean; act: (a: BoardAction) => void }) {
  const [name, setName] = useState(tag.name);
  useEffect(() => setName(tag.name), [tag.name]);
  const commit = () => { if (name.trim() && name !== tag.name && !taken(name)) act({ type: "updateTag", tagId: tag.id, name }); else setName(tag.name); };
  return (
    <li className="row">
      <input className="input small" aria-label={`Tag ${tag.name}`} value={name} onChange={(e) => setName(e.target.value)} onBlur={commit} onKeyDown={(e) => { if (e.key === "Enter") commit(); }} />
      <span className="board-swatches">
        {COLORS.map((c) => (
          <button key={c} className={`board-swatch ${tag.color === c ? "on" : ""}`} aria-label={`${tag.name}: ${c}`} aria-pressed={tag.color === c} title={c}
            style={{ background: COLOR_SWATCH[c] }} onClick={() => act({ type: "updateTag", tagId: tag.id, color: c })} />
        ))}
      </span>
      <button className="icon-btn" aria-label={`Remove tag ${tag.name}`} onClick={() => act({ type: "removeTag", tagId: tag.id })}><Icon name="trash" size={13} /></button>
    </li>
  );
}
