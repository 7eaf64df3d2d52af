// An outside MCP server over standard I/O, built on the protocol's reference SDK,
// for the program's standard-I/O client to start.
//
//   node stdio_server.mjs           the SDK's McpServer: tools "echo" and "env_path"
//   node stdio_server.mjs --paged   a low-level Server: "tools/list" pages without end
//                                   through nextCursor; before each answer it sends its
//                                   own ping and a notification; "crash" exits mid-call;
//                                   "flood" writes a line longer than the client takes
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";

// Diagnostics on standard error, as real servers write them: the client never reads them.
process.stderr.write("mcp peer: starting\n".repeat(2000));

if (process.argv.includes("--paged")) {
  const server = new Server({ name: "peer-paged", version: "1.0.0" }, { capabilities: { tools: {}, logging: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    const page = Number(request.params?.cursor ?? "0");
    await server.ping().catch(() => {});
    await server.sendLoggingMessage({ level: "info", data: `page ${page}` }).catch(() => {});
    return {
      tools: [{ name: `tool_${page}`, description: `page ${page}`, inputSchema: { type: "object" }, annotations: { readOnlyHint: page % 2 === 0 } }],
      nextCursor: String(page + 1),
    };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    if (request.params.name === "crash") process.exit(3);
    if (request.params.name === "flood") {
      process.stdout.write("x".repeat(17 * 1024 * 1024) + "\n");
      return { content: [] };
    }
    return { content: [{ type: "text", text: `called ${request.params.name}` }] };
  });
  await server.connect(new StdioServerTransport());
} else {
  const server = new McpServer({ name: "peer", version: "1.0.0" });
  server.registerTool("echo", { description: "Says the text back", inputSchema: { text: z.string() }, annotations: { readOnlyHint: true } },
    async ({ text }) => ({ content: [{ type: "text", text: `echo: ${text}` }] }));
  server.registerTool("env_path", { description: "The search path the server was started with" },
    async () => ({ content: [{ type: "text", text: process.env.PATH ?? "" }] }));
  await server.connect(new StdioServerTransport());
}
