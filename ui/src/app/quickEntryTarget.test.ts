import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PaperRow } from "../bridge/api";
import type { Board } from "../formats/board";
import type { Candidate, NoteSearchHit, QuickEntryAction, ResultsPayload } from "../lib/quickEntry";
import type { NoteEntry } from "../stores/notes";
import { rankHits } from "../lib/quickEntry";
import { buildTree } from "../stores/notes";
import {
  cardCandidates, chatCandidates, folderBelow, installQuickEntryTarget, paperCandidates, remoteShortName, runQuickEntryAction, treeCandidates, type QuickEntryPort,
} from "./quickEntryTarget";

const row = (id: string, title: string, authors: string[] = [], tags: string[] = []): PaperRow => ({
  id, folderPath: `/r/${id}`, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title, year: 2024, published: null,
  primaryCategory: null, venue: null, venueId: null, authors, tags, mainAttachmentKind: null, addedAt: 0,
});

function harness(candidates: Candidate[]) {
  const listeners = new Map<string, (p: unknown) => void>();
  const answers: ResultsPayload[] = [];
  const searches: { root: string; query: string; limit: number; resolve: (hits: NoteSearchHit[]) => void }[] = [];
  const runs: { action: QuickEntryAction; root: string }[] = [];
  const state = { root: "/r" as string | null };
  const port: QuickEntryPort = {
    root: () => state.root,
    candidates: () => candidates,
    notesSearch: (root, query, limit) => new Promise((resolve) => searches.push({ root, query, limit, resolve })),
    answer: async (p) => { answers.push(p); },
    listen: (event, handler) => {
      listeners.set(event, handler as (p: unknown) => void);
      return () => listeners.delete(event);
    },
    run: (action, root) => runs.push({ action, root }),
  };
  const stop = installQuickEntryTarget(port);
  const emit = (event: string, payload: unknown) => listeners.get(event)?.(payload);
  return { state, answers, searches, runs, stop, emit, listeners };
}

const titles = (p: ResultsPayload) => p.hits.map((h) => h.title);

describe("quick-entry target window", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  const candidates = paperCandidates([row("p1", "Graph kernels"), row("p2", "Sparse attention", ["Ada Graphwell"])]);

  it("answers at once from memory, and once more with the note search after 150 ms of quiet", async () => {
    const h = harness(candidates);
    h.emit("quick-entry:search", { query: "gra", seq: 1 });
    h.emit("quick-entry:search", { query: "graph", seq: 2 });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.answers.map((a) => [a.seq, titles(a)])).toEqual([[1, ["Graph kernels", "Sparse attention"]], [2, ["Graph kernels", "Sparse attention"]]]);
    await vi.advanceTimersByTimeAsync(149);
    expect(h.searches).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    // Only the query the user stopped at goes to the note search.
    expect(h.searches.map(({ root, query, limit }) => ({ root, query, limit }))).toEqual([{ root: "/r", query: "graph", limit: 5 }]);
    h.searches[0].resolve([{ absPath: "/r/notes/plan.md", path: "notes/plan.md", title: "Plan" }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.answers.at(-1)).toMatchObject({ seq: 2, hits: [{ title: "Graph kernels" }, { title: "Sparse attention" }, { kind: "note", title: "Plan" }] });
    h.stop();
  });

  it("drops a note answer that a newer search overtook", async () => {
    const h = harness(candidates);
    h.emit("quick-entry:search", { query: "graph", seq: 1 });
    await vi.advanceTimersByTimeAsync(150);
    h.emit("quick-entry:search", { query: "graph k", seq: 2 });
    h.searches[0].resolve([{ absPath: "/r/notes/plan.md", path: "notes/plan.md", title: "Plan" }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.answers.map((a) => a.seq)).toEqual([1, 2]);
    expect(h.answers.flatMap((a) => a.hits).some((x) => x.kind === "note")).toBe(false);
    h.stop();
  });

  it("answers and runs nothing without a library, and leaves no listener or timer behind", async () => {
    const h = harness(candidates);
    h.state.root = null;
    h.emit("quick-entry:search", { query: "graph", seq: 1 });
    h.emit("quick-entry:run", { kind: "search", query: "graph" });
    await vi.advanceTimersByTimeAsync(200);
    expect([h.answers, h.searches, h.runs]).toEqual([[], [], []]);
    h.state.root = "/r";
    h.emit("quick-entry:search", { query: "graph", seq: 2 });
    h.stop();
    await vi.advanceTimersByTimeAsync(200);
    expect(h.searches).toEqual([]);
    expect(h.listeners.size).toBe(0);
  });

  it("carries out the actions it can read, with the open library", () => {
    const h = harness(candidates);
    for (const p of [
      { kind: "search", query: "graph" }, { kind: "import", text: "2401.01234\n2401.01235" },
      { kind: "openItem", itemKind: "note", target: "/r/notes/plan.md" }, { kind: "openItem", target: "x" }, null,
    ]) h.emit("quick-entry:run", p);
    expect(h.runs).toEqual([
      { action: { kind: "search", query: "graph" }, root: "/r" },
      { action: { kind: "import", text: "2401.01234\n2401.01235" }, root: "/r" },
      { action: { kind: "openItem", itemKind: "note", target: "/r/notes/plan.md" }, root: "/r" },
    ]);
    h.stop();
  });
});

describe("what the target window searches", () => {
  it.each([
    ["/r", "/r/notes/Projects/A.md", "notes/Projects"],
    ["/r/", "/r/top.md", ""],
    ["/r", "/elsewhere/x.md", "/elsewhere"],
  ])("the folder below %s of %s is %j", (root, path, folder) => expect(folderBelow(root, path)).toBe(folder));

  it("finds papers by title, authors and tags", () => {
    const [p] = paperCandidates([row("p1", "", ["Ada Lovelace", "Alan Turing", "Grace Hopper"], ["to-read"])]);
    expect(p).toEqual({ kind: "paper", title: "Untitled document", target: "p1", detail: "Ada Lovelace, Alan Turing · 2024", search: "Untitled document Ada Lovelace Alan Turing Grace Hopper to-read" });
  });

  it("lists the tree's notes, canvases, boards, graphs, spaces and document links with their folder, not folders or other files", () => {
    const tree: NoteEntry[] = [
      { name: "Projects", path: "/r/notes/Projects", kind: "folder", children: [
        { name: "Plan.md", path: "/r/notes/Projects/Plan.md", kind: "note" },
        { name: "Sketch.excalidraw", path: "/r/notes/Projects/Sketch.excalidraw", kind: "canvas" },
        { name: "data.csv", path: "/r/notes/Projects/data.csv", kind: "file" },
      ] },
      { name: "Tasks.kanban", path: "/r/notes/Tasks.kanban", kind: "board" },
      { name: "Map.graph", path: "/r/notes/Map.graph", kind: "graph" },
      { name: "Desk.space", path: "/r/notes/Desk.space", kind: "space" },
      { name: "Paper.paperlink", path: "/r/notes/Paper.paperlink", kind: "paperlink" },
      { name: "Thesis.v2", path: "/r/notes/Thesis.v2", kind: "latex" },
    ];
    expect(treeCandidates("/r", tree).map((x) => [x.kind, x.title, x.search])).toEqual([
      ["note", "Plan", "Plan notes/Projects"], ["canvas", "Sketch", "Sketch notes/Projects"],
      ["board", "Tasks", "Tasks notes"], ["graph", "Map", "Map notes"], ["space", "Desk", "Desk notes"], ["paperlink", "Paper", "Paper notes"],
      ["latex", "Thesis.v2", "Thesis.v2 notes"],
    ]);
  });

  it("offers the open boards' cards that are not done, with the board and the column", () => {
    const board = {
      type: "paperloom/kanban", version: 1, id: "b", name: "Thesis", createdAt: 0, updatedAt: 0,
      columns: [
        { id: "c1", title: "To do", cards: [{ id: "k1", title: "Write intro", links: [], createdAt: 0 }, { id: "k2", title: "Old", links: [], createdAt: 0, done: true }] },
        { id: "c2", title: "Done", cards: [{ id: "k3", title: "Outline", links: [], createdAt: 0 }] },
      ],
    } as Board;
    expect(cardCandidates([{ path: "/r/notes/T.kanban", doc: board }, { path: "/r/notes/U.kanban", doc: null }])).toEqual([
      { kind: "card", title: "Write intro", detail: "Thesis · To do", target: "/r/notes/T.kanban#k1", search: "Write intro Thesis To do" },
      { kind: "card", title: "Outline", detail: "Thesis · Done", target: "/r/notes/T.kanban#k3", search: "Outline Thesis Done" },
    ]);
  });
});

describe("a question from the bar", () => {
  const fake = (busy: boolean) => {
    const calls: string[] = [];
    const s = {
      tabs: { open: (kind: string, key: string) => calls.push(`open ${kind} ${key}`) },
      assistant: {
        busy: () => busy,
        newThread: () => { calls.push("new thread"); return "t1"; },
        send: async (text: string) => { calls.push(`send ${text}`); },
      },
      notices: { push: (n: { title: string }) => calls.push(`notice ${n.title}`) },
    };
    return { s: s as never, calls };
  };

  it("goes to the research assistant as a conversation of its own", () => {
    const { s, calls } = fake(false);
    runQuickEntryAction(s, { kind: "ask", text: "  Why do quokkas dig at dusk? " });
    expect(calls).toEqual(["open research-assistant main", "new thread", "send Why do quokkas dig at dusk?"]);
  });

  it("does not cut short an answer being written, and says the question wasn't sent", () => {
    const { s, calls } = fake(true);
    runQuickEntryAction(s, { kind: "ask", text: "Why?" });
    expect(calls).toEqual(["open research-assistant main", "notice The assistant is still answering"]);
  });
});

describe("repositories, LaTeX projects and chats in the bar", () => {
  const dir = (name: string, path: string, children: { name: string; path: string; isDirectory: boolean; children?: unknown[] }[]) =>
    ({ name, path, isDirectory: true, children });
  const file = (name: string, path: string) => ({ name, path, isDirectory: false });
  // A repository folder holds its remote's file and this device's clone; a
  // project folder its space file and its sources.
  const tree = buildTree(dir("notes", "/r/notes", [
    dir("Code", "/r/notes/Code", [
      dir("gnn-bench", "/r/notes/Code/gnn-bench", [
        file(".universe-repo.json", "/r/notes/Code/gnn-bench/.universe-repo.json"), file(".workspace.space", "/r/notes/Code/gnn-bench/.workspace.space"),
        dir("gnn-bench", "/r/notes/Code/gnn-bench/gnn-bench", [file("README.md", "/r/notes/Code/gnn-bench/gnn-bench/README.md")]),
      ]),
    ]),
    dir("Thesis draft", "/r/notes/Thesis draft", [file(".workspace.space", "/r/notes/Thesis draft/.workspace.space"), file("main.tex", "/r/notes/Thesis draft/main.tex")]),
  ]) as never, {});
  const remotes = new Map([["/r/notes/Code/gnn-bench", { url: "https://github.com/quokka-lab/graph-benchmarks.git" }]]);

  it.each([
    ["https://github.com/quokka-lab/graph-benchmarks.git", "quokka-lab/graph-benchmarks"],
    ["git@github.com:quokka-lab/graph-benchmarks.git", "quokka-lab/graph-benchmarks"],
    ["ssh://git@host:2222/srv/git/a/b/", "a/b"],
    ["https://host/solo", "solo"],
  ])("the short name of %s is %s", (url, short) => expect(remoteShortName(url)).toBe(short));

  it("lists a repository once, by its name, folder and remote, and not the clone inside it; a project by its name and folder", () => {
    expect(treeCandidates("/r", tree, remotes).map((c) => [c.kind, c.title, c.detail, c.target, c.search])).toEqual([
      ["repo", "gnn-bench", "quokka-lab/graph-benchmarks", "/r/notes/Code/gnn-bench",
        "gnn-bench notes/Code quokka-lab/graph-benchmarks https://github.com/quokka-lab/graph-benchmarks.git"],
      ["latex", "Thesis draft", "notes", "/r/notes/Thesis draft", "Thesis draft notes"],
    ]);
    // Before its remote is read, a repository is found by its name and folder.
    expect(treeCandidates("/r", tree).map((c) => [c.kind, c.search])[0]).toEqual(["repo", "gnn-bench notes/Code"]);
  });

  it("ranks them with the rest: a repository by its remote, a chat by its title, equal scores in kind order", () => {
    const all = [
      ...treeCandidates("/r", tree, remotes),
      ...chatCandidates([{ id: "c1", title: "Thesis draft" }, { id: "c2", title: "" }, { id: "c3", title: "Benchmarks to run" }]),
      ...paperCandidates([row("p1", "Thesis draft")]),
    ];
    const ranked = (q: string) => rankHits(q, all).map((h) => `${h.kind}:${h.title}`);
    expect(ranked("graph-bench")).toEqual(["repo:gnn-bench"]);
    expect(ranked("bench")).toEqual(["chat:Benchmarks to run", "repo:gnn-bench"]);
    expect(ranked("thesis draft")).toEqual(["paper:Thesis draft", "latex:Thesis draft", "chat:Thesis draft"]);
    expect(ranked("new conv")).toEqual(["chat:New conversation"]);
  });

  it("opens a repository in its space and a chat in the research assistant", () => {
    const calls: string[] = [];
    const s = {
      tabs: { open: (kind: string, key: string) => calls.push(`open ${kind} ${key}`) },
      assistant: { selectThread: (id: string) => calls.push(`select ${id}`) },
      notices: { push: (n: { title: string }) => calls.push(`notice ${n.title}`) },
    } as never;
    runQuickEntryAction(s, { kind: "openItem", itemKind: "repo", target: "/r/notes/Code/gnn-bench" });
    runQuickEntryAction(s, { kind: "openItem", itemKind: "chat", target: "c3" });
    expect(calls).toEqual(["open space /r/notes/Code/gnn-bench/.workspace.space", "open research-assistant main", "select c3"]);
  });
});
