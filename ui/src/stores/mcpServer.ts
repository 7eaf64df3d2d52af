// The local MCP server as this page sees it: outside assistants on this computer
// (Claude Desktop, an editor's agent) list and call the tools published here.
// The native side only carries the calls; the main window runs each tool and
// answers with mcp_deliver_result. The switch is the preference mcp-enabled.v1.
import type { CommandClient } from "../bridge";
import { errorText } from "../bridge/api";
import { readPref, writePref, type KV } from "../formats/prefs";
import { Store } from "../lib/store";

// One tool of the assistant's registry, which outside assistants may also call.
// `write` tools change the user's data: a call of one waits for the user's
// approval, in the chat (unless `requiresApproval` is false) and always when
// an outside client makes it.
export interface McpTool {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
  write: boolean;
  // Whether a call in a chat waits for the user's approval; a writing tool
  // does unless it says otherwise. Over MCP every writing tool asks.
  requiresApproval?: boolean;
  // The name shown in the conversation (the id when absent).
  title?: string;
  // Asks the person at the screen (never offered to outside clients).
  needsPerson?: boolean;
  // Comes from an outside connection (kept out of the local server's catalog).
  outside?: boolean;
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

// A call of an outside client to a writing tool, waiting for the user.
export interface McpApproval {
  id: string;
  tool: string;
  title: string;
  label: string;
  summary: string;
}

export interface McpServerState {
  // null until the native side has answered.
  running: boolean | null;
  // The port it listens on, or the configured one it would take while it is
  // off; null until known (or when the system picks it at start).
  port: number | null;
  busy: boolean;
  error: string | null;
  approvals: McpApproval[];
}

export const MCP_DECLINED = "The user declined this request.";

// Never offered to outside clients: tools that only make sense inside a chat,
// that reach other devices, or that set up work the assistant runs later.
export const MCP_LEFT_OUT: ReadonlySet<string> = new Set([
  "load_skill", "create_routine", "read_openreview_discussion", "list_devices", "open_on_device", "sync_devices", "propose_research_plan",
]);

export const toolWrites = (t: Pick<McpTool, "write" | "requiresApproval">): boolean => t.write || t.requiresApproval === true;

// The local server's catalog: the registry less what the user disabled, the
// chat-only tools, the tools that need a person and the outside connections' tools.
export function mcpCatalog(tools: readonly McpTool[], disabled: readonly string[]) {
  const off = new Set(disabled);
  return tools
    .filter((t) => !off.has(t.name) && !MCP_LEFT_OUT.has(t.name) && !t.needsPerson && !t.outside)
    .map((t) => ({ name: t.name, description: t.description, inputSchema: t.inputSchema, write: toolWrites(t) }));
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

// A tool's answer that shows the model a picture: the text goes back as the
// result, the image beside it in the next message.
export interface ImageResult {
  kind: "image-result";
  text: string;
  mediaType: string;
  data: string;
}

export const isImageResult = (v: unknown): v is ImageResult =>
  !!v && typeof v === "object" && (v as { kind?: unknown }).kind === "image-result" && typeof (v as ImageResult).data === "string";

// A tool's result as the client reads it: text as it is, anything else as indented JSON.
// The result as an agent tool reads it through the chat's tool server: a picture
// goes as an image part beside its text, in the blocks that server turns into
// the parts of its answer; anything else as its text.
export function agentPayload(value: unknown): string {
  if (!isImageResult(value)) return resultText(value);
  return JSON.stringify({ _contentBlocks: [{ type: "text", text: value.text }, { type: "image", dataBase64: value.data, mediaType: value.mediaType }] });
}

export function resultText(value: unknown): string {
  if (typeof value === "string") return value;
  if (isImageResult(value)) return value.text;
  return JSON.stringify(value ?? null, null, 2);
}

type McpCommands = Pick<CommandClient, "mcpStart" | "mcpStop" | "mcpIsRunning" | "mcpPort" | "mcpGetToken" | "mcpRegenerateToken" | "mcpSetCatalog" | "mcpDeliverResult" | "clipboardWriteText">;

export class McpServerStore {
  readonly store = new Store<McpServerState>({ running: null, port: null, busy: false, error: null, approvals: [] });
  private readonly deciders = new Map<string, (ok: boolean) => void>();
  private lastCatalog: string | null = null;

  // `askUser`: a writing tool's call waits in `approvals` for the user's
  // decision; without it (a window with no one to ask) every such call is refused.
  constructor(
    private readonly commands: McpCommands,
    private readonly kv: KV,
    private readonly tools: () => readonly McpTool[],
    private readonly askUser = false,
  ) {}

  enabled(): boolean {
    return readPref(this.kv, "mcpEnabled");
  }

  // Every tool of the registry, disabled ones included (for the list of tools in Settings).
  registry(): readonly McpTool[] {
    return this.tools();
  }

  async refresh(): Promise<void> {
    try {
      const [running, port] = await Promise.all([this.commands.mcpIsRunning(), this.commands.mcpPort()]);
      this.store.set((s) => ({ ...s, running, port }));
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
        const port = await this.commands.mcpPort();
        this.store.set((s) => ({ ...s, running: false, port }));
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
    const catalog = mcpCatalog(this.tools(), readPref(this.kv, "disabledToolIds"));
    this.lastCatalog = JSON.stringify(catalog);
    await this.commands.mcpSetCatalog({ catalog });
  }

  // Called after a change of the registry or of the disabled tools: a running
  // server gets the new catalog when it differs from the one it has.
  async republish(): Promise<void> {
    if (!this.enabled() || this.store.get().running !== true) return;
    const next = JSON.stringify(mcpCatalog(this.tools(), readPref(this.kv, "disabledToolIds")));
    if (next === this.lastCatalog) return;
    await this.publish().catch((err) => this.store.set((s) => ({ ...s, error: errorText(err) })));
  }

  decide(id: string, ok: boolean): void {
    const d = this.deciders.get(id);
    if (!d) return;
    this.deciders.delete(id);
    this.store.set((s) => ({ ...s, approvals: s.approvals.filter((a) => a.id !== id) }));
    d(ok);
  }

  private ask(call: McpToolCall, tool: McpTool, args: Record<string, unknown>): Promise<boolean> {
    if (!this.askUser) return Promise.resolve(false);
    const approval: McpApproval = {
      id: call.id, tool: tool.name, title: tool.title ?? tool.name, label: tool.approveLabel ?? "Allow",
      summary: tool.approvalSummary ? tool.approvalSummary(args) : JSON.stringify(args, null, 2),
    };
    return new Promise((resolve) => {
      this.deciders.set(call.id, resolve);
      this.store.set((s) => ({ ...s, approvals: [...s.approvals, approval] }));
    });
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
    const disabled = new Set(readPref(this.kv, "disabledToolIds"));
    let ok = false;
    let payload: string;
    const args = call.arguments && typeof call.arguments === "object" && !Array.isArray(call.arguments) ? (call.arguments as Record<string, unknown>) : {};
    if (!tool || disabled.has(tool.name) || MCP_LEFT_OUT.has(tool.name) || tool.needsPerson || tool.outside) {
      payload = `Unknown tool: ${call.name}`;
    } else if (toolWrites(tool) && !(await this.ask(call, tool, args))) {
      payload = MCP_DECLINED;
    } else {
      try {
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
