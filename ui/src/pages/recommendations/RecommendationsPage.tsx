// Recommendations: outside works for the chosen library papers, three ways:
// works they cite that the library lacks (co-citation), works that cite them
// and works OpenAlex lists as related. Rows are ranked by how many chosen papers
// lead to each work and diversified so that one cluster does not fill the top.
// Each row with an arXiv id or DOI imports with one click.
import { useEffect, useMemo, useState } from "react";
import { errorText } from "../../bridge/api";
import { nativeBuilt } from "../../bridge/pendingCommands";
import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import { libraryMatches, RECOMMEND_METHODS, type AlphaxivFolder, type RecommendMethod, type RecommendationResult, type RecommendationRow } from "../../stores/discover";
import type { PageProps } from "../registry";
import "./recommendations.css";

// What to import for a row: arXiv rows by id, DOI rows by DOI; rows OpenAlex knows by neither cannot be imported.
export function rowImport(r: RecommendationRow): { input: string; route: "arxiv" | "manual" } | null {
  if (r.kind === "arxiv") return { input: r.value, route: "arxiv" };
  if (r.kind === "doi") return { input: r.value, route: "manual" };
  return null;
}

// How a row's chosen papers relate to it, by method.
export function strengthText(method: RecommendMethod, r: RecommendationRow): string {
  const of = `${r.strength} of ${r.seedCount} chosen`;
  if (method === "citationChasing") return `Cites ${of}`;
  if (method === "relatedWorks") return `Related to ${of}`;
  return `Cited by ${of}`;
}

function emptyText(r: RecommendationResult & { method: RecommendMethod }): string {
  if (r.method !== "cocitation" && r.seedsWithData === 0) return "None of the chosen papers has been matched on OpenAlex yet.";
  if (r.method === "citationChasing") return "OpenAlex knows no work citing the chosen papers.";
  if (r.method === "relatedWorks") return "OpenAlex lists no related works for the chosen papers.";
  return "The chosen papers cite no work outside the library yet.";
}

// Folders in tree order, each with its depth, so nested folders read under their parent.
export function folderTree(folders: readonly AlphaxivFolder[]): { folder: AlphaxivFolder; depth: number }[] {
  const ids = new Set(folders.map((f) => f.id));
  const children = new Map<string | null, AlphaxivFolder[]>();
  for (const f of folders) {
    const parent = f.parentId && ids.has(f.parentId) && f.parentId !== f.id ? f.parentId : null;
    children.set(parent, [...(children.get(parent) ?? []), f]);
  }
  const out: { folder: AlphaxivFolder; depth: number }[] = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    for (const f of (children.get(parent) ?? []).sort((a, b) => a.name.localeCompare(b.name))) {
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      out.push({ folder: f, depth });
      walk(f.id, depth + 1);
    }
  };
  walk(null, 0);
  // A parent cycle leaves folders unreached from the top; show them flat rather than lose them.
  for (const f of folders) if (!seen.has(f.id)) out.push({ folder: f, depth: 0 });
  return out;
}

type FoldersState = { state: "hidden" } | { state: "loading" } | { state: "ready"; folders: AlphaxivFolder[] } | { state: "failed"; error: string };

// What choosing a folder's papers came to, said under the folder list.
type PickState = { folderId: string; busy: true } | { folderId: string; busy: false; text: string; failed: boolean };

export function pickedText(name: string, total: number, chosen: number): string {
  if (total === 0) return `“${name}” holds no papers yet.`;
  if (chosen === 0) return `None of the ${total} paper${total === 1 ? "" : "s"} in “${name}” is in the library yet; add them from Discover's alphaXiv feed.`;
  const rest = total - chosen;
  return `Chose ${chosen} paper${chosen === 1 ? "" : "s"} of “${name}”${rest ? `; ${rest} more ${rest === 1 ? "is" : "are"} not in the library` : ""}.`;
}

// The user's alphaXiv folders beside the library's papers, while an alphaXiv
// account is connected: a folder's papers that the library holds can be chosen
// at once; its other papers are listed in Discover's alphaXiv feed.
function AlphaxivFolders({ onChoose }: { onChoose: (paperIds: string[]) => void }) {
  const s = useServices();
  const rows = useStore(s.papers.store).rows;
  const [st, setSt] = useState<FoldersState>({ state: "hidden" });
  // An account connected or dropped while the page is open shows here at once.
  const accountChanges = useStore(s.alphaxivChanges);
  const [pick, setPick] = useState<PickState | null>(null);
  const choose = async (folder: AlphaxivFolder) => {
    setPick({ folderId: folder.id, busy: true });
    try {
      const items = await s.discover.alphaxivFolderPapers(folder.id);
      const { ids } = libraryMatches(items, rows);
      onChoose(ids);
      setPick({ folderId: folder.id, busy: false, failed: false, text: pickedText(folder.name, items.length, ids.length) });
    } catch (err) {
      setPick({ folderId: folder.id, busy: false, failed: true, text: `The papers of “${folder.name}” could not be loaded: ${errorText(err)}` });
    }
  };
  const load = async (alive: () => boolean = () => true) => {
    // Without a readable account there is nothing of alphaXiv to offer here;
    // Settings is where the connection itself is mended.
    const account = await s.host.commands.alphaxivAccount().catch(() => null);
    if (!alive()) return;
    if (!account || account.refused) { setSt({ state: "hidden" }); return; }
    try {
      setSt({ state: "loading" });
      const folders = await s.discover.alphaxivFolders();
      if (alive()) setSt({ state: "ready", folders });
    } catch (err) {
      if (alive()) setSt({ state: "failed", error: `Your alphaXiv folders could not be loaded: ${errorText(err)}` });
    }
  };
  useEffect(() => {
    let alive = true;
    void load(() => alive);
    return () => { alive = false; };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [accountChanges]);
  if (st.state === "hidden") return null;
  return (
    <section className="recs-alphaxiv" aria-label="alphaXiv folders">
      <div className="recs-alphaxiv-head">
        <b className="small">alphaXiv folders</b>
        <button className="btn small" disabled={st.state === "loading"} onClick={() => void load()}>{st.state === "loading" ? "Loading…" : "Refresh"}</button>
      </div>
      {st.state === "failed" && <div className="banner error small" role="alert">{st.error}</div>}
      {st.state === "ready" && st.folders.length === 0 && <p className="muted small">Your alphaXiv account has no folders yet.</p>}
      {st.state === "ready" && st.folders.length > 0 && (
        <>
          <ul className="recs-alphaxiv-list">
            {folderTree(st.folders).map(({ folder, depth }) => (
              <li key={folder.id} className="small" style={{ paddingLeft: `${depth}em` }}>
                <span className="ellipsis">{folder.name}</span> <span className="muted">{folder.paperCount} paper{folder.paperCount === 1 ? "" : "s"}</span>
                <button className="btn link small" disabled={pick?.busy === true} aria-label={`Choose the papers of ${folder.name}`}
                  onClick={() => void choose(folder)}>{pick?.busy && pick.folderId === folder.id ? "Choosing…" : "Choose"}</button>
              </li>
            ))}
          </ul>
          {pick && !pick.busy && <p className={pick.failed ? "banner error small" : "muted small"} role={pick.failed ? "alert" : "status"}>{pick.text}</p>}
          <p className="muted small">Choose a folder to take its papers that the library holds as seeds; its other papers are listed in Discover, under the alphaXiv feed.</p>
        </>
      )}
    </section>
  );
}

export default function RecommendationsPage({ active }: PageProps) {
  const s = useServices();
  const root = useStore(s.library.store).root!;
  const rows = useStore(s.papers.store).rows;
  const [filter, setFilter] = useState("");
  const [seeds, setSeeds] = useState<string[]>([]);
  const [method, setMethod] = useState<RecommendMethod>("cocitation");
  const [result, setResult] = useState<(RecommendationResult & { method: RecommendMethod }) | null>(null);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [importing, setImporting] = useState<Record<string, "running" | "done" | "failed">>({});
  const titles = useMemo(() => new Map(rows.map((r) => [r.id, r.title ?? r.id])), [rows]);
  const shown = useMemo(() => {
    const f = filter.trim().toLowerCase();
    return rows.filter((r) => !f || (r.title ?? r.id).toLowerCase().includes(f)).slice(0, 200);
  }, [rows, filter]);

  const toggle = (id: string) => setSeeds((cur) => (cur.includes(id) ? cur.filter((x) => x !== id) : [...cur, id]));
  const ask = async () => {
    if (!seeds.length) return;
    setBusy(true);
    setProblem(null);
    try {
      setResult({ ...(await s.discover.recommend(method, { rootPath: root, seedIds: seeds, limit: 30 })), method });
    } catch (err) {
      setResult(null);
      setProblem(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const add = async (r: RecommendationRow) => {
    const t = rowImport(r);
    if (!t) return;
    setImporting((m) => ({ ...m, [r.canonicalId]: "running" }));
    const ok = await s.papers.import(root, t.input, t.route, { title: r.title, authors: r.authors, abstract: r.abstract_, year: r.year });
    setImporting((m) => ({ ...m, [r.canonicalId]: ok ? "done" : "failed" }));
  };

  return (
    <div className="page page-recommendations" data-active={active}>
      <div className="page-header">
        <h1>Recommendations</h1>
        <div className="segmented small" role="tablist" aria-label="Recommend by">
          {RECOMMEND_METHODS.map(([m, label]) => (
            <button key={m} role="tab" aria-selected={method === m} className={method === m ? "on" : ""} onClick={() => setMethod(m)}>{label}</button>
          ))}
        </div>
        <p className="muted small">{RECOMMEND_METHODS.find(([m]) => m === method)![2]}</p>
      </div>
      <div className="recs-body">
        <section className="recs-seeds" aria-label="Seed papers">
          <input className="input" placeholder="Filter papers…" value={filter} onChange={(e) => setFilter(e.target.value)} aria-label="Filter papers" />
          <ul className="recs-seed-list">
            {shown.map((r) => (
              <li key={r.id}>
                <label className="check small"><input type="checkbox" checked={seeds.includes(r.id)} onChange={() => toggle(r.id)} /> <span className="ellipsis">{r.title ?? r.id}</span></label>
              </li>
            ))}
            {shown.length === 0 && <li className="muted small">No papers{filter ? " match" : " in the library yet"}.</li>}
          </ul>
          <button className="btn primary" id="recs-ask" disabled={busy || !seeds.length} onClick={() => void ask()}>
            {busy ? "Looking…" : `Recommend for ${seeds.length} paper${seeds.length === 1 ? "" : "s"}`}
          </button>
          {nativeBuilt("alphaxiv_folders") && nativeBuilt("alphaxiv_account") && nativeBuilt("alphaxiv_feed") && (
            <AlphaxivFolders onChoose={(ids) => setSeeds((cur) => [...cur, ...ids.filter((id) => !cur.includes(id))])} />
          )}
        </section>
        <section className="recs-results" aria-label="Recommended works">
          {problem && <div className="banner error" role="alert">{problem}</div>}
          {!result && !problem && <p className="muted empty-small">Choose a few papers; works that several of them cite come first.</p>}
          {result && result.rows.length === 0 && <p className="muted empty-small">{emptyText(result)}</p>}
          {result && result.rows.length > 0 && (
            <ul className="discover-list" id="recs-rows">
              {result.rows.map((r) => {
                const state = importing[r.canonicalId];
                const t = rowImport(r);
                return (
                  <li key={r.canonicalId} className="discover-hit">
                    <div className="discover-main">
                      <b>{r.title || r.value}</b>
                      <span className="muted small ellipsis">{[r.authors.slice(0, 4).join(", ") + (r.authors.length > 4 ? " et al." : ""), r.year].filter(Boolean).join(" · ")}</span>
                      {r.abstract_ && <p className="small discover-abstract">{r.abstract_}</p>}
                      <span className="small">{strengthText(result.method, r)}: <span className="muted">{r.citingPaperIds.map((id) => titles.get(id) ?? id).join("; ")}</span></span>
                    </div>
                    <button className="btn small" disabled={!t || state === "running" || state === "done"} onClick={() => void add(r)}
                      title={t ? undefined : "Known to OpenAlex only: no arXiv id or DOI to import it by"}>
                      {state === "done" ? "In library" : state === "running" ? "Adding…" : state === "failed" ? "Try again" : "Add"}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </section>
      </div>
    </div>
  );
}
