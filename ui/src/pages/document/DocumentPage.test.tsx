import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import DocumentPage from "./DocumentPage";

const slow = { timeout: 10_000 };
const paper = {
  id: "p1", folderPath: "papers/p1", pdfPath: null, arxivId: "2401.01234", openreviewId: null, doi: "10.1/x", title: "Quokka Graphs",
  year: 2024, venue: "SIGIR", venueId: null, abstract_: "We study quokka graphs.", authors: ["Ada Lovelace", "Alan Turing"],
  tags: ["graphs"], categories: ["cs.IR"], links: [],
};
const att = (id: string, path: string, order: number, isMain: boolean) =>
  ({ id, kind: "text", path, url: null, title: null, isMain, order, mimeType: null, addedAt: 0 });

function setup(over: Partial<Record<keyof typeof paper, unknown>> = {}) {
  let items = [att("a1", "notes.txt", 0, true), att("a2", "summary.md", 1, false)];
  const files: Record<string, string> = { "/lib/papers/p1/notes.txt": "First notes.", "/lib/papers/p1/summary.md": "A summary." };
  const { host, calls, emit } = fakeHost({
    task_list: () => [],
    paper_get: () => ({ ...paper, ...over }),
    attachments_list: () => ({ items, synthesized: false }),
    attachments_set_main: (a) => {
      const id = (a.args as { attachmentId: string }).attachmentId;
      items = items.map((x) => ({ ...x, isMain: x.id === id }));
      return null;
    },
    paper_get_connections: () => ({ outgoing: [{ srcPaperId: "p1", dstCanon: "doi:10.2/y", dstPaperId: "p2", source: "references", dstKind: "doi", dstLabel: "Wombat Trees", dstYear: 2020 }], incoming: [] }),
    fs_exists: (a) => (a.filePath as string) in files,
    fs_read_text: (a) => files[a.filePath as string],
  });
  const services = createServices(host, memoryKV());
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
  render(<ServicesContext.Provider value={services}><DocumentPage tabId="t1" entityKey="p1" active /></ServicesContext.Provider>);
  return { services, calls, emit };
}

afterEach(cleanup);

describe("the Document page", () => {
  it("shows the details, the main attachment's text and the processing of this paper", async () => {
    const { emit } = setup();
    expect(await screen.findByText("Quokka Graphs", {}, slow)).toBeTruthy();
    expect(screen.getByText("Ada Lovelace, Alan Turing")).toBeTruthy();
    expect(screen.getByText("10.1/x").getAttribute("href")).toBe("https://doi.org/10.1/x");
    expect(await screen.findByText("First notes.", {}, slow)).toBeTruthy();
    // Opening in another application needs a native opener this build lacks: not offered.
    expect(screen.queryByRole("button", { name: "Open externally" })).toBeNull();
    act(() => emit("pipeline:progress", { batchId: 1, phase: "references", paperId: "p1", completed: 0, total: 1 }));
    act(() => emit("pipeline:progress", { batchId: 1, phase: "text", paperId: "other", completed: 0, total: 1 }));
    expect(screen.getByText("Processing: references (0 of 1)")).toBeTruthy();
  }, 30_000);

  it("makes another attachment the main one and shows it", async () => {
    const { calls } = setup();
    await screen.findByText("First notes.", {}, slow);
    fireEvent.click(screen.getByRole("tab", { name: "Attachments" }));
    const buttons = screen.getAllByRole("button", { name: "Make main" }) as HTMLButtonElement[];
    expect(buttons.map((b) => b.disabled)).toEqual([true, false]);
    fireEvent.click(buttons[1]);
    expect(await screen.findByText("A summary.", {}, slow)).toBeTruthy();
    expect(calls.find((c) => c.cmd === "attachments_set_main")?.args).toEqual({ args: { folderPath: "/lib/papers/p1", attachmentId: "a2" } });
  }, 30_000);

  it("opens a connected paper of the library in its own tab", async () => {
    const { services } = setup();
    await screen.findByText("Quokka Graphs", {}, slow);
    fireEvent.click(screen.getByRole("tab", { name: "Connections" }));
    fireEvent.click(await screen.findByRole("button", { name: "Wombat Trees" }, slow));
    await waitFor(() => expect(services.tabs.store.get().tabs.some((t) => t.kind === "paper" && t.entityKey === "p2")).toBe(true));
  }, 30_000);
});

describe("a document imported by a DOI that found nothing", () => {
  it("says so with the DOI, and a found one says nothing", async () => {
    setup({ title: "Untitled (doi:10.1/typo)", doi: "10.1/typo", abstract_: null });
    const warning = await screen.findByText(/No catalogue record was found for doi:10\.1\/typo/, {}, slow);
    expect(warning.id).toBe("doc-doi-warning");
    cleanup();
    setup();
    await screen.findByText("Quokka Graphs", {}, slow);
    expect(document.getElementById("doc-doi-warning")).toBeNull();
  });
});
