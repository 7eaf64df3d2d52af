import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { CatalogueHit } from "../../bridge/api";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import { alphaxivIdOf, outsideLink, type FeedReport, type RankedHit } from "../../stores/discover";
import DiscoverPage, { droppedText, importTarget, queryLines } from "./DiscoverPage";

afterEach(cleanup);

const hit = (id: string, o: Partial<CatalogueHit> = {}): CatalogueHit => ({ canonicalId: id, kind: "arxiv", value: id, title: `Paper ${id}`, authors: ["Ada Byron"], source: "arxiv", ...o });
const ranked = (h: CatalogueHit, o: Partial<RankedHit> = {}): RankedHit => ({ hit: h, key: h.canonicalId, sources: ["arxiv"], matchedQueries: ["graph kernels"], score: 0.01, inLibrary: false, ...o });
const item = (h: CatalogueHit, o: Partial<FeedReport["items"][number]> = {}): FeedReport["items"][number] => ({
  hit: h, published: null, categories: [], venue: null, tldr: null, upvotes: null, points: null, comments: null, citations: null, githubStars: null,
  discussionUrl: null, githubUrl: null, projectUrl: null, imageUrl: null, via: null, ...o,
});

function mount(handlers: Record<string, (a: never) => unknown>, kv = memoryKV()) {
  const { host } = fakeHost({ library_reprocess: () => ({ ok: true }), library_list: () => [], task_list: () => [], ...handlers });
  const services = createServices(host, kv);
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
  render(<ServicesContext.Provider value={services}><DiscoverPage tabId="t" entityKey="main" active /></ServicesContext.Provider>);
  return services;
}

describe("the Discover page", () => {
  it("imports a hit by its arXiv id, else its DOI, else its address", () => {
    expect(importTarget(hit("a", { arxivId: "2401.00001", doi: "10.1/x" }))).toEqual({ input: "2401.00001", route: "arxiv" });
    expect(importTarget(hit("b", { doi: "10.1/x" }))).toEqual({ input: "10.1/x", route: "manual" });
    expect(importTarget(hit("c", { url: "https://example.org/p" }))).toEqual({ input: "https://example.org/p", route: "manual" });
    expect(importTarget(hit("d"))).toBeNull();
    expect(queryLines(" a \n\n b\n  ")).toEqual(["a", "b"]);
  });

  it("opens outside links only as http(s)", () => {
    expect(outsideLink("https://github.com/x/y")).toBe("https://github.com/x/y");
    expect(outsideLink("javascript:alert(1)")).toBeNull();
    expect(outsideLink("file:///etc/passwd")).toBeNull();
    expect(outsideLink("not a url")).toBeNull();
    expect(outsideLink(null)).toBeNull();
  });

  it("searches several catalogues with several queries, shows failures, marks and adds", async () => {
    const calls: [string, unknown][] = [];
    mount({
      discover: (a: never) => {
        calls.push(["discover", a]);
        return {
          queries: ["graph kernels", "graphlets"], sources: ["arxiv", "crossref"], knownCount: 1,
          papers: [
            ranked(hit("arxiv:2402.00002", { title: "New one", arxivId: "2402.00002" }), { sources: ["arxiv", "crossref"], matchedQueries: ["graph kernels", "graphlets"] }),
            ranked(hit("arxiv:2401.00001", { title: "Known one", arxivId: "2401.00001" }), { inLibrary: true }),
          ],
          sourceErrors: [{ source: "openalex", message: "openalex search HTTP 503" }],
        };
      },
      arxiv_import: (a: never) => { calls.push(["arxiv_import", a]); return { ok: true, folderPath: "/lib/papers/new-one" }; },
    });
    fireEvent.change(screen.getByPlaceholderText(/Search papers/), { target: { value: "graph kernels\ngraphlets" } });
    fireEvent.click(screen.getByRole("checkbox", { name: /Semantic Scholar/ }));
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    await screen.findByText("New one");
    expect(calls[0]).toEqual(["discover", { args: { queries: ["graph kernels", "graphlets"], sources: ["arxiv", "openalex", "crossref", "semanticScholar"], perSourceLimit: 25, rootPath: "/lib", concurrency: null } }]);
    // alphaXiv is offered now that this build connects to it, and asked only when chosen.
    expect(screen.getByRole("checkbox", { name: /alphaXiv/ })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("OpenAlex answered with an error (HTTP 503).");
    const rows = screen.getAllByRole("listitem");
    expect(within(rows[0]).getByText(/matched/).textContent).toBe("matched “graph kernels”, “graphlets”");
    const buttons = screen.getAllByRole("button", { name: /In library|Add/ });
    expect(buttons.map((b) => b.textContent)).toEqual(["Add", "In library"]);
    fireEvent.click(buttons[0]);
    await waitFor(() => expect(calls.some(([c]) => c === "arxiv_import")).toBe(true));
    expect(calls.find(([c]) => c === "arxiv_import")![1]).toEqual({ urlOrId: "2402.00002", parentDir: "/lib" });
    await waitFor(() => expect(screen.getAllByRole("button", { name: "In library" })).toHaveLength(2));
  });

  it("imports identifiers, links and text dropped on the page as the import bar does", async () => {
    const calls: [string, unknown][] = [];
    const services = mount({
      arxiv_import: (a: never) => { calls.push(["arxiv_import", a]); return { ok: true, folderPath: "/lib/papers/a" }; },
      manual_import: (a: never) => { calls.push(["manual_import", a]); return { ok: false, error: "No record for that DOI" }; },
      manual_import_local_pdf: (a: never) => { calls.push(["manual_import_local_pdf", a]); return { ok: true, mode: "local", folderPath: "/lib/p-9", pdfPath: "p.pdf", metadataPath: null, error: null, code: null }; },
      pipeline_reprocess_batch: () => ({ counts: {} }),
    });
    const data = (entries: Record<string, string>) => ({ types: Object.keys(entries), getData: (t: string) => entries[t] ?? "", dropEffect: "none" });
    const page = document.querySelector(".page-discover")!;
    // A link list wins over its plain text; its comment lines are not links.
    expect(droppedText(data({ "text/uri-list": "# dragged\nhttps://arxiv.org/abs/2401.00001", "text/plain": "ignored" }))).toBe("https://arxiv.org/abs/2401.00001");
    expect(droppedText(data({ "text/plain": "2401.00002, 10.1/x" }))).toBe("2401.00002, 10.1/x");

    fireEvent.dragOver(page, { dataTransfer: data({ "text/plain": "x" }) });
    expect(page.className).toContain("drop-over");
    fireEvent.drop(page, { dataTransfer: data({ "text/plain": " 2401.00002,\n10.1/x " }) });
    expect(page.className).not.toContain("drop-over");
    await waitFor(() => expect(calls).toHaveLength(2));
    expect(calls).toContainEqual(["arxiv_import", { urlOrId: "2401.00002", parentDir: "/lib" }]);
    expect(calls).toContainEqual(["manual_import", { args: { urlOrId: "10.1/x", parentDir: "/lib" } }]);
    // The failure is told; the success is counted.
    await waitFor(() => expect(services.notices.store.get().items.map((n) => n.title)).toEqual(expect.arrayContaining(["Couldn't import 10.1/x", "Imported 1 paper"])));

    // Blank text imports nothing and says so.
    fireEvent.drop(page, { dataTransfer: data({ "text/plain": "  \n " }) });
    expect(services.notices.store.get().items.some((n) => n.title === "Nothing to import")).toBe(true);
    // Text dropped into the search box is the box's.
    fireEvent.drop(screen.getByPlaceholderText(/Search papers/), { dataTransfer: data({ "text/plain": "2401.00003" }) });
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toHaveLength(2);

    // A PDF from the file manager is imported as a browsed file, even dropped on the box.
    fireEvent.drop(screen.getByPlaceholderText(/Search papers/), { dataTransfer: { types: ["Files", "text/uri-list"], files: [],
      getData: (t: string) => (t === "text/uri-list" ? "file:///home/ana/Quokka%20Paper.pdf" : ""), dropEffect: "none" } });
    await waitFor(() => expect(calls).toContainEqual(["manual_import_local_pdf", { args: { localPath: "/home/ana/Quokka Paper.pdf", parentDir: "/lib" } }]));
  });

  it("checks an EPO account with the office before keeping it, and lists an author's works from a hit", async () => {
    const saved: unknown[] = [];
    mount({
      universe_settings_get: () => ({ epo: { consumer_key: "", consumer_secret: "" } }),
      epo_check_credentials: (a: never) => {
        const { args } = a as { args: { consumerKey: string } };
        if (args.consumerKey !== "good") throw "The EPO refused the key and secret: check them in your OPS account.";
        return null;
      },
      universe_settings_set: (a: never) => { saved.push((a as { args: { settings: unknown } }).args.settings); return {}; },
      discover: () => ({ queries: ["graphs"], sources: ["arxiv"], knownCount: 0, sourceErrors: [],
        papers: [ranked(hit("doi:10.1/w", { title: "Wombat Graphs", doi: "10.1/w", authors: ["Ada Quokka", "Bo Chen"] }))] }),
      openalex_author_works: (a: never) => ({
        author: { id: "A1", displayName: (a as { args: { name: string } }).args.name, institution: "Marsupial Institute", worksCount: 2, citedByCount: 9, orcid: null, matchedBy: "doi" },
        works: [{ hit: hit("openalex:W1", { title: "Quokka Trees", authors: ["Ada Quokka"], year: 2021, doi: "10.1/q" }), citedByCount: 9 }],
      }),
    });
    fireEvent.click(screen.getByRole("checkbox", { name: /Patents/ }));
    fireEvent.change(await screen.findByLabelText("EPO consumer key"), { target: { value: "bad" } });
    fireEvent.change(screen.getByLabelText("EPO consumer secret"), { target: { value: "s" } });
    fireEvent.click(screen.getByRole("button", { name: "Check and save" }));
    expect((await screen.findByText(/refused the key/)).textContent).toBe("The EPO refused the key and secret: check them in your OPS account.");
    expect(saved).toEqual([]);
    fireEvent.change(screen.getByLabelText("EPO consumer key"), { target: { value: " good " } });
    fireEvent.click(screen.getByRole("button", { name: "Check and save" }));
    await screen.findByText(/searched with the library's EPO account/);
    expect(saved).toEqual([{ epo: { consumer_key: "good", consumer_secret: "s" } }]);

    fireEvent.change(screen.getByPlaceholderText(/Search papers/), { target: { value: "graphs" } });
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    fireEvent.click(await screen.findByRole("button", { name: "Ada Quokka" }));
    const works = await screen.findByRole("region", { name: "Works by Ada Quokka" });
    await waitFor(() => expect(within(works).getByText("Quokka Trees")).toBeTruthy());
    expect(within(works).getByText(/Marsupial Institute/)).toBeTruthy();
  });

  it("keeps the typed queries and their results across sub-tabs", async () => {
    mount({
      discover: () => ({ queries: ["graph kernels"], sources: ["arxiv"], knownCount: 0, sourceErrors: [],
        papers: [ranked(hit("arxiv:2402.00002", { title: "Kept one", arxivId: "2402.00002" }))] }),
      feed_arxiv_new: () => ({ items: [], period: null, fellBack: false, fetchedAt: 1_700_000_000 }),
      feed_hackernews: () => ({ items: [], period: null, fellBack: false, fetchedAt: 1_700_000_000 }),
    });
    fireEvent.change(screen.getByPlaceholderText(/Search papers/), { target: { value: "graph kernels" } });
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    await screen.findByText("Kept one");
    fireEvent.click(screen.getByRole("tab", { name: "Feeds" }));
    expect(screen.queryByText("Kept one")).toBeNull();
    fireEvent.click(screen.getByRole("tab", { name: "Search" }));
    expect((screen.getByPlaceholderText(/Search papers/) as HTMLTextAreaElement).value).toBe("graph kernels");
    expect(screen.getByText("Kept one")).toBeTruthy();
  });

  it("offline, says the catalogues could not be reached, in its own words, not that nothing was found", async () => {
    const refused = (source: string) => ({ source, message: `${source} search failed: Failed to connect to 127.0.0.1 port 27003 after 0 ms: Couldn't connect to server` });
    mount({ discover: () => ({ queries: ["x"], sources: [], knownCount: 0, papers: [], sourceErrors: [refused("arxiv"), refused("openalex"), refused("crossref")] }) });
    fireEvent.change(screen.getByPlaceholderText(/Search papers/), { target: { value: "x" } });
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    const banner = await screen.findByRole("alert");
    expect(banner.textContent).toContain("arXiv could not be reached.");
    expect(banner.textContent).not.toMatch(/Failed to connect|port 27003/);
    expect(screen.getByText(/None of the catalogues could be searched/)).toBeTruthy();
    expect(screen.queryByText("Nothing found.")).toBeNull();
  });

  it("adds a feed item known only by its DOI with the title, authors, date and venue its row shows", async () => {
    const calls: [string, unknown][] = [];
    mount({
      feed_hackernews: () => ({ items: [item(hit("doi:10.5555/row", { kind: "doi", value: "10.5555/row", doi: "10.5555/row", title: "Row Title", authors: ["Ada Byron", "Bo Li"], year: 2021 }),
        { published: "2021-03-04", venue: "Journal of Rows", points: 1, comments: 1 })], period: null, fellBack: false, fetchedAt: 1_700_000_000 }),
      manual_import: (a: never) => { calls.push(["manual_import", a]); return { ok: true, mode: "doi", folderPath: "/lib/p1", pdfPath: null, error: null, code: null }; },
    });
    fireEvent.click(screen.getByRole("tab", { name: "Feeds" }));
    await screen.findByText("Row Title");
    expect(screen.getByText(/1 point · 1 comment$/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(calls).toHaveLength(1));
    expect(calls[0][1]).toEqual({ args: { urlOrId: "10.5555/row", parentDir: "/lib", title: "Row Title", authors: ["Ada Byron", "Bo Li"], published: "2021-03-04", venue: "Journal of Rows" } });
  });

  it("asks a feed that needs words only once it has them, keeps each feed's words apart and across restarts", async () => {
    const calls: [string, unknown][] = [];
    const empty = { items: [], period: null, fellBack: false, fetchedAt: 1_700_000_000 };
    const handlers = {
      feed_hackernews: () => empty,
      feed_arxiv_new: (a: never) => { calls.push(["feed_arxiv_new", a]); return empty; },
      feed_europepmc: (a: never) => { calls.push(["feed_europepmc", a]); return empty; },
      feed_openalex_rising: (a: never) => { calls.push(["feed_openalex_rising", a]); return empty; },
    };
    const kv = memoryKV();
    mount(handlers, kv);
    fireEvent.click(screen.getByRole("tab", { name: "Feeds" }));
    fireEvent.click(screen.getByRole("radio", { name: "Europe PMC" }));
    expect((await screen.findByText(/type one or more, then Show/)).id).toBe("feed-wants");
    fireEvent.click(screen.getByRole("radio", { name: "OpenAlex rising" }));
    await screen.findByText(/type one or more OpenAlex topic ids/);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.filter(([c]) => c !== "feed_arxiv_new")).toEqual([]);
    expect(screen.queryByText("Nothing in this feed right now.")).toBeNull();
    expect(screen.queryByText(/Fetched/)).toBeNull();
    fireEvent.click(screen.getByRole("radio", { name: "Europe PMC" }));
    fireEvent.change(screen.getByLabelText("Preprint keywords"), { target: { value: "gut microbiome" } });
    fireEvent.click(screen.getByRole("button", { name: "Show" }));
    await waitFor(() => expect(calls.some(([c]) => c === "feed_europepmc")).toBe(true));
    expect(calls.find(([c]) => c === "feed_europepmc")![1]).toMatchObject({ args: { keywords: ["gut microbiome"] } });
    fireEvent.click(screen.getByRole("radio", { name: "arXiv new" }));
    expect((await screen.findByLabelText("Keywords") as HTMLInputElement).value).toBe("");
    cleanup();
    mount(handlers, kv);
    fireEvent.click(screen.getByRole("tab", { name: "Feeds" }));
    fireEvent.click(screen.getByRole("radio", { name: "Europe PMC" }));
    expect((screen.getByLabelText("Preprint keywords") as HTMLInputElement).value).toBe("gut microbiome");
  });

  it("shows a search that failed as a readable notice", async () => {
    mount({ discover: () => { throw "missing field `sources`"; } });
    fireEvent.change(screen.getByPlaceholderText(/Search papers/), { target: { value: "x" } });
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    expect((await screen.findByRole("alert")).textContent).toContain("missing field `sources`");
  });

  it("switches feeds and periods, shows a fallback and the fetch time, refreshes by force", async () => {
    const calls: [string, unknown][] = [];
    const report = (items: FeedReport["items"], o: Partial<FeedReport> = {}): FeedReport => ({ items, period: null, fellBack: false, fetchedAt: 1_700_000_000, ...o });
    mount({
      feed_hackernews: (a: never) => { calls.push(["feed_hackernews", a]); return report([item(hit("arxiv:2401.1", { title: "Discussed <b>paper</b>" }), { points: 120, comments: 30, discussionUrl: "https://news.example/item?id=1", githubUrl: "javascript:alert(1)" })]); },
      feed_huggingface: (a: never) => { calls.push(["feed_huggingface", a]); return report([item(hit("arxiv:2401.2", { title: "Daily paper" }), { upvotes: 5 })], { period: "2024-W01", fellBack: true }); },
      shell_open_external: (a: never) => { calls.push(["shell_open_external", a]); return null; },
      feed_openalex_rising: (a: never) => { calls.push(["feed_openalex_rising", a]); return report([item(hit("doi:10.1/r", { title: "Rising work" }), { citations: 41, venue: "Journal of Things" })]); },
    });
    fireEvent.click(screen.getByRole("tab", { name: "Feeds" }));
    // Outside text is text, never markup.
    expect(await screen.findByText("Discussed <b>paper</b>")).toBeTruthy();
    expect(screen.getByText(/120 points · 30 comments/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Code" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Discussion" }));
    await waitFor(() => expect(calls.find(([c]) => c === "shell_open_external")?.[1]).toEqual({ url: "https://news.example/item?id=1" }));
    fireEvent.click(screen.getByRole("radio", { name: "Month" }));
    await waitFor(() => expect(calls.filter(([c]) => c === "feed_hackernews")).toHaveLength(2));
    expect(calls.filter(([c]) => c === "feed_hackernews")[1][1]).toEqual({ args: { days: 30, limit: 30, force: false } });
    fireEvent.click(screen.getByRole("radio", { name: "Hugging Face" }));
    await screen.findByText("Daily paper");
    expect(screen.getByText(/showing the period before/)).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: "This week" }));
    await waitFor(() => expect(calls.filter(([c]) => c === "feed_huggingface").map(([, a]) => a)).toContainEqual({ args: { period: "week", limit: 30, force: false } }));
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect(calls.filter(([c]) => c === "feed_huggingface").map(([, a]) => a)).toContainEqual({ args: { period: "week", limit: 30, force: true } }));
    fireEvent.click(screen.getByRole("radio", { name: "OpenAlex rising" }));
    fireEvent.change(await screen.findByLabelText("OpenAlex topics"), { target: { value: "T10320, T11273" } });
    fireEvent.click(screen.getByRole("button", { name: "Show" }));
    await screen.findByText("Rising work");
    expect(screen.getByText(/41 citations/)).toBeTruthy();
    expect(calls.filter(([c]) => c === "feed_openalex_rising").map(([, a]) => a)).toContainEqual({ args: { rootPath: "/lib", topicIds: ["T10320", "T11273"], days: 90, limit: 30, force: false } });
  });

  it("lists the library's topics and opens a topic's rising works", async () => {
    const calls: [string, unknown][] = [];
    mount({
      library_topics: (a: never) => {
        calls.push(["library_topics", a]);
        return { topics: [{ id: "T10320", name: "Neural retrieval", subfield: "AI", field: "Computer Science", domain: null, paperIds: ["p1", "p2"], primaryCount: 1 }], papersWithTopics: 2, paperCount: 3 };
      },
      feed_openalex_rising: (a: never) => { calls.push(["feed_openalex_rising", a]); return { items: [], period: null, fellBack: false, fetchedAt: 1_700_000_000 }; },
    });
    fireEvent.click(screen.getByRole("tab", { name: "Topics" }));
    await screen.findByText("Neural retrieval");
    expect(calls[0]).toEqual(["library_topics", { args: { rootPath: "/lib" } }]);
    expect(screen.getByText("2 of 3 papers have OpenAlex topics.")).toBeTruthy();
    expect(screen.getByText(/2 papers · primary for 1/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Rising works" }));
    await waitFor(() => expect(calls.find(([c]) => c === "feed_openalex_rising")?.[1]).toEqual({ args: { rootPath: "/lib", topicIds: ["T10320"], days: 90, limit: 30, force: false } }));
  });

  it("shows alphaXiv's lists and folders, saves a paper to a folder and removes it from the folder's list", async () => {
    const calls: [string, unknown][] = [];
    const report = (items: FeedReport["items"]): FeedReport => ({ items, period: null, fellBack: false, fetchedAt: 1_700_000_000 });
    const folders = [{ id: "f1", name: "Reading", kind: "custom", parentId: null, paperCount: 1 }];
    const services = mount({
      feed_hackernews: () => report([]),
      alphaxiv_folders: () => folders,
      alphaxiv_feed: (a: never) => {
        calls.push(["alphaxiv_feed", a]);
        const list = (a as { args: { list: { kind: string } } }).args.list;
        return list.kind === "folder"
          ? report([item(hit("alphaxiv:p1", { kind: "alphaxiv", value: "p1", title: "In the folder", source: "alphaxiv" }))])
          : report([item(hit("arxiv:2401.01234", { value: "2401.01234", title: "Hot paper", source: "alphaxiv" }), { upvotes: 37, discussionUrl: "https://ax.example/abs/2401.01234" })]);
      },
      alphaxiv_save_papers: (a: never) => { calls.push(["alphaxiv_save_papers", a]); return "Saved 1 paper(s) to Reading."; },
      alphaxiv_remove_papers: (a: never) => { calls.push(["alphaxiv_remove_papers", a]); return "Removed 1 paper(s) from Reading."; },
    });
    fireEvent.click(screen.getByRole("tab", { name: "Feeds" }));
    fireEvent.click(await screen.findByRole("radio", { name: "alphaXiv" }));
    expect(await screen.findByText("Hot paper")).toBeTruthy();
    expect(calls[0]).toEqual(["alphaxiv_feed", { args: { list: { kind: "hot" }, limit: 30, force: false } }]);
    await screen.findByRole("option", { name: "Folder: Reading" });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(calls.find(([c]) => c === "alphaxiv_save_papers")?.[1]).toEqual({ change: { paperIds: ["2401.01234"], folderId: "f1" } }));
    await waitFor(() => expect(services.notices.store.get().items.some((n) => n.title === "Saved to alphaXiv")).toBe(true));

    fireEvent.change(screen.getByRole("combobox", { name: "alphaXiv list" }), { target: { value: "folder:f1" } });
    expect(await screen.findByText("In the folder")).toBeTruthy();
    expect(calls.filter(([c]) => c === "alphaxiv_feed").at(-1)?.[1]).toEqual({ args: { list: { kind: "folder", id: "f1" }, limit: 30, force: false } });
    fireEvent.click(screen.getByRole("button", { name: "Remove from folder" }));
    await waitFor(() => expect(calls.find(([c]) => c === "alphaxiv_remove_papers")?.[1]).toEqual({ change: { paperIds: ["p1"], folderId: "f1" } }));
  });

  it("searches alphaXiv itself from its pane, and goes back to a list", async () => {
    const calls: [string, unknown][] = [];
    mount({
      feed_hackernews: () => ({ items: [], period: null, fellBack: false, fetchedAt: 1 }),
      alphaxiv_folders: () => [],
      alphaxiv_feed: (a: never) => { calls.push(["alphaxiv_feed", a]); return { items: [item(hit("alphaxiv:h", { title: "Hot paper", source: "alphaxiv" }))], period: null, fellBack: false, fetchedAt: 1 }; },
      alphaxiv_search: (a: never) => { calls.push(["alphaxiv_search", a]); return [hit("arxiv:2403.00003", { value: "2403.00003", arxivId: "2403.00003", title: "Sparse attention", source: "alphaxiv" })]; },
    });
    fireEvent.click(screen.getByRole("tab", { name: "Feeds" }));
    fireEvent.click(await screen.findByRole("radio", { name: "alphaXiv" }));
    await screen.findByText("Hot paper");
    fireEvent.change(screen.getByRole("textbox", { name: "Search alphaXiv" }), { target: { value: " sparse attention " } });
    fireEvent.click(within(screen.getByRole("region", { name: "Research feeds" })).getByRole("button", { name: "Search" }));
    expect(await screen.findByText("Sparse attention")).toBeTruthy();
    expect(calls.filter(([c]) => c === "alphaxiv_search")).toEqual([["alphaxiv_search", { args: { query: "sparse attention", limit: 30 } }]]);
    expect(screen.queryByText("Hot paper")).toBeNull();
    fireEvent.change(screen.getByRole("combobox", { name: "alphaXiv list" }), { target: { value: "hot" } });
    expect(await screen.findByText("Hot paper")).toBeTruthy();
  });

  it("a failed folder change is a readable notice", async () => {
    const services = mount({
      feed_hackernews: () => ({ items: [], period: null, fellBack: false, fetchedAt: 1 }),
      alphaxiv_folders: () => [{ id: "f1", name: "Reading", kind: "custom", parentId: null, paperCount: 0 }],
      alphaxiv_feed: () => ({ items: [item(hit("alphaxiv:p1", { value: "p1", title: "A paper" }))], period: null, fellBack: false, fetchedAt: 1 }),
      alphaxiv_save_papers: () => { throw "alphaXiv isn't connected. Connect it in Settings → alphaXiv."; },
    });
    fireEvent.click(screen.getByRole("tab", { name: "Feeds" }));
    fireEvent.click(await screen.findByRole("radio", { name: "alphaXiv" }));
    await screen.findByText("A paper");
    await screen.findByRole("option", { name: "Folder: Reading" });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(services.notices.store.get().items.some((n) => n.level === "error" && (n.body ?? "").includes("isn't connected"))).toBe(true));
  });

  it("finds OpenAlex topics by name and opens a topic's details, failures as notices", async () => {
    const calls: [string, unknown][] = [];
    mount({
      library_topics: () => ({ topics: [], papersWithTopics: 0, paperCount: 0 }),
      topic_search: (a: never) => {
        calls.push(["topic_search", a]);
        return [{ id: "T11", name: "Graph <i>cuts</i>", description: "Cutting graphs", worksCount: 1200 }, { id: "T12", name: "Broken", description: null, worksCount: null }];
      },
      topic_details: (a: { args: { topicId: string } }) => {
        calls.push(["topic_details", a]);
        if (a.args.topicId === "T12") throw "OpenAlex HTTP 503";
        return { id: "T11", name: "Graph cuts", description: "All about cuts", keywords: ["min-cut", "max-flow"], subfield: "Theory", field: "Computer Science", domain: "Physical Sciences", worksCount: 1200 };
      },
    });
    fireEvent.click(screen.getByRole("tab", { name: "Topics" }));
    await screen.findByText(/No topics yet/);
    const find = screen.getByRole("button", { name: "Find topics" }) as HTMLButtonElement;
    expect(find.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Find OpenAlex topics"), { target: { value: "  graph cuts " } });
    fireEvent.click(find);
    // Outside text stays text.
    await screen.findByText("Graph <i>cuts</i>");
    expect(calls[0]).toEqual(["topic_search", { args: { rootPath: "/lib", query: "  graph cuts " } }]);
    expect(screen.getByText(/Cutting graphs · 1,200 works/)).toBeTruthy();
    const details = screen.getAllByRole("button", { name: "Details" });
    fireEvent.click(details[0]);
    await screen.findByText("All about cuts");
    expect(screen.getByText("max-flow")).toBeTruthy();
    expect(calls[1]).toEqual(["topic_details", { args: { rootPath: "/lib", topicId: "T11" } }]);
    fireEvent.click(details[1]);
    expect((await screen.findByRole("alert")).textContent).toContain("OpenAlex HTTP 503");
  });
  describe("a paper's alphaXiv details", () => {
    const report = (items: FeedReport["items"]): FeedReport => ({ items, period: null, fellBack: false, fetchedAt: 1_700_000_000 });
    const folders = [
      { id: "f1", name: "Reading", kind: "custom", parentId: null, paperCount: 1 },
      { id: "f2", name: "Later", kind: "custom", parentId: "f1", paperCount: 0 },
    ];
    const details = (o: Record<string, unknown> = {}) => ({ paperId: "2401.01234", url: "https://ax.example/abs/2401.01234", folders, savedIn: ["f1"], notes: "Good baseline.\nCheck table 2.", ...o });

    it("knows a hit by alphaXiv's own id, else by its arXiv id", () => {
      expect(alphaxivIdOf({ source: "alphaxiv", value: "neural-scaling.laws", arxivId: null })).toBe("neural-scaling.laws");
      expect(alphaxivIdOf({ source: "arxiv", value: "arxiv:2401.01234", arxivId: "2401.01234" })).toBe("2401.01234");
      expect(alphaxivIdOf({ source: "crossref", value: "10.1/x" })).toBeNull();
    });

    it("opens under a feed row with its page, folders and notes, and changes the folders from there", async () => {
      const calls: [string, unknown][] = [];
      let savedIn = ["f1"];
      const services = mount({
        feed_hackernews: () => report([]),
        alphaxiv_folders: () => folders,
        alphaxiv_feed: () => report([item(hit("arxiv:2401.01234", { value: "2401.01234", arxivId: "2401.01234", title: "Hot paper", source: "alphaxiv" }))]),
        alphaxiv_paper: (a: never) => { calls.push(["alphaxiv_paper", a]); return details({ savedIn }); },
        alphaxiv_save_papers: (a: never) => { calls.push(["alphaxiv_save_papers", a]); savedIn = ["f1", "f2"]; return "Saved 1 paper(s) to Later."; },
        alphaxiv_remove_papers: (a: never) => { calls.push(["alphaxiv_remove_papers", a]); savedIn = ["f2"]; return "Removed 1 paper(s) from Reading."; },
        shell_open_external: (a: never) => { calls.push(["shell_open_external", a]); return null; },
      });
      fireEvent.click(screen.getByRole("tab", { name: "Feeds" }));
      fireEvent.click(await screen.findByRole("radio", { name: "alphaXiv" }));
      await screen.findByText("Hot paper");
      fireEvent.click(screen.getByRole("button", { name: "alphaXiv details" }));
      const box = await screen.findByLabelText("alphaXiv details of 2401.01234");
      expect(calls[0]).toEqual(["alphaxiv_paper", { args: { paperId: "2401.01234" } }]);
      // The notes are text, their lines kept.
      expect(within(box).getByText(/Good baseline/).textContent).toBe("Good baseline.\nCheck table 2.");
      const tick = (name: string) => within(box).getByRole("checkbox", { name }) as HTMLInputElement;
      expect([tick("Reading").checked, tick("Later").checked]).toEqual([true, false]);
      fireEvent.click(within(box).getByRole("button", { name: "Open on alphaXiv" }));
      await waitFor(() => expect(calls.find(([c]) => c === "shell_open_external")?.[1]).toEqual({ url: "https://ax.example/abs/2401.01234" }));

      fireEvent.click(tick("Later"));
      await waitFor(() => expect(tick("Later").checked).toBe(true));
      expect(calls.find(([c]) => c === "alphaxiv_save_papers")?.[1]).toEqual({ change: { paperIds: ["2401.01234"], folderId: "f2" } });
      fireEvent.click(tick("Reading"));
      await waitFor(() => expect(tick("Reading").checked).toBe(false));
      expect(calls.find(([c]) => c === "alphaxiv_remove_papers")?.[1]).toEqual({ change: { paperIds: ["2401.01234"], folderId: "f1" } });
      expect(services.notices.store.get().items.map((n) => n.title)).toEqual(expect.arrayContaining(["Saved to Later", "Removed from Reading"]));
      fireEvent.click(screen.getByRole("button", { name: "Hide alphaXiv details" }));
      expect(screen.queryByLabelText("alphaXiv details of 2401.01234")).toBeNull();
    });

    it.each<[string, Record<string, unknown>, string]>([
      ["no notes and no folders", { notes: null, folders: [], savedIn: [] }, "No notes of yours on alphaXiv for this paper."],
      ["a page address that is not http(s)", { url: "javascript:alert(1)" }, "Good baseline."],
    ])("shows a paper with %s", async (_, o, text) => {
      mount({
        feed_hackernews: () => report([]),
        alphaxiv_folders: () => folders,
        alphaxiv_feed: () => report([item(hit("alphaxiv:p1", { value: "p1", title: "A paper", source: "alphaxiv" }))]),
        alphaxiv_paper: () => details({ paperId: "p1", ...o }),
      });
      fireEvent.click(screen.getByRole("tab", { name: "Feeds" }));
      fireEvent.click(await screen.findByRole("radio", { name: "alphaXiv" }));
      fireEvent.click(await screen.findByRole("button", { name: "alphaXiv details" }));
      const box = await screen.findByLabelText("alphaXiv details of p1");
      expect(box.textContent).toContain(text);
      if (o.folders) expect(box.textContent).toContain("Your alphaXiv account has no folders yet.");
      if (o.url) expect(within(box).queryByRole("button", { name: "Open on alphaXiv" })).toBeNull();
    });

    it("shows a failed folder change and a failed lookup as readable notices, the lookup with a retry", async () => {
      let fail = true;
      const services = mount({
        discover: () => ({
          queries: ["x"], sources: ["alphaxiv", "crossref"], knownCount: 0, sourceErrors: [],
          papers: [
            ranked(hit("alphaxiv:ax-1", { value: "ax-1", title: "From alphaXiv", source: "alphaxiv" }), { sources: ["alphaxiv"] }),
            ranked(hit("doi:10.1/c", { kind: "doi", value: "10.1/c", title: "Only Crossref", source: "crossref" }), { key: "doi:10.1/c", sources: ["crossref"] }),
          ],
        }),
        alphaxiv_paper: () => { if (fail) throw "alphaXiv didn't answer in time"; return details({ paperId: "ax-1" }); },
        alphaxiv_save_papers: () => { throw "No such folder."; },
      });
      fireEvent.change(screen.getByPlaceholderText(/Search papers/), { target: { value: "x" } });
      fireEvent.click(screen.getByRole("button", { name: "Search" }));
      await screen.findByText("Only Crossref");
      // Only the hit alphaXiv found has details there.
      expect(screen.getAllByRole("button", { name: "alphaXiv details" })).toHaveLength(1);
      fireEvent.click(screen.getByRole("button", { name: "alphaXiv details" }));
      expect((await screen.findByRole("alert")).textContent).toContain("alphaXiv's details of ax-1 could not be loaded: alphaXiv didn't answer in time");
      fail = false;
      fireEvent.click(screen.getByRole("button", { name: "Try again" }));
      const box = await screen.findByLabelText("alphaXiv details of ax-1");
      fireEvent.click(within(box).getByRole("checkbox", { name: "Later" }));
      await waitFor(() => expect(services.notices.store.get().items.some((n) => n.level === "error" && n.body === "No such folder.")).toBe(true));
      expect((within(box).getByRole("checkbox", { name: "Later" }) as HTMLInputElement).checked).toBe(false);
    });
  });
});
