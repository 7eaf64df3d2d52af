import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { PaperRow } from "../../bridge/api";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import GraphPage from "./GraphPage";

const PATH = "/lib/notes/Map.graph";
const LINKS = "/lib/notes/.universe-links.json";

const row = (id: string, title: string): PaperRow => ({
  id, folderPath: id, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title, year: 2020, published: null,
  primaryCategory: null, venue: null, venueId: null, authors: ["Ada Lovelace"], tags: [], mainAttachmentKind: null, addedAt: null,
});

const graphText = (nodes: unknown[]) => JSON.stringify({ type: "paperloom/graph", version: 1, id: "g1", name: "Map", nodes, createdAt: 1 }, null, 2);

function mount(files: Record<string, string>) {
  const disk = new Map(Object.entries(files));
  const writes: string[] = [];
  const { host, calls } = fakeHost({
    fs_read_text: (a) => {
      const t = disk.get(String(a.filePath));
      if (t === undefined) throw `No such file: ${String(a.filePath)}`;
      return t;
    },
    fs_write_text: (a) => {
      disk.set(String(a.filePath), String(a.contents));
      writes.push(String(a.filePath));
      return null;
    },
    fs_exists: (a) => disk.has(String(a.filePath)),
    fs_watch: () => 7,
    fs_unwatch: () => null,
    fs_list_dir_tree: () => ({ name: "notes", path: "/lib/notes", isDirectory: true, children: [
      { name: "Idea.md", path: "/lib/notes/Idea.md", isDirectory: false },
      { name: "Map.graph", path: PATH, isDirectory: false },
    ] }),
    layout_graph: (a) => (a.nodes as { id: string }[]).map((n, i) => ({ id: n.id, x: 300 * i, y: -40 })),
    task_list: () => [],
  });
  const services = createServices(host, memoryKV());
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
  services.papers.store.set((s) => ({ ...s, root: "/lib", rows: [row("p1", "Quokka Graphs"), row("p2", "Wombat Trees")], complete: true }));
  render(<ServicesContext.Provider value={services}><GraphPage tabId="t" entityKey={PATH} active /></ServicesContext.Provider>);
  const saved = () => JSON.parse(disk.get(PATH)!) as { nodes: { id: string; x?: number; y?: number }[] };
  return { services, disk, writes, calls, saved };
}

const page = () => document.getElementById("graph-page")!;
const node = (id: string) => document.querySelector(`[data-node-id="${id}"]`)!;
const svg = () => page().querySelector(".map-area svg")!;

afterEach(cleanup);

describe("a hand-made graph", () => {
  it("shows its items by the library's names, joined by the library's links, and opens one on double-click", async () => {
    const { services } = mount({
      [PATH]: graphText([
        { id: "paper:p1", ref: { kind: "paper", paperId: "p1" }, x: 0, y: 0, addedAt: 1 },
        { id: "note:/lib/notes/Idea.md", ref: { kind: "note", absPath: "/lib/notes/Idea.md" }, addedAt: 1 },
      ]),
      [LINKS]: JSON.stringify({ type: "paperloom/links", links: [
        { a: { kind: "note", absPath: "/lib/notes/Idea.md" }, b: { kind: "paper", paperId: "p1" }, createdAt: 1 },
        { a: { kind: "paper", paperId: "p1" }, b: { kind: "paper", paperId: "p2" }, createdAt: 1 },
      ] }),
    });
    await waitFor(() => expect(page().dataset.edgeCount).toBe("1"));
    expect(page().dataset.nodeCount).toBe("2");
    expect(screen.getByRole("button", { name: "Document: Quokka Graphs" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Note: Idea" })).toBeTruthy();
    fireEvent.doubleClick(node("note:/lib/notes/Idea.md"));
    const tab = services.tabs.active();
    expect([tab?.kind, tab?.entityKey, tab?.preview]).toEqual(["note", "/lib/notes/Idea.md", false]);
  });

  it("adds an item through the picker and writes the file, once per item", async () => {
    const { saved } = mount({ [PATH]: "" });
    await screen.findByText("An empty graph");
    fireEvent.click(document.getElementById("graph-add")!);
    fireEvent.click(await screen.findByText("Wombat Trees"));
    await waitFor(() => expect(saved().nodes.map((n) => n.id)).toEqual(["paper:p2"]));
    expect(saved().nodes[0]).toHaveProperty("x");
    expect((document.querySelector('[data-item="paper:p2"]') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("tab", { name: "Notes and files" }));
    fireEvent.click(await screen.findByText("Idea"));
    await waitFor(() => expect(saved().nodes.map((n) => n.id)).toEqual(["paper:p2", "note:/lib/notes/Idea.md"]));
    // The graph itself is not offered.
    expect(document.querySelector(`[data-item="graph:${PATH}"]`)).toBeNull();
  });

  it("moves the chosen item with the arrows, removes it with Delete, and lets go with Escape", async () => {
    const { saved } = mount({ [PATH]: graphText([
      { id: "paper:p1", ref: { kind: "paper", paperId: "p1" }, x: 10, y: 20, addedAt: 1 },
      { id: "paper:p2", ref: { kind: "paper", paperId: "p2" }, x: 90, y: 20, addedAt: 1 },
    ]) });
    await waitFor(() => expect(page().dataset.nodeCount).toBe("2"));
    fireEvent.pointerDown(node("paper:p1"), { button: 0, pointerId: 1 });
    fireEvent.pointerUp(svg(), { pointerId: 1 });
    fireEvent.keyDown(svg(), { key: "ArrowRight" });
    fireEvent.keyDown(svg(), { key: "ArrowDown", shiftKey: true });
    await waitFor(() => expect(saved().nodes[0]).toMatchObject({ x: 20, y: 70 }));
    fireEvent.keyDown(svg(), { key: "Delete" });
    await waitFor(() => expect(saved().nodes.map((n) => n.id)).toEqual(["paper:p2"]));
    expect(node("paper:p2").classList.contains("selected")).toBe(true);
    fireEvent.keyDown(svg(), { key: "Escape" });
    expect(document.querySelector(".map-node.selected")).toBeNull();
    // With nothing chosen the arrows pan the view and change nothing on disk.
    const before = JSON.stringify(saved());
    fireEvent.keyDown(svg(), { key: "ArrowLeft" });
    await act(() => new Promise((r) => setTimeout(r, 300)));
    expect(JSON.stringify(saved())).toBe(before);
  });

  it("links two items with Shift and a click, or with L and the keyboard, and unlinks them the same way", async () => {
    const { disk } = mount({ [PATH]: graphText([
      { id: "paper:p1", ref: { kind: "paper", paperId: "p1" }, x: 0, y: 0, addedAt: 1 },
      { id: "paper:p2", ref: { kind: "paper", paperId: "p2" }, x: 200, y: 0, addedAt: 1 },
    ]) });
    const pairs = () => (disk.has(LINKS) ? (JSON.parse(disk.get(LINKS)!) as { links: { a: { paperId: string }; b: { paperId: string } }[] }).links.map((l) => `${l.a.paperId}~${l.b.paperId}`) : null);
    await waitFor(() => expect(page().dataset.nodeCount).toBe("2"));
    expect(page().dataset.edgeCount).toBe("0");
    fireEvent.pointerDown(node("paper:p2"), { button: 0, pointerId: 1 });
    fireEvent.pointerUp(svg(), { pointerId: 1 });
    fireEvent.pointerDown(node("paper:p1"), { button: 0, pointerId: 1, shiftKey: true });
    await waitFor(() => expect(pairs()).toEqual(["p1~p2"]));
    expect(page().dataset.edgeCount).toBe("1");
    // The keyboard: L on the chosen item, Shift+Tab back to the other, Enter.
    expect(node("paper:p2").classList.contains("selected")).toBe(true);
    fireEvent.keyDown(svg(), { key: "l" });
    fireEvent.keyDown(svg(), { key: "Tab", shiftKey: true });
    fireEvent.keyDown(svg(), { key: "Enter" });
    await waitFor(() => expect(pairs()).toEqual([]));
    expect(page().dataset.edgeCount).toBe("0");
  });

  it("drags an item and keeps where it was dropped", async () => {
    const { saved } = mount({ [PATH]: graphText([{ id: "paper:p1", ref: { kind: "paper", paperId: "p1" }, x: 0, y: 0, addedAt: 1 }]) });
    await waitFor(() => expect(page().dataset.nodeCount).toBe("1"));
    fireEvent.pointerDown(node("paper:p1"), { button: 0, pointerId: 1, clientX: 100, clientY: 100 });
    fireEvent.pointerMove(svg(), { pointerId: 1, clientX: 140, clientY: 130 });
    fireEvent.pointerUp(svg(), { pointerId: 1, clientX: 140, clientY: 130 });
    await waitFor(() => expect(saved().nodes[0]).toMatchObject({ x: 40, y: 30 }));
  });

  it("arranges the items with the native layout and saves their places", async () => {
    const { saved, calls } = mount({ [PATH]: graphText([
      { id: "paper:p1", ref: { kind: "paper", paperId: "p1" }, addedAt: 1 },
      { id: "paper:p2", ref: { kind: "paper", paperId: "p2" }, addedAt: 1 },
    ]) });
    await waitFor(() => expect(page().dataset.nodeCount).toBe("2"));
    fireEvent.click(document.getElementById("graph-layout")!);
    await waitFor(() => expect(saved().nodes.map((n) => [n.x, n.y])).toEqual([[0, -40], [300, -40]]));
    expect(calls.filter((c) => c.cmd === "layout_graph")).toHaveLength(1);
  });

  it("shows a file that is not a graph with its path and never writes it", async () => {
    const { disk, writes } = mount({ [PATH]: JSON.stringify({ type: "paperloom/kanban", columns: [] }) });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(PATH);
    await act(() => new Promise((r) => setTimeout(r, 300)));
    expect(writes).toEqual([]);
    expect(disk.get(PATH)).toContain("paperloom/kanban");
  });
});
