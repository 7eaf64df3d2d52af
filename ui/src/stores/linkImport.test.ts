import { describe, expect, it } from "vitest";
import type { Api, PaperRow } from "../bridge/api";
import { EMPTY_HINT, importHint, LinkImportStore, SNAPSHOT_SAVED } from "./linkImport";
import { NoticeCentre } from "./notices";
import { memoryKV } from "../lib/memoryKV";

const ROOT = "/lib";
const ok = (folder: string, pdf = true) => ({ ok: true, mode: "x", folderPath: `${ROOT}/${folder}`, pdfPath: pdf ? `${ROOT}/${folder}/p.pdf` : null, metadataPath: null, error: null, code: null, snapshotStatus: null, snapshotDetail: null });
const fail = (error: string, code: string | null = "network") => ({ ok: false, mode: null, folderPath: null, pdfPath: null, metadataPath: null, error, code, snapshotStatus: null, snapshotDetail: null });

// A clock that only the store's waits move: a test never sleeps.
function harness(calls: Partial<Record<string, (...a: unknown[]) => unknown>>, rows: Partial<PaperRow>[] = []) {
  let clock = 1_000_000;
  const log: { at: number; cmd: string; args: unknown[] }[] = [];
  const waits: number[] = [];
  const rec = (cmd: string, dflt: (...a: unknown[]) => unknown) => async (...args: unknown[]) => {
    log.push({ at: clock, cmd, args });
    return (calls[cmd] ?? dflt)(...args);
  };
  const api = {
    arxivImport: rec("arxivImport", (id) => ok(`ax-${id}`)),
    openreviewImport: rec("openreviewImport", () => ok(`or-${log.length}`)),
    manualImport: rec("manualImport", () => ok(`m-${log.length}`)),
    manualImportLocalPdf: rec("manualImportLocalPdf", () => ok("local")),
    resolveDois: rec("resolveDois", (_root, dois) => (dois as string[]).map((doi) => ({ doi, arxivId: null, error: null }))),
    reprocess: rec("reprocess", () => ({ counts: {} })),
  } as unknown as Api;
  const notices = new NoticeCentre({ kv: memoryKV() });
  const store = new LinkImportStore({
    api, notices, channel: () => "__CHANNEL__:1",
    rows: () => rows as PaperRow[],
    reload: async () => { log.push({ at: clock, cmd: "reload", args: [] }); },
    concurrency: () => 3,
    now: () => clock,
    sleep: async (ms) => { waits.push(ms); clock += ms; },
  });
  const imports = () => log.filter((l) => /Import/.test(l.cmd));
  const said = () => [...notices.store.get().items].reverse().map((n) => ({ level: n.level, title: n.title, body: n.body }));
  return { store, log, waits, imports, said, advance: (ms: number) => { clock += ms; } };
}

describe("the hint under the import input", () => {
  it.each([
    ["", [EMPTY_HINT]],
    ["2401.01234 hello", ["Don't recognize: hello"]],
    ["2401.01234 2401.01235", ["2 arXiv documents queued"]],
    ["10.1145/1 2401.01234", ["1 DOI queued", "1 arXiv document queued"]],
  ])("%j reads %j", (input, lines) => expect(importHint(input, null)).toEqual(lines));
});

describe("a batch of links and identifiers", () => {
  it("starts arXiv items 5 s apart and OpenReview items 1 s apart, showing the wait", async () => {
    const h = harness({});
    const seen: (number | null)[] = [];
    h.store.store.subscribe(() => { const w = h.store.store.get().progress?.wait; if (w != null) seen.push(w); });
    await h.store.run(ROOT, "2401.00001 2401.00002 2401.00003", null);
    const starts = h.imports().map((l) => l.at);
    expect(starts[1] - starts[0]).toBe(5000);
    expect(starts[2] - starts[1]).toBe(5000);
    expect(seen).toContain(5);
    const o = harness({});
    await o.store.run(ROOT, "https://openreview.net/forum?id=abcdefghi1 https://openreview.net/forum?id=abcdefghi2", null);
    const or = o.imports();
    expect(or.map((l) => l.cmd)).toEqual(["openreviewImport", "openreviewImport"]);
    expect(or[1].at - or[0].at).toBe(1000);
  });

  it("waits only for what is left of the gap when an item took a while", async () => {
    // eslint-disable-next-line prefer-const
    let slow: ReturnType<typeof harness>;
    slow = harness({ arxivImport: (id) => { slow.advance(3000); return ok(`ax-${id}`); } });
    await slow.store.run(ROOT, "2401.00001 2401.00002", null);
    expect(slow.waits.reduce((a, b) => a + b, 0)).toBe(2000);
  });

  it("skips what the library holds, resolves DOIs to arXiv and imports the other DOIs at once", async () => {
    const h = harness({
      resolveDois: (_r, dois) => (dois as string[]).map((doi) => ({ doi, arxivId: doi === "10.1000/a" ? "2401.00009" : null, error: null })),
    }, [{ id: "p1", arxivId: "2401.00001v2" }, { id: "p2", openreviewId: "abcdefghi1" }]);
    await h.store.run(ROOT, "2401.00001, 10.1000/a; 10.1000/b https://openreview.net/forum?id=abcdefghi1", null);
    expect(h.log.find((l) => l.cmd === "resolveDois")!.args.slice(0, 2)).toEqual([ROOT, ["10.1000/a", "10.1000/b"]]);
    expect(h.imports().map((l) => [l.cmd, l.args[0]])).toEqual([["arxivImport", "2401.00009"], ["manualImport", "10.1000/b"]]);
    expect(h.said()).toEqual([{ level: "success", title: "Imported 2 documents", body: "2 already in your library" }]);
  });

  it("says which failed, and processes the rest with and without a PDF", async () => {
    const h = harness({
      arxivImport: (id) => (id === "2401.00002" ? fail("arXiv did not answer") : ok(`ax-${id}`)),
      manualImport: () => ok("doi-paper", false),
    });
    await h.store.run(ROOT, "2401.00001 2401.00002 10.1000/b", null);
    expect(h.said()).toEqual([
      { level: "error", title: "1 of 3 imports failed", body: "2401.00002: arXiv did not answer" },
      { level: "success", title: "Imported 2 documents", body: undefined },
    ]);
    const re = h.log.filter((l) => l.cmd === "reprocess").map((l) => [l.args[1], (l.args[2] as { text: boolean }).text, l.args[3]]);
    expect(re).toEqual([[["ax-2401.00001"], true, 3], [["doi-paper"], false, 3]]);
    expect(h.log.at(-1)!.cmd).toBe("reload");
    expect(h.store.store.get().progress?.stage).toBe("done");
  });

  it("counts the native side's duplicates as skipped: all there is a system notice", async () => {
    const h = harness({ manualImport: () => fail("exists", "already-imported") });
    await h.store.run(ROOT, "10.1000/b", null);
    expect(h.said()).toEqual([{ level: "info", title: "Already in your library", body: "10.1000/b is already in this library." }]);
    expect(h.log.some((l) => l.cmd === "reprocess")).toBe(false);
  });

  it("refuses an unknown token or a mix before calling anything", async () => {
    const h = harness({});
    expect(await h.store.run(ROOT, "2401.00001 what", null)).toBe(false);
    expect(h.store.store.get().refused).toBe("Don't recognize: what");
    expect(await h.store.run(ROOT, "2401.00001 https://example.org/page", null)).toBe(false);
    expect(h.store.store.get().refused).toMatch(/^Can't import https:\/\/example.org\/page together/);
    expect(h.log).toEqual([]);
  });
});

describe("a single item", () => {
  it("imports a local file with the optional fields, and names the document", async () => {
    const rows: Partial<PaperRow>[] = [];
    const h = harness({}, rows);
    const run = h.store.run(ROOT, "", "/home/ana/Paper.pdf", { title: "Quokkas", authors: ["Ada"] });
    rows.push({ id: "local", title: "Quokkas" });
    await run;
    expect(h.imports().map((l) => l.args)).toEqual([["/home/ana/Paper.pdf", ROOT, { title: "Quokkas", authors: ["Ada"] }]]);
    expect(h.said()).toEqual([{ level: "success", title: "Imported 1 document", body: "Quokkas" }]);
  });

  it("tells a saved snapshot and one that could not be made", async () => {
    const snap = (status: string) => () => ({ ...ok("web", status === "captured"), snapshotStatus: status, snapshotDetail: status === "captured" ? null : "no browser engine" });
    const good = harness({ manualImport: snap("captured") });
    await good.store.run(ROOT, "https://example.org/page", null, { snapshotPdf: true });
    expect(good.imports()[0].args[3]).toBe(true);
    expect(good.said()[0]).toEqual({ level: "success", title: "Imported 1 document", body: SNAPSHOT_SAVED });
    const bad = harness({ manualImport: snap("no-engine") });
    await bad.store.run(ROOT, "https://example.org/page", null, { snapshotPdf: true });
    expect(bad.said().map((n) => n.title)).toEqual(["Imported 1 document", "Saved as a web link (couldn't snapshot to PDF)"]);
  });

  it("says an arXiv id that names no paper in one sentence, naming the id once", async () => {
    const h = harness({ manualImport: (id) => fail(`arxiv id not found: ${id} (HTML fallback also failed: arxiv id not found: ${id})`, "not-found") });
    await h.store.run(ROOT, "2401.99999", null);
    expect(h.said()).toEqual([{ level: "error", title: "1 of 1 import failed", body: "arXiv has no paper with the id 2401.99999." }]);
    const u = harness({ manualImport: () => { throw `arxiv id not found: 2401.99998`; } });
    await u.store.run(ROOT, "https://arxiv.org/abs/2401.99998", null);
    expect(u.said()).toEqual([{ level: "error", title: "1 of 1 import failed", body: "arXiv has no paper with the id 2401.99998." }]);
  });

  it("warns when the processing after the import failed", async () => {
    const h = harness({ reprocess: () => { throw new Error("pipeline busy"); } });
    await h.store.run(ROOT, "10.1000/b", null);
    expect(h.said()).toContainEqual({ level: "warning", title: "Post-import extraction failed", body: "pipeline busy" });
  });
});
