import { describe, expect, it, vi } from "vitest";
import { ALPHAXIV_READ_ONLY, AlphaxivToolsStore, alphaxivResult, alphaxivToolId, alphaxivToolTitle } from "./alphaxivTools";

type Account = { method: string; name: string | null; email: string | null; remembered: boolean; refused: boolean } | null;

function fake(account: Account, listed: { name: string; description: string; inputSchema: unknown; readOnlyHint: boolean }[]) {
  const calls: unknown[] = [];
  const commands = {
    alphaxivAccount: vi.fn(async () => account),
    alphaxivTools: vi.fn(async () => listed),
    alphaxivCall: vi.fn(async (a: { call: { tool: string; args: unknown } }) => {
      calls.push(a);
      return { result: { content: [{ type: "text", text: `ran ${a.call.tool}` }] } };
    }),
  };
  // The generated client's generic signatures are wider than these fakes.
  return { commands: commands as never, raw: commands, calls };
}

const CONNECTED: Account = { method: "api-key", name: "Ada", email: null, remembered: true, refused: false };
const tool = (name: string, description = "does things") => ({ name, description, inputSchema: { type: "object", properties: { q: { type: "string" } } }, readOnlyHint: false });

describe("alphaXiv tools for the assistant", () => {
  it("names tools with the prefix, within 64 characters", () => {
    expect(alphaxivToolId("get_hot_feed")).toBe("alphaxiv_get_hot_feed");
    expect(alphaxivToolId("x".repeat(80))).toHaveLength(64);
    expect(alphaxivToolTitle("get_hot_feed")).toBe("alphaXiv: get hot feed");
    expect(ALPHAXIV_READ_ONLY.size).toBe(14);
  });

  it.each<[string, Account]>([
    ["no account", null],
    ["a refused account", { ...CONNECTED!, refused: true }],
  ])("offers nothing with %s", async (_, account) => {
    const f = fake(account, [tool("get_hot_feed")]);
    const store = new AlphaxivToolsStore(f.commands);
    await store.refresh();
    expect(store.tools()).toEqual([]);
    expect(f.raw.alphaxivTools).not.toHaveBeenCalled();
  });

  it("lists read-only tools as reading and the rest as needing approval, and runs them through alphaxiv_call", async () => {
    const f = fake(CONNECTED, [tool("discover_papers", "Finds papers."), tool("save_to_folder"), tool("get_paper_content")]);
    const store = new AlphaxivToolsStore(f.commands);
    await store.refresh();
    const byId = Object.fromEntries(store.tools().map((t) => [t.name, t]));
    expect(Object.keys(byId)).toEqual(["alphaxiv_discover_papers", "alphaxiv_save_to_folder", "alphaxiv_get_paper_content"]);
    expect(byId.alphaxiv_discover_papers.write).toBe(false);
    expect(byId.alphaxiv_discover_papers.description).toMatch(/^\[alphaXiv\] Finds papers\. Results address papers/);
    expect(byId.alphaxiv_get_paper_content.description).toBe("[alphaXiv] does things");
    const w = byId.alphaxiv_save_to_folder;
    expect(w.write).toBe(true);
    expect(w.approveLabel).toBe("Allow");
    expect(w.approvalSummary?.({})).toBe("Changes your alphaXiv account: save_to_folder");
    // Shown under its alphaXiv name; kept out of the local MCP server's catalog.
    expect([w.title, w.outside]).toEqual(["alphaXiv: save to folder", true]);
    expect(await byId.alphaxiv_discover_papers.run({ q: "graphs" })).toBe("ran discover_papers");
    expect(f.calls).toEqual([{ call: { tool: "discover_papers", args: { q: "graphs" } } }]);
  });

  it("cuts long descriptions at 1500 characters, note included", async () => {
    const f = fake(CONNECTED, [tool("discover_papers", "d".repeat(3000)), tool("get_researcher", "e".repeat(3000))]);
    const store = new AlphaxivToolsStore(f.commands);
    await store.refresh();
    for (const t of store.tools()) expect(t.description.length).toBe(1500);
    expect(store.tools()[0].description).toMatch(/alphaXiv tools\.$/);
  });

  it("lists once per account, and drops the tools when the account goes or the listing fails", async () => {
    const f = fake(CONNECTED, [tool("get_hot_feed")]);
    const store = new AlphaxivToolsStore(f.commands);
    await store.refresh();
    await store.refresh();
    expect(store.tools()).toHaveLength(1);
    expect(f.raw.alphaxivTools).toHaveBeenCalledTimes(1);
    f.raw.alphaxivAccount.mockResolvedValueOnce(null);
    await store.refresh();
    expect(store.tools()).toEqual([]);
    f.raw.alphaxivTools.mockRejectedValueOnce(new Error("alphaXiv is unreachable"));
    await store.refresh();
    expect(store.tools()).toEqual([]);
    await store.refresh();
    expect(store.tools()).toHaveLength(1);
    f.raw.alphaxivAccount.mockResolvedValueOnce({ ...CONNECTED!, name: "Grace" });
    await store.refresh();
    expect(f.raw.alphaxivTools).toHaveBeenCalledTimes(4);
  });

  it.each<[string, unknown, unknown]>([
    ["plain values pass through", { papers: [1] }, { papers: [1] }],
    ["text parts are joined", { content: [{ type: "text", text: "a" }, { type: "image", data: "x" }, { type: "text", text: "b" }] }, "a\n[image content not shown]\nb"],
    ["a resource shows its address", { content: [{ type: "resource", resource: { uri: "alphaxiv://paper/1" } }, { type: "resource", resource: {} }] }, "[Resource: alphaxiv://paper/1]\n[Resource: unnamed]"],
    ["a very long result is cut", { content: [{ type: "text", text: "w".repeat(60_010) }] }, `${"w".repeat(60_000)}…`],
  ])("reads results: %s", (_, result, expected) => {
    expect(alphaxivResult(result)).toEqual(expected);
  });

  it("raises an error result with its text", () => {
    expect(() => alphaxivResult({ isError: true, content: [{ type: "text", text: "paper not found" }] })).toThrow("paper not found");
    expect(() => alphaxivResult({ isError: true, content: [] })).toThrow("alphaXiv reported an error.");
  });
});
