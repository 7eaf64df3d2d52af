import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import type { PaperRow } from "../../bridge/api";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import LibraryPage, { countText } from "./LibraryPage";
import { deliverNativeDrop } from "../../stores/nativeDrops";

const row = (id: string, over: Partial<PaperRow> = {}): PaperRow => ({
  id, folderPath: id, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title: id, year: null,
  published: null, primaryCategory: null, venue: null, venueId: null, authors: [], tags: [], mainAttachmentKind: null,
  addedAt: null, ...over,
});

function mount(rows: PaperRow[], init: Record<string, string> = {}, handlers: Handlers = {}) {
  const { host } = fakeHost({
    ...handlers,
    task_list: () => [],
    papers_list: (a) => ((a.args as { page: number }).page === 0 ? rows : []),
    paper_get: (a) => {
      const r = rows.find((x) => x.id === (a.args as { paperId: string }).paperId);
      return r ? { ...r, abstract_: `The abstract of ${r.id}.`, categories: [], links: [] } : null;
    },
  });
  const kv = memoryKV(init);
  const services = createServices(host, kv);
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
  void services.papers.load("/lib");
  render(<ServicesContext.Provider value={services}><LibraryPage tabId="t" entityKey="main" active /></ServicesContext.Provider>);
  return { services, kv };
}

const headers = () => [...document.querySelectorAll<HTMLElement>(".thead [role=columnheader]")];
const sortState = () => headers().map((h) => `${h.dataset.column}:${h.getAttribute("aria-sort")}`).filter((t) => !t.endsWith(":none"));
const rowIds = () => [...document.querySelectorAll<HTMLElement>(".paper-row")].map((r) => r.dataset.paperId);

// jsdom lays nothing out: the list's window of rows is given a size.
const sized = ["offsetHeight", "offsetWidth", "clientHeight", "clientWidth"] as const;
const saved = sized.map((p) => Object.getOwnPropertyDescriptor(HTMLElement.prototype, p));
beforeAll(() => {
  for (const p of sized) Object.defineProperty(HTMLElement.prototype, p, { configurable: true, get: () => 600 });
});
afterAll(() => {
  sized.forEach((p, i) => { if (saved[i]) Object.defineProperty(HTMLElement.prototype, p, saved[i]!); });
});
afterEach(cleanup);

describe("the Library page", () => {
  it("counts one document in the singular", () => {
    expect(countText(1, 1)).toBe("1 document");
    expect(countText(2, 2)).toBe("2 documents");
    expect(countText(1, 10)).toBe("1 of 10 documents");
  });

  it("sorts by a header in both directions and shows which", async () => {
    mount([row("b", { title: "Beta", year: 2020 }), row("a", { title: "Alpha", year: 2018 }), row("c", { title: "Gamma", year: 2022 })]);
    await waitFor(() => expect(screen.getByText("3 documents")).toBeTruthy());
    const title = () => document.querySelector<HTMLButtonElement>("[data-column=title] .th-sort")!;
    fireEvent.click(title());
    expect(sortState()).toEqual(["title:ascending"]);
    await waitFor(() => expect(rowIds()[0]).toBe("a"));
    fireEvent.click(title());
    expect(sortState()).toEqual(["title:descending"]);
    await waitFor(() => expect(rowIds()[0]).toBe("c"));
    fireEvent.click(document.querySelector<HTMLButtonElement>("[data-column=year] .th-sort")!);
    expect(sortState()).toEqual(["year:descending"]);
  });

  it("keeps the current paper, its details and its actions through a sort and a search", async () => {
    const hits: Record<string, string[]> = { ta: ["c", "a"] };
    mount([row("b", { title: "Beta" }), row("a", { title: "Alpha" }), row("c", { title: "Gamma" })], {}, {
      papers_search_page: (a) => {
        const ids = hits[(a.args as { query: string }).query] ?? [];
        return { total: ids.length, hits: ids.map((id) => ({ id, snippet: null })), superseded: false };
      },
    });
    await waitFor(() => expect(rowIds()).toEqual(["b", "a", "c"]));
    const shown = () => document.querySelector(".details h3")?.textContent;
    const cursorRow = () => document.querySelector<HTMLElement>(".paper-row.cursor")?.dataset.paperId;
    fireEvent.click(document.querySelector("[data-paper-id=a]")!);
    expect(shown()).toBe("Alpha");
    fireEvent.click(document.querySelector<HTMLButtonElement>("[data-column=title] .th-sort")!);
    await waitFor(() => expect(rowIds()).toEqual(["a", "b", "c"]));
    expect([shown(), cursorRow()]).toEqual(["Alpha", "a"]);
    fireEvent.change(screen.getByLabelText("Search the library"), { target: { value: "ta" } });
    await waitFor(() => expect(rowIds()).toEqual(["a", "c"]));
    expect([shown(), cursorRow()]).toEqual(["Alpha", "a"]);
    // The keys act on it too: one row down is the next paper after it.
    fireEvent.keyDown(document.getElementById("library-list")!, { key: "ArrowDown" });
    expect(shown()).toBe("Gamma");
  });

  it("shows a search count only once the index has answered that query", async () => {
    let answer: (() => void) | null = null;
    mount([row("a", { title: "Graph neural nets" }), row("b", { title: "Graph theory" }), row("c", { title: "Lattices" })], {}, {
      papers_search_page: () => new Promise((resolve) => {
        answer = () => resolve({ total: 1, hits: [{ id: "b", snippet: null }], superseded: false });
      }),
    });
    await waitFor(() => expect(screen.getByText("3 documents")).toBeTruthy());
    const count = () => document.getElementById("library-count")!.textContent;
    fireEvent.change(screen.getByLabelText("Search the library"), { target: { value: "graph neural" } });
    // The list's own matcher would say "1 of 3" or "0 of 3" here: no number until the index's.
    await waitFor(() => expect(answer).not.toBeNull());
    expect(count()).toBe("Searching…");
    answer!();
    await waitFor(() => expect(count()).toBe("1 of 3 documents"));
  });

  it("filters nothing by one letter, so its count and the next letter's come from the same matcher", async () => {
    mount([row("a", { title: "Graph neural nets" }), row("b", { title: "Bayes" }), row("c", { title: "Lattices" })], {}, {
      papers_search_page: () => ({ total: 3, hits: [{ id: "a", snippet: null }, { id: "b", snippet: null }, { id: "c", snippet: null }], superseded: false }),
    });
    await waitFor(() => expect(rowIds()).toEqual(["a", "b", "c"]));
    const count = () => document.getElementById("library-count")!.textContent;
    // The list's own substring matcher would keep only "Bayes" for "b" ("1 of 3"); the index, from
    // two letters on, finds "ba" in all three (their texts), which would read as more for more letters.
    fireEvent.change(screen.getByLabelText("Search the library"), { target: { value: "b" } });
    await waitFor(() => expect(count()).toBe("3 documents · search starts at two letters"));
    expect(rowIds()).toEqual(["a", "b", "c"]);
    fireEvent.change(screen.getByLabelText("Search the library"), { target: { value: "ba" } });
    await waitFor(() => expect(count()).toBe("3 documents"));
    expect(rowIds()).toEqual(["a", "b", "c"]);
  });

  it("says the search index is updating in place of a search's results, and searches once it is updated", async () => {
    let updating = true;
    const { services } = mount([row("a", { title: "Graph neural nets" }), row("b", { title: "Graph theory" }), row("c", { title: "Lattices" })], {}, {
      papers_search_page: () => {
        if (updating) throw new Error("Updating this library's search index… Search works again once it is done.");
        return { total: 1, hits: [{ id: "b", snippet: null }], superseded: false };
      },
    });
    await waitFor(() => expect(rowIds()).toEqual(["a", "b", "c"]));
    const count = () => document.getElementById("library-count")!.textContent;
    fireEvent.change(screen.getByLabelText("Search the library"), { target: { value: "graph" } });
    await waitFor(() => expect(count()).toBe("Updating this library's search index…"));
    // Neither the list's own matcher's rows nor a failure stand in for the index's answer.
    expect(rowIds()).toEqual([]);
    expect(screen.getByRole("heading", { name: "Updating this library's search index…" })).toBeTruthy();
    expect(services.notices.store.get().items.some((n) => n.title === "The search failed")).toBe(false);
    updating = false;
    await waitFor(() => expect(rowIds()).toEqual(["b"]), { timeout: 5000 });
    expect(count()).toBe("1 of 3 documents");
  });

  it("draws the rows in the list's window and only a few beyond it", async () => {
    // Fewer than the first page of the load, which the stand-in answers whatever is asked.
    mount(Array.from({ length: 39 }, (_, i) => row(`p${i}`)));
    await waitFor(() => expect(screen.getByText("39 documents")).toBeTruthy());
    // The window is 600 pixels high here: 18 rows of 34 show.
    const drawn = rowIds().length;
    expect(drawn).toBeGreaterThanOrEqual(18);
    expect(drawn).toBeLessThanOrEqual(24);
  });

  it("shows a search's answer in the rows already drawn", async () => {
    mount(Array.from({ length: 30 }, (_, i) => row(`p${i}`)), {}, {
      papers_search_page: () => ({ total: 2, hits: [{ id: "p20", snippet: null }, { id: "p7", snippet: null }], superseded: false }),
    });
    await waitFor(() => expect(screen.getByText("30 documents")).toBeTruthy());
    const first = document.querySelector(".paper-row");
    fireEvent.change(screen.getByLabelText("Search the library"), { target: { value: "graph" } });
    await waitFor(() => expect(rowIds()).toEqual(["p20", "p7"]));
    expect(document.querySelector(".paper-row")).toBe(first);
  });

  it("asks the index from the key itself, keeps every key typed in a row, and empties the box when the page clears the filters", async () => {
    const asked: string[] = [];
    const hits: Record<string, string[]> = { gr: ["a", "b"], gra: ["a", "b"], grap: ["a", "b"], graph: ["b"] };
    mount([row("a", { title: "Graph neural nets" }), row("b", { title: "Graph theory" }), row("c", { title: "Lattices" })], {}, {
      papers_search_page: (a) => {
        const { query: q, searchKey } = a.args as { query: string; searchKey: string | null };
        // The searches of the list itself, not the current hit's snippet.
        if (!searchKey?.endsWith("-snippet")) asked.push(q);
        const ids = hits[q] ?? [];
        return { total: ids.length, hits: ids.map((id) => ({ id, snippet: null })), superseded: false };
      },
    });
    await waitFor(() => expect(screen.getByText("3 documents")).toBeTruthy());
    const box = screen.getByLabelText("Search the library") as HTMLInputElement;
    for (const text of ["g", "gr", "gra", "grap", "graph"]) fireEvent.change(box, { target: { value: text } });
    expect(box.value).toBe("graph");
    // Each query of two letters or more went to the index once, in the order typed.
    expect(asked).toEqual(["gr", "gra", "grap", "graph"]);
    await waitFor(() => expect(document.getElementById("library-count")!.textContent).toBe("1 of 3 documents"));
    expect(rowIds()).toEqual(["b"]);
    fireEvent.click(screen.getByText("Clear filters"));
    expect(box.value).toBe("");
    await waitFor(() => expect(rowIds()).toEqual(["a", "b", "c"]));
    expect(asked).toEqual(["gr", "gra", "grap", "graph"]);
    // Escape in the box empties it as well.
    fireEvent.change(box, { target: { value: "graph" } });
    await waitFor(() => expect(rowIds()).toEqual(["b"]));
    fireEvent.keyDown(box, { key: "Escape" });
    expect(box.value).toBe("");
    await waitFor(() => expect(rowIds()).toEqual(["a", "b", "c"]));
  });

  it("keeps the arXiv category out of the Venue column and shows it with the tags", async () => {
    mount([row("p", { venue: null, primaryCategory: "cs.IR", tags: ["graphs"] }), row("q", { venue: "SIGIR", primaryCategory: "cs.IR" })]);
    await waitFor(() => expect(rowIds().length).toBe(2));
    const cell = (id: string, c: string) => document.querySelector(`[data-paper-id=${id}] .c-${c}`)!.textContent;
    expect(cell("p", "venue")).toBe("");
    expect(cell("p", "tags")).toBe("graphscs.IR");
    expect(cell("q", "venue")).toBe("SIGIR");
  });

  it("shows a tag with a control character as words, and filters by the stored tag", async () => {
    mount([row("p", { tags: ["Deep\u001fLearning", "ml"] })]);
    await waitFor(() => expect(rowIds().length).toBe(1));
    const chips = [...document.querySelectorAll("[data-paper-id=p] .c-tags .tag")].map((t) => t.textContent);
    expect(chips).toEqual(["Deep Learning", "ml"]);
    fireEvent.click(document.querySelector<HTMLButtonElement>("[id$=filter-tag]")!);
    expect([...document.querySelectorAll(".facet-item .ellipsis")].map((t) => t.textContent)).toContain("Deep Learning");
  });

  it("lets the columns be chosen and resized, and keeps the choice", async () => {
    const { kv } = mount([row("p", { venue: "ICML" })]);
    await waitFor(() => expect(rowIds().length).toBe(1));
    fireEvent.click(document.getElementById("library-columns")!);
    fireEvent.click(document.querySelector("input[data-column=venue]")!);
    expect(headers().map((h) => h.dataset.column)).toEqual(["title", "authors", "year", "tags"]);
    expect(document.querySelector("[data-paper-id=p] .c-venue")).toBeNull();
    const handle = document.querySelector<HTMLElement>("[data-column=authors] .col-resize")!;
    fireEvent.pointerDown(handle, { clientX: 100 });
    fireEvent.pointerMove(window, { clientX: 160 });
    fireEvent.pointerUp(window, { clientX: 160 });
    const stored = JSON.parse(kv.getItem(key("library-columns.v1"))!);
    expect(stored.hidden).toEqual(["venue"]);
    expect(stored.widths.authors).toBeGreaterThanOrEqual(80);
    expect((document.querySelector(".thead") as HTMLElement).style.gridTemplateColumns).toContain(`${stored.widths.authors}px`);
  });

  it("closes the column chooser with Escape", async () => {
    mount([row("p")]);
    await waitFor(() => expect(rowIds().length).toBe(1));
    fireEvent.click(document.getElementById("library-columns")!);
    const box = document.querySelector<HTMLInputElement>("input[data-column=venue]")!;
    box.focus();
    fireEvent.keyDown(box, { key: "Escape" });
    expect(document.querySelector(".columns-menu")).toBeNull();
    expect(document.activeElement?.id).toBe("library-columns");
  });

  it("shows the import lines of its own library only", async () => {
    const { services } = mount([row("p")]);
    services.papers.imports.set([
      { id: 1, root: "/other", input: "2401.00001", status: "done", message: "Imported" },
      { id: 2, root: "/lib", input: "2401.00002", status: "processing", message: "Imported; processing…" },
    ]);
    await waitFor(() => expect([...document.querySelectorAll(".job")].map((j) => j.textContent)).toEqual(["2401.00002Imported; processing…"]));
    expect(document.querySelector(".job .spinner")).toBeTruthy();
  });

  it("deletes the chosen documents after the confirmation names them, and keeps one the trash refused", async () => {
    const deleted: string[] = [];
    const stored = [row("a", { title: "Alpha" }), row("b", { title: "Beta" }), row("c", { title: "Gamma" })];
    const { services } = mount(stored, {}, {
      paper_delete_preview: (a) => {
        const id = (a.args as { paperId: string }).paperId;
        return { title: `${id} as stored`, incomingCitations: id === "a" ? 2 : 0, outgoingCitations: id === "a" ? 1 : 0, inboundManualLinks: id === "b" ? ["x"] : [] };
      },
      paper_delete: (a) => {
        const id = (a.args as { paperId: string }).paperId;
        if (id === "c") throw new Error("The trash refused the folder.");
        deleted.push(id);
        stored.splice(stored.findIndex((r) => r.id === id), 1);
        return null;
      },
    });
    await waitFor(() => expect(rowIds()).toEqual(["a", "b", "c"]));
    const page = document.querySelector<HTMLElement>(".library-page")!;
    fireEvent.keyDown(page, { key: "a", ctrlKey: true });
    fireEvent.keyDown(page, { key: "Delete" });
    const dialog = await screen.findByText("Move 3 documents to the trash?");
    const items = [...document.querySelectorAll(".delete-list li")].map((li) => li.textContent);
    expect(items).toEqual(["a as stored · 3 citation connections", "b as stored · linked from 1 other document", "c as stored"]);
    expect(deleted).toEqual([]);
    // The list is read again a moment after a delete; until then it shows what the store kept.
    let reads = 0;
    const list = services.papers.store;
    const kept: string[][] = [];
    const off = list.subscribe(() => { reads += 1; kept.push(list.get().rows.map((r) => r.id)); });
    fireEvent.click(document.getElementById("confirm-delete")!);
    await waitFor(() => expect(deleted).toEqual(["a", "b"]));
    await waitFor(() => expect(reads).toBeGreaterThan(0));
    off();
    expect(kept[0]).toEqual(["c"]);
    expect(dialog.isConnected).toBe(false);
    await waitFor(() => expect(rowIds()).toEqual(["c"]));
    const titles = services.notices.store.get().items.map((n) => `${n.title}${n.body ? `: ${n.body}` : ""}`);
    expect(titles).toContain("Moved 2 documents to the trash");
    expect(titles.some((t) => t.startsWith("Couldn't delete a document: ") && t.includes("The trash refused the folder."))).toBe(true);
  });

  it("deletes nothing when the confirmation is cancelled", async () => {
    const deleted: string[] = [];
    mount([row("a", { title: "Alpha" })], {}, {
      paper_delete_preview: () => null,
      paper_delete: (a) => { deleted.push((a.args as { paperId: string }).paperId); return null; },
    });
    await waitFor(() => expect(rowIds()).toEqual(["a"]));
    const page = document.querySelector<HTMLElement>(".library-page")!;
    fireEvent.keyDown(page, { key: "Delete" });
    await screen.findByText("Move this document to the trash?");
    expect(document.querySelector(".delete-list li")?.textContent).toBe("Alpha");
    fireEvent.click(screen.getByText("Cancel"));
    await waitFor(() => expect(document.getElementById("confirm-delete")).toBeNull());
    expect(deleted).toEqual([]);
    expect(rowIds()).toEqual(["a"]);
  });

  it("shows the abstract of the row in the details, and a DOI that found nothing", async () => {
    mount([row("u", { doi: "10.1/typo", title: "Untitled (doi:10.1/typo)" })]);
    expect((await screen.findByText("The abstract of u.")).closest("#details-abstract")).toBeTruthy();
    expect(document.getElementById("details-doi-warning")!.textContent).toContain("doi:10.1/typo");
  });

  it("tells an empty library that a PDF dropped on it is imported, as it is", async () => {
    const imported: string[] = [];
    mount([], {}, {
      manual_import_local_pdf: (a) => {
        imported.push((a.args as { localPath: string }).localPath);
        return { ok: true, mode: "local", folderPath: "/lib/p-1", pdfPath: "x.pdf", metadataPath: null, error: null, code: null };
      },
      pipeline_reprocess_batch: () => ({ counts: {} }),
    });
    expect((await screen.findByText("No documents yet")).nextElementSibling!.textContent)
      .toBe("Paste an arXiv id, a DOI or a link into the import bar above, or drop a PDF here.");
    const dt = { types: ["Files", "text/uri-list"], files: [], getData: (t: string) => (t === "text/uri-list" ? "file:///home/ana/Wombat.pdf" : ""), dropEffect: "none" };
    fireEvent.drop(document.getElementById("library-list")!, { dataTransfer: dt });
    await waitFor(() => expect(imported).toEqual(["/home/ana/Wombat.pdf"]));
  });

  it("imports PDFs dropped on the list, staging bytes without a path, and says what failed", async () => {
    let finish!: () => void;
    const held = new Promise<void>((r) => { finish = r; });
    const imported: string[] = [];
    const { services } = mount([row("a", { title: "Alpha" })], {}, {
      fs_stage_dropped_file: (a) => `/tmp/orvanta-dropped-1-0/${(a as { name: string }).name}`,
      manual_import_local_pdf: async (a) => {
        const path = (a.args as { localPath: string }).localPath;
        imported.push(path);
        if (imported.length === 1) await held;
        return path.includes("broken")
          ? { ok: false, mode: "local", folderPath: null, pdfPath: null, metadataPath: null, error: "The PDF could not be read.", code: null }
          : { ok: true, mode: "local", folderPath: `/lib/p-${imported.length}`, pdfPath: "x.pdf", metadataPath: null, error: null, code: null };
      },
      pipeline_reprocess_batch: () => ({ counts: {} }),
    });
    await waitFor(() => expect(screen.getByText("1 document")).toBeTruthy());
    const list = document.getElementById("library-list")!;
    const dt = {
      types: ["Files", "text/uri-list"],
      files: [],
      getData: (t: string) => (t === "text/uri-list" ? "file:///home/ana/Quokka%20Paper.pdf\nfile:///home/ana/broken.pdf\nfile:///home/ana/photo.png" : ""),
      dropEffect: "none",
    };
    fireEvent.dragOver(list, { dataTransfer: dt });
    expect(screen.getByText("Drop to import into this library")).toBeTruthy();
    fireEvent.drop(list, { dataTransfer: dt });
    expect(screen.queryByText("Drop to import into this library")).toBeNull();
    await waitFor(() => expect(document.getElementById("library-drop-progress")?.textContent).toContain("Fetched 0 of 3"));
    expect(document.getElementById("library-drop-progress")!.textContent).toContain("Quokka Paper.pdf");
    finish();
    await waitFor(() => expect(services.notices.store.get().items.map((n) => n.title)).toEqual(expect.arrayContaining(["2 of 3 imports failed", "Imported 1 document"])));
    expect(imported).toEqual(["/home/ana/Quokka Paper.pdf", "/home/ana/broken.pdf"]);
    const failed = services.notices.store.get().items.find((n) => n.title === "2 of 3 imports failed")!;
    expect(failed.body).toBe("broken.pdf: The PDF could not be read.\nphoto.png: Orvanta imports pdf, docx, xlsx, xls, pptx, epub, txt, md, markdown, rst, tex and csv files; this one was left alone.");
    await waitFor(() => expect(document.getElementById("library-drop-progress")).toBeNull());

    // A file the web view hands over as bytes only is staged first.
    fireEvent.drop(list, { dataTransfer: { types: ["Files"], files: [new File(["%PDF"], "Wombat.pdf")], getData: () => "", dropEffect: "none" } });
    await waitFor(() => expect(imported).toEqual(["/home/ana/Quokka Paper.pdf", "/home/ana/broken.pdf", "/tmp/orvanta-dropped-1-0/Wombat.pdf"]));
  });

  it("imports files another program dropped on the list, as the native side handed them over", async () => {
    const imported: string[] = [];
    const { services } = mount([row("a", { title: "Alpha" })], {}, {
      manual_import_local_pdf: (a) => {
        imported.push((a.args as { localPath: string }).localPath);
        return { ok: true, mode: "local", folderPath: `/lib/p-${imported.length}`, pdfPath: "x.pdf", metadataPath: null, error: null, code: null };
      },
      pipeline_reprocess_batch: () => ({ counts: {} }),
    });
    await waitFor(() => expect(screen.getByText("1 document")).toBeTruthy());
    const list = document.getElementById("library-list")!;
    Object.defineProperty(document, "elementFromPoint", { value: () => list, configurable: true });
    deliverNativeDrop(document, { paths: ["/home/ana/Quokka Paper.pdf", "/home/ana/b.pdf"], links: [], skipped: [], x: 1, y: 1, width: 0, height: 0 },
      (n) => services.notices.push(n));
    await waitFor(() => expect(imported).toEqual(["/home/ana/Quokka Paper.pdf", "/home/ana/b.pdf"]));
    await waitFor(() => expect(services.notices.store.get().items.map((n) => n.title)).toContain("Imported 2 documents"));
  });

  it("opens an author's profile with the documents the library has of them", async () => {
    const { services } = mount([row("p1", { title: "Wombat Graphs", authors: ["Ada Quokka"] })], {}, {
      authors_list: () => [{ id: "au-1", displayName: "Ada Quokka", identityTier: "orcid", orcid: "0000-0002-1825-0097", openalexId: null, paperCount: 2, lastKnownYear: 2024 }],
      author_get: (a) => ((a.args as { authorId: string }).authorId === "au-1" ? {
        id: "au-1", displayName: "Ada Quokka", nameKey: "quokka a", identityTier: "orcid", orcid: "0000-0002-1825-0097", openalexId: "A123",
        familyName: "Quokka", givenNames: "Ada", aliases: ["A. Quokka"], affiliations: [{ name: "Marsupial Institute", country: "AU", yearFirst: 2019, yearLast: 2024 }],
        homepage: null, worksCount: 41, citedByCount: 900, lastKnownYear: 2024, paperCount: 2,
      } : null),
      author_papers: () => [
        { paperId: "p1", title: "Wombat Graphs", year: 2024, arxivId: null, doi: null, position: 0, rawName: "Ada Quokka" },
        { paperId: "p2", title: null, year: null, arxivId: null, doi: null, position: 1, rawName: "A. Quokka" },
      ],
    });
    await waitFor(() => expect(screen.getByText("1 document")).toBeTruthy());
    fireEvent.click(document.getElementById("view-authors")!);
    // Until the profiles are read the view lists the names on the papers, and a
    // click on one of those filters the library instead: wait for the profile's row.
    const profileRow = await waitFor(() => {
      const r = document.querySelector<HTMLElement>('.author-row[data-author="au-1"]');
      expect(r?.textContent).toContain("Ada Quokka");
      return r!;
    });
    fireEvent.click(profileRow);
    const card = await waitFor(() => {
      const c = document.getElementById("author-card");
      expect(c?.textContent).toContain("Marsupial Institute, AU (2019–2024)");
      return c!;
    });
    expect(card.textContent).toContain("Also written A. Quokka");
    expect(card.textContent).toContain("0000-0002-1825-0097");
    expect([...card.querySelectorAll(".author-papers button")].map((b) => b.textContent)).toEqual(["Wombat Graphs", "p2"]);
    const opened: string[] = [];
    const open = services.tabs.open.bind(services.tabs);
    services.tabs.open = ((kind: string, key: string, ...rest: unknown[]) => { opened.push(`${kind}:${key}`); return (open as (...a: unknown[]) => unknown)(kind, key, ...rest); }) as typeof services.tabs.open;
    fireEvent.click(screen.getByRole("button", { name: "Wombat Graphs" }));
    expect(opened).toEqual(["paper:p1"]);
    fireEvent.click(screen.getByRole("button", { name: "Show in the library" }));
    expect(document.getElementById("author-card")).toBeNull();
    expect(document.getElementById("filter-author")!.textContent).toContain("Ada Quokka");
  });
});
