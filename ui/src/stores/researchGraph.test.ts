import "fake-indexeddb/auto";
import { describe, expect, it } from "vitest";
import type { PaperRow } from "../bridge/api";
import { openBrowserDb, positionsKey } from "../lib/browserDb";
import { fakeHost } from "../testing/fakeHost";
import { linkPairs, manualLinkSeeds, paperBriefs, positionsGraphKey, ResearchGraphStore, type ResearchGraphData } from "./researchGraph";

const row = (id: string, folderPath: string, extra: Partial<PaperRow> = {}): PaperRow => ({
  id, folderPath, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title: `Paper ${id}`, year: null, published: null,
  primaryCategory: null, venue: null, venueId: null, authors: [], tags: [], mainAttachmentKind: null, addedAt: null, ...extra,
});

describe("what the research graph is built from", () => {
  it("gives paper folders absolutely and the publication date or else the year", () => {
    expect(paperBriefs("/lib/", [
      row("a", "papers/a", { published: "2021-03-01" }),
      row("b", "./papers/b", { year: 2019 }),
      row("c", "/elsewhere/c", { title: null }),
    ])).toEqual([
      { id: "a", folderPath: "/lib/papers/a", title: "Paper a", published: "2021-03-01" },
      { id: "b", folderPath: "/lib/papers/b", title: "Paper b", published: "2019" },
      { id: "c", folderPath: "/elsewhere/c", title: null, published: null },
    ]);
  });

  it.each([
    ["nothing", null, []],
    ["text that is not JSON", "{", []],
    ["an object without links", JSON.stringify({ type: "paperloom/links" }), []],
    ["links with broken ends", JSON.stringify({ links: [{ a: { kind: "paper" }, b: { kind: "paper", paperId: "x" } }, "junk"] }), []],
  ])("reads no links from %s", (_what, text, want) => {
    expect(linkPairs(text)).toEqual(want);
  });

  it("names the ends of papers and notes the native way and leaves other links out", () => {
    const text = JSON.stringify({ type: "paperloom/links", links: [
      { a: { kind: "paper", paperId: "a" }, b: { kind: "note", absPath: "/lib/notes/n.md" }, createdAt: 1 },
      { a: { kind: "paper", paperId: "a" }, b: { kind: "paper", paperId: "b" }, createdAt: 2 },
      { a: { kind: "board", absPath: "/lib/notes/p.kanban" }, b: { kind: "paper", paperId: "a" }, createdAt: 3 },
      { a: { kind: "url", url: "https://x.example/" }, b: { kind: "note", absPath: "/lib/notes/n.md" }, createdAt: 4 },
      { a: { kind: "paper", paperId: "a" }, b: { kind: "paper", paperId: "a" }, createdAt: 5 },
    ] });
    expect(manualLinkSeeds(linkPairs(text))).toEqual([
      { a: "/lib/notes/n.md", b: "pl://paper/a" },
      { a: "pl://paper/a", b: "pl://paper/b" },
    ]);
  });
});

const GRAPH: ResearchGraphData = {
  nodes: [
    { id: "pl://paper/a", kind: "paper", label: "Paper a", fill: "#60a5fa", ring: null, isRoot: false },
    { id: "pl://paper/b", kind: "paper", label: "Paper b", fill: "#60a5fa", ring: null, isRoot: false },
  ],
  edges: [{ source: "pl://paper/a", target: "pl://paper/b", dashed: false }],
  meta: { paperCount: 2, noteCount: 0, ghostCount: 0, minYear: null, maxYear: null, fingerprint: "f1" },
};

function setup(over: { fingerprint?: () => string; links?: string } = {}) {
  let fingerprint = "f1";
  const counts = { build: 0, layout: 0 };
  const { host, calls } = fakeHost({
    fs_read_text: (a) => {
      if (a.filePath === "/lib/notes/.universe-links.json" && over.links) return over.links;
      throw `No such file: ${String(a.filePath)}`;
    },
    graph_fingerprint: () => (over.fingerprint ? over.fingerprint() : fingerprint),
    build_research_graph: () => {
      counts.build++;
      return { ...GRAPH, meta: { ...GRAPH.meta, fingerprint } };
    },
    layout_graph: (a) => {
      counts.layout++;
      return (a.nodes as { id: string; x: number; y: number }[]).map((n, i) => ({ id: n.id, x: i * 100 + counts.layout, y: 0 }));
    },
  });
  let n = 0;
  // A database of its own per case.
  const db = openBrowserDb({ factory: new IDBFactory(), now: () => ++n });
  const store = new ResearchGraphStore(host, () => db);
  return { store, calls, counts, db, setFingerprint: (f: string) => { fingerprint = f; } };
}

describe("the research graph store", () => {
  const rows = [row("a", "a"), row("b", "b")];

  it("builds, lays out and keeps both while the inputs stay the same", async () => {
    const { store, counts, calls, db } = setup({ links: JSON.stringify({ links: [{ a: { kind: "paper", paperId: "a" }, b: { kind: "note", absPath: "/lib/notes/x.md" } }] }) });
    await store.load("/lib", rows);
    const s = store.store.get();
    expect(s.status).toBe("ready");
    expect(s.placed?.graph.nodes.map((x) => x.id)).toEqual(["pl://paper/a", "pl://paper/b"]);
    expect(s.placed?.positions.get("pl://paper/b")).toEqual({ x: 101, y: 0 });
    const build = calls.find((c) => c.cmd === "build_research_graph")!.args.args as Record<string, unknown>;
    expect(build).toMatchObject({ rootPath: "/lib", root: { kind: "global" }, manualLinks: [{ a: "/lib/notes/x.md", b: "pl://paper/a" }] });
    expect((build.papers as { folderPath: string }[])[0].folderPath).toBe("/lib/a");
    const layout = calls.find((c) => c.cmd === "layout_graph")!.args as { edges: unknown[]; params: Record<string, number> };
    expect(layout.edges).toEqual([{ source: "pl://paper/a", target: "pl://paper/b", distance: 48 }]);
    expect(Object.keys(layout.params)).toHaveLength(9);

    await store.load("/lib", rows);
    expect(counts).toEqual({ build: 1, layout: 1 });
    expect((await (await db)!.positions(positionsGraphKey("/lib")))).toMatchObject({ fingerprint: "f1" });
    expect(positionsKey(positionsGraphKey("/lib"))).toBe("pos:/lib::g");
  });

  it("builds and lays out again, from the places it had, when the fingerprint changes", async () => {
    const { store, counts, calls, setFingerprint } = setup();
    await store.load("/lib", rows);
    setFingerprint("f2");
    await store.load("/lib", rows);
    expect(counts).toEqual({ build: 2, layout: 2 });
    const second = calls.filter((c) => c.cmd === "layout_graph")[1].args as { nodes: { id: string; x: number }[] };
    expect(second.nodes.map((x) => x.x)).toEqual([1, 101]);
  });

  it("builds every time while the fingerprint cannot be had", async () => {
    const { store, counts } = setup({ fingerprint: () => { throw "graph_fingerprint task panicked: boom"; } });
    await store.load("/lib", rows);
    await store.load("/lib", rows);
    expect(counts.build).toBe(2);
    expect(store.store.get().status).toBe("ready");
  });

  it("shows the native error and keeps no half-made graph", async () => {
    const { host } = fakeHost({ fs_read_text: () => { throw "missing"; }, graph_fingerprint: () => "f", build_research_graph: () => { throw "index is locked"; } });
    const store = new ResearchGraphStore(host, async () => null);
    await store.load("/lib", rows);
    expect(store.store.get()).toMatchObject({ status: "error", error: "index is locked", placed: null, phase: null });
  });

  it("drops a load that a newer one overtook", async () => {
    const { store } = setup();
    const first = store.load("/one", rows);
    const second = store.load("/two", rows);
    await Promise.all([first, second]);
    expect(store.store.get().root).toBe("/two");
    expect(store.store.get().status).toBe("ready");
  });
});
