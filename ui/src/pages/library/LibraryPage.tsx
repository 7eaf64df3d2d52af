import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, startTransition, useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { useServices } from "../../app/services";
import { useContextCommands } from "../../app/contextCommands";
import { newList } from "../../app/Workspace";
import { Icon } from "../../components/Icon";
import { Menu } from "../../components/Menu";
import { Modal } from "../../components/Modal";
import { errorText, isMissingCommand, type Api, type AuthorListRow, type DeletePreview, type NoteHit, type PaperRow } from "../../bridge/api";
import { useStore } from "../../lib/store";
import type { PageProps } from "../registry";
import { ZoteroStore } from "../../stores/zotero";
import { finalImport, FIRST_ROWS_MEASURE, OPEN_MARK, SEARCH_INDEX_UPDATING, unresolvedDoi, standInTitleText, type SearchHits } from "../../stores/papers";
import { readPref, writePref } from "../../formats/prefs";
import { clampWidth, COLUMNS, gridTemplate, shownColumns, toggleColumn, type ColumnDef, type ColumnLayout } from "../../formats/libraryColumns";
import { applyFilters, DEFAULT_DIR, facets, hasFilters, importItems, importRoute, NO_FILTERS, parseQuery, placesOf, rowsWithIds, sortRows, type DocType, type Filters, type SortDir, type SortKey } from "./filters";
import { tagText } from "../../formats/tagText";
import { carriesFiles, droppedItems } from "../../stores/droppedFiles";
import { useFileDrop } from "../../stores/nativeDrops";
import { linkImports, stageText } from "../../stores/linkImport";

const ROW_HEIGHT = 34;
// Rows kept beyond each edge of the list's window. Each answer of a search
// replaces every row drawn, and the frame that shows it lays out and paints
// them all: a few beyond the window are enough for scrolling by keys or wheel.
const ROWS_BEYOND = 4;
// The hits of a page that come with their snippet: none, since the rows show
// none. The details pane shows the current row's, asked for on its own once
// the list and its count are in (a snippet reads the paper's whole text).
const SNIPPETS_SHOWN = 0;
// How long the current hit stays before its snippet is asked for.
const SNIPPET_AFTER_MS = 120;
// The rows left below the window when the next page of hits is asked for.
const MORE_HITS_AHEAD = 30;
// How soon a search is asked again while the library's search index is updated.
const UPDATING_RETRY_MS = 2000;
let pageInstances = 0;

// The search box holds what is typed in a state of its own, so that a key
// renders the box alone and is echoed at once (and the next key, or a click,
// is taken at once too); the page hears of it through `onTyped` and follows in
// a render that gives way to the next key. A query the page sets itself
// (cleared, or asked for from elsewhere) comes as a new `reset`; the page's own
// copy of what was typed never comes back into the box, since transitions may
// land an older key's text after a newer key.
const SearchBox = memo(function SearchBox({ id, reset, inputRef, onTyped, onDown }: {
  id: string | undefined; reset: { n: number; text: string }; inputRef: RefObject<HTMLInputElement | null>;
  onTyped: (text: string) => void; onDown: () => void;
}) {
  const [text, setText] = useState(reset.text);
  const [seen, setSeen] = useState(reset);
  if (seen !== reset) {
    setSeen(reset);
    setText(reset.text);
  }
  const change = (next: string) => {
    setText(next);
    onTyped(next);
  };
  return (
    <div className="search-box">
      <Icon name="search" />
      <input id={id} ref={inputRef} className="input bare library-search" placeholder="Search the library  ·  tag: year: author:"
        value={text} onChange={(e) => change(e.target.value)} aria-label="Search the library"
        onKeyDown={(e) => { if (e.key === "Escape") change(""); if (e.key === "ArrowDown") { e.preventDefault(); onDown(); } }} />
      {text && <button className="icon-btn" aria-label="Clear search" onClick={() => change("")}><Icon name="close" size={12} /></button>}
    </div>
  );
});

function ImportBar({ root, inWidget = false }: { root: string; inWidget?: boolean }) {
  const { papers, ui } = useServices();
  // The lines of this library only: an import belongs where its paper went.
  const jobs = useStore(papers.imports).filter((j) => j.root === root);
  const [text, setText] = useState("");
  const route = importRoute(text);
  const importAll = (input: string) => {
    for (const item of importItems(input)) void papers.import(root, item.input, item.route);
  };
  const submit = () => {
    importAll(text);
    setText("");
  };
  // Identifiers handed over by the quick-entry bar are submitted as they come.
  const seed = useStore(ui).importSeed;
  useEffect(() => {
    // Taken once: the store no longer holding it means it was imported already.
    if (!seed || inWidget || ui.get().importSeed !== seed) return;
    ui.set((u) => ({ ...u, importSeed: null }));
    importAll(seed.lines.join("\n"));
  }, [seed]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <div className="import-bar">
      <form className="import-form" onSubmit={(e) => { e.preventDefault(); submit(); }}>
        <Icon name="import" />
        <input id={inWidget ? undefined : "import-input"} className="input bare" placeholder="Paste an arXiv id, DOI or link to import…" value={text}
          onChange={(e) => setText(e.target.value)} aria-label="Import by identifier or link" />
        {route && <span className="hint">{route === "arxiv" ? "arXiv" : "link or DOI"}</span>}
        <button id={inWidget ? undefined : "import-submit"} className="btn small primary" type="submit" disabled={!route}>Import</button>
      </form>
      {jobs.length > 0 && (
        <ul className="import-jobs" aria-live="polite">
          {jobs.slice(0, 4).map((j) => (
            <li key={j.id} className={`job ${j.status}`} data-status={j.status}>
              {!finalImport(j) ? <span className="spinner" /> : <span className={`dot ${j.status}`} />}
              <span className="mono ellipsis">{j.input}</span>
              <span className="muted ellipsis" title={j.message}>{j.message}</span>
              {finalImport(j) && <button className="icon-btn" aria-label="Dismiss" onClick={() => papers.dismissImport(j.id)}><Icon name="close" size={12} /></button>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function FacetMenu<T extends string | number>({ label, items, chosen, onToggle, id, show = String }: { label: string; id?: string; items: { value: T; count: number }[]; chosen: T[]; onToggle: (v: T) => void; show?: (v: T) => string }) {
  const [open, setOpen] = useState(false);
  const [q, setQ] = useState("");
  // Made only while the menu is open: the page renders on every answer of a
  // search, and the authors of a large library are many thousands.
  const shown = open ? items.filter((i) => show(i.value).toLowerCase().includes(q.toLowerCase())).slice(0, 200) : [];
  return (
    <div className="facet" onKeyDown={(e) => { if (e.key === "Escape") setOpen(false); }}>
      <button id={id} className={`chip ${chosen.length ? "on" : ""}`} aria-expanded={open} onClick={() => setOpen(!open)}>
        {label}{chosen.length ? `: ${chosen.length === 1 ? show(chosen[0]) : chosen.length}` : ""} <Icon name="chevron" size={10} className="rot90" />
      </button>
      {open && (
        <div className="facet-menu" role="listbox" aria-label={label} onMouseLeave={() => setOpen(false)}>
          {items.length > 8 && <input className="input small" autoFocus placeholder={`Filter ${label.toLowerCase()}…`} value={q} onChange={(e) => setQ(e.target.value)} />}
          {shown.length === 0 && <p className="muted small">Nothing to choose</p>}
          {shown.map((i) => (
            <label key={String(i.value)} className="facet-item">
              <input type="checkbox" checked={chosen.includes(i.value)} onChange={() => onToggle(i.value)} />
              <span className="ellipsis">{show(i.value)}</span><span className="count">{i.count}</span>
            </label>
          ))}
        </div>
      )}
    </div>
  );
}

function Details({ root, row, snippet }: { root: string; row: PaperRow; snippet?: string }) {
  const { api } = useServices();
  // The abstract is not part of the list's rows: it is read for the row shown.
  const [abstract, setAbstract] = useState<{ id: string; text: string | null } | null>(null);
  useEffect(() => {
    let live = true;
    const t = setTimeout(() => {
      api.paperGet(root, row.id).then((p) => live && setAbstract({ id: row.id, text: p?.abstract_?.trim() || null }))
        .catch(() => live && setAbstract({ id: row.id, text: null }));
    }, 80);
    return () => { live = false; clearTimeout(t); };
  }, [api, root, row.id]);
  const missing = unresolvedDoi(row);
  return (
    <aside className="details" aria-label="Details">
      <h3>{row.title || "Untitled document"}</h3>
      {missing && <p className="banner warning small" role="status" id="details-doi-warning">{standInTitleText(missing)}</p>}
      <p className="authors">{row.authors.join(", ") || "No authors"}</p>
      <dl>
        {row.year !== null && (<><dt>Year</dt><dd>{row.year}</dd></>)}
        {row.venue && (<><dt>Venue</dt><dd>{row.venue}</dd></>)}
        {row.arxivId && (<><dt>arXiv</dt><dd className="mono">{row.arxivId}</dd></>)}
        {row.doi && (<><dt>DOI</dt><dd className="mono">{row.doi}</dd></>)}
        {row.primaryCategory && (<><dt>Category</dt><dd>{row.primaryCategory}</dd></>)}
        <dt>Folder</dt><dd className="mono small ellipsis" title={row.folderPath}>{row.folderPath}</dd>
      </dl>
      {row.tags.length > 0 && <div className="tags">{row.tags.map((t) => <span key={t} className="tag">{tagText(t)}</span>)}</div>}
      {snippet && <p className="snippet" dangerouslySetInnerHTML={{ __html: safeSnippet(snippet) }} />}
      {abstract?.id === row.id && abstract.text && (
        <section className="abstract" id="details-abstract"><h4>Abstract</h4><p>{abstract.text}</p></section>
      )}
    </aside>
  );
}

export function countText(shown: number, total: number): string {
  const noun = (n: number) => (n === 1 ? "document" : "documents");
  return shown === total ? `${total} ${noun(total)}` : `${shown} of ${total} ${noun(total)}`;
}

// The table's header: a click sorts by the column (again: the other way), the
// edge of a header drags its width, and the last button chooses the columns.
function TableHead({ layout, setLayout, sort, dir, onSort }: {
  layout: ColumnLayout; setLayout: (l: ColumnLayout, save: boolean) => void; sort: SortKey; dir: SortDir; onSort: (k: SortKey) => void;
}) {
  const [choosing, setChoosing] = useState(false);
  const drag = (c: ColumnDef, e: React.PointerEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const head = (e.currentTarget as HTMLElement).parentElement!;
    const start = e.clientX, from = head.getBoundingClientRect().width;
    let last = layout;
    const move = (ev: PointerEvent) => {
      last = { ...layout, widths: { ...layout.widths, [c.id]: clampWidth(c, from + ev.clientX - start) } };
      setLayout(last, false);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      setLayout(last, true);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return (
    <div className="thead" role="row" style={{ gridTemplateColumns: gridTemplate(layout) }}>
      <span className="c-check" />
      {shownColumns(layout).map((c) => {
        const on = c.sort !== null && c.sort === sort;
        return (
          <span key={c.id} role="columnheader" className={`c-${c.id} th`} data-column={c.id}
            aria-sort={on ? (dir === "asc" ? "ascending" : "descending") : "none"}>
            {c.sort ? (
              <button className="th-sort" onClick={() => onSort(c.sort!)} title={`Sort by ${c.label.toLowerCase()}`}>
                {c.label}{on && <span className="sort-arrow" aria-hidden>{dir === "asc" ? " ▲" : " ▼"}</span>}
              </button>
            ) : <span className="th-label">{c.label}</span>}
            <span className="col-resize" role="separator" aria-orientation="vertical" aria-label={`Resize ${c.label}`}
              onPointerDown={(e) => drag(c, e)}
              onDoubleClick={() => { const widths = { ...layout.widths }; delete widths[c.id]; setLayout({ ...layout, widths }, true); }} />
          </span>
        );
      })}
      <span className="th-columns" onKeyDown={(e) => {
        if (e.key !== "Escape" || !choosing) return;
        e.stopPropagation();
        setChoosing(false);
        document.getElementById("library-columns")?.focus();
      }}>
        <button id="library-columns" className="icon-btn" aria-label="Choose columns" aria-expanded={choosing} onClick={() => setChoosing(!choosing)}>
          <Icon name="more" size={14} />
        </button>
        {choosing && (
          <div className="facet-menu columns-menu" role="menu" aria-label="Columns" onMouseLeave={() => setChoosing(false)}>
            {COLUMNS.filter((c) => c.id !== "title").map((c) => (
              <label key={c.id} className="facet-item">
                <input type="checkbox" data-column={c.id} checked={!layout.hidden.includes(c.id)} onChange={() => setLayout(toggleColumn(layout, c.id), true)} />
                <span>{c.label}</span>
              </label>
            ))}
          </div>
        )}
      </span>
    </div>
  );
}

// A cell of a paper row. The venue is the publication venue only; the arXiv
// category goes with the tags, as the Document page shows it.
// One row of the list. Kept as it is when nothing of its own changed, so that a
// render of the page (a key's count, a search under way) does not redo the rows.
const PaperRowView = memo(function PaperRowView({ r, start, selected, cursor, grid, columns, onPick, onToggle, onOpen, onMenu }: {
  r: PaperRow; start: number; selected: boolean; cursor: boolean; grid: string; columns: readonly ColumnDef[];
  onPick: (id: string, add: boolean) => void; onToggle: (id: string) => void; onOpen: (id: string) => void;
  onMenu: (x: number, y: number, row: PaperRow) => void;
}) {
  return (
    <div role="row" aria-selected={selected} data-paper-id={r.id}
      className={`vrow paper-row ${cursor ? "cursor" : ""} ${selected ? "selected" : ""}`}
      style={{ transform: `translateY(${start}px)`, height: ROW_HEIGHT, gridTemplateColumns: grid }}
      onClick={(e) => onPick(r.id, e.ctrlKey || e.metaKey)}
      onDoubleClick={() => onOpen(r.id)}
      onContextMenu={(e) => { e.preventDefault(); onMenu(e.clientX, e.clientY, r); }}>
      <span className="c-check"><input type="checkbox" aria-label="Select" checked={selected} onChange={() => onToggle(r.id)} onClick={(e) => e.stopPropagation()} /></span>
      {columns.map((c) => <Cell key={c.id} id={c.id} r={r} />)}
    </div>
  );
});

function Cell({ id, r }: { id: ColumnDef["id"]; r: PaperRow }) {
  switch (id) {
    case "title":
      return <span className="c-title ellipsis" title={r.title ?? ""}>{r.title || <i className="muted">Untitled document</i>}</span>;
    case "authors":
      return <span className="c-authors ellipsis muted">{r.authors.length > 3 ? `${r.authors.slice(0, 3).join(", ")} et al.` : r.authors.join(", ")}</span>;
    case "year":
      return <span className="c-year muted">{r.year ?? ""}</span>;
    case "venue":
      return <span className="c-venue ellipsis muted" title={r.venue ?? ""}>{r.venue ?? ""}</span>;
    case "tags":
      return (
        <span className="c-tags ellipsis" title={[...r.tags.map(tagText), r.primaryCategory].filter(Boolean).join(", ")}>
          {r.tags.slice(0, 3).map((t) => <span key={t} className="tag">{tagText(t)}</span>)}
          {r.primaryCategory && !r.tags.includes(r.primaryCategory) && <span className="tag muted-tag">{r.primaryCategory}</span>}
        </span>
      );
  }
}

// Snippets carry <mark> around the matched words; everything else is text.
export function safeSnippet(s: string): string {
  const esc = s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  return esc.replace(/&lt;mark&gt;/g, "<mark>").replace(/&lt;\/mark&gt;/g, "</mark>");
}

type AuthorProfile = NonNullable<Awaited<ReturnType<Api["authorGet"]>>>;
type AuthorPaper = Awaited<ReturnType<Api["authorPapers"]>>[number];

// One author's profile as the library keeps it, with the documents it is on.
function AuthorCard({ root, authorId, onFilter, onOpen }: { root: string; authorId: string; onFilter: (name: string) => void; onOpen: (paperId: string) => void }) {
  const { api } = useServices();
  const [profile, setProfile] = useState<AuthorProfile | null | undefined>(undefined);
  const [papers, setPapers] = useState<AuthorPaper[] | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setProfile(undefined); setPapers(null); setProblem(null);
    Promise.all([api.authorGet(root, authorId), api.authorPapers(root, authorId)]).then(([p, list]) => {
      if (!live) return;
      setProfile(p);
      setPapers(list);
    }, (err) => { if (live) setProblem(errorText(err)); });
    return () => { live = false; };
  }, [api, root, authorId]);
  if (problem) return <aside className="details author-card" aria-label="Author"><p className="banner error small" role="alert">The author could not be read: {problem}</p></aside>;
  if (profile === undefined) return <aside className="details author-card" aria-label="Author"><div className="spinner" /></aside>;
  if (profile === null) return <aside className="details author-card" aria-label="Author"><p className="muted small">This author is no longer in the library.</p></aside>;
  const years = (a: AuthorProfile["affiliations"][number]) =>
    a.yearFirst && a.yearLast ? (a.yearFirst === a.yearLast ? ` (${a.yearFirst})` : ` (${a.yearFirst}–${a.yearLast})`) : a.yearFirst ? ` (${a.yearFirst})` : "";
  return (
    <aside className="details author-card" aria-label="Author" id="author-card">
      <h3>{profile.displayName}</h3>
      {profile.aliases.length > 0 && <p className="muted small">Also written {profile.aliases.join(", ")}</p>}
      <dl>
        <dt>In this library</dt><dd>{profile.paperCount === 1 ? "1 document" : `${profile.paperCount} documents`}</dd>
        {profile.worksCount !== null && (<><dt>Works</dt><dd>{profile.worksCount}</dd></>)}
        {profile.citedByCount !== null && (<><dt>Cited by</dt><dd>{profile.citedByCount}</dd></>)}
        {profile.orcid && (<><dt>ORCID</dt><dd className="mono">{profile.orcid}</dd></>)}
        {profile.openalexId && (<><dt>OpenAlex</dt><dd className="mono">{profile.openalexId}</dd></>)}
        {profile.homepage && (<><dt>Homepage</dt><dd className="mono ellipsis" title={profile.homepage}>{profile.homepage}</dd></>)}
      </dl>
      {profile.affiliations.length > 0 && (
        <section><h4>Affiliations</h4>
          <ul className="author-affiliations">{profile.affiliations.map((a, i) => <li key={i}>{a.name}{a.country ? `, ${a.country}` : ""}{years(a)}</li>)}</ul>
        </section>
      )}
      <section><h4>Documents</h4>
        {papers && papers.length === 0 && <p className="muted small">None in this library.</p>}
        <ul className="author-papers">
          {(papers ?? []).map((p) => (
            <li key={p.paperId}><button className="btn link small" onClick={() => onOpen(p.paperId)}>{p.title || p.paperId}</button>{p.year ? <span className="muted small"> · {p.year}</span> : null}</li>
          ))}
        </ul>
      </section>
      <button className="btn small" id="author-filter" onClick={() => onFilter(profile.displayName)}>Show in the library</button>
    </aside>
  );
}

function AuthorsView({ root, rows, onPick, onOpen }: { root: string; rows: PaperRow[]; onPick: (name: string) => void; onOpen: (paperId: string) => void }) {
  const { api } = useServices();
  const [profiles, setProfiles] = useState<AuthorListRow[] | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    api.authorsList(root).then((r) => live && setProfiles(r)).catch((err) => {
      if (!live) return;
      setProfiles(null);
      setNote(isMissingCommand(err) ? "Author profiles are not available in this build; showing the names as written on the papers." : errorText(err));
    });
    return () => { live = false; };
  }, [api, root]);
  const list = profiles
    ? profiles.map((p) => ({ id: p.id as string | null, name: p.displayName, count: p.paperCount, year: p.lastKnownYear }))
    : facets(rows).authors.map((a) => ({ id: null as string | null, name: a.value, count: a.count, year: null as number | null }));
  const parent = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({ count: list.length, getScrollElement: () => parent.current, estimateSize: () => ROW_HEIGHT, overscan: 12 });
  return (
    <div className="authors-view">
      {note && <div className="banner info small">{note}</div>}
      <div className="library-body">
        <div ref={parent} className="vlist" role="list">
          <div style={{ height: v.getTotalSize(), position: "relative" }}>
            {v.getVirtualItems().map((it) => {
              const a = list[it.index];
              return (
                <div key={it.key} role="listitem" className={`vrow author-row${a.id && a.id === chosen ? " selected" : ""}`} data-author={a.id ?? undefined}
                  style={{ transform: `translateY(${it.start}px)`, height: ROW_HEIGHT }}
                  // A profile opens its card; a name without one filters the library by it.
                  onClick={() => (a.id ? setChosen(a.id) : onPick(a.name))}>
                  <span className="ellipsis">{a.name}</span><span className="muted">{a.year ?? ""}</span><span className="count">{a.count}</span>
                </div>
              );
            })}
          </div>
        </div>
        {chosen && <AuthorCard root={root} authorId={chosen} onFilter={onPick} onOpen={onOpen} />}
      </div>
    </div>
  );
}

export default function LibraryPage({ active, tabId }: PageProps) {
  return <LibraryView active={active} tabId={tabId} />;
}

// The Library page as a space's widget: its tag filters are the widget's own and
// kept in its config; the page-wide hooks (the launch measure, searches asked for
// from elsewhere, the menu's "Find in library") stay with the Library tab.
export interface LibraryWidget {
  tagFilters: string[];
  onTagFilters?: (tags: string[]) => void;
}

const sameTags = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((t, i) => t === b[i]);

export function LibraryView({ active, widget, tabId }: { active: boolean; widget?: LibraryWidget; tabId?: string }) {
  const services = useServices();
  const { papers, library, tabs, ui, notices, api, kv, host, tasks } = services;
  const zotero = useMemo(() => new ZoteroStore(host, api, notices, tasks), [host, api, notices, tasks]);
  const [sendingToZotero, setSendingToZotero] = useState(false);
  const drops = linkImports(services);
  const drop = useStore(drops.store);
  const [dropping, setDropping] = useState(false);
  // Files (and links) dropped from another program, as the native side took them.
  const dropRef = useFileDrop<HTMLDivElement>((d) => {
    setDropping(false);
    if (d.items.length) void drops.importDropped(root, d.items);
    for (const item of importItems(d.links.join("\n"))) void papers.import(root, item.input, item.route);
  });
  const s = useStore(papers.store);
  const lib = useStore(library.store);
  const uiState = useStore(ui);
  const root = lib.root!;
  const [query, setQueryOnly] = useState("");
  // The page setting the query itself: the box shows it too.
  const [boxReset, setBoxReset] = useState({ n: 0, text: "" });
  const setQuery = useCallback((text: string) => {
    asked.current.typed = null;
    setQueryOnly(text);
    setBoxReset((r) => ({ n: r.n + 1, text }));
  }, []);
  const [chips, setChips] = useState<Filters>(() => (widget ? { ...NO_FILTERS, tags: [...widget.tagFilters] } : NO_FILTERS));
  // Ids name the Library tab's own controls; a widget beside it goes without.
  const own = (id: string) => (widget ? undefined : id);
  const widgetTags = widget?.tagFilters;
  const tagsKey = widgetTags ? JSON.stringify(widgetTags) : null;
  // The widget's filters as another window or a pull left them in the space.
  useEffect(() => {
    if (tagsKey === null) return;
    const tags = JSON.parse(tagsKey) as string[];
    setChips((c) => (sameTags(c.tags, tags) ? c : { ...c, tags }));
  }, [tagsKey]);
  const onTagFilters = widget?.onTagFilters;
  const setTags = useCallback((tags: string[]) => {
    setChips((c) => ({ ...c, tags }));
    if (onTagFilters && widgetTags && !sameTags(tags, widgetTags)) onTagFilters(tags);
  }, [onTagFilters, widgetTags]);
  const [view, setView] = useState<"documents" | "authors">("documents");
  const [sort, setSort] = useState<SortKey>("added");
  const [dir, setDir] = useState<SortDir>("desc");
  const sortBy = (k: SortKey) => {
    if (k === sort) setDir((d) => (d === "asc" ? "desc" : "asc"));
    else { setSort(k); setDir(DEFAULT_DIR[k]); }
  };
  const [layout, setLayoutState] = useState<ColumnLayout>(() => readPref(kv, "libraryColumns"));
  const setLayout = (l: ColumnLayout, save: boolean) => {
    setLayoutState(l);
    if (save) writePref(kv, "libraryColumns", l);
  };
  const columns = useMemo(() => shownColumns(layout), [layout]);
  const grid = gridTemplate(layout);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  // The current row is a paper, not a position: it stays that paper through
  // sorts, searches and refreshes while the list still holds it.
  const [cursorId, setCursorId] = useState<string | null>(null);
  // `fetched` counts the hits asked of the index so far. It can run ahead of the
  // list: a page whose hits the list already holds (the ranking moved while the
  // index was written) adds nothing, and the next page must still be asked.
  const [found, setFound] = useState<(SearchHits & { ids: Set<string>; text: string; tag: string | null; fetched: number }) | null>(null);
  // The query the index last answered (with hits or without), so that a count
  // is shown only for the query it belongs to.
  const [answered, setAnswered] = useState<{ text: string; tag: string | null } | null>(null);
  const [searchKey] = useState(() => `library-page-${++pageInstances}`);
  const moreHits = useRef<string | null>(null);
  const [moreRetry, setMoreRetry] = useState(0);
  // The query the index could not answer yet because it is being updated.
  const [indexUpdating, setIndexUpdating] = useState<{ text: string; tag: string | null } | null>(null);
  const [updateRetry, setUpdateRetry] = useState(0);
  const [noteHits, setNoteHits] = useState<NoteHit[]>([]);
  const [confirm, setConfirm] = useState<{ ids: string[]; previews: (DeletePreview | null)[] } | null>(null);
  const [rowMenu, setRowMenu] = useState<{ x: number; y: number; row: PaperRow } | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  // The time from opening the tab to its first painted rows: from the page's
  // mounting, or from the opening of another library under a mounted page.
  const measured = !widget;
  useEffect(() => {
    if (!measured) return;
    performance.clearMarks(OPEN_MARK);
    performance.mark(OPEN_MARK);
  }, [measured]);
  const painted = useRef<string | null>(null);
  useEffect(() => {
    if (!measured || painted.current === s.root || s.rows.length === 0) return;
    painted.current = s.root;
    const root = s.root;
    // The second frame callback runs once the first frame with the rows is painted.
    requestAnimationFrame(() => requestAnimationFrame(() => {
      performance.clearMeasures(FIRST_ROWS_MEASURE);
      performance.measure(FIRST_ROWS_MEASURE, OPEN_MARK);
      if (root) papers.rowsPainted(root);
    }));
  }, [s.rows.length, s.root, measured, papers]);

  // The query of the list, its count and filters. A key reaches it in a
  // transition (see SearchBox), a render that gives way to the next key.
  const filters = useMemo(() => parseQuery(query, chips), [query, chips]);
  const deferredText = filters.text;
  const chipsNow = useRef(chips);
  chipsNow.current = chips;

  // Full-text search from two letters on; the list filters by itself meanwhile.
  // Each keystroke asks at once, from the key's own event rather than after the
  // page's render: the index drops a search that a newer one of this page
  // overtook, and only the newest asked answer is taken.
  // `typed` is the box's text as last typed (null for a query the page set).
  const asked = useRef<{ key: string; seq: number; typed: string | null }>({ key: "", seq: 0, typed: null });
  const ask = useCallback((text: string, tag: string | null, type: DocType) => {
    const wanted = text.length >= 2 && type !== "notes";
    const key = wanted ? `${root}\n${tag}\n${text}` : "";
    if (asked.current.key === key) return;
    const seq = ++asked.current.seq;
    asked.current.key = key;
    if (!wanted) {
      startTransition(() => setFound(null));
      return;
    }
    void papers.search(root, text, tag, 0, searchKey, SNIPPETS_SHOWN).then((h) => {
      if (asked.current.seq !== seq || h === "superseded") return;
      moreHits.current = null;
      if (h === "updating") {
        // Asked again shortly: the search answers as soon as the index is updated.
        setFound(null);
        setIndexUpdating({ text, tag });
        setAnswered({ text, tag });
        window.setTimeout(() => {
          if (asked.current.seq !== seq) return;
          asked.current.key = "";
          setUpdateRetry((n) => n + 1);
        }, UPDATING_RETRY_MS);
        return;
      }
      setIndexUpdating(null);
      // The answer is what the researcher waits for: it is rendered at once,
      // with the text it answers, rather than in a render that gives way to
      // frames and lands a frame or two later. (The typed text's own render
      // may still be pending; it is taken into this one.)
      const typed = asked.current.typed;
      if (typed !== null) setQueryOnly(typed);
      setFound(h && { ...h, ids: new Set(h.order), text, tag, fetched: h.order.length });
      setAnswered({ text, tag });
    });
  }, [papers, root, searchKey]);
  const searchText = filters.text;
  const searchTag = filters.tags.length === 1 ? filters.tags[0] : null;
  // A query set by the page itself, a chip, or another library (or one asked
  // again once the search index may be updated).
  useEffect(() => ask(searchText, searchTag, filters.type), [ask, searchText, searchTag, filters.type, updateRetry]);
  const onTyped = useCallback((text: string) => {
    const t = parseQuery(text, chipsNow.current);
    asked.current.typed = text;
    ask(t.text, t.tags.length === 1 ? t.tags[0] : null, t.type);
    startTransition(() => setQueryOnly(text));
  }, [ask]);
  const toList = useCallback(() => listRef.current?.focus(), []);
  // The list shows the hits of the query it was made for.
  const listText = filters.text;
  const listTag = filters.tags.length === 1 ? filters.tags[0] : null;
  const hits = found && found.text === listText && found.tag === listTag ? found : null;
  // The index cannot answer the list's query yet: no hits stand in for its answer.
  const waitingForIndex = listText.length >= 2 && filters.type !== "notes" && filters.type !== "chats"
    && indexUpdating !== null && indexUpdating.text === listText && indexUpdating.tag === listTag;

  useEffect(() => {
    if (deferredText.length < 2 || (filters.type !== "notes" && filters.type !== "all")) {
      setNoteHits([]);
      return;
    }
    let live = true;
    void papers.searchNotes(root, deferredText).then((h) => live && setNoteHits(h));
    return () => { live = false; };
  }, [papers, root, deferredText, filters.type]);

  useEffect(() => {
    if (uiState.focusSearch && active && measured) searchRef.current?.focus();
  }, [uiState.focusSearch, active, measured]);
  // A search asked for from elsewhere (the quick-entry bar) replaces the query.
  useEffect(() => {
    const seed = uiState.librarySearchSeed;
    if (seed === null || !measured) return;
    ui.set((u) => (u.librarySearchSeed === seed ? { ...u, librarySearchSeed: null } : u));
    setQuery(seed);
  }, [uiState.librarySearchSeed, ui, measured]);

  // Until the index answers the list's query the list stays as it was shown:
  // filtering every row by the list's own matcher on each key, only for the
  // index's hits to replace it a moment later, cost each key a render of the
  // whole list while the next key waited.
  const pending = listText.length >= 2 && filters.type !== "notes" && filters.type !== "chats"
    && !(answered && answered.text === listText && answered.tag === listTag);
  const shownRows = useRef<PaperRow[] | null>(null);
  // A query's hits are looked up by their place in the list rather than found
  // by reading every row: the list's order is kept, and an answer costs its
  // hits, not the library.
  const places = useMemo(() => placesOf(s.rows), [s.rows]);
  const rows = useMemo(() => {
    if (pending && shownRows.current) return shownRows.current;
    if (filters.type === "notes" || filters.type === "chats" || waitingForIndex) return [];
    const textHits = listText.length >= 2 ? hits?.ids ?? null : null;
    // The index answers from two letters on; one letter filters nothing, so the
    // count never comes from a matcher other than the one the next letter uses.
    const shownFilters = listText.length < 2 ? { ...filters, text: "" } : filters;
    const filtered = applyFilters(textHits ? rowsWithIds(s.rows, places, textHits) : s.rows, shownFilters, textHits);
    const order = hits && listText.length >= 2 && sort === "added" ? new Map(hits.order.map((id, i) => [id, i])) : null;
    return sortRows(filtered, sort, order, dir);
  }, [s.rows, places, filters, hits, listText, sort, dir, pending, waitingForIndex]);
  useEffect(() => { shownRows.current = rows; }, [rows]);
  const fac = useMemo(() => facets(s.rows), [s.rows]);

  const v = useVirtualizer({ count: rows.length, getScrollElement: () => listRef.current, estimateSize: () => ROW_HEIGHT, overscan: ROWS_BEYOND });
  const cursor = useMemo(() => {
    const at = cursorId === null ? -1 : rows.findIndex((r) => r.id === cursorId);
    return at < 0 ? 0 : at;
  }, [rows, cursorId]);
  const current = rows[cursor];

  // The next page of hits, once the list is scrolled near the end of those loaded.
  const lastShown = v.getVirtualItems().at(-1)?.index ?? -1;
  useEffect(() => {
    if (!hits || hits.fetched >= hits.total || lastShown < rows.length - MORE_HITS_AHEAD) return;
    const asked = `${hits.text}\n${hits.tag}\n${hits.fetched}`;
    if (moreHits.current === asked) return;
    moreHits.current = asked;
    void papers.search(root, hits.text, hits.tag, hits.fetched, `${searchKey}-more`, 0).then((h) => {
      // A page that did not come (dropped, or failed) is asked again shortly: the
      // list may already rest at its end, and no scroll would ask for it again.
      if (!h || h === "superseded" || h === "updating") { moreHits.current = null; window.setTimeout(() => setMoreRetry((n) => n + 1), 250); return; }
      setFound((f) => {
        if (!f || f.text !== hits.text || f.tag !== hits.tag || f.fetched !== hits.fetched) return f;
        const order = [...f.order, ...h.order.filter((id) => !f.ids.has(id))];
        // An empty page ends the paging even if the count said more: the index shrank.
        const fetched = h.order.length ? f.fetched + h.order.length : Math.max(f.fetched, h.total, f.total);
        return { ...f, order, ids: new Set(order), snippets: new Map([...f.snippets, ...h.snippets]), total: h.total, fetched };
      });
    });
  }, [hits, lastShown, rows.length, papers, root, searchKey, moreRetry]);
  // The current hit's snippet, when its page came without it.
  const currentId = current?.id;
  useEffect(() => {
    if (!hits || !currentId || hits.snippets.has(currentId)) return;
    const at = hits.order.indexOf(currentId);
    if (at < 0) return;
    let live = true;
    // Once the current hit stays a moment: while keys come, each answer moves it.
    const t = window.setTimeout(() => void papers.search(root, hits.text, hits.tag, at, `${searchKey}-snippet`, 1, 1).then((h) => {
      const snippet = h && typeof h === "object" ? h.snippets.get(currentId) : undefined;
      if (!live || snippet === undefined) return;
      setFound((f) => (f && f.text === hits.text && f.tag === hits.tag ? { ...f, snippets: new Map(f.snippets).set(currentId, snippet) } : f));
    }), SNIPPET_AFTER_MS);
    return () => { live = false; window.clearTimeout(t); };
  }, [hits, currentId, papers, root, searchKey]);
  // With no filter the page applies by itself, the index's count is the list's.
  const onlyText = filters.years.length === 0 && filters.authors.length === 0 && filters.tags.length <= 1;
  const shownCount = hits && onlyText ? hits.total : rows.length;
  // Until the index answers the query typed, the list filters by itself: its
  // number would be another matcher's, so none is shown.
  const searching = searchText.length >= 2 && filters.type !== "notes" && !(answered && answered.text === searchText && answered.tag === searchTag);

  const toggle = <K extends "tags" | "years" | "authors">(k: K, value: Filters[K][number]) => {
    if (k === "tags") {
      const tag = value as string;
      setTags(chips.tags.includes(tag) ? chips.tags.filter((x) => x !== tag) : [...chips.tags, tag]);
      return;
    }
    setChips((c) => {
      const list = c[k] as (string | number)[];
      return { ...c, [k]: list.includes(value) ? list.filter((x) => x !== value) : [...list, value] };
    });
  };

  const openPaper = useCallback((id: string) => tabs.open("paper", id), [tabs]);
  const toggleRow = useCallback((id: string) => setSelected((sel) => { const n = new Set(sel); if (n.has(id)) n.delete(id); else n.add(id); return n; }), []);
  const pickRow = useCallback((id: string, add: boolean) => { setCursorId(id); if (add) toggleRow(id); }, [toggleRow]);
  const rowMenuAt = useCallback((x: number, y: number, row: PaperRow) => { setCursorId(row.id); setRowMenu({ x, y, row }); }, []);
  const askDelete = async (ids: string[]) => {
    if (!ids.length) return;
    const previews = await Promise.all(ids.slice(0, 20).map((id) => api.paperDeletePreview(root, id).catch(() => null)));
    setConfirm({ ids, previews });
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.target instanceof HTMLInputElement) return;
    const move = (n: number) => {
      const next = Math.max(0, Math.min(rows.length - 1, cursor + n));
      if (rows[next]) setCursorId(rows[next].id);
      v.scrollToIndex(next);
      if (e.shiftKey && rows[next]) setSelected((sel) => new Set(sel).add(rows[next].id));
    };
    if (e.key === "ArrowDown" || e.key === "j") { e.preventDefault(); move(1); }
    else if (e.key === "ArrowUp" || e.key === "k") { e.preventDefault(); move(-1); }
    else if (e.key === "PageDown") { e.preventDefault(); move(15); }
    else if (e.key === "PageUp") { e.preventDefault(); move(-15); }
    else if (e.key === "Enter" && current) openPaper(current.id);
    else if (e.key === " " && current) {
      e.preventDefault();
      setSelected((sel) => { const n = new Set(sel); if (n.has(current.id)) n.delete(current.id); else n.add(current.id); return n; });
    } else if ((e.key === "Delete" || e.key === "Backspace") && (selected.size || current)) void askDelete(selected.size ? [...selected] : [current!.id]);
    else if (e.key === "/") { e.preventDefault(); searchRef.current?.focus(); }
    else if (e.key === "a" && (e.ctrlKey || e.metaKey)) { e.preventDefault(); setSelected(new Set(rows.map((r) => r.id))); }
    else if (e.key === "Escape") setSelected(new Set());
  };

  const typeTabs: [DocType, string][] = [["papers", "Documents"], ["notes", "Notes"], ["all", "All"]];
  const lists = lib.workspace?.lists ?? [];

  const filtered = hasFilters({ ...chips, text: query });
  const clearFilters = () => { setChips(NO_FILTERS); setTags([]); setQuery(""); };
  // The document list's commands in the palette, under its own title.
  useContextCommands(services.tabs, widget ? undefined : tabId, [{
    place: 0, title: "All documents", commands: [
      { title: "Search the library", keywords: "library search find", run: () => { searchRef.current?.focus(); searchRef.current?.select(); } },
      ...(filtered ? [{ title: "Clear filters", keywords: "filters reset tags years authors", run: clearFilters }] : []),
      { title: "New list…", keywords: "list collection create", run: () => void newList(services.library) },
    ],
  }]);

  return (
    <div className={`page library-page${widget ? " kb-widget" : ""}`} onKeyDown={onKey}>
      <header className="page-header">
        <div className="title-row">
          {!widget && <h1>All documents</h1>}
          <span className="muted library-count" id={own("library-count")}>{s.loading && !s.complete ? `${s.rows.length} loaded…` : searching ? "Searching…" : waitingForIndex ? SEARCH_INDEX_UPDATING : listText.length === 1 && filters.type !== "notes" && filters.type !== "chats" ? `${countText(shownCount, s.rows.length)} · search starts at two letters` : countText(shownCount, s.rows.length)}</span>
          <div className="spacer" />
          <div className="segmented" role="tablist" aria-label="View">
            <button role="tab" aria-selected={view === "documents"} className={view === "documents" ? "on" : ""} onClick={() => setView("documents")}><Icon name="doc" /> Documents</button>
            <button id={own("view-authors")} role="tab" aria-selected={view === "authors"} className={view === "authors" ? "on" : ""} onClick={() => setView("authors")}><Icon name="authors" /> Authors</button>
          </div>
        </div>
        <ImportBar root={root} inWidget={!!widget} />
        <div className="filter-row">
          <SearchBox id={own("library-search")} reset={boxReset} inputRef={searchRef} onTyped={onTyped} onDown={toList} />
          <div className="segmented small">
            {typeTabs.map(([t, label]) => (
              <button key={t} className={chips.type === t ? "on" : ""} onClick={() => setChips((c) => ({ ...c, type: t }))}>{label}</button>
            ))}
          </div>
          <FacetMenu id={own("filter-tag")} label="Tag" items={fac.tags} chosen={chips.tags} onToggle={(v) => toggle("tags", v)} show={tagText} />
          <FacetMenu id={own("filter-year")} label="Year" items={fac.years} chosen={chips.years} onToggle={(v) => toggle("years", v)} />
          <FacetMenu id={own("filter-author")} label="Author" items={fac.authors} chosen={chips.authors} onToggle={(v) => toggle("authors", v)} />
          {filtered && <button className="btn link small" onClick={clearFilters}>Clear filters</button>}
          <div className="spacer" />
          <label className="sort">Sort
            <select id={own("library-sort")} value={sort} onChange={(e) => { const k = e.target.value as SortKey; setSort(k); setDir(DEFAULT_DIR[k]); }}>
              <option value="added">{hits ? "Best match" : "Recently added"}</option>
              <option value="title">Title</option><option value="year">Year</option><option value="author">First author</option><option value="venue">Venue</option>
            </select>
            <button id={own("library-sort-dir")} className="icon-btn" aria-label={dir === "asc" ? "Ascending; sort descending" : "Descending; sort ascending"}
              onClick={() => setDir((d) => (d === "asc" ? "desc" : "asc"))}>{dir === "asc" ? "▲" : "▼"}</button>
          </label>
        </div>
        {selected.size > 0 && (
          <div className="bulk-bar" role="toolbar" aria-label="Selected documents">
            <b>{selected.size} selected</b>
            <button className="btn small" onClick={() => void papers.reprocess(root, [...selected])}><Icon name="refresh" /> Reprocess</button>
            {lists.length > 0 && (
              <select className="btn small" value="" onChange={(e) => {
                const listId = e.target.value;
                if (!listId) return;
                const ids = [...selected];
                void library.mutate({ type: "addToList", listId, paperIds: ids }, (w) => ({
                  ...w, lists: w.lists.map((l) => (l.id === listId ? { ...l, items: [...l.items, ...ids.filter((id) => !l.items.some((i) => i.paperId === id)).map((paperId) => ({ paperId, addedAt: Date.now() }))] } : l)),
                }));
                notices.push({ level: "success", source: "Library", title: `Added ${ids.length} to ${lists.find((l) => l.id === listId)?.name}` });
              }}>
                <option value="">Add to list…</option>
                {lists.map((l) => <option key={l.id} value={l.id}>{l.name}</option>)}
              </select>
            )}
            <button id="bulk-zotero" className="btn small" disabled={sendingToZotero} title="Send to Zotero desktop, or to the web library when that is the Zotero source" onClick={async () => {
              setSendingToZotero(true);
              try {
                if (!zotero.settings.get().loaded) await zotero.load(root);
                const rows = s.rows.filter((r) => selected.has(r.id));
                await zotero.send(root, rows, zotero.settings.get().source);
              } finally {
                setSendingToZotero(false);
              }
            }}><Icon name="import" /> {sendingToZotero ? "Sending…" : "Send to Zotero"}</button>
            <button id="bulk-delete" className="btn small danger" onClick={() => void askDelete([...selected])}><Icon name="trash" /> Delete</button>
            <button className="btn link small" onClick={() => setSelected(new Set())}>Clear</button>
          </div>
        )}
      </header>

      {s.error && <div className="banner error" role="alert" id="library-error">{s.error}</div>}
      {drop.progress && drop.running && (
        <div className="progress-line library-drop-progress" role="status" id={own("library-drop-progress")}>
          <span className="spinner" /><span>{stageText(drop.progress)}</span>
          {drop.progress.current && <span className="muted small ellipsis mono">{drop.progress.current}</span>}
        </div>
      )}

      {view === "authors" ? (
        <AuthorsView root={root} rows={s.rows} onPick={(name) => { setChips((c) => ({ ...c, authors: [name] })); setView("documents"); }} onOpen={openPaper} />
      ) : (
        <div ref={dropRef} data-file-drop="" className={`library-body${dropping ? " drop-target" : ""}`} onDragOver={(e) => {
          if (!carriesFiles(e.dataTransfer)) return;
          e.preventDefault();
          e.dataTransfer.dropEffect = "copy";
          setDropping(true);
        }} onDragLeave={(e) => { if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDropping(false); }}
        onDrop={(e) => {
          setDropping(false);
          const items = droppedItems(e.dataTransfer);
          if (items.length === 0) return;
          e.preventDefault();
          void drops.importDropped(root, items);
        }}>
          {dropping && <div className="drop-hint" aria-hidden>Drop to import into this library</div>}
          <div className="table">
            <TableHead layout={layout} setLayout={setLayout} sort={sort} dir={dir} onSort={sortBy} />
            <div ref={listRef} className="vlist" tabIndex={0} role="grid" aria-rowcount={rows.length} aria-label="Documents" id={own("library-list")}>
              {rows.length === 0 && !s.loading && (
                <div className="empty">
                  {waitingForIndex ? (<><h2>{SEARCH_INDEX_UPDATING}</h2><p className="muted">Search works again once it is done; clear the search to see every document meanwhile.</p></>)
                    : s.rows.length === 0 && !s.error ? (<><h2>No documents yet</h2><p className="muted">Paste an arXiv id, a DOI or a link into the import bar above, or drop a PDF here.</p></>)
                    : filters.type === "notes" || filters.type === "chats" ? null : (<><h2>Nothing matches</h2><p className="muted">Try fewer words or clear the filters.</p></>)}
                </div>
              )}
              <div style={{ height: v.getTotalSize(), position: "relative" }}>
                {v.getVirtualItems().map((it) => {
                  const r = rows[it.index];
                  // Keyed by its place in the list: a search's answer rewrites the
                  // rows drawn instead of removing them all and making new ones.
                  return (
                    <PaperRowView key={it.index} r={r} start={it.start} selected={selected.has(r.id)} cursor={r.id === current?.id}
                      grid={grid} columns={columns} onPick={pickRow} onToggle={toggleRow} onOpen={openPaper} onMenu={rowMenuAt} />
                  );
                })}
              </div>
            </div>
            {noteHits.length > 0 && (
              <div className="note-hits">
                <h4>Notes</h4>
                {noteHits.slice(0, 8).map((n) => (
                  <button key={n.absPath} className="note-hit" onClick={() => tabs.open("note", n.absPath)}>
                    <Icon name="note" /> <b>{n.title}</b> <span className="muted ellipsis" dangerouslySetInnerHTML={{ __html: safeSnippet(n.snippet) }} />
                  </button>
                ))}
              </div>
            )}
          </div>
          {current && <Details root={root} row={current} snippet={hits?.snippets.get(current.id)} />}
        </div>
      )}

      {rowMenu && (
        <Menu x={rowMenu.x} y={rowMenu.y} label="Document" onClose={() => setRowMenu(null)} entries={[
          { label: "Open", run: () => openPaper(rowMenu.row.id) },
          // The paper's own notes, in its folder; the file is made on the first edit.
          { label: "Open notes", run: () => {
            const folder = rowMenu.row.folderPath.startsWith("/") ? rowMenu.row.folderPath : `${root}/${rowMenu.row.folderPath}`;
            tabs.open("note", `${folder.replace(/\/+$/, "")}/notes.md`, { preview: false });
          } },
        ]} />
      )}
      {confirm && (
        <Modal title={confirm.ids.length === 1 ? "Move this document to the trash?" : `Move ${confirm.ids.length} documents to the trash?`}
          onClose={() => setConfirm(null)}
          actions={<>
            <button className="btn" onClick={() => setConfirm(null)}>Cancel</button>
            <button id="confirm-delete" className="btn danger" onClick={() => { const ids = confirm.ids; setConfirm(null); setSelected(new Set()); void papers.remove(root, ids); }}>Move to trash</button>
          </>}>
          <ul className="delete-list">
            {confirm.previews.map((p, i) => {
              const row = s.rows.find((r) => r.id === confirm.ids[i]);
              const citations = p ? p.incomingCitations + p.outgoingCitations : 0;
              const links = p ? p.inboundManualLinks.length : 0;
              return (
                <li key={confirm.ids[i]}>
                  <b>{p?.title ?? row?.title ?? confirm.ids[i]}</b>
                  {citations > 0 && <span className="muted"> · {citations} citation connection{citations === 1 ? "" : "s"}</span>}
                  {links > 0 && <span className="muted"> · linked from {links} other document{links === 1 ? "" : "s"}</span>}
                </li>
              );
            })}
            {confirm.ids.length > 20 && <li className="muted">and {confirm.ids.length - 20} more</li>}
          </ul>
          <p className="muted small">The folders go to the system trash, from where they can be restored.</p>
        </Modal>
      )}
    </div>
  );
}
