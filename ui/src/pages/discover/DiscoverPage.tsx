// Discover: one search of several outside catalogues with several queries,
// fused into one ranked list (papers the library holds marked and last), and
// the research feeds. Every hit imports into the library with one click.
// Outside text is shown as text; outside links open only as http(s).
import { useEffect, useMemo, useRef, useState, type DragEvent } from "react";
import { errorText } from "../../bridge/api";
import { linkFailureNotice } from "../../bridge/linkGuard";
import { nativeBuilt } from "../../bridge/pendingCommands";
import { droppedItems, type DroppedItem } from "../../stores/droppedFiles";
import { useFileDrop } from "../../stores/nativeDrops";
import { linkImports } from "../../stores/linkImport";
import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import {
  alphaxivIdOf, discoverSources, feedChoices, outsideLink, sourceErrorText,
  type AlphaxivFolder, type AuthorWorks, type AlphaxivPaperDetails, type AlphaxivList, type DiscoverResult, type DiscoverSource, type LibraryTopics, type TopicDetails, type TopicSummary, type FeedItem, type FeedKind, type FeedReport, type FeedRequest, type HfPeriod, type RankedHit,
} from "../../stores/discover";
import type { PageProps } from "../registry";
import { importItems } from "../../lib/importRoute";
import { key, safeGet, type KV } from "../../formats/prefs";
import "./discover.css";

// The fields of a hit the import needs, and what its row shows, which a paper
// known only by its DOI keeps.
interface Importable {
  canonicalId: string; arxivId?: string | null; doi?: string | null; url?: string | null;
  title?: string | null; authors?: readonly string[]; abstract_?: string | null; year?: number | null;
}
type RowExtras = { published?: string | null; venue?: string | null };

// What to import for a hit: its arXiv id, else its DOI, else its address.
export function importTarget(h: Importable): { input: string; route: "arxiv" | "manual" } | null {
  if (h.arxivId) return { input: h.arxivId, route: "arxiv" };
  if (h.doi) return { input: h.doi, route: "manual" };
  if (h.url) return { input: h.url, route: "manual" };
  return null;
}

// The queries of the box: one a line, blank lines dropped.
export function queryLines(text: string): string[] {
  return text.split("\n").map((q) => q.trim()).filter(Boolean);
}

const SOURCE_LABEL: Record<string, string> = {
  arxiv: "arXiv", openalex: "OpenAlex", crossref: "Crossref", semanticScholar: "Semantic Scholar", epo: "Patents (EPO)", alphaxiv: "alphaXiv",
  hackernews: "Hacker News", huggingface: "Hugging Face",
};
const HF_PERIODS: [HfPeriod, string][] = [["trending", "Trending"], ["today", "Today"], ["week", "This week"], ["month", "This month"]];
const HN_DAYS: [number, string][] = [[1, "Day"], [7, "Week"], [30, "Month"]];
const AX_LISTS: [string, string][] = [["hot", "Hot"], ["forYou", "For you"], ["following", "Following"]];

// An alphaXiv paper's folder controls: save it to one of the account's folders,
// or, in a folder's own list, take it out again.
function FolderControls({ item, folders, inFolder, onChanged }: {
  item: FeedItem; folders: AlphaxivFolder[]; inFolder: string | null; onChanged: () => void;
}) {
  const s = useServices();
  const [target, setTarget] = useState(folders[0]?.id ?? "");
  const [busy, setBusy] = useState(false);
  const run = async (f: () => Promise<string>, title: string) => {
    setBusy(true);
    try {
      const said = await f();
      s.notices.push({ level: "success", source: "alphaXiv", title, body: said });
      onChanged();
    } catch (err) {
      s.notices.push({ level: "error", source: "alphaXiv", title: "alphaXiv didn't change the folder", body: errorText(err) });
    } finally { setBusy(false); }
  };
  if (inFolder) {
    return <button className="btn small" disabled={busy} onClick={() => void run(() => s.discover.removeFromFolder([item.hit.value], inFolder), "Removed from the folder")}>Remove from folder</button>;
  }
  if (folders.length === 0) return null;
  return (
    <span className="row small">
      <select className="input small" aria-label="alphaXiv folder" value={target} onChange={(e) => setTarget(e.target.value)}>
        {folders.map((f) => <option key={f.id} value={f.id}>{f.name}</option>)}
      </select>
      <button className="btn small" disabled={busy || !target} onClick={() => void run(() => s.discover.saveToFolder([item.hit.value], target), "Saved to alphaXiv")}>Save</button>
    </span>
  );
}

type DetailsState = { state: "loading" } | { state: "ready"; details: AlphaxivPaperDetails } | { state: "failed"; error: string };

// What alphaXiv holds of one paper for this account: its page (where its
// discussion is), the folders that keep it, and the user's notes on it.
// Ticking a folder saves the paper there; unticking takes it out again.
export function AlphaxivDetails({ paperId, onFoldersChanged }: { paperId: string; onFoldersChanged?: () => void }) {
  const s = useServices();
  const [st, setSt] = useState<DetailsState>({ state: "loading" });
  const [busy, setBusy] = useState<string | null>(null);
  const live = useRef(true);
  const load = async () => {
    try {
      const details = await s.discover.alphaxivPaper(paperId);
      if (live.current) setSt({ state: "ready", details });
    } catch (err) {
      if (live.current) setSt({ state: "failed", error: errorText(err) });
    }
  };
  useEffect(() => {
    live.current = true;
    setSt({ state: "loading" });
    void load();
    return () => { live.current = false; };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [paperId]);
  if (st.state === "loading") return <p className="muted small" role="status">Asking alphaXiv about {paperId}…</p>;
  if (st.state === "failed") {
    return (
      <div className="banner error small" role="alert">
        alphaXiv's details of {paperId} could not be loaded: {st.error}{" "}
        <button className="btn link small" onClick={() => { setSt({ state: "loading" }); void load(); }}>Try again</button>
      </div>
    );
  }
  const d = st.details;
  const page = outsideLink(d.url);
  const toggle = async (f: AlphaxivFolder, saved: boolean) => {
    setBusy(f.id);
    try {
      const said = saved ? await s.discover.removeFromFolder([d.paperId], f.id) : await s.discover.saveToFolder([d.paperId], f.id);
      s.notices.push({ level: "success", source: "alphaXiv", title: saved ? `Removed from ${f.name}` : `Saved to ${f.name}`, body: said });
      onFoldersChanged?.();
      await load();
    } catch (err) {
      s.notices.push({ level: "error", source: "alphaXiv", title: "alphaXiv didn't change the folder", body: errorText(err) });
    } finally {
      if (live.current) setBusy(null);
    }
  };
  const open = (url: string) => void s.api.openExternal(url).catch((err: unknown) => s.notices.push(linkFailureNotice(url, errorText(err))));
  return (
    <div className="alphaxiv-details small" aria-label={`alphaXiv details of ${d.paperId}`}>
      {page && (
        <span className="row">
          <button className="btn link small" title={page} onClick={() => open(page)}>Open on alphaXiv</button>
          <span className="muted">its page, with the paper's discussion</span>
        </span>
      )}
      <fieldset className="alphaxiv-saved-in" aria-label="Saved in">
        <b>Saved in</b>
        {d.folders.length === 0 && <span className="muted"> Your alphaXiv account has no folders yet.</span>}
        {d.folders.map((f) => {
          const saved = d.savedIn.includes(f.id);
          return (
            <label key={f.id} className="check small">
              <input type="checkbox" checked={saved} disabled={busy !== null} onChange={() => void toggle(f, saved)} /> {f.name}
            </label>
          );
        })}
      </fieldset>
      <div className="alphaxiv-notes">
        <b>Your notes</b>
        {d.notes ? <p className="alphaxiv-notes-text">{d.notes}</p> : <p className="muted">No notes of yours on alphaXiv for this paper.</p>}
      </div>
    </div>
  );
}

// The button that opens a paper's alphaXiv details under its row.
function AlphaxivDetailsToggle({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  return <button className="btn small" aria-expanded={open} onClick={onToggle}>{open ? "Hide alphaXiv details" : "alphaXiv details"}</button>;
}

// The text a drop carries: the links of a link list (its "#" lines are
// comments), else its plain text.
export function droppedText(dt: Pick<DataTransfer, "getData">): string {
  const links = dt.getData("text/uri-list").split(/\r?\n/).filter((l) => l.trim() && !l.startsWith("#"));
  return links.length ? links.join("\n") : dt.getData("text/plain");
}

// Text dropped into a text field goes into the field, as anywhere else; files
// are imported wherever they land.
const importsDrop = (e: DragEvent) =>
  [...e.dataTransfer.types].includes("Files") ||
  ([...e.dataTransfer.types].some((t) => t === "text/plain" || t === "text/uri-list") &&
    !(e.target instanceof Element && e.target.closest("input, textarea, select")));

type ImportState = Record<string, "running" | "done" | "failed">;

function useImports(root: string) {
  const s = useServices();
  const [state, setState] = useState<ImportState>({});
  const add = async (h: Importable, extras: RowExtras = {}) => {
    const t = importTarget(h);
    if (!t) return;
    setState((m) => ({ ...m, [h.canonicalId]: "running" }));
    const row = { title: h.title, authors: h.authors, abstract: h.abstract_, year: h.year, ...extras };
    const ok = await s.papers.import(root, t.input, t.route, row);
    setState((m) => ({ ...m, [h.canonicalId]: ok ? "done" : "failed" }));
  };
  return { state, add };
}

function AddButton({ hit, known, state, onAdd }: { hit: Importable; known: boolean; state?: "running" | "done" | "failed"; onAdd: () => void }) {
  const there = known || state === "done";
  return (
    <button className="btn small" disabled={there || state === "running" || !importTarget(hit)} onClick={onAdd}>
      {there ? "In library" : state === "running" ? "Adding…" : state === "failed" ? "Try again" : "Add"}
    </button>
  );
}

function byline(authors: string[], year?: number | null, extra?: string | null): string {
  const names = authors.slice(0, 4).join(", ") + (authors.length > 4 ? " et al." : "");
  return [names, year, extra].filter(Boolean).join(" · ");
}

// The patent office's search needs the user's own account there: its key and
// secret are checked with the office, then kept in the library's settings.
function EpoAccount({ root }: { root: string }) {
  const s = useServices();
  const [saved, setSaved] = useState<boolean | null>(null);
  const [editing, setEditing] = useState(false);
  const [key, setKey] = useState("");
  const [secret, setSecret] = useState("");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void s.discover.epoAccount(root).then((a) => { if (live) setSaved(!!(a.consumerKey && a.consumerSecret)); }, () => { if (live) setSaved(false); });
    return () => { live = false; };
  }, [s, root]);
  if (saved === null) return null;
  const save = async () => {
    setBusy(true);
    setProblem(null);
    try {
      await s.discover.saveEpoAccount(root, key, secret);
      setSaved(true);
      setEditing(false);
      setKey(""); setSecret("");
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  if (saved && !editing) {
    return <p className="muted small" id="epo-account">Patents are searched with the library's EPO account. <button className="btn link small" onClick={() => setEditing(true)}>Change</button></p>;
  }
  return (
    <form className="discover-epo row" id="epo-account" aria-label="EPO account" onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <span className="small">{saved ? "A new EPO account:" : "Patents need your own EPO Open Patent Services account:"}</span>
      <input className="input small mono" aria-label="EPO consumer key" placeholder="Consumer key" value={key} onChange={(e) => setKey(e.target.value)} />
      <input className="input small mono" aria-label="EPO consumer secret" placeholder="Consumer secret" type="password" autoComplete="off" value={secret} onChange={(e) => setSecret(e.target.value)} />
      <button className="btn small primary" disabled={busy || !key.trim() || !secret.trim()}>{busy ? "Checking…" : "Check and save"}</button>
      {saved && <button type="button" className="btn small ghost" onClick={() => { setEditing(false); setProblem(null); }}>Cancel</button>}
      {problem && <p className="form-error small" role="alert">{problem}</p>}
    </form>
  );
}

// The works of one author of a hit, from OpenAlex.
function AuthorWorksList({ root, name, dois, imports, onClose }: { root: string; name: string; dois: string[]; imports: ReturnType<typeof useImports>; onClose: () => void }) {
  const s = useServices();
  const [works, setWorks] = useState<AuthorWorks | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const doiKey = dois.join("\n");
  useEffect(() => {
    let live = true;
    setWorks(null); setProblem(null);
    s.discover.authorWorks(root, name, doiKey ? doiKey.split("\n") : []).then((w) => { if (live) setWorks(w); }, (err) => { if (live) setProblem(errorText(err)); });
    return () => { live = false; };
  }, [s, root, name, doiKey]);
  return (
    <section className="discover-author-works" aria-label={`Works by ${name}`}>
      <h4 className="row"><span>Works by {works?.author?.displayName ?? name}</span>
        {works?.author?.institution && <span className="muted small"> · {works.author.institution}</span>}
        <span className="spacer" /><button type="button" className="icon-btn" aria-label="Close the author's works" onClick={onClose}>×</button></h4>
      {problem && <p className="form-error small" role="alert">{problem}</p>}
      {!works && !problem && <span className="spinner" />}
      {works && !works.author && <p className="muted small">OpenAlex knows no author of that name.</p>}
      {works?.author && works.works.length === 0 && <p className="muted small">OpenAlex lists no works of theirs.</p>}
      {works && works.works.length > 0 && (
        <ul className="discover-list">
          {works.works.map((w) => (
            <li key={w.hit.canonicalId} className="discover-hit">
              <div className="discover-main"><b>{w.hit.title || "Untitled"}</b><span className="muted small ellipsis">{byline(w.hit.authors, w.hit.year, w.citedByCount !== null ? `cited by ${w.citedByCount}` : null)}</span></div>
              <AddButton hit={w.hit} known={false} state={imports.state[w.hit.canonicalId]} onAdd={() => void imports.add(w.hit)} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

const searchSeq = { current: 0 };

function SearchPanel({ root }: { root: string }) {
  const s = useServices();
  const sources = useMemo(discoverSources, []);
  // The queries, catalogues and answer live in the store, so that they are
  // still there after a visit to another sub-tab or tab.
  useStore(s.discover.kept);
  const { text, chosen, result, asked, problem } = s.discover.keptFor(root);
  const setText = (v: string) => s.discover.keep(root, { text: v });
  const setChosen = (f: (c: DiscoverSource[]) => DiscoverSource[]) => s.discover.keep(root, { chosen: f(s.discover.keptFor(root).chosen) });
  const setResult = (r: DiscoverResult | null) => s.discover.keep(root, { result: r });
  const setProblem = (p: string | null) => s.discover.keep(root, { problem: p });
  const [busy, setBusy] = useState(false);
  const imports = useImports(root);
  // One count for every search of the page, so that an answer that arrives
  // after the panel was left still lands in the store, and an older one never
  // replaces a newer.
  const seq = searchSeq;
  const live = useRef(true);
  useEffect(() => { live.current = true; return () => { live.current = false; }; }, []);
  const queries = queryLines(text);
  const [details, setDetails] = useState<string | null>(null);
  const [author, setAuthor] = useState<{ key: string; name: string; dois: string[] } | null>(null);

  const search = async () => {
    if (!queries.length || !chosen.length) return;
    const mine = ++seq.current;
    setBusy(true);
    setProblem(null);
    const asked = [...chosen];
    try {
      const found = await s.discover.search({ queries, sources: chosen, perSourceLimit: 25, rootPath: root, concurrency: null });
      if (mine === seq.current) s.discover.keep(root, { result: found, asked });
    } catch (err) {
      if (mine === seq.current) { setResult(null); setProblem(errorText(err)); }
    } finally {
      if (mine === seq.current && live.current) setBusy(false);
    }
  };
  const toggle = (id: DiscoverSource) => setChosen((c) => (c.includes(id) ? c.filter((x) => x !== id) : [...c, id]));

  return (
    <section className="discover-search" aria-label="Catalogue search">
      <form className="discover-form" onSubmit={(e) => { e.preventDefault(); void search(); }}>
        <textarea id="discover-queries" className="input" rows={Math.min(4, Math.max(1, text.split("\n").length))}
          placeholder="Search papers by title, author or topic… (one query a line)" value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => { if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) { e.preventDefault(); void search(); } }} autoFocus />
        <button className="btn primary" id="discover-search" disabled={busy || !queries.length || !chosen.length}>{busy ? "Searching…" : "Search"}</button>
      </form>
      <fieldset className="discover-sources" aria-label="Catalogues">
        {sources.map(([id, label]) => (
          <label key={id} className="check small">
            <input type="checkbox" checked={chosen.includes(id)} onChange={() => toggle(id)} /> {label}
          </label>
        ))}
      </fieldset>
      {chosen.includes("epo") && <EpoAccount root={root} />}
      {busy && <p className="muted small" role="status">Searching {chosen.length} catalogue{chosen.length === 1 ? "" : "s"} for {queries.length} quer{queries.length === 1 ? "y" : "ies"}… The task panel can cancel the search.</p>}
      {problem && <div className="banner error" role="alert">{problem}</div>}
      {result && result.sourceErrors.length > 0 && (
        <div className="banner warning" role="alert" id="discover-source-errors">
          {result.sourceErrors.map((e) => <div key={e.source} title={e.message}><b>{SOURCE_LABEL[e.source] ?? e.source}</b> {sourceErrorText(e.message)}</div>)}
        </div>
      )}
      {result === null && !problem && !busy && <p className="muted empty-small">Search several catalogues at once; what the library holds already is marked and listed last.</p>}
      {result && result.papers.length === 0 && (
        // Nothing found means something only when a catalogue answered.
        asked.length > 0 && asked.every((a) => result.sourceErrors.some((e) => e.source === a))
          ? <p className="muted empty-small" id="discover-unsearched">None of the catalogues could be searched, so this is not a “nothing found”. Check the connection and search again.</p>
          : <p className="muted empty-small">Nothing found{result.sourceErrors.length ? " in the catalogues that answered" : ""}.</p>
      )}
      {result && result.papers.length > 0 && (
        <>
          <p className="muted small" id="discover-summary">{result.papers.length} papers from {result.sources.map((x) => SOURCE_LABEL[x] ?? x).join(", ") || "no catalogue"}{result.knownCount ? ` · ${result.knownCount} in the library` : ""}</p>
          <ul className="discover-list" id="discover-hits">
            {result.papers.map((p: RankedHit) => {
              const axId = nativeBuilt("alphaxiv_paper") && p.sources.includes("alphaxiv") ? alphaxivIdOf(p.hit) : null;
              return (
              <li key={p.key} className={`discover-hit${p.inLibrary ? " known" : ""}`} data-known={p.inLibrary}>
                <div className="discover-main">
                  <b>{p.hit.title || "Untitled"}</b>
                  <span className="muted small ellipsis discover-authors">
                    {p.hit.authors.slice(0, 4).map((a, i) => (
                      <span key={`${a}-${i}`}>{i > 0 && ", "}<button type="button" className="btn link small" title={`Works by ${a} in OpenAlex`}
                        onClick={() => setAuthor((x) => (x?.key === p.key && x.name === a ? null : { key: p.key, name: a, dois: p.hit.doi ? [p.hit.doi] : [] }))}>{a}</button></span>
                    ))}
                    {p.hit.authors.length > 4 && " et al."}{p.hit.year ? ` · ${p.hit.year}` : ""}
                  </span>
                  {p.hit.abstract_ && <p className="small discover-abstract">{p.hit.abstract_}</p>}
                  {author?.key === p.key && <AuthorWorksList root={root} name={author.name} dois={author.dois} imports={imports} onClose={() => setAuthor(null)} />}
                  <span className="discover-tags small">
                    {p.sources.map((x) => <span key={x} className="chip">{SOURCE_LABEL[x] ?? x}</span>)}
                    {queries.length > 1 && <span className="muted">matched {p.matchedQueries.map((q) => `“${q}”`).join(", ")}</span>}
                  </span>
                  {axId && details === p.key && <AlphaxivDetails paperId={axId} />}
                </div>
                <div className="row">
                  {axId && <AlphaxivDetailsToggle open={details === p.key} onToggle={() => setDetails((k) => (k === p.key ? null : p.key))} />}
                  <AddButton hit={p.hit} known={p.inLibrary} state={imports.state[p.hit.canonicalId]} onAdd={() => void imports.add(p.hit)} />
                </div>
              </li>
              );
            })}
          </ul>
        </>
      )}
    </section>
  );
}

function FeedLinks({ item }: { item: FeedItem }) {
  const s = useServices();
  const links: [string, string | null][] = [["Discussion", outsideLink(item.discussionUrl)], ["Code", outsideLink(item.githubUrl)], ["Project", outsideLink(item.projectUrl)]];
  const open = (url: string) => void s.api.openExternal(url).catch((err: unknown) => s.notices.push(linkFailureNotice(url, errorText(err))));
  return (
    <span className="discover-links small">
      {links.filter(([, u]) => u).map(([label, u]) => <button key={label} className="btn link small" onClick={() => open(u!)}>{label}</button>)}
    </span>
  );
}

function feedFacts(item: FeedItem): string {
  return [
    item.published,
    item.points != null && `${item.points} point${item.points === 1 ? "" : "s"}`,
    item.comments != null && `${item.comments} comment${item.comments === 1 ? "" : "s"}`,
    item.upvotes != null && `${item.upvotes} upvote${item.upvotes === 1 ? "" : "s"}`,
    item.githubStars != null && `${item.githubStars} star${item.githubStars === 1 ? "" : "s"}`,
    item.citations != null && `${item.citations} citation${item.citations === 1 ? "" : "s"}`,
    item.categories.slice(0, 3).join(" "),
  ].filter(Boolean).join(" · ");
}

// The words the feeds were given last: arXiv's categories and keywords, Europe
// PMC's keywords and OpenAlex's topics.
interface FeedInputs { categories: string; keywords: string; pmcKeywords: string; topics: string }
const FEED_INPUTS_KEY = key("discover-feed-inputs.v1");
const FEED_INPUTS: FeedInputs = { categories: "cs.LG, cs.CL", keywords: "", pmcKeywords: "", topics: "" };
export function readFeedInputs(kv: KV): FeedInputs {
  try {
    const v = JSON.parse(safeGet(kv, FEED_INPUTS_KEY) ?? "null") as Partial<FeedInputs> | null;
    const out = { ...FEED_INPUTS };
    if (v && typeof v === "object") for (const k of Object.keys(FEED_INPUTS) as (keyof FeedInputs)[]) if (typeof v[k] === "string") out[k] = v[k]!;
    return out;
  } catch {
    return { ...FEED_INPUTS };
  }
}
function writeFeedInputs(kv: KV, v: FeedInputs): void {
  try { kv.setItem(FEED_INPUTS_KEY, JSON.stringify(v)); } catch { /* storage refused: kept for this run only */ }
}

function FeedsPanel({ root, seedTopic }: { root: string; seedTopic: string | null }) {
  const s = useServices();
  const rows = useStore(s.papers.store).rows;
  const [feed, setFeed] = useState<FeedKind>(seedTopic ? "openalex" : "hackernews");
  // What the feeds that take words were given, each its own, kept across restarts.
  const [inputs, setInputs] = useState<FeedInputs>(() => readFeedInputs(s.kv));
  const { categories, keywords, pmcKeywords } = inputs;
  const setInput = (k: keyof FeedInputs) => (v: string) => setInputs((i) => {
    const next = { ...i, [k]: v };
    writeFeedInputs(s.kv, next);
    return next;
  });
  const setCategories = setInput("categories"), setKeywords = setInput("keywords"), setPmcKeywords = setInput("pmcKeywords");
  const [days, setDays] = useState(7);
  const [period, setPeriod] = useState<HfPeriod>("trending");
  const [topics, setTopicsState] = useState(seedTopic ?? inputs.topics);
  const setTopics = (v: string) => { setTopicsState(v); setInput("topics")(v); };
  const [axList, setAxList] = useState<string>("hot");
  // A query typed into alphaXiv's search box, and the one whose hits are shown.
  const [axQuery, setAxQuery] = useState("");
  const [axSearch, setAxSearch] = useState<string | null>(null);
  const [folders, setFolders] = useState<AlphaxivFolder[]>([]);
  const [details, setDetails] = useState<string | null>(null);
  const [report, setReport] = useState<FeedReport | null>(null);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const imports = useImports(root);
  const seq = useRef(0);
  const have = useMemo(() => {
    const ids = new Set<string>();
    for (const r of rows) if (r.arxivId) ids.add(r.arxivId.replace(/v\d+$/, "").toLowerCase());
    return ids;
  }, [rows]);

  const request = (): FeedRequest => {
    if (feed === "arxiv") {
      const list = (t: string) => t.split(",").map((x) => x.trim()).filter(Boolean);
      return { feed, args: { categories: list(categories), keywords: list(keywords), limit: 30, force: false } };
    }
    if (feed === "hackernews") return { feed, args: { days, limit: 30, force: false } };
    if (feed === "europepmc") return { feed, args: { keywords: pmcKeywords.split(",").map((x) => x.trim()).filter(Boolean), days: 30, limit: 30, force: false } };
    if (feed === "openalex") return { feed, args: { rootPath: root, topicIds: topics.split(",").map((x) => x.trim()).filter(Boolean), days: 90, limit: 30, force: false } };
    if (feed === "alphaxiv") {
      const list: AlphaxivList = axList.startsWith("folder:") ? { kind: "folder", id: axList.slice(7) } : { kind: axList as "hot" | "forYou" | "following" };
      return { feed, args: { list, limit: 30, force: false } };
    }
    return { feed, args: { period, limit: 30, force: false } };
  };
  // Feeds that list nothing until they are given words are not asked before.
  const wants = feed === "openalex" && !topics.trim() ? "topics" : feed === "europepmc" && !pmcKeywords.trim() ? "keywords" : null;
  const load = async (force: boolean) => {
    const mine = ++seq.current;
    if (wants) { setReport(null); setProblem(null); setBusy(false); return; }
    const r = request();
    r.args.force = force;
    setBusy(true);
    setProblem(null);
    try {
      const got = feed === "alphaxiv" && axSearch ? await s.discover.alphaxivSearch(axSearch) : await s.discover.feed(r);
      if (mine === seq.current) setReport(got);
    } catch (err) {
      if (mine === seq.current) { setReport(null); setProblem(errorText(err)); }
    } finally {
      if (mine === seq.current) setBusy(false);
    }
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => { void load(false); }, [feed, days, period, axList, axSearch]);
  const loadFolders = () => {
    void s.discover.alphaxivFolders().then(setFolders, () => setFolders([]));
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => { if (feed === "alphaxiv") loadFolders(); }, [feed]);
  const inFolder = feed === "alphaxiv" && axList.startsWith("folder:") ? axList.slice(7) : null;

  return (
    <section className="discover-feeds" aria-label="Research feeds">
      <div className="row wrap">
        <div className="segmented small" role="radiogroup" aria-label="Feed">
          {feedChoices().map(([id, label]) => (
            <button key={id} role="radio" aria-checked={feed === id} className={feed === id ? "on" : ""} onClick={() => setFeed(id)}>{label}</button>
          ))}
        </div>
        {feed === "hackernews" && (
          <div className="segmented small" role="radiogroup" aria-label="Discussed within">
            {HN_DAYS.map(([d, label]) => <button key={d} role="radio" aria-checked={days === d} className={days === d ? "on" : ""} onClick={() => setDays(d)}>{label}</button>)}
          </div>
        )}
        {feed === "alphaxiv" && (
          <select className="input small" aria-label="alphaXiv list" value={axSearch ? "" : axList} onChange={(e) => { setAxSearch(null); setAxList(e.target.value); }}>
            {axSearch && <option value="">Search: {axSearch}</option>}
            {AX_LISTS.map(([v, label]) => <option key={v} value={v}>{label}</option>)}
            {folders.map((f) => <option key={f.id} value={`folder:${f.id}`}>Folder: {f.name}</option>)}
          </select>
        )}
        {feed === "huggingface" && (
          <div className="segmented small" role="radiogroup" aria-label="Period">
            {HF_PERIODS.map(([p, label]) => <button key={p} role="radio" aria-checked={period === p} className={period === p ? "on" : ""} onClick={() => setPeriod(p)}>{label}</button>)}
          </div>
        )}
        <button className="btn small" onClick={() => void load(true)} disabled={busy}>{busy ? "Loading…" : "Refresh"}</button>
      </div>
      {feed === "arxiv" && (
        <form className="row wrap discover-arxiv" onSubmit={(e) => { e.preventDefault(); void load(false); }}>
          <input className="input" aria-label="Categories" placeholder="Categories, e.g. cs.LG, stat.ML" value={categories} onChange={(e) => setCategories(e.target.value)} />
          <input className="input" aria-label="Keywords" placeholder="Keywords, comma separated" value={keywords} onChange={(e) => setKeywords(e.target.value)} />
          <button className="btn small">Show</button>
        </form>
      )}
      {feed === "alphaxiv" && (
        <form className="row wrap discover-arxiv" onSubmit={(e) => { e.preventDefault(); setAxSearch(axQuery.trim() || null); }}>
          <input className="input" aria-label="Search alphaXiv" placeholder="Search alphaXiv, e.g. sparse attention for long documents" value={axQuery} onChange={(e) => setAxQuery(e.target.value)} />
          <button className="btn small" disabled={!axQuery.trim()}>Search</button>
        </form>
      )}
      {feed === "europepmc" && (
        <form className="row wrap discover-arxiv" onSubmit={(e) => { e.preventDefault(); void load(false); }}>
          <input className="input" aria-label="Preprint keywords" placeholder="Keywords, comma separated, e.g. gut microbiome" value={pmcKeywords} onChange={(e) => setPmcKeywords(e.target.value)} />
          <button className="btn small">Show</button>
        </form>
      )}
      {feed === "openalex" && (
        <form className="row wrap discover-arxiv" onSubmit={(e) => { e.preventDefault(); void load(false); }}>
          <input className="input" aria-label="OpenAlex topics" placeholder="OpenAlex topic ids, e.g. T10320, T11273" value={topics} onChange={(e) => setTopics(e.target.value)} />
          <button className="btn small">Show</button>
        </form>
      )}
      {problem && <div className="banner error" role="alert">{problem}</div>}
      {wants === "topics" && <p className="muted small" id="feed-wants">The most cited works of the last 90 days in the topics you name: type one or more OpenAlex topic ids, then Show.</p>}
      {wants === "keywords" && <p className="muted small" id="feed-wants">Europe PMC's preprints of the last 30 days that match your keywords: type one or more, then Show.</p>}
      {report && (
        <p className="muted small" id="feed-meta">
          {report.period && <>Period {report.period} · </>}
          {report.fellBack && <>Too few papers yet, showing the period before · </>}
          Fetched {new Date(report.fetchedAt * 1000).toLocaleString()}
        </p>
      )}
      {report && report.items.length === 0 && <p className="muted empty-small">Nothing in this feed right now.</p>}
      {report && report.items.length > 0 && (
        <ul className="discover-list" id="feed-items">
          {report.items.map((item) => {
            const known = !!item.hit.arxivId && have.has(item.hit.arxivId.toLowerCase());
            const axId = feed === "alphaxiv" && nativeBuilt("alphaxiv_paper") ? alphaxivIdOf({ ...item.hit, source: "alphaxiv" }) : null;
            const key = item.hit.canonicalId;
            return (
              <li key={item.hit.canonicalId} className="discover-hit">
                <div className="discover-main">
                  <b>{item.hit.title || "Untitled"}</b>
                  <span className="muted small ellipsis">{byline(item.hit.authors, item.hit.year, item.venue)}</span>
                  {(item.tldr || item.hit.abstract_) && <p className="small discover-abstract">{item.tldr ?? item.hit.abstract_}</p>}
                  <span className="muted small">{feedFacts(item)}</span>
                  <FeedLinks item={item} />
                  {feed === "alphaxiv" && (
                    <FolderControls item={item} folders={folders} inFolder={inFolder}
                      onChanged={() => { loadFolders(); if (inFolder) void load(false); }} />
                  )}
                  {axId && details === key && (
                    <AlphaxivDetails paperId={axId} onFoldersChanged={() => { loadFolders(); if (inFolder) void load(false); }} />
                  )}
                </div>
                <div className="row">
                  {axId && <AlphaxivDetailsToggle open={details === key} onToggle={() => setDetails((k) => (k === key ? null : key))} />}
                  <AddButton hit={item.hit} known={known} state={imports.state[item.hit.canonicalId]} onAdd={() => void imports.add(item.hit, { published: item.published, venue: item.venue })} />
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

// One topic's details from OpenAlex, opened under its row.
function TopicDetailsView({ root, topicId }: { root: string; topicId: string }) {
  const s = useServices();
  const [details, setDetails] = useState<TopicDetails | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    s.discover.topicDetails(root, topicId).then((d) => live && setDetails(d), (err: unknown) => live && setProblem(errorText(err)));
    return () => { live = false; };
  }, [root, topicId, s]);
  if (problem) return <div className="banner error" role="alert">{problem}</div>;
  if (!details) return <p className="muted small" role="status">Asking OpenAlex about {topicId}…</p>;
  return (
    <div className="topic-details small" aria-label={`Details of ${details.name || details.id}`}>
      {details.description && <p>{details.description}</p>}
      <span className="muted">{[details.subfield, details.field, details.domain].filter(Boolean).join(" · ")}{details.worksCount != null ? ` · ${details.worksCount.toLocaleString()} works` : ""}</span>
      {details.keywords.length > 0 && <div className="discover-tags">{details.keywords.map((k, i) => <span key={i} className="chip">{k}</span>)}</div>}
    </div>
  );
}

// A topic row of either list: its name, a line under it, details on demand, and its rising works.
function TopicRow({ root, id, name, line, onRising }: { root: string; id: string; name: string; line: string; onRising: (topicId: string) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <li className="discover-hit">
      <div className="discover-main">
        <b>{name || id}</b>
        {line && <span className="muted small">{line}</span>}
        {open && <TopicDetailsView root={root} topicId={id} />}
      </div>
      <div className="row">
        <button className="btn small" aria-expanded={open} onClick={() => setOpen((o) => !o)}>{open ? "Hide details" : "Details"}</button>
        <button className="btn small" onClick={() => onRising(id)}>Rising works</button>
      </div>
    </li>
  );
}

// Topics looked up in OpenAlex by name, outside the library.
function TopicSearch({ root, onRising }: { root: string; onRising: (topicId: string) => void }) {
  const s = useServices();
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<TopicSummary[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const search = async () => {
    if (!query.trim()) return;
    setBusy(true);
    setProblem(null);
    try {
      setHits(await s.discover.topicSearch(root, query));
    } catch (err) {
      setHits(null);
      setProblem(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="discover-topic-search" aria-label="Topic search">
      <form className="discover-arxiv" onSubmit={(e) => { e.preventDefault(); void search(); }}>
        <input className="input" id="topic-query" aria-label="Find OpenAlex topics" placeholder="Find OpenAlex topics by name…" value={query} onChange={(e) => setQuery(e.target.value)} />
        <button className="btn" type="submit" disabled={busy || !query.trim()}>{busy ? "Searching…" : "Find topics"}</button>
      </form>
      {problem && <div className="banner error" role="alert">{problem}</div>}
      {hits && hits.length === 0 && <p className="muted empty-small">OpenAlex knows no topic by that name.</p>}
      {hits && hits.length > 0 && (
        <ul className="discover-list" id="topic-search-hits">
          {hits.map((t) => (
            <TopicRow key={t.id} root={root} id={t.id} name={t.name} onRising={onRising}
              line={[t.description, t.worksCount != null ? `${t.worksCount.toLocaleString()} works` : null].filter(Boolean).join(" · ")} />
          ))}
        </ul>
      )}
    </section>
  );
}

function TopicsPanel({ root, onRising }: { root: string; onRising: (topicId: string) => void }) {
  const s = useServices();
  const [data, setData] = useState<LibraryTopics | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    s.discover.topics(root).then((t) => live && setData(t), (err: unknown) => live && setProblem(errorText(err)));
    return () => { live = false; };
  }, [root, s]);
  return (
    <>
      <TopicSearch root={root} onRising={onRising} />
      {problem && <div className="banner error" role="alert">{problem}</div>}
      {!problem && !data && <p className="muted small" role="status">Reading the papers' topics…</p>}
      {data && (
        <section className="discover-topics" aria-label="Library topics">
          <h2 className="small">In the library</h2>
          <p className="muted small" id="topics-summary">{data.papersWithTopics} of {data.paperCount} papers have OpenAlex topics.</p>
          {data.topics.length === 0 && <p className="muted empty-small">No topics yet: papers get them when their metadata is matched on OpenAlex.</p>}
          <ul className="discover-list" id="topic-list">
            {data.topics.slice(0, 100).map((t) => (
              <TopicRow key={t.id} root={root} id={t.id} name={t.name} onRising={onRising}
                line={[[t.subfield, t.field, t.domain].filter(Boolean).join(" · "), `${t.paperIds.length} paper${t.paperIds.length === 1 ? "" : "s"}${t.primaryCount ? ` · primary for ${t.primaryCount}` : ""}`].filter(Boolean).join(" — ")} />
            ))}
          </ul>
        </section>
      )}
    </>
  );
}

export default function DiscoverPage({ active }: PageProps) {
  const s = useServices();
  const root = useStore(s.library.store).root!;
  const [view, setView] = useState<"search" | "feeds" | "topics">("search");
  const [seedTopic, setSeedTopic] = useState<string | null>(null);
  const [dropOver, setDropOver] = useState(false);
  // Identifiers, DOI or arXiv links and text dropped on the page import as the
  // Library page's import bar imports them.
  const onDrop = (e: DragEvent) => {
    if (!importsDrop(e)) return;
    e.preventDefault();
    setDropOver(false);
    importDrop(droppedItems(e.dataTransfer), droppedText(e.dataTransfer));
  };
  // Files and links dropped from another program, as the native side took them.
  const dropRef = useFileDrop<HTMLDivElement>((d) => {
    setDropOver(false);
    importDrop(d.items, d.links.join("\n"));
  });
  const importDrop = (files: DroppedItem[], text: string) => {
    // Files (a PDF from the file manager) are imported as a browsed file is.
    if (files.length) {
      void linkImports(s).importDropped(root, files);
      return;
    }
    const items = importItems(text);
    if (!items.length) {
      s.notices.push({ level: "warning", source: "Import", title: "Nothing to import", body: "The dropped text holds no identifier or link." });
      return;
    }
    s.notices.push({ level: "info", source: "Import", title: `Importing ${items.length === 1 ? items[0].input : `${items.length} papers`}…` });
    void Promise.all(items.map((i) => s.papers.import(root, i.input, i.route))).then((oks) => {
      const done = oks.filter(Boolean).length;
      if (done) s.notices.push({ level: "success", source: "Import", title: done === 1 ? "Imported 1 paper" : `Imported ${done} papers` });
    });
  };
  return (
    <div ref={dropRef} data-file-drop="" className={`page page-discover${dropOver ? " drop-over" : ""}`} data-active={active}
      onDragOver={(e) => { if (!importsDrop(e)) return; e.preventDefault(); e.dataTransfer.dropEffect = "copy"; setDropOver(true); }}
      onDragLeave={(e) => { if (e.currentTarget === e.target) setDropOver(false); }}
      onDrop={onDrop}>
      <div className="page-header">
        <h1>Discover</h1>
        <div className="segmented small" role="tablist" aria-label="Discover">
          <button role="tab" aria-selected={view === "search"} className={view === "search" ? "on" : ""} onClick={() => setView("search")}>Search</button>
          <button role="tab" aria-selected={view === "feeds"} className={view === "feeds" ? "on" : ""} onClick={() => { setSeedTopic(null); setView("feeds"); }}>Feeds</button>
          <button role="tab" aria-selected={view === "topics"} className={view === "topics" ? "on" : ""} onClick={() => setView("topics")}>Topics</button>
        </div>
      </div>
      <div className="discover-results">
        {view === "search" && <SearchPanel root={root} />}
        {view === "feeds" && <FeedsPanel key={seedTopic ?? ""} root={root} seedTopic={seedTopic} />}
        {view === "topics" && <TopicsPanel root={root} onRising={(id) => { setSeedTopic(id); setView("feeds"); }} />}
      </div>
    </div>
  );
}
