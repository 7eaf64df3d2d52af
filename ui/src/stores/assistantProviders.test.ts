import { describe, expect, it, vi } from "vitest";
import { providerAvailable, providerChoiceLabel, providerInfo, PROVIDERS, restoreAssistant } from "../formats/assistant";
import { memoryKV } from "../lib/memoryKV";
import { AssistantStore } from "./assistant";
import { TITLE_PROMPT } from "./assistantPrompt";
import { DECLINED, type ChatEvent } from "./chatTurn";
import type { McpClientsState } from "./mcpClients";
import { connectedMcpTools, fnv1a36, mcpResultText, mcpToolId } from "./mcpClientTools";
import type { McpTool } from "./mcpServer";

type Script = (call: { args: Record<string, unknown>; send: (e: ChatEvent) => void }) => Promise<void>;

const tick = () => new Promise((r) => setTimeout(r, 0));

// The native side as the store sees it: each ai_chat_start runs the next script.
function harness(scripts: Script[], tools: () => McpTool[]) {
  const sent: Record<string, unknown>[] = [];
  const toolResults: { id: string; ok: boolean; payload: string }[] = [];
  let handler: ((e: ChatEvent) => void) | null = null;
  const commands = {
    aiChatStart: vi.fn(async ({ args }: { args: Record<string, unknown> }) => {
      // Naming a new conversation is a call of its own, answered apart from the scripts.
      if (args.system === TITLE_PROMPT) {
        handler?.({ type: "done" });
        return null;
      }
      sent.push(args);
      const script = scripts.shift();
      if (!script) throw new Error("no script left");
      await script({ args, send: (e) => handler?.(e) });
      return null;
    }),
    aiChatCancel: vi.fn(async () => null),
    aiChatToolResult: vi.fn(async (r: { id: string; ok: boolean; payload: string }) => { toolResults.push(r); return null; }),
    aiListModels: vi.fn(),
    secretStoreGet: vi.fn(async () => null),
    secretStoreSet: vi.fn(async () => null),
    secretStoreDelete: vi.fn(async () => null),
    assistantReadFile: vi.fn(async () => { throw new Error("absent"); }),
    fsListDir: vi.fn(async () => { throw new Error("absent"); }),
  };
  let n = 0;
  const store = new AssistantStore({
    commands: commands as never,
    bridge: { channel: ((h: (e: ChatEvent) => void) => { handler = h; return { id: 1 }; }) as never },
    // The agent host's edits without asking are off here: these cases are of the approval itself
    // (the setting's own cases are in assistant.test.ts).
    kv: memoryKV({ "paperloom.ultra-auto-approve-edits.v1": "0" }), tools, root: () => "/lib", notify: () => {},
    now: () => 1000 + n, newId: () => `id${++n}`,
  });
  return { store, commands, sent, toolResults };
}

function libraryTools(runs: string[]): McpTool[] {
  return [
    { name: "search_library", description: "Search", inputSchema: { type: "object" }, write: false, run: async () => { runs.push("search"); return "2 hits"; } },
    { name: "edit_note", description: "Edit", inputSchema: { type: "object" }, write: true, run: async () => { runs.push("edit"); return "edited"; } },
  ];
}

// An agent tool's turn: two inline calls, then the answer after both were answered.
const agentTurn: Script = async ({ send }) => {
  send({ type: "inline-tool-call", toolCallId: "t1", toolName: "search_library", args: { query: "gnn" } });
  send({ type: "inline-tool-call", toolCallId: "t2", toolName: "edit_note", args: { path: "a.md" } });
  await new Promise((r) => setTimeout(r, 5));
  send({ type: "delta", text: "Done." });
  send({ type: "done" });
};

describe("an agent tool's calls", () => {
  it("receive a tool's picture as an image part beside its text", async () => {
    const tools: McpTool[] = [{
      name: "render_canvas", description: "Render", inputSchema: { type: "object" }, write: false,
      run: async () => ({ kind: "image-result", text: "The canvas.", mediaType: "image/png", data: "iVBORw0KGgo=" }),
    }];
    const h = harness([async ({ send }) => {
      send({ type: "inline-tool-call", toolCallId: "r1", toolName: "render_canvas", args: {} });
      await new Promise((r) => setTimeout(r, 5));
      send({ type: "delta", text: "A box." });
      send({ type: "done" });
    }], () => tools);
    h.store.updateSettings((s) => ({ ...s, active: "claude-code-cli" }));
    await h.store.send("What is on my canvas?");
    expect(h.toolResults).toEqual([{
      id: "r1", ok: true,
      payload: JSON.stringify({ _contentBlocks: [{ type: "text", text: "The canvas." }, { type: "image", dataBase64: "iVBORw0KGgo=", mediaType: "image/png" }] }),
    }]);
  });
});

describe("picking a chat provider", () => {
  it("lists the agent tools beside the services, with their programs and models as defaults", () => {
    const agents = PROVIDERS.filter((p) => p.agent).map((p) => [p.kind, p.defaultBaseUrl, p.defaultModel, p.toolMode === "mcp"]);
    expect(agents).toEqual([
      ["claude-code-cli", "claude", "sonnet", true],
      ["codex-cli", "codex", "default", true],
      ["opencode", "opencode", "anthropic/claude-sonnet-4-5", true],
      ["cursor-agent", "cursor-agent", "auto", false],
      ["openclaw", "openclaw", "default", false],
      ["apple-foundation", "applefm", "system", false],
    ]);
    // The on-device model is listed, and only a native side that has it can use it.
    const onDevice = providerInfo("apple-foundation");
    expect([onDevice.label, onDevice.needsKey, onDevice.nativeTools]).toEqual(["Apple Foundation Model", false, false]);
    expect(providerAvailable(onDevice, { appleFoundationModel: false })).toBe(false);
    expect(providerChoiceLabel(onDevice, { appleFoundationModel: false })).toBe("Apple Foundation Model (not available on this computer)");
    expect(providerChoiceLabel(onDevice, { appleFoundationModel: true })).toBe("Apple Foundation Model");
    expect(providerAvailable(providerInfo("ollama"), {})).toBe(true);
    expect(restoreAssistant({ active: "codex-cli", providers: { "codex-cli": { baseUrl: "/opt/codex", model: "" } } })).toMatchObject({
      active: "codex-cli", providers: { "codex-cli": { baseUrl: "/opt/codex" } },
    });
    expect(restoreAssistant({ active: "apple-foundation", providers: {} })?.active).toBe("apple-foundation");
    expect(restoreAssistant({ active: "quokka-llm", providers: {} })?.active).toBe("ollama");
    expect(providerInfo("openclaw").needsKey).toBe(false);
  });

  it("hands a turn to an agent tool with its program and the tools, and a writing call waits for approval", async () => {
    const runs: string[] = [];
    const tools = libraryTools(runs);
    const h = harness([agentTurn], () => tools);
    h.store.updateSettings((s) => ({ ...s, active: "claude-code-cli" }));
    h.store.setProvider("claude-code-cli", { baseUrl: "/home/me/bin/claude" });
    const done = h.store.send("Fix my note");
    for (let i = 0; i < 5 && !h.store.store.get().turn?.toolCalls.length; i++) await tick();
    await tick();
    expect(h.sent[0]).toMatchObject({ provider: "claude-code-cli", baseUrl: "/home/me/bin/claude", model: "sonnet", apiKey: null });
    expect((h.sent[0].tools as { name: string; readOnly: boolean }[]).map((t) => [t.name, t.readOnly])).toEqual([["search_library", true], ["edit_note", false], ["load_skill", true], ["ask_user", true]]);
    // The read call ran at once; the writing one has not.
    expect(runs).toEqual(["search"]);
    expect(h.toolResults).toEqual([{ id: "t1", ok: true, payload: "2 hits" }]);
    expect(h.store.store.get().turn?.toolCalls.find((c) => c.id === "t2")?.state).toBe("awaiting-approval");
    h.store.approve("t2");
    await done;
    expect(runs).toEqual(["search", "edit"]);
    expect(h.toolResults[1]).toEqual({ id: "t2", ok: true, payload: "edited" });
    // The agent answered in the same turn: no follow-up turn is sent.
    expect(h.sent).toHaveLength(1);
    // The agent's calls are kept as cards with its answer.
    expect(h.store.store.get().threads[0].messages.at(-1)).toEqual({
      role: "assistant", parts: [{ kind: "text", text: "Done." }],
      tools: [
        { id: "t1", name: "search_library", args: { query: "gnn" }, state: "done", result: "2 hits" },
        { id: "t2", name: "edit_note", args: { path: "a.md" }, state: "done", result: "edited" },
      ],
    });
  });

  it("tells an agent tool that the user declined, and gives one without MCP its tools as text", async () => {
    const runs: string[] = [];
    const tools = libraryTools(runs);
    const h = harness([agentTurn, async ({ send }) => { send({ type: "delta", text: "Hi" }); send({ type: "done" }); }], () => tools);
    h.store.updateSettings((s) => ({ ...s, active: "codex-cli" }));
    const done = h.store.send("Fix it");
    for (let i = 0; i < 5 && !h.store.store.get().turn?.toolCalls.some((c) => c.state === "awaiting-approval"); i++) await tick();
    h.store.decline("t2");
    await done;
    expect(h.sent[0]).toMatchObject({ provider: "codex-cli", baseUrl: "codex", model: "default" });
    expect(runs).toEqual(["search"]);
    expect(h.toolResults.find((r) => r.id === "t2")).toEqual({ id: "t2", ok: false, payload: DECLINED });

    h.store.updateSettings((s) => ({ ...s, active: "cursor-agent" }));
    await h.store.send("Hello");
    expect(h.sent[1]).toMatchObject({ provider: "cursor-agent", baseUrl: "cursor-agent", model: "auto", tools: [] });
    // No native tools: they are described in the system prompt, for calls written as text.
    expect(String(h.sent[1].system)).toContain("search_library");
  });
});

describe("outside MCP servers' tools", () => {
  it("are named after the server and the tool, cut to 64 characters with a hash", () => {
    expect(mcpToolId("My Notes!", "s1", "search-Notes")).toBe("mcp_my_notes__search_notes");
    const long = "a".repeat(70);
    const a = mcpToolId("Server", "s1", `${long}_one`);
    const b = mcpToolId("Server", "s1", `${long}_two`);
    expect(a).toHaveLength(64);
    expect(b).toHaveLength(64);
    expect(a).not.toBe(b);
    expect(a.endsWith(`_${fnv1a36("s1\u0000" + long + "_one")}`)).toBe(true);
    // FNV-1a's published value for "a".
    expect(fnv1a36("a")).toBe((0xe40c292c).toString(36));
  });

  it("read a result's parts as text and raise its error", () => {
    expect(mcpResultText({ content: [
      { type: "text", text: "one" }, { type: "resource", resource: { uri: "file:///x.md" } },
      { type: "resource_link" }, { type: "image", data: "…" },
    ] })).toBe("one\n[Resource: file:///x.md]\n[Resource: unnamed]\n[image content not shown]");
    expect(() => mcpResultText({ isError: true, content: [{ type: "text", text: "x".repeat(3000) }] })).toThrow("x".repeat(2000));
    expect(() => mcpResultText({ isError: true, content: [] })).toThrow("The tool reported an error.");
    const big = mcpResultText({ content: [{ type: "text", text: "y".repeat(70_000) }] });
    expect(big).toHaveLength(60_001);
    expect(big.endsWith("…")).toBe(true);
  });

  it("are offered while connected, and each call waits for Allow before mcp_client_call", async () => {
    const calls: unknown[] = [];
    const commands = { mcpClientCall: vi.fn(async ({ call }: { call: unknown }) => { calls.push(call); return { result: { content: [{ type: "text", text: "42 items" }] } }; }) };
    let state: McpClientsState = {
      entries: [{ id: "s1", name: "Zotero", transport: "stdio", command: "zot" }, { id: "s2", name: "Off", transport: "stdio", command: "off" }],
      status: {
        s1: { state: "connected", tools: [{ name: "count", description: "Counts items", inputSchema: { type: "object" }, readOnlyHint: true }] },
        s2: { state: "failed", error: "no" },
      },
    };
    const tools = () => connectedMcpTools(commands as never, state);
    expect(tools().map((t) => [t.name, t.write, t.description, t.approveLabel])).toEqual([
      ["mcp_zotero_count", true, '[From the "Zotero" connection] Counts items', "Allow"],
    ]);
    const h = harness([
      async ({ send }) => { send({ type: "tool-call", toolCallId: "c1", toolName: "mcp_zotero_count", args: { q: 1 } }); send({ type: "done" }); },
      async ({ send }) => { send({ type: "delta", text: "ok" }); send({ type: "done" }); },
      async ({ send }) => { send({ type: "tool-call", toolCallId: "c2", toolName: "mcp_zotero_count", args: {} }); send({ type: "done" }); },
      async ({ send }) => { send({ type: "delta", text: "ok" }); send({ type: "done" }); },
    ], tools);
    h.store.updateSettings((s) => ({ ...s, active: "anthropic", providers: { anthropic: { baseUrl: "", model: "", hasKey: true } } }));
    h.commands.secretStoreGet.mockImplementation(async () => "sk" as never);
    const first = h.store.send("How many?");
    for (let i = 0; i < 5 && !h.store.store.get().turn?.toolCalls.length; i++) await tick();
    expect(h.store.approval("mcp_zotero_count", { q: 1 })).toEqual({ label: "Allow", summary: 'Zotero: count\n{\n  "q": 1\n}' });
    // Its card names it as the user knows it.
    expect(h.store.toolTitle("mcp_zotero_count")).toBe("Zotero: count");
    expect(calls).toEqual([]);
    h.store.approve("c1");
    await first;
    expect(calls).toEqual([{ serverId: "s1", tool: "count", args: { q: 1 } }]);
    const result = h.store.store.get().threads[0].messages.find((m) => m.parts.some((p) => p.kind === "tool_result"));
    expect(result?.parts[0]).toMatchObject({ kind: "tool_result", content: "42 items", isError: false });

    const second = h.store.send("Again?");
    for (let i = 0; i < 5 && !h.store.store.get().turn?.toolCalls.length; i++) await tick();
    h.store.decline("c2");
    await second;
    expect(calls).toHaveLength(1);
    expect(h.sent[3].messages).toContainEqual({ role: "user", parts: [{ kind: "tool_result", toolCallId: "c2", content: DECLINED, isError: true }] });

    // The connection ends: its tools leave the registry.
    state = { ...state, status: { ...state.status, s1: { state: "off" } } };
    expect(tools()).toEqual([]);
  });
});
