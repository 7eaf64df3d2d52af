import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { CatalogueHit, PaperRow } from "../../bridge/api";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import DiscoverPage, { importTarget } from "./DiscoverPage";

afterEach(cleanup);

const hit = (id: string, o: Partial<CatalogueHit> = {}): CatalogueHit => ({ canonicalId: id, kind: "arxiv", value: id, title: `Paper ${id}`, authors: ["Ada Byron"], source: "arxiv", ...o });

describe("the Discover page", () => {
  it("imports a hit by its arXiv id, else its DOI, else its address", () => {
    expect(importTarget(hit("a", { arxivId: "2401.00001", doi: "10.1/x" }))).toEqual({ input: "2401.00001", route: "arxiv" });
    expect(importTarget(hit("b", { doi: "10.1/x" }))).toEqual({ input: "10.1/x", route: "manual" });
    expect(importTarget(hit("c", { url: "https://example.org/p" }))).toEqual({ input: "https://example.org/p", route: "manual" });
    expect(importTarget(hit("d"))).toBeNull();
  });

  it("searches the chosen catalogue, marks hits already in the library and adds one with a click", async () => {
    const calls: [string, unknown][] = [];
    const { host } = fakeHost({
      arxiv_search: (a: unknown) => { calls.push(["arxiv_search", a]); return [hit("arxiv:2401.00001", { title: "Known one", arxivId: "2401.00001v2" }), hit("arxiv:2402.00002", { title: "New one", arxivId: "2402.00002" })]; },
      openalex_search: (a: unknown) => { calls.push(["openalex_search", a]); return []; },
      arxiv_import: (a: unknown) => { calls.push(["arxiv_import", a]); return { ok: true, folderPath: "/lib/papers/new-one" }; },
      library_reprocess: () => ({ ok: true }),
      library_list: () => [],
      task_list: () => [],
    });
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    const known: PaperRow = { id: "k", folderPath: "/lib/k", pdfPath: null, arxivId: "2401.00001", openreviewId: null, doi: null, title: "Known one", year: 2024, published: null, primaryCategory: null, venue: null, venueId: null, authors: [], tags: [], mainAttachmentKind: null, addedAt: 1 };
    services.papers.store.set((s) => ({ ...s, rows: [known] }));
    render(<ServicesContext.Provider value={services}><DiscoverPage tabId="t" entityKey="main" active /></ServicesContext.Provider>);
    fireEvent.change(screen.getByPlaceholderText(/Search papers/), { target: { value: "graph kernels" } });
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    await screen.findByText("New one");
    expect(calls[0]).toEqual(["arxiv_search", { args: { query: "graph kernels", limit: 25 } }]);
    const buttons = screen.getAllByRole("button", { name: /In library|Add/ });
    expect(buttons.map((b) => b.textContent)).toEqual(["In library", "Add"]);
    fireEvent.click(buttons[1]);
    await waitFor(() => expect(calls.some(([c]) => c === "arxiv_import")).toBe(true));
    expect(calls.find(([c]) => c === "arxiv_import")![1]).toEqual({ urlOrId: "2402.00002", parentDir: "/lib" });
    await waitFor(() => expect(screen.getAllByRole("button", { name: "In library" })).toHaveLength(2));
    fireEvent.click(screen.getByRole("radio", { name: "OpenAlex" }));
    await screen.findByText(/Nothing found in OpenAlex/);
    expect(calls.find(([c]) => c === "openalex_search")![1]).toEqual({ args: { query: "graph kernels", limit: 25, rootPath: "/lib" } });
  });
});
