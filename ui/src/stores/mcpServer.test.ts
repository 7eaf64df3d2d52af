import { describe, expect, it } from "vitest";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { clientEntry, MCP_DECLINED, mcpCatalog, McpServerStore, resultText, type McpTool } from "./mcpServer";
import { writePref } from "../formats/prefs";
import { assistantTools, libraryTools } from "./mcpTools";

const tool = (name: string, run: McpTool["run"], write = false): McpTool =>
  ({ name, description: `${name} tool`, inputSchema: { type: "object" }, write, run });

function setup(tools: McpTool[], handlers: Handlers = {}, enabled = false, askUser = false) {
  let running = false;
  const { host, calls, emit } = fakeHost({
    mcp_start: () => { running = true; return 53118; },
    mcp_stop: () => { running = false; return null; },
    mcp_is_running: () => running,
    mcp_port: () => 53118,
    mcp_set_catalog: () => null,
    mcp_deliver_result: () => null,
    ...handlers,
  });
  const kv = memoryKV();
  if (enabled) kv.setItem(key("mcp-enabled.v1"), "1");
  const store = new McpServerStore(host.commands, kv, () => tools, askUser);
  return { store, calls, emit, host, kv };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const delivered = (calls: { cmd: string; args: Record<string, unknown> }[]) => calls.filter((c) => c.cmd === "mcp_deliver_result").map((c) => c.args);

describe("the local MCP server's tool calls", () => {
  it("answers every call through mcp_deliver_result: results, failures, unknown and writing tools", async () => {
    const tools = [
      tool("echo", async (a) => `said ${String(a.word)}`),
      tool("rows", async () => [{ id: "p1", title: "T" }]),
      tool("broken", async () => { throw new Error("the index is busy"); }),
      tool("tag", async () => "tagged", true),
    ];
    const { store, calls, emit, host } = setup(tools, {}, true);
    const off = store.start((e, h) => host.listen(e, h));
    await settle();
    const cases = [
      { name: "echo", arguments: { word: "hi" }, ok: true, payload: "said hi" },
      { name: "rows", arguments: {}, ok: true, payload: JSON.stringify([{ id: "p1", title: "T" }], null, 2) },
      { name: "broken", arguments: {}, ok: false, payload: "the index is busy" },
      { name: "nope", arguments: {}, ok: false, payload: "Unknown tool: nope" },
      { name: "tag", arguments: {}, ok: false, payload: "The user declined this request." },
      { name: "echo", arguments: null, ok: true, payload: "said undefined" },
    ];
    cases.forEach((c, i) => emit("mcp:tool-call", { id: `call${i}`, name: c.name, arguments: c.arguments }));
    await settle();
    await settle();
    const byId = (a: Record<string, unknown>, b: Record<string, unknown>) => String(a.id).localeCompare(String(b.id));
    expect(delivered(calls).sort(byId)).toEqual(cases.map((c, i) => ({ id: `call${i}`, ok: c.ok, payload: c.payload })));
    off();
    emit("mcp:tool-call", { id: "after", name: "echo", arguments: {} });
    await settle();
    expect(delivered(calls)).toHaveLength(cases.length);
  });

  it("follows the switch: started with the catalog while on, stopped while off", async () => {
    const { store, calls, kv } = setup([tool("echo", async () => "x"), tool("tag", async () => "y", true)]);
    await store.apply();
    expect(calls.map((c) => c.cmd)).toEqual(["mcp_stop", "mcp_port"]);
    await store.setEnabled(true);
    expect(kv.getItem(key("mcp-enabled.v1"))).toBe("1");
    expect(calls.slice(2).map((c) => c.cmd)).toEqual(["mcp_start", "mcp_set_catalog"]);
    expect(calls[3].args).toEqual({ catalog: [
      { name: "echo", description: "echo tool", inputSchema: { type: "object" }, write: false },
      { name: "tag", description: "tag tool", inputSchema: { type: "object" }, write: true },
    ] });
    expect(store.store.get()).toMatchObject({ running: true, port: 53118, busy: false, error: null });
    await store.setEnabled(false);
    // Off, it names the port it would take again.
    expect(store.store.get()).toMatchObject({ running: false, port: 53118 });
  });

  it("shows a start that fails, and the state the server is really in", async () => {
    const { store } = setup([], { mcp_start: () => { throw "Couldn't bind the MCP server to 127.0.0.1:53118: Address already in use"; } });
    await store.setEnabled(true);
    expect(store.store.get()).toMatchObject({ running: false, busy: false, error: "Couldn't bind the MCP server to 127.0.0.1:53118: Address already in use" });
  });

  it("writes results and the client entry as the client reads them", () => {
    expect(resultText("plain")).toBe("plain");
    expect(resultText({ a: 1 })).toBe('{\n  "a": 1\n}');
    expect(resultText(undefined)).toBe("null");
    expect(JSON.parse(clientEntry(53118, "abc"))).toEqual({
      mcpServers: { orvanta: { type: "http", url: "http://127.0.0.1:53118/mcp", headers: { Authorization: "Bearer abc" } } },
    });
  });
});

describe("the catalog and approvals of the local MCP server", () => {
  const all = (): McpTool[] => [
    tool("search_library", async () => []),
    { ...tool("write_note", async (a) => `wrote ${String(a.path)}`, true), title: "Write note", approveLabel: "Save note", approvalSummary: (a) => `New note ${String(a.path)}` },
    { ...tool("add_task", async () => "added", true), requiresApproval: false },
    tool("load_skill", async () => ""),
    tool("propose_research_plan", async () => "", true),
    tool("list_devices", async () => []),
    { ...tool("ask_user", async () => ""), needsPerson: true },
    { ...tool("alphaxiv_get_hot_feed", async () => ""), outside: true },
  ];

  it("offers the registry less the chat-only, person and outside tools and what the user disabled; writing tools say so", () => {
    expect(mcpCatalog(all(), ["search_library"]).map((t) => [t.name, t.write])).toEqual([["write_note", true], ["add_task", true]]);
    expect(mcpCatalog(all(), []).map((t) => t.name)).toEqual(["search_library", "write_note", "add_task"]);
  });

  it("sends a new catalog after the user disables a tool, and none when nothing changed", async () => {
    const { store, calls, kv } = setup(all(), {}, true);
    await store.apply();
    await store.republish();
    expect(calls.filter((c) => c.cmd === "mcp_set_catalog")).toHaveLength(1);
    writePref(kv, "disabledToolIds", ["write_note"]);
    await store.republish();
    const last = calls.filter((c) => c.cmd === "mcp_set_catalog").at(-1)!.args as { catalog: { name: string }[] };
    expect(last.catalog.map((t) => t.name)).toEqual(["search_library", "add_task"]);
  });

  it.each<[boolean, boolean, string]>([
    [true, true, "wrote Ideas.md"],
    [false, false, MCP_DECLINED],
  ])("a writing tool's call waits for the user in the window (allowed: %s)", async (allow, ok, payload) => {
    const { store, calls, emit, host } = setup(all(), {}, true, true);
    store.start((e, h) => host.listen(e, h));
    await settle();
    emit("mcp:tool-call", { id: "w1", name: "write_note", arguments: { path: "Ideas.md" } });
    emit("mcp:tool-call", { id: "a1", name: "add_task", arguments: {} });
    await settle();
    // Over MCP even a tool the chat runs at once (add_task) asks.
    expect(store.store.get().approvals.map((a) => [a.id, a.label, a.summary])).toEqual([["w1", "Save note", "New note Ideas.md"], ["a1", "Allow", "{}"]]);
    expect(delivered(calls)).toEqual([]);
    store.decide("w1", allow);
    await settle();
    expect(delivered(calls)).toEqual([{ id: "w1", ok, payload }]);
    expect(store.store.get().approvals.map((a) => a.id)).toEqual(["a1"]);
  });

  it("answers a call of a tool that is not in the catalog as unknown", async () => {
    const { store, calls, emit, host, kv } = setup(all(), {}, true, true);
    writePref(kv, "disabledToolIds", ["search_library"]);
    store.start((e, h) => host.listen(e, h));
    await settle();
    for (const name of ["search_library", "load_skill", "ask_user", "alphaxiv_get_hot_feed"]) emit("mcp:tool-call", { id: name, name, arguments: {} });
    await settle();
    expect(delivered(calls).map((d) => d.payload)).toEqual(["Unknown tool: search_library", "Unknown tool: load_skill", "Unknown tool: ask_user", "Unknown tool: alphaxiv_get_hot_feed"]);
  });
});

describe("the library tools", () => {
  it("search and read the open library, and say when none is open or an argument is missing", async () => {
    let root: string | null = "/lib";
    const { host, calls } = fakeHost({
      papers_search_fts: (a) => ((a.args as { anyWords?: boolean }).anyWords ? [{ id: "p2", title: "Some", snippet: "multi-<mark>head</mark> <mark>attention</mark> & more" }] : []),
      paper_get: (a) => ((a.args as { paperId: string }).paperId === "p2" ? { id: "p2", title: "Some" } : null),
    });
    const [search, read] = libraryTools(host.commands, () => root);
    // Plain text for the model and outside clients: the page's highlight marks are gone.
    expect(await search.run({ query: " attention heads ", limit: 500 })).toEqual([{ id: "p2", title: "Some", snippet: "multi-head attention & more" }]);
    expect(calls.map((c) => c.args)).toEqual([
      { args: { rootPath: "/lib", query: "attention heads", limit: 50 } },
      { args: { rootPath: "/lib", query: "attention heads", limit: 50, anyWords: true } },
    ]);
    expect(await read.run({ paperId: "p2" })).toEqual({ id: "p2", title: "Some" });
    await expect(read.run({ paperId: "p9" })).rejects.toThrow("No document with the id p9 is in the library.");
    await expect(search.run({})).rejects.toThrow('The argument "query" must be a non-empty text.');
    root = null;
    await expect(search.run({ query: "x" })).rejects.toThrow("No library is open in Orvanta.");
  });
});

describe("reading the document on screen", () => {
  it("reads the one on screen by default, with its text, and says when there is none", async () => {
    let onScreen: string | null = "p2";
    const { host } = fakeHost({
      paper_get: (a) => ((a.args as { paperId: string }).paperId === "p2" ? { id: "p2", title: "Some", folderPath: "/lib/papers/some" } : null),
      assistant_read_file: (a) => (a.path === "papers/some/fulltext.txt" ? { path: a.path, text: "Full text.", truncated: false } : (() => { throw "No such file"; })()),
    });
    const read = assistantTools(host.commands as never, () => "/lib", () => onScreen).find((t) => t.name === "read_paper")!;
    expect(await read.run({})).toEqual({ id: "p2", title: "Some", folderPath: "/lib/papers/some", text: "Full text.", truncated: false });
    onScreen = null;
    await expect(read.run({})).rejects.toThrow("No document is on screen");
  });
});
