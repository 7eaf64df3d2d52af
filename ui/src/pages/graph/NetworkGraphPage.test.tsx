import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { PaperRow } from "../../bridge/api";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import NetworkGraphPage from "./NetworkGraphPage";

const row = (id: string, title: string): PaperRow => ({
  id, folderPath: id, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title, year: 2020, published: null,
  primaryCategory: null, venue: null, venueId: null, authors: [], tags: [], mainAttachmentKind: null, addedAt: null,
});

const GRAPH = {
  nodes: [
    { id: "pl://paper/p1", kind: "paper", label: "Quokka Graphs", fill: "#60a5fa", ring: null, isRoot: false },
    { id: "pl://paper/p2", kind: "paper", label: "Wombat Trees", fill: "#60a5fa", ring: null, isRoot: false },
    { id: "/lib/notes/Idea.md", kind: "note", label: "Idea", fill: "#fbbf24", ring: null, isRoot: false },
    { id: "pl://external/doi:10.1/x", kind: "ghost", label: "Quokka Survey", fill: "#64748b", ring: null, isRoot: false },
  ],
  edges: [
    { source: "pl://paper/p1", target: "pl://paper/p2", dashed: false },
    { source: "/lib/notes/Idea.md", target: "pl://paper/p1", dashed: true },
    { source: "pl://paper/p1", target: "pl://external/doi:10.1/x", dashed: true },
    { source: "pl://paper/p2", target: "pl://external/doi:10.1/x", dashed: true },
  ],
  meta: { paperCount: 2, noteCount: 1, ghostCount: 1, minYear: 2020, maxYear: 2020, fingerprint: "" },
};

function mount(rows: PaperRow[] = [row("p1", "Quokka Graphs"), row("p2", "Wombat Trees")], kv = memoryKV()) {
  let builds = 0;
  const { host, emit } = fakeHost({
    fs_read_text: () => { throw "No such file"; },
    graph_fingerprint: () => "",
    build_research_graph: () => { builds++; return GRAPH; },
    layout_graph: (a) => (a.nodes as { id: string }[]).map((n, i) => ({ id: n.id, x: 40 * i, y: 10 * i })),
    task_list: () => [],
  });
  const services = createServices(host, kv);
  // No browser database here: every load builds.
  services.browserDb = async () => null;
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
  services.papers.store.set((s) => ({ ...s, root: "/lib", rows, complete: true, loadedAt: 1 }));
  render(<ServicesContext.Provider value={services}><NetworkGraphPage tabId="t" entityKey="notes-graph" active /></ServicesContext.Provider>);
  return { services, emit, builds: () => builds };
}

const page = () => document.getElementById("network-graph")!;

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the Network graph", () => {
  it("shows the library's graph with its counts, and hides a kind with its links", async () => {
    mount();
    await waitFor(() => expect(page().dataset.status).toBe("ready"));
    expect([page().dataset.nodeCount, page().dataset.edgeCount]).toEqual(["4", "4"]);
    expect(screen.getByRole("img").getAttribute("aria-label")).toBe("Network graph: 2 documents, 1 note, 1 cited work, 4 links");
    fireEvent.click(document.querySelector('[data-kind="ghost"]')!);
    expect(screen.getByText("2 of 4 links shown")).toBeTruthy();
    expect(document.querySelector('[data-kind="latex"]')).toBeNull();
  });

  it("counts every item of the library, the unlinked ones too", async () => {
    const { services } = mount([row("p1", "Quokka Graphs"), row("p2", "Wombat Trees"), row("p3", "Alone"), row("p4", "Also alone")]);
    services.notes.store.set((s) => ({ ...s, tree: [
      { name: "Idea.md", path: "/lib/notes/Idea.md", kind: "note" },
      { name: "Drafts", path: "/lib/notes/Drafts", kind: "folder", children: [{ name: "Loose.md", path: "/lib/notes/Drafts/Loose.md", kind: "note" }] },
      { name: "b.kanban", path: "/lib/notes/b.kanban", kind: "board" },
    ] }));
    await waitFor(() => expect(page().dataset.status).toBe("ready"));
    const chip = (k: string) => document.querySelector(`[data-kind="${k}"] .count`)!.textContent;
    expect([chip("paper"), chip("note"), chip("ghost")]).toEqual(["4", "2", "1"]);
    expect(screen.getByRole("img").getAttribute("aria-label"))
      .toBe("Network graph: 4 documents (2 linked), 2 notes (1 linked), 1 cited work, 4 links");
  });

  it("finds a node by its label, leaving out hidden kinds", async () => {
    mount();
    await waitFor(() => expect(page().dataset.status).toBe("ready"));
    const search = document.getElementById("network-graph-search")!;
    fireEvent.change(search, { target: { value: "quokka" } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Quokka Graphs", "Quokka Survey"]);
    fireEvent.click(document.querySelector('[data-kind="ghost"]')!);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Quokka Graphs"]);
    fireEvent.keyDown(search, { key: "Enter" });
    expect(screen.queryAllByRole("option")).toEqual([]);
    fireEvent.change(search, { target: { value: "wombat" } });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Wombat Trees"]);
  });

  it("builds again once changes on disk have settled", async () => {
    const { emit, builds } = mount();
    await waitFor(() => expect(page().dataset.status).toBe("ready"));
    expect(builds()).toBe(1);
    vi.useFakeTimers();
    emit("workspace:changed", { rootPath: "/elsewhere" });
    emit("workspace:changed", { rootPath: "/lib" });
    emit("workspace:changed", { rootPath: "/lib" });
    await vi.advanceTimersByTimeAsync(1600);
    vi.useRealTimers();
    await waitFor(() => expect(builds()).toBe(2));
  });
});

describe("the Network graph's view, kept for the next visit", () => {
  // The list makes only the rows in view: here the panel is given a size, which jsdom lays out as none.
  const sized = ["offsetHeight", "offsetWidth", "clientHeight", "clientWidth"] as const;
  const saved = sized.map((p) => Object.getOwnPropertyDescriptor(HTMLElement.prototype, p));
  beforeAll(() => { for (const p of sized) Object.defineProperty(HTMLElement.prototype, p, { configurable: true, get: () => 600 }); });
  afterAll(() => { sized.forEach((p, i) => { if (saved[i]) Object.defineProperty(HTMLElement.prototype, p, saved[i]!); }); });
  // The list's rows in order: a heading per kind, then its nodes.
  const listed = () => {
    const out: string[] = [];
    for (const li of document.querySelectorAll("#network-graph-list li")) {
      if (li.classList.contains("graph-list-head")) out.push(`${li.getAttribute("data-kind")}:`);
      else out[out.length - 1] += `${out[out.length - 1].endsWith(":") ? " " : ", "}${li.textContent}`;
    }
    return out;
  };
  const chip = (kind: string) => document.querySelector(`.graph-filters [data-kind="${kind}"]`) as HTMLElement;

  it("keeps the kinds switched off, the cited works' switch and the list panel across a restart", async () => {
    const kv = memoryKV();
    mount(undefined, kv);
    await waitFor(() => expect(page().dataset.status).toBe("ready"));
    // The list panel shows the nodes by kind.
    expect(listed()).toEqual(["paper: Quokka Graphs, Wombat Trees", "note: Idea", "ghost: Quokka Survey"]);
    fireEvent.click(chip("note"));
    fireEvent.click(chip("ghost"));
    expect(listed()).toEqual(["paper: Quokka Graphs, Wombat Trees"]);
    fireEvent.click(document.getElementById("network-graph-panel-toggle")!);
    expect(document.getElementById("network-graph-list")).toBeNull();
    expect(JSON.parse(kv.getItem("paperloom.graph-preferences.v1")!)).toMatchObject({ kindFilter: { note: false }, showGhosts: false, panelCollapsed: true });

    // The next start, over the same storage.
    cleanup();
    const again = memoryKV(Object.fromEntries(kv.data));
    mount(undefined, again);
    await waitFor(() => expect(page().dataset.status).toBe("ready"));
    expect([chip("paper"), chip("note"), chip("ghost")].map((c) => c.getAttribute("aria-pressed"))).toEqual(["true", "false", "false"]);
    expect(document.getElementById("network-graph-list")).toBeNull();
    expect(document.getElementById("network-graph-panel-toggle")!.getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(document.getElementById("network-graph-panel-toggle")!);
    expect(listed()).toEqual(["paper: Quokka Graphs, Wombat Trees"]);
    // Everything shown again is the default: the key goes.
    fireEvent.click(chip("note"));
    fireEvent.click(chip("ghost"));
    expect(again.getItem("paperloom.graph-preferences.v1")).toBeNull();
  });

  it("a stored value that does not parse reads as the default view", async () => {
    const kv = memoryKV({ "paperloom.graph-preferences.v1": "{not json" });
    mount(undefined, kv);
    await waitFor(() => expect(page().dataset.status).toBe("ready"));
    expect(listed()).toHaveLength(3);
    expect(chip("ghost").getAttribute("aria-pressed")).toBe("true");
  });
});
