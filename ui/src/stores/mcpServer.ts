// The local MCP server as this page sees it: outside assistants on this computer
// (Claude Desktop, an editor's agent) list and call the tools published here.
// The native side only carries the calls; the main window runs each tool and
// answers with mcp_deliver_result. The switch is the preference mcp-enabled.v1.
import type { CommandClient } from "../bridge";
import { errorText } from "../bridge/api";
import { readPref, writePref, type KV } from "../formats/prefs";
import { Store } from "../lib/store";

// One tool that outside assistants may call. `write` tools change the user's
// data: the chat runs one only after the user allows the call; this server,
// which has no approval step yet, refuses them.
export interface McpTool {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
  write: boolean;
  // For a writing tool: the approval card's button and what it shows of the call.
  approveLabel?: string;
  approvalSummary?: (args: Record<string, unknown>) => string;
  run(args: Record<string, unknown>): Promise<unknown>;
}

export interface McpToolCall {
  id: string;
  name: string;
  arguments: unknown;
}

export interface McpServerState {
  // null until the native side has answered.
  running: boolean | null;
  port: number | null;
  busy: boolean;
  error: string | null;
}

export const MCP_PATH = "/mcp";
export const MCP_DEFAULT_PORT = 53118;
export const MCP_SERVER_NAME = "orvanta";

// The entry an outside assistant's configuration takes (the "mcpServers" form
// that most clients read), with the address and the bearer header.
export function clientEntry(port: number, token: string): string {
  const entry = {
    mcpServers: {
      [MCP_SERVER_NAME]: {
        type: "http",
        url: `http://127.0.0.1:${port}${MCP_PATH}`,
        headers: { Authorization: `Bearer ${token}` },
      },
    },
  };
  return JSON.stringify(entry, null, 2);
}

// A tool's result as the client reads it: text as it is, anything else as indented JSON.
export function resultText(value: unknown): string {
  if (typeof value === "string") return value;
  return JSON.stringify(value ?? null, null, 2);
}

type McpCommands = Pick<CommandClient, "mcpStart" | "mcpStop" | "mcpIsRunning" | "mcpGetToken" | "mcpRegenerateToken" | "mcpSetCatalog" | "mcpDeliverResult" | "clipboardWriteText">;

export class McpServerStore {
  readonly store = new Store<McpServerState>({ running: null, port: null, busy: false, error: null });

  constructor(
    private readonly commands: McpCommands,
    private readonly kv: KV,
    private readonly tools: () => readonly McpTool[],
  ) {}

  enabled(): boolean {
    return readPref(this.kv, "mcpEnabled");
  }

  async refresh(): Promise<void> {
    try {
      const running = await this.commands.mcpIsRunning();
      this.store.set((s) => ({ ...s, running, port: running ? (s.port ?? MCP_DEFAULT_PORT) : null }));
    } catch (err) {
      this.store.set((s) => ({ ...s, error: errorText(err) }));
    }
  }

  // Brings the server in line with the switch: started and given the catalog
  // while it is on, stopped while it is off.
  async apply(): Promise<void> {
    this.store.set((s) => ({ ...s, busy: true, error: null }));
    try {
      if (this.enabled()) {
        const port = await this.commands.mcpStart();
        await this.publish();
        this.store.set((s) => ({ ...s, running: true, port }));
      } else {
        await this.commands.mcpStop();
        this.store.set((s) => ({ ...s, running: false, port: null }));
      }
    } catch (err) {
      this.store.set((s) => ({ ...s, error: errorText(err) }));
      await this.refresh();
    } finally {
      this.store.set((s) => ({ ...s, busy: false }));
    }
  }

  async setEnabled(on: boolean): Promise<void> {
    writePref(this.kv, "mcpEnabled", on);
    await this.apply();
  }

  async publish(): Promise<void> {
    const catalog = this.tools().map((t) => ({ name: t.name, description: t.description, inputSchema: t.inputSchema, write: t.write }));
    await this.commands.mcpSetCatalog({ catalog });
  }

  token(): Promise<string> {
    return this.commands.mcpGetToken();
  }

  regenerate(): Promise<string> {
    return this.commands.mcpRegenerateToken();
  }

  async copy(text: string): Promise<void> {
    await this.commands.clipboardWriteText({ text });
  }

  // Runs one call of an outside client and answers it; every outcome answers,
  // so the client never waits out the server's time limit for nothing.
  async answer(call: McpToolCall): Promise<void> {
    const tool = this.tools().find((t) => t.name === call.name);
    let ok = false;
    let payload: string;
    if (!tool) {
      payload = `Unknown tool: ${call.name}`;
    } else if (tool.write) {
      // No approval step exists on this page yet, so nothing that writes may run.
      payload = "The user declined this request.";
    } else {
      try {
        const args = call.arguments && typeof call.arguments === "object" && !Array.isArray(call.arguments) ? (call.arguments as Record<string, unknown>) : {};
        payload = resultText(await tool.run(args));
        ok = true;
      } catch (err) {
        payload = errorText(err);
      }
    }
    await this.commands.mcpDeliverResult({ id: call.id, ok, payload });
  }

  // The main window's part: follow the switch, and answer the server's calls.
  start(listen: (event: string, handler: (payload: McpToolCall) => void) => () => void): () => void {
    const off = listen("mcp:tool-call", (call) => void this.answer(call).catch((err) => console.error("[mcp] answering a tool call failed:", err)));
    void this.apply();
    return off;
  }
}
