// Discover: a search of the outside catalogues (arXiv, OpenAlex, Crossref,
// Semantic Scholar), each hit imported into the library with one click. Hits
// already in the library say so.
import { useMemo, useRef, useState } from "react";
import { errorText, type CatalogueHit, type CatalogueSource } from "../../bridge/api";
import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import type { PageProps } from "../registry";
import "./discover.css";

const SOURCES: [CatalogueSource, string][] = [["arxiv", "arXiv"], ["openalex", "OpenAlex"], ["crossref", "Crossref"], ["semantic_scholar", "Semantic Scholar"]];

// What to import for a hit: its arXiv id, else its DOI, else its address.
export function importTarget(h: CatalogueHit): { input: string; route: "arxiv" | "manual" } | null {
  if (h.arxivId) return { input: h.arxivId, route: "arxiv" };
  if (h.doi) return { input: h.doi, route: "manual" };
  if (h.url) return { input: h.url, route: "manual" };
  return null;
}

export default function DiscoverPage({ active }: PageProps) {
  const s = useServices();
  const root = useStore(s.library.store).root!;
  const rows = useStore(s.papers.store).rows;
  const [query, setQuery] = useState("");
  const [source, setSource] = useState<CatalogueSource>("arxiv");
  const [hits, setHits] = useState<CatalogueHit[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [importing, setImporting] = useState<Record<string, "running" | "done" | "failed">>({});
  const seq = useRef(0);
  const have = useMemo(() => {
    const ids = new Set<string>();
    for (const r of rows) {
      if (r.arxivId) ids.add(`arxiv:${r.arxivId.replace(/v\d+$/, "")}`);
      if (r.doi) ids.add(`doi:${r.doi.toLowerCase()}`);
    }
    return ids;
  }, [rows]);
  const inLibrary = (h: CatalogueHit) => (h.arxivId && have.has(`arxiv:${h.arxivId.replace(/v\d+$/, "")}`)) || (h.doi && have.has(`doi:${h.doi.toLowerCase()}`));

  const search = async (src = source) => {
    const q = query.trim();
    if (!q) return;
    const mine = ++seq.current;
    setBusy(true);
    setProblem(null);
    try {
      const found = await s.api.catalogueSearch(src, q, root);
      if (mine === seq.current) setHits(found);
    } catch (err) {
      if (mine === seq.current) { setHits(null); setProblem(errorText(err)); }
    } finally {
      if (mine === seq.current) setBusy(false);
    }
  };
  const add = async (h: CatalogueHit) => {
    const t = importTarget(h);
    if (!t) return;
    setImporting((m) => ({ ...m, [h.canonicalId]: "running" }));
    const ok = await s.papers.import(root, t.input, t.route);
    setImporting((m) => ({ ...m, [h.canonicalId]: ok ? "done" : "failed" }));
  };
  return (
    <div className="page page-discover" data-active={active}>
      <div className="page-header">
        <h1>Discover</h1>
        <form className="row" onSubmit={(e) => { e.preventDefault(); void search(); }}>
          <input id="discover-query" className="input" placeholder="Search papers by title, author or topic…" value={query} onChange={(e) => setQuery(e.target.value)} autoFocus />
          <button className="btn primary" id="discover-search" disabled={busy || !query.trim()}>{busy ? "Searching…" : "Search"}</button>
        </form>
        <div className="segmented small" role="radiogroup" aria-label="Catalogue">
          {SOURCES.map(([id, label]) => (
            <button key={id} role="radio" aria-checked={source === id} className={source === id ? "on" : ""}
              onClick={() => { setSource(id); if (query.trim()) void search(id); }}>{label}</button>
          ))}
        </div>
      </div>
      <div className="discover-results">
        {problem && <div className="banner error" role="alert">{problem}</div>}
        {hits === null && !problem && <p className="muted empty-small">Search a catalogue; add what you find to the library with one click.</p>}
        {hits && hits.length === 0 && <p className="muted empty-small">Nothing found in {SOURCES.find(([id]) => id === source)![1]}.</p>}
        {hits && hits.length > 0 && (
          <ul className="discover-list" id="discover-hits">
            {hits.map((h) => {
              const state = importing[h.canonicalId];
              const there = inLibrary(h) || state === "done";
              return (
                <li key={h.canonicalId} className="discover-hit">
                  <div className="discover-main">
                    <b>{h.title || "Untitled"}</b>
                    <span className="muted small ellipsis">{[h.authors.slice(0, 4).join(", ") + (h.authors.length > 4 ? " et al." : ""), h.year].filter(Boolean).join(" · ")}</span>
                    {h.abstract_ && <p className="small discover-abstract">{h.abstract_}</p>}
                    <span className="muted small">{[h.arxivId && `arXiv ${h.arxivId}`, h.doi && `doi ${h.doi}`].filter(Boolean).join(" · ")}</span>
                  </div>
                  <button className="btn small" disabled={there || state === "running" || !importTarget(h)} onClick={() => void add(h)}>
                    {there ? "In library" : state === "running" ? "Adding…" : state === "failed" ? "Try again" : "Add"}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </div>
  );
}
