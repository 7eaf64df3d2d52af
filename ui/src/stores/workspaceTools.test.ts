import { describe, expect, it } from "vitest";
import type { Device } from "../account/devices";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import type { McpTool } from "./mcpServer";
import { deviceTools, mergeFound, outline, revOf, workspaceTools } from "./workspaceTools";

const NOTE = [
  "# Wombats", // 1
  "Intro.", // 2
  "## Burrows", // 3
  "They dig.", // 4
  "```", // 5
  "# not a heading", // 6
  "```", // 7
  "### Depth", // 8
  "Two metres.", // 9
  "## Diet", // 10
  "Grass.", // 11
].join("\n");

function setup(handlers: Handlers = {}, root: string | null = "/lib") {
  const opened: [string, string][] = [];
  const { host, calls } = fakeHost({
    assistant_read_file: (a) => {
      if (a.path !== "notes/Wombats.md") throw new Error(`No such file in the library: ${String(a.path)}`);
      return { path: a.path, text: NOTE, truncated: false };
    },
    ...handlers,
  });
  const tools = workspaceTools({ commands: host.commands, root: () => root, open: (k, e) => void opened.push([k, e]) });
  const byName = (n: string) => tools.find((t) => t.name === n)!;
  return { byName, calls, opened };
}

describe("notes by section and line range", () => {
  it("outlines headings outside code fences, each to the next heading of its level or above", () => {
    const o = outline(NOTE);
    expect(o.totalLines).toBe(11);
    expect(o.headings.map((h) => [h.level, h.title, h.from, h.to])).toEqual([[1, "Wombats", 1, 11], [2, "Burrows", 3, 9], [3, "Depth", 8, 9], [2, "Diet", 10, 11]]);
  });

  it.each<[string, Record<string, unknown>, string | RegExp]>([
    ["a section by its heading", { path: "Wombats", section: "Burrows" }, "## Burrows\nThey dig.\n```\n# not a heading\n```\n### Depth\nTwo metres."],
    ["a heading written with its hashes", { path: "Wombats.md", section: "## Diet" }, "## Diet\nGrass."],
    ["a line range", { path: "Wombats", from_line: 9, to_line: 10 }, "Two metres.\n## Diet"],
    ["a range past the end is held to it", { path: "Wombats", from_line: 11, to_line: 99 }, "Grass."],
  ])("reads %s", async (_label, args, text) => {
    const r = (await setup().byName("read_note").run(args)) as { text: string; rev: string; total_lines: number };
    expect(r.text).toEqual(text);
    expect(r.rev).toBe(revOf(NOTE));
    expect(r.total_lines).toBe(11);
  });

  it("names the headings when the section is not there, and says when no library is open", async () => {
    await expect(setup().byName("read_note").run({ path: "Wombats", section: "Habitat" })).rejects.toThrow('The note has no heading "Habitat". Its headings: Wombats, Burrows, Depth, Diet.');
    await expect(setup({}, null).byName("read_note").run({ path: "Wombats" })).rejects.toThrow("No library is open in Orvanta.");
  });

  it("opens a note, a document and a page as a click would", async () => {
    const s = setup();
    await s.byName("open_note").run({ path: "Wombats" });
    await s.byName("open_paper").run({ paperId: "p1" });
    await s.byName("open_view").run({ page: "calendar" });
    await s.byName("open_view").run({ page: "search", query: "burrows" });
    await expect(s.byName("open_view").run({ page: "kitchen" })).rejects.toThrow('There is no page "kitchen"');
    expect(s.opened).toEqual([["note", "/lib/notes/Wombats.md"], ["paper", "p1"], ["calendar", "main"], ["search", "burrows"]]);
  });
});

describe("listing a project's files", () => {
  it("leaves out hidden, build and dependency folders and gives paths relative to the folder", async () => {
    const tree = {
      name: "proj", path: "/lib/code/proj", isDirectory: true, children: [
        { name: "main.py", path: "/lib/code/proj/main.py", isDirectory: false },
        { name: ".env", path: "/lib/code/proj/.env", isDirectory: false },
        { name: "node_modules", path: "/lib/code/proj/node_modules", isDirectory: true, children: [{ name: "x.js", path: "/lib/code/proj/node_modules/x.js", isDirectory: false }] },
        { name: "src", path: "/lib/code/proj/src", isDirectory: true, children: [{ name: "a.ts", path: "/lib/code/proj/src/a.ts", isDirectory: false }] },
        { name: "build", path: "/lib/code/proj/build", isDirectory: true, children: [] },
      ],
    };
    const s = setup({ fs_list_dir_tree: (a) => (a.rootPath === "/lib/code/proj" ? tree : null) });
    expect(await s.byName("list_files").run({ path: "code/proj/" })).toEqual({ folder: "code/proj", files: ["main.py", "src/", "src/a.ts"], truncated: false });
    await expect(s.byName("list_files").run({ path: "../etc" })).rejects.toThrow("The folder must lie inside the library.");
    await expect(s.byName("list_files").run({ path: "nothing" })).rejects.toThrow("No such folder in the library: nothing");
  });
});

describe("finding documents online", () => {
  const hit = (title: string, source: string, more: Record<string, unknown> = {}) => ({ canonicalId: "", kind: "doi", value: "", title, authors: ["A"], source, ...more });

  it("merges the services' answers by DOI, arXiv id or title, those found more often first", () => {
    const merged = mergeFound([
      [hit("Deep Wombats", "arxiv", { arxivId: "2101.00001v2" }), hit("Other", "arxiv")],
      [hit("Deep wombats", "openalex", { arxivId: "2101.00001", doi: "10.1/DW" })],
      [hit("Deep Wombats (again)", "crossref", { doi: "10.1/dw" }), hit("", "crossref")],
    ], 10);
    // Crossref's record has another title but the DOI that OpenAlex gave the arXiv paper.
    expect(merged.map((m) => [m.title, m.sources])).toEqual([["Deep Wombats", ["arxiv", "openalex", "crossref"]], ["Other", ["arxiv"]]]);
    expect(merged[0].doi).toBe("10.1/DW");
  });

  it("asks all four services for each query; a failing one is named, not fatal", async () => {
    const s = setup({
      arxiv_search: () => [hit("Burrow mechanics", "arxiv", { arxivId: "2201.1" })],
      openalex_search: () => { throw "OpenAlex is unreachable"; },
      crossref_search: () => [hit("Burrow mechanics", "crossref", { arxivId: "2201.1" })],
      semantic_scholar_search: () => [],
    });
    const r = (await s.byName("find_papers_online").run({ queries: ["burrows", "wombat digging"] })) as { results: { sources: string[] }[]; failed: string[] };
    expect(s.calls.filter((c) => c.cmd.endsWith("_search")).map((c) => c.cmd)).toHaveLength(8);
    expect(r.results).toHaveLength(1);
    expect(r.results[0].sources).toEqual(["arxiv", "crossref"]);
    expect(r.failed).toEqual(["OpenAlex: OpenAlex is unreachable"]);
    await expect(s.byName("find_papers_online").run({})).rejects.toThrow('Give "queries"');
  });

  it("imports behind the Import approval and reports a refused import as a failure", async () => {
    const s = setup({ manual_import: (a) => ((a.args as { urlOrId: string }).urlOrId === "bad" ? { ok: false, error: "Not a paper link." } : { ok: true, folderPath: "/lib/papers/x", mode: "arxiv" }) });
    const t = s.byName("import_paper");
    expect([t.write, t.approveLabel, t.approvalSummary?.({ source: "2101.00001" })]).toEqual([true, "Import", "Import 2101.00001 into the library"]);
    expect(await t.run({ source: "2101.00001" })).toEqual({ imported: true, folder: "/lib/papers/x", mode: "arxiv" });
    await expect(t.run({ source: "bad" })).rejects.toThrow("Not a paper link.");
  });
});

describe("the device tools", () => {
  const dev = (id: string, name: string, online: boolean): Device => ({
    id, name, platform: "linux", app_version: "1", is_mobile: false, capabilities: {}, sync: [], active_universe: null, last_seen_at: null, online, is_controller: false,
  });
  function devices(available = true) {
    const sent: [string, string, Record<string, unknown>][] = [];
    let synced = 0;
    const tools = deviceTools({
      available: () => available, selfId: () => "me",
      devices: async () => [dev("me", "This laptop", true), dev("d2", "Ada's phone", true), dev("d3", "Office desktop", false)],
      send: async (target, kind, payload) => { sent.push([target, kind, payload]); return { targetOnline: target !== "d3" }; },
      syncHere: async () => { synced++; },
    });
    return { tools, sent, synced: () => synced, byName: (n: string) => tools.find((t: McpTool) => t.name === n)! };
  }

  it("are offered only while device awareness is on", () => {
    expect(devices(false).tools).toEqual([]);
    expect(devices().tools.map((t) => t.name)).toEqual(["list_devices", "open_on_device", "sync_devices"]);
  });

  it("open something on another device by name, and sync the online ones", async () => {
    const d = devices();
    expect(await d.byName("open_on_device").run({ device: "phone", kind: "note", path: "Wombats.md" })).toBe("Sent to Ada's phone.");
    expect(await d.byName("open_on_device").run({ device: "Office desktop", kind: "page", page: "calendar" })).toBe("Office desktop is offline; it opens it when it comes online.");
    await expect(d.byName("open_on_device").run({ device: "This laptop", kind: "paper", paperId: "p" })).rejects.toThrow("That is this device");
    await expect(d.byName("open_on_device").run({ device: "phone", kind: "page", page: "kitchen" })).rejects.toThrow('There is no page "kitchen".');
    expect(d.sent.slice(0, 2)).toEqual([["d2", "open", { route: { kind: "note", path: "Wombats.md" } }], ["d3", "open", { route: { kind: "page", page: "calendar" } }]]);
    expect(await d.byName("sync_devices").run({})).toBe("Synced this library and asked Ada's phone to sync.");
    expect(d.synced()).toBe(1);
    expect(d.sent.at(-1)).toEqual(["d2", "sync_now", {}]);
  });
});

describe("setting up a routine", () => {
  function withRoutines() {
    const made: unknown[] = [];
    const { host } = fakeHost({});
    const tools = workspaceTools({
      commands: host.commands, root: () => "/lib", open: () => {},
      createRoutine: async (r) => { made.push(r); return { slug: "weekly-digest", trigger: "Every Monday at 08:30" }; },
    });
    return { made, tool: tools.find((t) => t.name === "create_routine")! };
  }

  it("asks first, then saves the schedule it was given", async () => {
    const { made, tool } = withRoutines();
    expect([tool.write, tool.requiresApproval, tool.approveLabel]).toEqual([true, undefined, "Create routine"]);
    expect(await tool.run({ name: "Weekly digest", instructions: "List the papers added this week.", when: "schedule", frequency: "weekly", time: "08:30", days: ["Monday", "friday"] }))
      .toBe("Created the routine Weekly digest (Every Monday at 08:30). It is in notes/AI/Routines/weekly-digest.");
    expect(made).toEqual([{ name: "Weekly digest", prompt: "List the papers added this week.", trigger: "schedule", schedule: { kind: "weekly", time: "08:30", date: "", days: [0, 4] }, effort: "medium" }]);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["before an event, 30 minutes by default", { when: "before_event", event_id: "ev1" }, { trigger: "before-event", schedule: null, event: "ev1", minutesBefore: 30 }],
    ["before an event, at the minutes given", { when: "before_event", event_id: "ev1", minutes_before: 90 }, { trigger: "before-event", schedule: null, event: "ev1", minutesBefore: 90 }],
    ["when a document is added", { when: "document_added" }, { trigger: "paper-added", schedule: null }],
    ["only when run", { when: "manual" }, { trigger: "manual", schedule: null }],
    ["on a schedule, daily at 09:00 by default", { when: "schedule" }, { trigger: "schedule", schedule: { kind: "daily", time: "09:00", date: "", days: [0] } }],
  ])("saves a routine started %s", async (_label, args, want) => {
    const { made, tool } = withRoutines();
    await tool.run({ name: "Prep", instructions: "Gather what I need.", ...args });
    expect(made).toEqual([{ name: "Prep", prompt: "Gather what I need.", effort: "medium", ...want }]);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["a placeholder left in", { name: "Watch", instructions: "Look for new papers on TOPIC.", when: "schedule", frequency: "daily" }, "Replace TOPIC with what you want."],
    ["a time that is no time", { name: "Watch", instructions: "Look for new papers.", when: "schedule", frequency: "daily", time: "25:00" }, "Time should look like 09:00."],
    ["an unknown frequency", { name: "Watch", instructions: "Look for new papers.", when: "schedule", frequency: "fortnightly" }, "The frequency must be one of"],
    ["an unknown trigger", { name: "Watch", instructions: "Look for new papers.", when: "sometimes" }, '"when" must be one of'],
    ["an event routine without its event", { name: "Prep", instructions: "Gather what I need.", when: "before_event" }, "Pass event_id from list_events."],
    ["minutes before that are no number", { name: "Prep", instructions: "Gather what I need.", when: "before_event", event_id: "ev1", minutes_before: "soon" }, "minutes_before must be a number"],
  ])("refuses %s", async (_label, args, message) => {
    const { made, tool } = withRoutines();
    await expect(tool.run(args)).rejects.toThrow(message);
    expect(made).toEqual([]);
  });
});

describe("opening beside the current view", () => {
  it("opens a note, a document or a page in a split", async () => {
    const beside: [string, string][] = [];
    const { host } = fakeHost({ assistant_read_file: (a) => ({ path: a.path, text: "x", truncated: false }) });
    const tool = workspaceTools({ commands: host.commands, root: () => "/lib", open: () => {}, openBeside: (k, e) => void beside.push([k, e]) })
      .find((t) => t.name === "open_in_split")!;
    await tool.run({ path: "Ideas" });
    await tool.run({ paperId: "p7" });
    await tool.run({ page: "calendar" });
    await expect(tool.run({})).rejects.toThrow('Give "path", "paperId" or "page".');
    expect(beside).toEqual([["note", "/lib/notes/Ideas.md"], ["paper", "p7"], ["calendar", "main"]]);
  });
});

describe("how wide a search casts its net", () => {
  const hit = (title: string, source: string) => ({ canonicalId: "", kind: "doi", value: "", title, authors: [], source });
  function run(level: "low" | "high", opts: { rerank?: { n: number; reason: string }[] | null } = {}) {
    const asked: string[] = [];
    const { host, calls } = fakeHost({
      arxiv_search: (a) => { const q = String((a.args as { query: string }).query); asked.push(q); return [hit(`Paper on ${q}`, "arxiv")]; },
      openalex_search: () => [], crossref_search: () => [], semantic_scholar_search: () => [],
    });
    const levels = { low: { perSource: 8, results: 10, queries: 2, rerank: false, extraQueries: 0 }, high: { perSource: 15, results: 20, queries: 4, rerank: true, extraQueries: 2 } };
    const tool = workspaceTools({
      commands: host.commands, root: () => "/lib", open: () => {},
      discovery: {
        level: () => levels[level],
        expand: async (q) => [q, `${q} variant`, "another angle", "a third"],
        broaden: async (_q, done, n) => ["neighbouring field", done[0], "older term"].slice(0, n + 1),
        rerank: async () => (opts.rerank === undefined ? [{ n: 2, reason: "closest" }, { n: 1, reason: "" }] : opts.rerank),
      },
    }).find((t) => t.name === "find_papers_online")!;
    return { tool, asked, calls };
  }

  it("at a low level widens one query to two and keeps the model's order", async () => {
    const { tool, asked, calls } = run("low");
    const r = (await tool.run({ query: "wombat burrows" })) as { queries: string[]; results: { title: string }[] };
    expect(r.queries).toEqual(["wombat burrows", "wombat burrows variant"]);
    expect(asked).toEqual(["wombat burrows", "wombat burrows variant"]);
    expect((calls[0].args.args as { limit: number }).limit).toBe(8);
    expect(r.results.map((x) => x.title)).toEqual(["Paper on wombat burrows", "Paper on wombat burrows variant"]);
  });

  it("at a high level adds complementary queries and orders by fit, leaving out what does not fit", async () => {
    const { tool, asked } = run("high");
    const r = (await tool.run({ query: "wombat burrows" })) as { queries: string[]; results: { title: string; reason?: string }[] };
    // A complementary query that repeats one already run is dropped.
    expect(r.queries).toEqual(["wombat burrows", "wombat burrows variant", "another angle", "a third", "neighbouring field", "older term"]);
    expect(asked).toHaveLength(6);
    expect(r.results).toEqual([
      expect.objectContaining({ title: "Paper on wombat burrows variant", reason: "closest" }),
      expect.objectContaining({ title: "Paper on wombat burrows" }),
    ]);
  });

  it("keeps the found order when the ranking cannot be read", async () => {
    const { tool } = run("high", { rerank: null });
    const r = (await tool.run({ query: "wombat burrows" })) as { results: { title: string }[] };
    expect(r.results.map((x) => x.title)).toHaveLength(6);
    expect(r.results[0].title).toBe("Paper on wombat burrows");
  });
});

describe("OCR of a scanned document", () => {
  it("is offered only where the platform has OCR", async () => {
    const { host, calls } = fakeHost({ ocr_document: () => null });
    const names = (ocr: boolean) => workspaceTools({ commands: host.commands, root: () => "/lib", open: () => {}, ocr: () => ocr }).map((t) => t.name);
    expect(names(false)).not.toContain("ocr_document");
    const tool = workspaceTools({ commands: host.commands, root: () => "/lib", open: () => {}, ocr: () => true }).find((t) => t.name === "ocr_document")!;
    expect(await tool.run({ paperId: "p1" })).toBe("Recognised the text of p1; read_paper reads it now.");
    expect(calls.at(-1)).toEqual({ cmd: "ocr_document", args: { args: { rootPath: "/lib", paperId: "p1" } } });
  });
});
