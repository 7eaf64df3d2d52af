import { describe, expect, it } from "vitest";
import type { Services } from "../app/services";
import { rewriteGraphsAfterMove } from "./graphMoves";

const ROOT = "/lib";
const graph = (nodes: unknown[]) => JSON.stringify({ type: "paperloom/graph", version: 1, id: "g", name: "Map", nodes, createdAt: 1 }, null, 2);
const node = (ref: Record<string, string>) => ({ id: `${ref.kind}:${ref.absPath ?? ref.paperId}`, ref, addedAt: 1 });

function fakeServices(files: Map<string, string>): Services {
  const tree = () => ({
    name: "notes", path: `${ROOT}/notes`, isDirectory: true,
    children: [...files.keys()].filter((p) => p.startsWith(`${ROOT}/notes/`)).map((p) => ({ name: p.split("/").pop()!, path: p, isDirectory: false })),
  });
  return {
    api: {
      readText: async (p: string) => { const t = files.get(p); if (t === undefined) throw `No such file: ${p}`; return t; },
      writeText: async (p: string, t: string) => { files.set(p, t); return null; },
      exists: async (p: string) => files.has(p),
    },
    host: { capabilities: { nativeWatcher: false }, commands: { fsListDirTree: async () => tree() }, listen: () => () => {} },
    notices: { push: () => {} },
  } as unknown as Services;
}

describe("graphs follow a move in the notes tree", () => {
  it.each([
    ["a renamed note", `${ROOT}/notes/a.md`, `${ROOT}/notes/b.md`, [`${ROOT}/notes/b.md`, `${ROOT}/notes/keep.md`]],
    ["a moved folder takes the notes under it", `${ROOT}/notes/old`, `${ROOT}/notes/new`, [`${ROOT}/notes/new/a.md`, `${ROOT}/notes/keep.md`]],
    ["a move elsewhere changes nothing", `${ROOT}/notes/zzz.md`, `${ROOT}/notes/y.md`, [`${ROOT}/notes/a.md`, `${ROOT}/notes/keep.md`]],
  ])("%s", async (_what, from, to, want) => {
    const first = from.endsWith("old") ? `${ROOT}/notes/old/a.md` : `${ROOT}/notes/a.md`;
    const text = graph([node({ kind: "note", absPath: first }), node({ kind: "note", absPath: `${ROOT}/notes/keep.md` }), node({ kind: "paper", paperId: "p1" })]);
    const files = new Map([[`${ROOT}/notes/Map.graph`, text]]);
    await rewriteGraphsAfterMove(fakeServices(files), ROOT, from, to);
    const saved = JSON.parse(files.get(`${ROOT}/notes/Map.graph`)!);
    const paths = saved.nodes.filter((n: { ref: { kind: string } }) => n.ref.kind === "note").map((n: { ref: { absPath: string } }) => n.ref.absPath);
    expect(paths).toEqual(want);
    expect(saved.nodes.find((n: { ref: { kind: string } }) => n.ref.kind === "paper").ref.paperId).toBe("p1");
    if (want[0] === `${ROOT}/notes/a.md`) expect(files.get(`${ROOT}/notes/Map.graph`)).toBe(text);
  });

  it("leaves a graph that does not parse as it is", async () => {
    const files = new Map([[`${ROOT}/notes/Broken.graph`, "{ not json"]]);
    await rewriteGraphsAfterMove(fakeServices(files), ROOT, `${ROOT}/notes/a.md`, `${ROOT}/notes/b.md`);
    expect(files.get(`${ROOT}/notes/Broken.graph`)).toBe("{ not json");
  });
});
