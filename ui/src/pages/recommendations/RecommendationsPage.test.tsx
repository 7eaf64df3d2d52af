import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { PaperRow } from "../../bridge/api";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import type { RecommendationRow } from "../../stores/discover";
import RecommendationsPage, { folderTree, rowImport } from "./RecommendationsPage";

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
    const mount = (handlers: Record<string, (a: unknown) => unknown>) => {
      const { host } = fakeHost({ library_list: () => [], task_list: () => [], ...handlers });
      const services = createServices(host, memoryKV());
      services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
      render(<ServicesContext.Provider value={services}><RecommendationsPage tabId="t" entityKey="main" active /></ServicesContext.Provider>);
    };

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
  });
});
