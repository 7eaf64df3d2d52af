import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { PaperRow } from "../../bridge/api";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import { libraryMatches, type FeedItem, type RecommendationRow } from "../../stores/discover";
import RecommendationsPage, { folderTree, pickedText, rowImport } from "./RecommendationsPage";

afterEach(cleanup);

const paper = (id: string, title: string): PaperRow => ({ id, folderPath: `/lib/${id}`, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title, year: 2024, published: null, primaryCategory: null, venue: null, venueId: null, authors: [], tags: [], mainAttachmentKind: null, addedAt: 1 });
const row = (o: Partial<RecommendationRow>): RecommendationRow => ({ canonicalId: "doi:10.1/x", kind: "doi", value: "10.1/x", authors: [], strength: 1, seedCount: 2, citingPaperIds: ["s1"], ...o });

describe("the Recommendations page", () => {
  it("imports arXiv and DOI rows, never OpenAlex-only ones", () => {
    expect(rowImport(row({ kind: "arxiv", value: "2401.00001" }))).toEqual({ input: "2401.00001", route: "arxiv" });
    expect(rowImport(row({}))).toEqual({ input: "10.1/x", route: "manual" });
    expect(rowImport(row({ kind: "openalex", value: "W1" }))).toBeNull();
  });

  it("asks co-citation recommendations for the chosen seeds and shows strength and citing papers", async () => {
    const calls: [string, unknown][] = [];
    const { host } = fakeHost({
      library_list: () => [], task_list: () => [], library_reprocess: () => ({ ok: true }),
      recommend_by_cocitation: (a: unknown) => {
        calls.push(["recommend_by_cocitation", a]);
        return { seedCount: 2, seedsWithData: 2, rows: [row({ title: "Shared reference", strength: 2, citingPaperIds: ["s1", "s2"], authors: ["Ada"] }), row({ canonicalId: "openalex:W9", kind: "openalex", value: "W9", title: "No identifier" })] };
      },
      manual_import: (a: unknown) => { calls.push(["manual_import", a]); return { ok: true, folderPath: "/lib/x", paperId: "x" }; },
    });
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    services.papers.store.set((s) => ({ ...s, rows: [paper("s1", "Seed one"), paper("s2", "Seed two"), paper("s3", "Other")] }));
    render(<ServicesContext.Provider value={services}><RecommendationsPage tabId="t" entityKey="main" active /></ServicesContext.Provider>);
    const ask = screen.getByRole("button", { name: /Recommend for 0 papers/ }) as HTMLButtonElement;
    expect(ask.disabled).toBe(true);
    fireEvent.click(screen.getByRole("checkbox", { name: /Seed one/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: /Seed two/ }));
    fireEvent.click(screen.getByRole("button", { name: /Recommend for 2 papers/ }));
    await screen.findByText("Shared reference");
    expect(calls[0]).toEqual(["recommend_by_cocitation", { args: { rootPath: "/lib", seedIds: ["s1", "s2"], limit: 30 } }]);
    expect(screen.getByText(/Cited by 2 of 2 chosen/).textContent).toContain("Seed one; Seed two");
    const adds = screen.getAllByRole("button", { name: "Add" }) as HTMLButtonElement[];
    expect(adds[1].disabled).toBe(true);
    fireEvent.click(adds[0]);
    await waitFor(() => expect(calls.some(([c]) => c === "manual_import")).toBe(true));
  });

  it("asks OpenAlex for citing and related works, related works filled in", async () => {
    const calls: [string, unknown][] = [];
    const { host } = fakeHost({
      library_list: () => [], task_list: () => [],
      recommend_by_citation_chasing: (a: unknown) => {
        calls.push(["recommend_by_citation_chasing", a]);
        return { seedCount: 1, seedsWithData: 1, rows: [row({ canonicalId: "openalex:W10", kind: "openalex", value: "W10", title: "A citing work", citingPaperIds: ["s1"], seedCount: 1 })] };
      },
      recommend_by_related_works: (a: unknown) => { calls.push(["recommend_by_related_works", a]); return { seedCount: 1, seedsWithData: 0, rows: [] }; },
    });
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    services.papers.store.set((s) => ({ ...s, rows: [paper("s1", "Seed one")] }));
    render(<ServicesContext.Provider value={services}><RecommendationsPage tabId="t" entityKey="main" active /></ServicesContext.Provider>);
    fireEvent.click(screen.getByRole("checkbox", { name: /Seed one/ }));
    fireEvent.click(screen.getByRole("tab", { name: "Citing works" }));
    fireEvent.click(screen.getByRole("button", { name: /Recommend for 1 paper/ }));
    await screen.findByText("A citing work");
    expect(calls[0]).toEqual(["recommend_by_citation_chasing", { args: { rootPath: "/lib", seedIds: ["s1"], limit: 30 } }]);
    expect(screen.getByText(/Cites 1 of 1 chosen/).textContent).toContain("Seed one");
    const add = screen.getByRole("button", { name: "Add" }) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    expect(add.title).toContain("OpenAlex only");

    fireEvent.click(screen.getByRole("tab", { name: "Related works" }));
    fireEvent.click(screen.getByRole("button", { name: /Recommend for 1 paper/ }));
    await screen.findByText(/None of the chosen papers has been matched on OpenAlex/);
    expect(calls[1]).toEqual(["recommend_by_related_works", { args: { rootPath: "/lib", seedIds: ["s1"], limit: 30, enrich: true } }]);
  });

  it("shows a failed request as a readable notice", async () => {
    const { host } = fakeHost({ library_list: () => [], task_list: () => [], recommend_by_cocitation: () => { throw "not a library: /lib"; } });
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    services.papers.store.set((s) => ({ ...s, rows: [paper("s1", "Seed one")] }));
    render(<ServicesContext.Provider value={services}><RecommendationsPage tabId="t" entityKey="main" active /></ServicesContext.Provider>);
    fireEvent.click(screen.getByRole("checkbox", { name: /Seed one/ }));
    fireEvent.click(screen.getByRole("button", { name: /Recommend for 1 paper/ }));
    expect((await screen.findByRole("alert")).textContent).toContain("not a library: /lib");
  });

  describe("alphaXiv folders", () => {
    const CONNECTED = { method: "api_key", name: "Ada", email: null, remembered: true, refused: false };
    const folder = (id: string, name: string, parentId: string | null = null, paperCount = 1) => ({ id, name, kind: "folder", parentId, paperCount });
    const mount = (handlers: Record<string, (a: unknown) => unknown>, rows: PaperRow[] = []) => {
      const { host } = fakeHost({ library_list: () => [], task_list: () => [], ...handlers });
      const services = createServices(host, memoryKV());
      services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
      services.papers.store.set((s) => ({ ...s, rows }));
      render(<ServicesContext.Provider value={services}><RecommendationsPage tabId="t" entityKey="main" active /></ServicesContext.Provider>);
      return services;
    };

    it("shows the folders as soon as alphaXiv is connected while the page is open", async () => {
      let account: typeof CONNECTED | null = null;
      let asked = 0;
      const services = mount({ alphaxiv_account: () => { asked++; return account; }, alphaxiv_folders: () => [folder("f1", "Reading", null, 3)] });
      // The page has asked and found no account.
      await waitFor(() => expect(asked).toBeGreaterThan(0));
      await act(async () => { await new Promise((r) => setTimeout(r, 20)); });
      expect(screen.queryByRole("region", { name: "alphaXiv folders" })).toBeNull();
      account = CONNECTED;
      act(() => services.alphaxivChanges.set((n) => n + 1));
      const section = await screen.findByRole("region", { name: "alphaXiv folders" });
      await waitFor(() => expect(section.textContent).toContain("Reading 3 papers"));
    });

    it("orders folders under their parents, keeping orphans and cycles", () => {
      const tree = folderTree([folder("b", "Beta"), folder("c", "Child", "a"), folder("a", "Alpha"), folder("o", "Orphan", "gone"), folder("x", "X", "y"), folder("y", "Y", "x")]);
      expect(tree.map(({ folder: f, depth }) => `${depth}:${f.name}`)).toEqual(["0:Alpha", "1:Child", "0:Beta", "0:Orphan", "0:X", "0:Y"]);
    });

    it("lists the connected account's folders with their paper counts", async () => {
      mount({ alphaxiv_account: () => CONNECTED, alphaxiv_folders: () => [folder("f1", "Reading", null, 3), folder("f2", "Later", "f1", 1)] });
      const section = await screen.findByRole("region", { name: "alphaXiv folders" });
      await waitFor(() => expect(section.textContent).toContain("Reading 3 papers"));
      expect(section.textContent).toContain("Later 1 paper");
    });

    it.each<[string, Record<string, (a: unknown) => unknown>]>([
      ["no account is connected", { alphaxiv_account: () => null, alphaxiv_folders: () => [folder("f1", "Reading")] }],
      ["the account was refused", { alphaxiv_account: () => ({ ...CONNECTED, refused: true }), alphaxiv_folders: () => [folder("f1", "Reading")] }],
      ["the account cannot be read", { alphaxiv_account: () => { throw "keychain locked"; } }],
    ])("offers nothing when %s", async (_, handlers) => {
      mount(handlers);
      await new Promise((r) => setTimeout(r, 20));
      expect(screen.queryByRole("region", { name: "alphaXiv folders" })).toBeNull();
    });

    it("shows a failed listing as a readable notice and loads again on Refresh", async () => {
      let fail = true;
      mount({ alphaxiv_account: () => CONNECTED, alphaxiv_folders: () => { if (fail) throw "alphaXiv didn't answer in time"; return [folder("f1", "Reading")]; } });
      expect((await screen.findByRole("alert")).textContent).toContain("Your alphaXiv folders could not be loaded: alphaXiv didn't answer in time");
      fail = false;
      fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
      await screen.findByText("Reading");
      expect(screen.queryByRole("alert")).toBeNull();
    });
    const feedItem = (kind: string, value: string, o: Partial<FeedItem["hit"]> = {}): FeedItem => ({
      hit: { canonicalId: `${kind}:${value}`, kind, value, title: value, authors: [], source: "alphaxiv", ...o },
      published: null, categories: [], venue: null, tldr: null, upvotes: null, points: null, comments: null, citations: null, githubStars: null,
      discussionUrl: null, githubUrl: null, projectUrl: null, imageUrl: null, via: null,
    });
    const withIds = (id: string, arxivId: string | null, doi: string | null = null): PaperRow => ({ ...paper(id, `Paper ${id}`), arxivId, doi });

    it("matches a folder's papers to the library by arXiv id or DOI, each library paper once", () => {
      const rows = [withIds("p1", "2401.01234v2"), withIds("p2", null, "10.5555/ABC"), withIds("p3", "2402.00002"), withIds("p4", "2401.01234")];
      const items = [
        feedItem("arxiv", "2401.01234"),                          // the version aside; the first library paper with it
        feedItem("alphaxiv", "ax-1", { doi: "10.5555/abc" }),     // DOIs in any letter case
        feedItem("alphaxiv", "ax-2", { arxivId: "arXiv:2402.00002v1" }),
        feedItem("arxiv", "2401.01234v3"),                        // the same paper again
        feedItem("alphaxiv", "ax-3"),                             // not in the library
        feedItem("alphaxiv", "2402.00002"),                       // an alphaXiv id is not an arXiv id
      ];
      const { ids, missing } = libraryMatches(items, rows);
      expect(ids).toEqual(["p1", "p2", "p3"]);
      expect(missing.map((m) => m.hit.value)).toEqual(["ax-3", "2402.00002"]);
      expect(libraryMatches([], rows)).toEqual({ ids: [], missing: [] });
    });

    it.each([
      [0, 0, "“Reading” holds no papers yet."],
      [3, 0, "None of the 3 papers in “Reading” is in the library yet; add them from Discover's alphaXiv feed."],
      [1, 1, "Chose 1 paper of “Reading”."],
      [3, 2, "Chose 2 papers of “Reading”; 1 more is not in the library."],
      [5, 1, "Chose 1 paper of “Reading”; 4 more are not in the library."],
    ])("says what choosing %i papers, %i in the library, came to", (total, chosen, text) => {
      expect(pickedText("Reading", total, chosen)).toBe(text);
    });

    it("chooses a folder's papers that the library holds as seeds, beside those chosen already", async () => {
      const calls: [string, unknown][] = [];
      mount({
        alphaxiv_account: () => CONNECTED,
        alphaxiv_folders: () => [folder("f1", "Reading", null, 3)],
        alphaxiv_feed: (a) => { calls.push(["alphaxiv_feed", a]); return { items: [feedItem("arxiv", "2401.01234"), feedItem("alphaxiv", "ax-9"), feedItem("alphaxiv", "ax-2", { doi: "10.1/b" })], period: null, fellBack: false, fetchedAt: 1 }; },
        recommend_by_cocitation: (a) => { calls.push(["recommend_by_cocitation", a]); return { seedCount: 3, seedsWithData: 3, rows: [] }; },
      }, [withIds("s1", "2401.01234v1"), withIds("s2", null, "10.1/B"), withIds("s3", null)]);
      fireEvent.click(screen.getByRole("checkbox", { name: /Paper s3/ }));
      fireEvent.click(screen.getByRole("checkbox", { name: /Paper s1/ }));
      fireEvent.click(await screen.findByRole("button", { name: "Choose the papers of Reading" }));
      expect((await screen.findByRole("status")).textContent).toBe("Chose 2 papers of “Reading”; 1 more is not in the library.");
      expect(calls[0]).toEqual(["alphaxiv_feed", { args: { list: { kind: "folder", id: "f1" }, limit: 50, force: false } }]);
      expect(screen.getAllByRole("checkbox").map((c) => (c as HTMLInputElement).checked)).toEqual([true, true, true]);
      fireEvent.click(screen.getByRole("button", { name: /Recommend for 3 papers/ }));
      await waitFor(() => expect(calls.find(([c]) => c === "recommend_by_cocitation")?.[1]).toEqual({ args: { rootPath: "/lib", seedIds: ["s3", "s1", "s2"], limit: 30 } }));
    });

    it("tells a folder whose papers could not be loaded, choosing nothing", async () => {
      mount({
        alphaxiv_account: () => CONNECTED,
        alphaxiv_folders: () => [folder("f1", "Reading")],
        alphaxiv_feed: () => { throw "alphaXiv isn't connected. Connect it in Settings → alphaXiv."; },
      }, [withIds("s1", "2401.01234")]);
      fireEvent.click(await screen.findByRole("button", { name: "Choose the papers of Reading" }));
      expect((await screen.findByRole("alert")).textContent).toBe("The papers of “Reading” could not be loaded: alphaXiv isn't connected. Connect it in Settings → alphaXiv.");
      expect((screen.getByRole("checkbox", { name: /Paper s1/ }) as HTMLInputElement).checked).toBe(false);
    });
  });
});
