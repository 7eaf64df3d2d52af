// The papers of the open library's index, loaded in pages, reloaded when the
// pipeline or the folder watcher says something changed.
import { errorText, isMissingCommand, rowArgs, type Api, type NoteHit, type PaperHit, type PaperRow, type ReprocessOptions, type RowMetadata } from "../bridge/api";
import type { Host } from "../host";
import { Store } from "../lib/store";
import type { NoticeCentre } from "./notices";

// What the native search answers while it rebuilds a library's search index.
export const SEARCH_INDEX_UPDATING = "Updating this library's search index…";
import type { TasksStore } from "./tasks";

export interface PapersState {
  root: string | null;
  rows: PaperRow[];
  loading: boolean;
  // Rows of the first page are shown while the rest loads.
  complete: boolean;
  error: string | null;
  unavailable: boolean;
  loadedAt: number;
  firstPageMs: number | null;
}

export interface ImportJob {
  id: number;
  // The library the paper goes into: a line shows in that library only.
  root: string;
  input: string;
  // "running" while fetching and "processing" while the pipeline runs; the
  // other three are final.
  status: "running" | "processing" | "done" | "warning" | "failed";
  message: string;
  folderPath?: string | null;
}

export const finalImport = (j: ImportJob) => j.status === "done" || j.status === "warning" || j.status === "failed";

// The DOI of an import-bar entry, without a resolver address or "doi:" before it.
export function bareDoi(input: string): string {
  return input.trim().replace(/^https?:\/\/(dx\.)?doi\.org\//i, "").replace(/^doi:\s*/i, "");
}

// A paper imported by its DOI keeps the stand-in title until a catalogue
// record gives it a real one: while it does, its DOI found nothing.
export function unresolvedDoi(row: { doi?: string | null; title?: string | null }): string | null {
  if (!row.doi) return null;
  return (row.title ?? "").trim() === `Untitled (doi:${row.doi})` ? row.doi : null;
}

// Said when the catalogues answered and none knew the DOI.
export const unresolvedDoiText = (doi: string) =>
  `No catalogue record was found for doi:${doi} (Crossref and the DOI resolver know nothing of it). Check the DOI for a typo.`;

// Said of a paper that still has its stand-in title, which cannot tell whether
// the catalogues knew nothing of the DOI or could not be reached.
export const standInTitleText = (doi: string) =>
  `This paper has no catalogue record yet for doi:${doi}: Crossref and OpenAlex knew nothing of it or could not be reached when it was processed. Reprocess it when online, or check the DOI.`;

// The look-up steps whose failure means a catalogue was not reached.
const LOOKUP_STEPS = new Set(["crossref fetch failed", "openalex fetch failed"]);

// The line and notice of a DOI import that no catalogue completed: whether the
// catalogues were out of reach or answered without a record, and whether the
// paper keeps what its row showed.
export function doiOutcome(doi: string, unreached: boolean, kept: boolean): { message: string; title: string; body: string } {
  if (unreached) {
    const body = kept
      ? `Crossref and OpenAlex could not be reached, so doi:${doi} keeps the title, authors and year its row showed. Reprocess it when online to complete it.`
      : `Crossref and OpenAlex could not be reached, so doi:${doi} has only its DOI for now. Reprocess it when online to fetch its title and authors.`;
    return { message: `Imported. ${body}`, title: `The catalogues could not be reached for doi:${doi}`, body };
  }
  if (kept) {
    // Crossref's look-up does not tell an unknown DOI from one it could not ask about.
    const body = `Crossref and OpenAlex gave no record of doi:${doi} (they know nothing of it, or could not be reached); the paper keeps the title, authors and year its row showed.`;
    return { message: `Imported. ${body}`, title: `No catalogue record for doi:${doi}`, body };
  }
  return { message: `Imported. ${unresolvedDoiText(doi)}`, title: `Nothing was found for doi:${doi}`, body: unresolvedDoiText(doi) };
}

const PAGE = 500;
const WEEK_MS = 7 * 86_400_000;

// The papers that arrived in the library in the seven days up to `nowMs`. A
// row's `addedAt` is in milliseconds since the epoch, as the index keeps it.
export function addedInLastWeek(rows: readonly Pick<PaperRow, "addedAt">[], nowMs: number): number {
  return rows.filter((r) => r.addedAt != null && r.addedAt > 0 && r.addedAt > nowMs - WEEK_MS).length;
}

// Hits asked for at a time; more follow as the list is scrolled.
export const SEARCH_PAGE = 100;

// Search hits loaded so far, best first, and how many papers match in all.
export interface SearchHits {
  order: string[];
  snippets: Map<string, string>;
  total: number;
}
// The index's answer when the paper a page continues after is gone.
const LIST_MOVED = "The list changed while it was read";
// Enough rows to fill the window and its overscan.
const FIRST_PAGE = 40;
// The longest a first load waits between two growths of the shown list.
const GROW_EVERY_MS = 1000;

// Performance entries: the Library opening and its first painted rows.
export const OPEN_MARK = "library-open";
export const FIRST_ROWS_MEASURE = "library-first-rows";
export const FIRST_PAGE_MARK = "library-first-page";

function markPerformance(name: string): void {
  if (typeof performance === "undefined" || typeof performance.mark !== "function") return;
  performance.clearMarks(name);
  performance.mark(name);
}

// What a newly imported document goes through: the text, figures and
// references need its PDF; the look-ups and tags do not.
export function importOptions(hasPdf: boolean): ReprocessOptions {
  return {
    text: hasPdf, figures: hasPdf, references: hasPdf,
    crossref: true, openalex: true, autoTag: true, downloadSource: true, compress: false,
  };
}

// A reprocessing asked for from the Library page runs every step.
export const FULL_REPROCESS: ReprocessOptions = { ...importOptions(true) };

// An import's failure as the researcher reads it: arXiv's "not found" once, in
// words, however many of its pages were asked.
export function importFailureText(raw: string): string {
  const m = /^arxiv id not found: (\S+) \(HTML fallback also failed: (.*)\)$/s.exec(raw.trim());
  if (m && m[2].trim() === `arxiv id not found: ${m[1]}`) return `arXiv has no paper with the id ${m[1]}.`;
  const bare = /^arxiv id not found: (\S+)$/.exec(raw.trim());
  if (bare) return `arXiv has no paper with the id ${bare[1]}.`;
  return raw;
}

export class PapersStore {
  readonly store = new Store<PapersState>({
    root: null, rows: [], loading: false, complete: false, error: null, unavailable: false, loadedAt: 0, firstPageMs: null,
  });
  readonly imports = new Store<ImportJob[]>([]);
  private generation = 0;
  private reloadTimer: ReturnType<typeof setTimeout> | undefined;
  private nextImportId = 1;
  private prefetched: string | null = null;
  // The opening library's first rows: settled once the Library page painted
  // them, or once the index gave none (an empty library, or an error).
  private firstRows: { root: string; promise: Promise<void>; settle: () => void } | null = null;

  constructor(
    private readonly host: Host,
    private readonly api: Api,
    private readonly notices: NoticeCentre,
    private readonly tasks: TasksStore,
    private readonly concurrency: () => number = () => 4,
  ) {}

  // Follows the open library: loads its papers and keeps them fresh.
  attach(root: string): () => void {
    markPerformance(OPEN_MARK);
    if (this.prefetched !== root) void this.load(root);
    this.prefetched = null;
    const offs = [
      this.tasks.onProgress((e) => {
        if (e.phase === "done" || e.phase === "reindex") this.scheduleReload(root, 300);
      }),
      this.host.listen<{ rootPath?: string; root?: string }>("workspace:changed", (p) => {
        const r = p?.rootPath ?? p?.root;
        if (!r || r === root) this.scheduleReload(root, 1500);
      }),
    ];
    return () => {
      clearTimeout(this.reloadTimer);
      offs.forEach((off) => off());
    };
  }

  // The library is opening: its list starts loading before its tab is shown.
  prefetch(root: string): void {
    this.prefetched = root;
    this.expectFirstRows(root);
    void this.load(root);
  }

  private expectFirstRows(root: string): void {
    this.firstRows?.settle();
    let settle = () => {};
    const promise = new Promise<void>((resolve) => { settle = resolve; });
    this.firstRows = { root, promise, settle };
  }

  // The Library page painted the first rows of `root`.
  rowsPainted(root: string): void {
    if (this.firstRows?.root === root) this.firstRows.settle();
  }

  // Resolves when the first rows of the opening library are painted, when it
  // turned out to have none, or after `capMs` (the Library tab may not be the
  // one shown); at once for a library that is not the one opening.
  firstRowsShown(root: string, capMs = 2000): Promise<void> {
    const f = this.firstRows;
    if (!f || f.root !== root) return Promise.resolve();
    return new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, capMs);
      void f.promise.then(() => { clearTimeout(timer); resolve(); });
    });
  }

  private scheduleReload(root: string, ms: number): void {
    clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => void this.load(root, true), ms);
  }

  async load(root: string, quiet = false, retried = false): Promise<void> {
    const gen = ++this.generation;
    const started = performance.now();
    this.store.set((s) => ({ ...s, root, loading: true, error: null, ...(s.root !== root ? { rows: [], complete: false } : {}) }));
    const rows: PaperRow[] = [];
    try {
      // A first load shows a screenful at once, then reads the rest in large
      // pages, each continuing after the last row read (the index reads them
      // along the list's order instead of counting off from the top).
      if (!quiet) {
        const head = await this.api.papersList(root, 0, FIRST_PAGE);
        if (gen !== this.generation) return;
        if (head && head.length > 0) {
          markPerformance(FIRST_PAGE_MARK);
          this.store.set((s) => ({ ...s, rows: head, firstPageMs: performance.now() - started }));
        }
        if (!head || head.length === 0) this.rowsPainted(root);
        if (!head || head.length < FIRST_PAGE) {
          this.store.set((s) => ({ ...s, rows: head ?? [], loading: false, complete: true, unavailable: false, loadedAt: Date.now() }));
          return;
        }
        rows.push(...head);
      }
      let shown = rows.length;
      let shownAt = performance.now();
      for (;;) {
        const after = rows.at(-1)?.id;
        const got = await this.api.papersList(root, 0, PAGE, undefined, after);
        if (gen !== this.generation) return;
        rows.push(...(got ?? []));
        if (!got || got.length < PAGE) break;
        // Later pages grow the list on a first load; a reload swaps it when all are in.
        // Each growth copies the list and has the page filter, sort and count it
        // again, so it grows when the rows read have doubled (or a second has
        // passed): a handful of times for a large library, not once per page.
        if (!quiet && (rows.length >= 2 * shown || performance.now() - shownAt >= GROW_EVERY_MS)) {
          shown = rows.length;
          shownAt = performance.now();
          this.store.set((s) => ({ ...s, rows: [...rows] }));
        }
      }
      this.store.set((s) => ({ ...s, rows, loading: false, complete: true, unavailable: false, loadedAt: Date.now() }));
    } catch (err) {
      if (gen !== this.generation) return;
      // No rows will come to wait for.
      if (rows.length === 0) this.rowsPainted(root);
      // The row to continue after was deleted meanwhile: read the list again.
      if (!retried && errorText(err).includes(LIST_MOVED)) return this.load(root, true, true);
      const missing = isMissingCommand(err);
      this.store.set((s) => ({
        ...s, loading: false, complete: true, unavailable: missing,
        error: missing ? "This build cannot list the library's documents yet (papers_list is missing)." : errorText(err),
      }));
    }
  }

  // One page of the full-text search over titles, abstracts, full texts and
  // authors, best first, with the number of papers that match in all; null
  // when the search is unavailable and the list filters by itself. A search of
  // the same key asked later makes this one "superseded" if it has not run yet.
  // Only the first `snippets` hits carry a snippet (all when null): the page
  // shows one, the current row's, and asks for others as the cursor moves.
  // "updating" while the native side rebuilds the library's search index (an
  // upgraded library): the search waits for it rather than fail.
  async search(root: string, query: string, tag: string | null = null, offset = 0, key: string | null = null,
    snippets: number | null = null, limit = SEARCH_PAGE): Promise<SearchHits | "superseded" | "updating" | null> {
    try {
      let page: { total: number; hits: PaperHit[]; superseded: boolean };
      try {
        page = await this.api.papersSearchPage(root, query, offset, limit, tag, key, snippets);
      } catch (err) {
        if (!isMissingCommand(err)) throw err;
        const hits = offset === 0 ? await this.api.papersSearchFts(root, query, 1000, tag) : [];
        page = { total: hits.length, hits, superseded: false };
      }
      if (page.superseded) return "superseded";
      return { order: page.hits.map((h) => h.id), snippets: new Map(page.hits.filter((h) => h.snippet).map((h) => [h.id, h.snippet])), total: page.total };
    } catch (err) {
      if (errorText(err).includes(SEARCH_INDEX_UPDATING)) return "updating";
      if (!isMissingCommand(err))
        this.notices.push({ level: "error", source: "Search", title: "The search failed", body: errorText(err), key: "fts-failed" });
      return null;
    }
  }

  async searchNotes(root: string, query: string): Promise<NoteHit[]> {
    try {
      return (await this.api.notesSearch(root, query)).hits;
    } catch {
      return [];
    }
  }

  // The import bar: an arXiv id or address, a DOI or any other link. The line
  // ends in a final state: imported, imported with a warning, or failed.
  // `row` is what the catalogue row showed, for an entry added from Discover,
  // the feeds or Recommendations by its DOI.
  async import(root: string, input: string, route: "arxiv" | "manual", row?: RowMetadata): Promise<boolean> {
    const id = this.nextImportId++;
    const job: ImportJob = { id, root, input, status: "running", message: "Fetching…" };
    this.imports.set((list) => [job, ...list].slice(0, 20));
    const update = (patch: Partial<ImportJob>) => this.imports.set((list) => list.map((j) => (j.id === id ? { ...j, ...patch } : j)));
    try {
      const answer = route === "arxiv" ? await this.api.arxivImport(input, root) : await this.api.manualImport(input, root, row);
      if (!answer.ok && (answer.code === "already-imported" || answer.code === "duplicate-title")) {
        // Nothing went wrong: the paper is there already, and one click away.
        const existing = answer.folderPath?.split("/").filter(Boolean).pop();
        update({ status: "done", message: "Already in the library", folderPath: answer.folderPath ?? undefined });
        this.notices.push({ level: "info", source: "Import", title: "Already in the library",
          body: `${input} is already in this library.`, action: existing ? { type: "open-paper", paperId: existing } : undefined });
        return false;
      }
      if (!answer.ok) {
        const said = answer.error ? importFailureText(answer.error) : null;
        update({ status: "failed", message: said ?? "The import failed." });
        this.notices.push({ level: "error", source: "Import", title: `Couldn't import ${input}`, body: said ?? answer.code ?? undefined });
        return false;
      }
      update({ status: "processing", message: "Imported; processing…", folderPath: answer.folderPath });
      this.scheduleReload(root, 200);
      // The new paper reaches the index through its processing; the list is
      // refreshed once that has run, whatever its outcome.
      const paperId = answer.folderPath?.split("/").filter(Boolean).pop();
      if (!paperId) {
        update({ status: "done", message: "Imported" });
        return true;
      }
      try {
        const outcome = await this.api.reprocess(root, [paperId], importOptions(Boolean(answer.pdfPath)), this.concurrency());
        const c: Partial<typeof outcome.counts> = outcome?.counts ?? {};
        const failed = c.failureDetails?.[0];
        if ("mode" in answer && answer.mode === "doi" && !c.crossrefFetched && !c.openalexFetched) {
          const unreached = (c.failureDetails ?? []).some((f) => LOOKUP_STEPS.has(f.step));
          const said = doiOutcome(bareDoi(input), unreached, Boolean(rowArgs(row).title));
          update({ status: "warning", message: said.message });
          this.notices.push({ level: "warning", source: "Import", title: said.title, body: said.body });
        } else if (failed) {
          const n = c.failures ?? 1;
          const more = n > 1 ? ` (and ${n - 1} more step${n === 2 ? "" : "s"})` : "";
          update({ status: "warning", message: `Imported, but ${failed.step}: ${failed.error}${more}` });
        } else {
          update({ status: "done", message: "Imported" });
        }
      } catch (err) {
        if (isMissingCommand(err)) update({ status: "done", message: "Imported" });
        else {
          update({ status: "warning", message: `Imported, but its processing failed: ${errorText(err)}` });
          this.notices.push({ level: "warning", source: "Import", title: "Post-import extraction failed", body: errorText(err) });
        }
      }
      this.scheduleReload(root, 100);
      return true;
    } catch (err) {
      const text = isMissingCommand(err) ? "This build cannot import that yet." : importFailureText(errorText(err));
      update({ status: "failed", message: text });
      this.notices.push({ level: "error", source: "Import", title: `Couldn't import ${input}`, body: text });
      return false;
    }
  }

  dismissImport(id: number): void {
    this.imports.set((list) => list.filter((j) => j.id !== id));
  }

  // Deleting moves each paper folder to the trash; the list drops them at once.
  async remove(root: string, ids: string[]): Promise<void> {
    const failed: string[] = [];
    const removed = new Set<string>();
    for (const id of ids) {
      try {
        await this.api.paperDelete(root, id);
        removed.add(id);
      } catch (err) {
        failed.push(isMissingCommand(err) ? "This build cannot delete documents yet (paper_delete is missing)." : errorText(err));
      }
    }
    const gone = removed.size;
    if (gone > 0) {
      // Only what went to the trash leaves the list: a refused one stays where it was.
      this.store.set((s) => ({ ...s, rows: s.rows.filter((r) => !removed.has(r.id)) }));
      this.notices.push({ level: "success", source: "Library", title: gone === 1 ? "Moved 1 document to the trash" : `Moved ${gone} documents to the trash` });
      this.scheduleReload(root, 100);
    }
    if (failed.length)
      this.notices.push({ level: "error", source: "Library", title: failed.length === 1 ? "Couldn't delete a document" : `Couldn't delete ${failed.length} documents`, body: failed[0] });
  }

  async reprocess(root: string, ids: string[]): Promise<void> {
    try {
      await this.api.reprocess(root, ids, FULL_REPROCESS, this.concurrency());
      this.notices.push({ level: "info", source: "Library", title: `Reprocessing ${ids.length} document${ids.length === 1 ? "" : "s"}` });
    } catch (err) {
      this.notices.push({ level: "error", source: "Library", title: "Couldn't start reprocessing", body: isMissingCommand(err) ? "This build has no pipeline yet." : errorText(err) });
    }
  }
}
