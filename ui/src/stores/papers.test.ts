import { describe, expect, it, vi } from "vitest";
import { api } from "../bridge/api";
import { fakeHost } from "../testing/fakeHost";
import { NoticeCentre } from "./notices";
import { importFailureText, importOptions, PapersStore, SEARCH_PAGE } from "./papers";
import { TasksStore } from "./tasks";

const ROW = { id: "p1", folderPath: "/lib/p1", title: "Quokka Graphs", authors: ["Ada Lovelace"], tags: [] };

function setup(importAnswer: Record<string, unknown>) {
  const listed: unknown[][] = [[]];
  const { host, calls, emit } = fakeHost({
    arxiv_import: () => importAnswer,
    // The processing is what puts the paper in the index.
    pipeline_reprocess_batch: (args) => {
      const a = args.args as Record<string, unknown>;
      if (typeof a.options !== "object" || a.options === null) throw new Error("missing field `options`");
      listed[0] = [ROW];
      return { batchId: 1, processed: 1, counts: {} };
    },
    papers_list: () => listed[0],
    task_list: () => [],
  });
  const a = api(host);
  const notices = new NoticeCentre({});
  const tasks = new TasksStore(host, a);
  const papers = new PapersStore(host, a, notices, tasks, () => 6);
  return { papers, calls, notices, tasks, emit, listed };
}

describe("papers store", () => {
  it.each([
    ["with its PDF", "/lib/p1/paper.pdf", true],
    ["without a PDF", null, false],
  ])("an import %s runs the processing with every step named, then lists the paper", async (_name, pdfPath, withText) => {
    vi.useFakeTimers();
    try {
      const { papers, calls, notices } = setup({ ok: true, folderPath: "/lib/p1", pdfPath, error: null, code: null });
      const done = papers.import("/lib", "2401.01234", "arxiv");
      await vi.runAllTimersAsync();
      expect(await done).toBe(true);
      const run = calls.find((c) => c.cmd === "pipeline_reprocess_batch")?.args.args as Record<string, unknown>;
      expect(run).toMatchObject({ rootPath: "/lib", paperIds: ["p1"], concurrency: 6, options: importOptions(withText) });
      expect(run.options).toMatchObject({ text: withText, references: withText, crossref: true, openalex: true, autoTag: true });
      await vi.runAllTimersAsync();
      expect(papers.store.get().rows.map((r) => r.title)).toEqual(["Quokka Graphs"]);
      expect(notices.store.get().items.filter((n) => n.level !== "success" && n.level !== "info")).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a failed import is a failed job and an error notice with the service's text", async () => {
    const { papers, notices, calls } = setup({ ok: false, folderPath: null, error: "arXiv answered 503", code: "network" });
    expect(await papers.import("/lib", "2401.01234", "arxiv")).toBe(false);
    expect(papers.imports.get()[0]).toMatchObject({ status: "failed", message: "arXiv answered 503" });
    expect(notices.store.get().items[0]).toMatchObject({ level: "error", body: "arXiv answered 503" });
    expect(calls.some((c) => c.cmd === "pipeline_reprocess_batch")).toBe(false);
  });

  it("reloads the list when a batch ends", async () => {
    vi.useFakeTimers();
    try {
      const { papers, tasks, emit, listed } = setup({});
      const stopTasks = tasks.start();
      const detach = papers.attach("/lib");
      await vi.runAllTimersAsync();
      expect(papers.store.get().rows).toEqual([]);
      // The index gains a row, as a batch started elsewhere makes it.
      listed[0] = [ROW];
      emit("pipeline:progress", { batchId: 3, phase: "done", paperId: null, completed: 1, total: 1 });
      await vi.runAllTimersAsync();
      expect(papers.store.get().rows.map((r) => r.id)).toEqual(["p1"]);
      detach();
      stopTasks();
    } finally {
      vi.useRealTimers();
    }
  });

  it("grows the shown list when the rows read have doubled, not once per page", async () => {
    const all = Array.from({ length: 5040 }, (_, i) => ({ ...ROW, id: `p${i}` }));
    const { host, calls } = fakeHost({
      papers_list: (args) => {
        const a = args.args as { page: number; pageSize: number; afterId?: string };
        const at = a.afterId === undefined ? 0 : all.findIndex((r) => r.id === a.afterId) + 1;
        return all.slice(at, at + a.pageSize);
      },
    });
    const a = api(host);
    const papers = new PapersStore(host, a, new NoticeCentre({}), new TasksStore(host, a));
    const shown: number[] = [];
    papers.store.subscribe(() => {
      const n = papers.store.get().rows.length;
      if (n > 0 && n !== shown.at(-1)) shown.push(n);
    });
    await papers.load("/lib");
    expect(calls).toHaveLength(12);
    expect(shown).toEqual([40, 540, 1540, 3540, 5040]);
    expect(papers.store.get().rows.map((r) => r.id)).toEqual(all.map((r) => r.id));
    expect(papers.store.get()).toMatchObject({ complete: true, loading: false });
  });

  it("shows a screenful first, then the whole list in large pages without doubles", async () => {
    const all = Array.from({ length: 1234 }, (_, i) => ({ ...ROW, id: `p${i}` }));
    const seen: number[] = [];
    let gone: string | null = null;
    const { host, calls } = fakeHost({
      papers_list: (args) => {
        const a = args.args as { page: number; pageSize: number; afterId?: string };
        if (a.afterId === undefined) return all.slice(a.page * a.pageSize, (a.page + 1) * a.pageSize);
        if (a.afterId === gone) throw new Error("Other(\"The list changed while it was read: the paper to continue after is gone\")");
        const at = all.findIndex((r) => r.id === a.afterId) + 1;
        return all.slice(at, at + a.pageSize);
      },
    });
    const a = api(host);
    const papers = new PapersStore(host, a, new NoticeCentre({}), new TasksStore(host, a));
    papers.store.subscribe(() => seen.push(papers.store.get().rows.length));
    await papers.load("/lib");
    const asked = () => calls.map((c) => c.args.args as { pageSize: number; afterId?: string }).map((x) => [x.afterId ?? null, x.pageSize]);
    expect(asked()).toEqual([[null, 40], ["p39", 500], ["p539", 500], ["p1039", 500]]);
    expect(seen.find((n) => n > 0)).toBe(40);
    const rows = papers.store.get().rows;
    expect(rows.map((r) => r.id)).toEqual(all.map((r) => r.id));
    expect(papers.store.get()).toMatchObject({ complete: true, loading: false });

    // A row the next page continues after that is deleted meanwhile: the list is read again.
    calls.length = 0;
    gone = "p39";
    await papers.load("/lib");
    expect(asked()).toEqual([[null, 40], ["p39", 500], [null, 500], ["p499", 500], ["p999", 500]]);
    expect(papers.store.get()).toMatchObject({ complete: true, error: null });
    expect(papers.store.get().rows).toHaveLength(1234);
  });

  it("asks the search a page at a time and gives the true count, or says a newer search overtook it", async () => {
    const hit = (id: string) => ({ id, title: id, snippet: `<mark>${id}</mark>` });
    const { host, calls } = fakeHost({
      papers_search_page: (args) => {
        const a = args.args as { query: string; offset: number };
        if (a.query === "old") return { total: 0, hits: [], superseded: true };
        if (a.query === "broken") throw new Error("database is locked");
        return { total: 2933, hits: [hit(`h${a.offset}`), hit(`h${a.offset + 1}`)], superseded: false };
      },
    });
    const a = api(host);
    const notices = new NoticeCentre({});
    const papers = new PapersStore(host, a, notices, new TasksStore(host, a));
    const got = await papers.search("/lib", "graph", "ml", 100, "page-1");
    expect(got).toEqual({ order: ["h100", "h101"], snippets: new Map([["h100", "<mark>h100</mark>"], ["h101", "<mark>h101</mark>"]]), total: 2933 });
    expect(calls.at(-1)?.args.args).toEqual({ rootPath: "/lib", query: "graph", offset: 100, limit: SEARCH_PAGE, tag: "ml", anyWords: false, searchKey: "page-1", snippets: null });
    await papers.search("/lib", "graph", null, 7, null, 1, 1);
    expect(calls.at(-1)?.args.args).toMatchObject({ offset: 7, limit: 1, snippets: 1 });
    expect(await papers.search("/lib", "old")).toBe("superseded");
    expect(await papers.search("/lib", "broken")).toBeNull();
    expect(notices.store.get().items.map((n) => n.body)).toEqual(["Error: database is locked"]);
  });

  it("falls back to the one-shot search where the paged one is not built", async () => {
    const { host } = fakeHost({ papers_search_fts: () => [{ id: "a", title: null, snippet: "s" }] });
    const a = api(host);
    const papers = new PapersStore(host, a, new NoticeCentre({}), new TasksStore(host, a));
    expect(await papers.search("/lib", "graph")).toEqual({ order: ["a"], snippets: new Map([["a", "s"]]), total: 1 });
  });

  it("gives the hits of the notes search, and none when the search fails", async () => {
    const hit = { path: "ideas.md", absPath: "/lib/ideas.md", title: "Ideas", snippet: "quokka **graphs**", score: 12 };
    const { host } = fakeHost({
      notes_search: (args) => {
        if ((args.args as { query: string }).query === "broken") throw new Error("index busy");
        return { hits: [hit], scanned: 3, truncated: false };
      },
    });
    const a = api(host);
    const papers = new PapersStore(host, a, new NoticeCentre({}), new TasksStore(host, a));
    expect(await papers.searchNotes("/lib", "quokka")).toEqual([hit]);
    expect(await papers.searchNotes("/lib", "broken")).toEqual([]);
  });
});

describe("import lines", () => {
  const counts = (patch: Record<string, unknown>) => ({ crossrefFetched: 0, openalexFetched: 0, failures: 0, failureDetails: [], ...patch });
  function run(answer: Record<string, unknown>, outcome: Record<string, unknown> | Error) {
    const { host } = fakeHost({
      manual_import: () => answer, arxiv_import: () => answer,
      pipeline_reprocess_batch: () => { if (outcome instanceof Error) throw outcome; return { batchId: 1, processed: 1, counts: outcome }; },
      papers_list: () => [], task_list: () => [],
    });
    const a = api(host);
    const notices = new NoticeCentre({});
    return { papers: new PapersStore(host, a, notices, new TasksStore(host, a)), notices };
  }
  const doi = { ok: true, mode: "doi", folderPath: "/lib/u1", pdfPath: null, error: null, code: null };

  it.each([
    ["arXiv", "2401.10000", "arxiv", { ok: false, folderPath: "/lib/p7", pdfPath: null, metadataPath: null, error: "already imported: 2401.10000", code: "already-imported" }],
    ["a DOI", "10.1000/xyz", "manual", { ok: false, mode: null, folderPath: "/lib/p7", pdfPath: null, error: "already imported: doi:10.1000/xyz", code: "already-imported" }],
  ] as const)("an %s paper already in the library says so and offers to open it", async (_name, input, route, answer) => {
    const { papers, notices } = run(answer, counts({}));
    expect(await papers.import("/lib", input, route)).toBe(false);
    expect(papers.imports.get()[0]).toMatchObject({ status: "done", message: "Already in the library" });
    expect(notices.store.get().items).toHaveLength(1);
    expect(notices.store.get().items[0]).toMatchObject({
      level: "info", title: "Already in the library", body: `${input} is already in this library.`, action: { type: "open-paper", paperId: "p7" },
    });
  });

  it.each([
    ["a DOI that Crossref and the resolver know", "10.1000/xyz", doi, counts({ crossrefFetched: 1 }), "done", /^Imported$/],
    ["a DOI that nothing knows", "https://doi.org/10.1000/typo", doi, counts({}), "warning", /^Imported\. No catalogue record was found for doi:10\.1000\/typo/],
    ["an arXiv paper with a failed step", "2401.01234", { ...doi, mode: "arxiv" },
      counts({ failures: 2, failureDetails: [{ paperId: "u1", step: "crossref fetch failed", error: "HTTP 500" }] }), "warning",
      /^Imported, but crossref fetch failed: HTTP 500 \(and 1 more step\)$/],
    ["a processing that failed to run", "10.1000/xyz", doi, new Error("the blocking pool has stopped"), "warning", /^Imported, but its processing failed: .*the blocking pool has stopped$/],
    ["an import that failed", "10.1000/xyz", { ok: false, mode: null, folderPath: null, error: "not found", code: "not-found" }, counts({}), "failed", /^not found$/],
  ] as const)("%s ends in a final state", async (_name, input, answer, outcome, status, message) => {
    const { papers, notices } = run(answer, outcome as Record<string, unknown> | Error);
    const started = papers.import("/lib", input, input.startsWith("2401") ? "arxiv" : "manual");
    await started;
    const line = papers.imports.get()[0];
    expect(line.status).toBe(status);
    expect(line.message).toMatch(message);
    expect(line.root).toBe("/lib");
    if (status === "warning" && input.includes("typo"))
      expect(notices.store.get().items[0]).toMatchObject({ level: "warning", title: "Nothing was found for doi:10.1000/typo" });
  });

  it.each([
    ["unreachable catalogues, a row", true, true, /could not be reached, so doi:10\.1000\/row keeps the title, authors and year its row showed/],
    ["unreachable catalogues, a typed DOI", true, false, /could not be reached, so doi:10\.1000\/row has only its DOI for now/],
    ["no record, a row", false, true, /gave no record of doi:10\.1000\/row \(they know nothing of it, or could not be reached\); the paper keeps the title/],
  ] as const)("a DOI import that nothing completed says why (%s), never a typo when offline", async (_name, unreached, fromRow, message) => {
    const sent: Record<string, unknown>[] = [];
    const { host } = fakeHost({
      manual_import: (args) => { sent.push(args.args as Record<string, unknown>); return doi; },
      pipeline_reprocess_batch: () => ({
        batchId: 1, processed: 1,
        counts: counts(unreached ? { failures: 2, failureDetails: [
          { paperId: "u1", step: "crossref fetch failed", error: "Failed to connect to 127.0.0.1 port 9" },
          { paperId: "u1", step: "openalex fetch failed", error: "Failed to connect to 127.0.0.1 port 9" }] } : {}),
      }),
      papers_list: () => [], task_list: () => [],
    });
    const a = api(host);
    const notices = new NoticeCentre({});
    const papers = new PapersStore(host, a, notices, new TasksStore(host, a));
    const row = fromRow ? { title: " Row Title ", authors: ["Ada Lovelace", " "], abstract: null, year: 2021, venue: "J. Rows" } : undefined;
    expect(await papers.import("/lib", "10.1000/row", "manual", row)).toBe(true);
    if (fromRow) expect(sent[0]).toMatchObject({ urlOrId: "10.1000/row", title: "Row Title", authors: ["Ada Lovelace"], published: "2021", venue: "J. Rows" });
    else expect(sent[0]).toEqual({ urlOrId: "10.1000/row", parentDir: "/lib" });
    const line = papers.imports.get()[0];
    expect(line.status).toBe("warning");
    expect(line.message).toMatch(message);
    const said = notices.store.get().items.map((n) => `${n.title} ${n.body ?? ""}`).join("\n");
    expect(said).not.toMatch(/typo|Failed to connect/);
  });

  it("a paper whose DOI found nothing says so by its stand-in title", async () => {
    const { unresolvedDoi } = await import("./papers");
    expect(unresolvedDoi({ doi: "10.1/x", title: "Untitled (doi:10.1/x)" })).toBe("10.1/x");
    expect(unresolvedDoi({ doi: "10.1/x", title: "A Real Title" })).toBeNull();
    expect(unresolvedDoi({ doi: null, title: "Untitled (doi:10.1/x)" })).toBeNull();
  });
});

describe("the first rows of an opening library", () => {
  const rows = (n: number) => Array.from({ length: n }, (_, i) => ({ ...ROW, id: `p${i}`, folderPath: `/lib/p${i}` }));
  function opening(listed: () => unknown) {
    const { host } = fakeHost({ papers_list: listed, task_list: () => [] });
    const a = api(host);
    return new PapersStore(host, a, new NoticeCentre({}), new TasksStore(host, a));
  }
  const state = (p: Promise<void>) => Promise.race([p.then(() => "settled"), new Promise((r) => setTimeout(() => r("waiting"), 0))]);

  it("are waited for until the Library page painted them, and only for that library", async () => {
    const papers = opening(() => rows(3));
    papers.prefetch("/lib");
    const shown = papers.firstRowsShown("/lib", 60_000);
    expect(await state(shown)).toBe("waiting");
    // Rows painted for another library say nothing about this one.
    papers.rowsPainted("/elsewhere");
    expect(await state(shown)).toBe("waiting");
    papers.rowsPainted("/lib");
    expect(await state(shown)).toBe("settled");
    // A library that is not the one opening has nothing to wait for.
    expect(await state(papers.firstRowsShown("/elsewhere", 60_000))).toBe("settled");
  });

  it.each([
    ["the index has no papers", () => []],
    ["the index cannot be read", () => { throw new Error("database is locked"); }],
  ])("are not waited for when %s", async (_why, listed) => {
    const papers = opening(listed);
    papers.prefetch("/lib");
    const shown = papers.firstRowsShown("/lib", 60_000);
    await vi.waitFor(async () => expect(await state(shown)).toBe("settled"));
  });

  it("are waited for no longer than the cap when no Library page shows them", async () => {
    vi.useFakeTimers();
    try {
      const papers = opening(() => rows(3));
      papers.prefetch("/lib");
      let settled = false;
      void papers.firstRowsShown("/lib", 2000).then(() => { settled = true; });
      await vi.advanceTimersByTimeAsync(1900);
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(200);
      expect(settled).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("an import's failure in words", () => {
  it.each<[string, string]>([
    ["arxiv id not found: 2401.01234 (HTML fallback also failed: arxiv id not found: 2401.01234)", "arXiv has no paper with the id 2401.01234."],
    ["arxiv id not found: 2401.01234", "arXiv has no paper with the id 2401.01234."],
    // Two different failures both matter.
    ["arxiv id not found: 2401.01234 (HTML fallback also failed: arxiv abs page rate-limited for 2401.01234)",
      "arxiv id not found: 2401.01234 (HTML fallback also failed: arxiv abs page rate-limited for 2401.01234)"],
    ["The folder is read-only.", "The folder is read-only."],
  ])("%s", (raw, text) => {
    expect(importFailureText(raw)).toBe(text);
  });
});
