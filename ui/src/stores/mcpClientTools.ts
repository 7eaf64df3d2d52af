// The tools of the outside MCP servers this program is connected to, offered to
// the assistant while each connection lasts. Every one of them may change
// something elsewhere, so each call waits for the user's "Allow"; the call goes
// through the native connection registry with mcp_client_call.
import type { CommandClient } from "../bridge";
import type { McpClientsState, McpClientTool } from "./mcpClients";
import type { McpTool } from "./mcpServer";

type CallCommands = Pick<CommandClient, "mcpClientCall">;

export const MCP_TOOL_PREFIX = "mcp_";
const MAX_ID = 64;
const MAX_DESCRIPTION = 1000;
const MAX_ERROR = 2000;
const MAX_RESULT = 60_000;

const part = (s: string): string => s.toLowerCase().replace(/[^a-z0-9]+/g, "_");

// 32-bit FNV-1a over the UTF-8 bytes, in base 36.
export function fnv1a36(text: string): string {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(36);
}

// "mcp_<server>_<tool>"; a longer id is cut to make room for "_" and a hash of
// the server's id and the tool's name, so two long names of one server stay apart.
export function mcpToolId(serverName: string, serverId: string, toolName: string): string {
  const id = `${MCP_TOOL_PREFIX}${part(serverName)}_${part(toolName)}`;
  if (id.length <= MAX_ID) return id;
  const hash = fnv1a36(`${serverId}\u0000${toolName}`);
  return `${id.slice(0, MAX_ID - hash.length - 1)}_${hash}`;
}

// A tool result in MCP's content-part form as the model reads it.
export function mcpResultText(result: unknown): string {
  const r = result && typeof result === "object" ? (result as { content?: unknown; isError?: unknown }) : {};
  const parts = Array.isArray(r.content) ? r.content : [];
  const text = parts
    .map((p) => {
      const x = p && typeof p === "object" ? (p as Record<string, unknown>) : {};
      if (x.type === "text" && typeof x.text === "string") return x.text;
      if (x.type === "resource" || x.type === "resource_link") {
        const res = x.type === "resource" && x.resource && typeof x.resource === "object" ? (x.resource as Record<string, unknown>) : x;
        return `[Resource: ${typeof res.uri === "string" && res.uri ? res.uri : "unnamed"}]`;
      }
      return `[${typeof x.type === "string" ? x.type : "unknown"} content not shown]`;
    })
    .join("\n");
  if (r.isError === true) throw new Error(text.trim() ? text.slice(0, MAX_ERROR) : "The tool reported an error.");
  return text.length > MAX_RESULT ? `${text.slice(0, MAX_RESULT)}…` : text;
}

function schemaOf(value: unknown): Record<string, unknown> {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : { type: "object", properties: {} };
}

export function mcpClientTool(commands: CallCommands, server: { id: string; name: string }, listed: McpClientTool): McpTool {
  const title = `${server.name}: ${listed.name}`;
  return {
    name: mcpToolId(server.name, server.id, listed.name),
    // What its cards show: the id is for the model.
    title,
    description: `[From the "${server.name}" connection] ${listed.description ?? ""}`.slice(0, MAX_DESCRIPTION),
    inputSchema: schemaOf(listed.inputSchema),
    // Another program's tool: nothing here knows what it does, so it asks first.
    write: true,
    approveLabel: "Allow",
    approvalSummary: (args) => `${title}\n${JSON.stringify(args, null, 2)}`,
    async run(args) {
      const answer = await commands.mcpClientCall({ call: { serverId: server.id, tool: listed.name, args } });
      return mcpResultText(answer.result);
    },
  };
}

// The tools of every connected server, read afresh from the connections'
// state, so that a tool leaves with its connection.
export function connectedMcpTools(commands: CallCommands, state: McpClientsState): McpTool[] {
  const out: McpTool[] = [];
  const seen = new Set<string>();
  for (const entry of state.entries) {
    const status = state.status[entry.id];
    if (status?.state !== "connected") continue;
    for (const t of status.tools) {
      if (!t || typeof t.name !== "string" || !t.name) continue;
      const tool = mcpClientTool(commands, entry, t);
      if (seen.has(tool.name)) continue;
      seen.add(tool.name);
      out.push(tool);
    }
  }
  return out;
}
