// An outside MCP service over streamable HTTP, built on the protocol's reference
// SDK, for the program's HTTP client. Prints "listening <port>" once ready.
//
//   node http_server.mjs --mode sse|json --token TOKEN
//
// Every request must carry "Authorization: Bearer TOKEN" (else 401); the token
// "forbidden" gets 403. Sessions are kept; POST /forget drops them all, so the
// next request of a client names a session the server no longer knows.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";

const arg = (name) => { const i = process.argv.indexOf(`--${name}`); return i > 0 ? process.argv[i + 1] : undefined; };
const mode = arg("mode") ?? "sse";
const token = arg("token") ?? "secret";
const sessions = new Map();
const seenSessionIds = [];

function serverFor() {
  const server = new McpServer({ name: `peer-http-${mode}`, version: "1.0.0" });
  server.registerTool("echo", { description: "Says the text back", inputSchema: { text: z.string() }, annotations: { readOnlyHint: true } },
    async ({ text }, extra) => {
      // In the streaming mode a progress notification goes out before the answer.
      await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: "echoing" } }).catch(() => {});
      return { content: [{ type: "text", text: `echo: ${text}` }] };
    });
  server.registerTool("big", { description: "A long answer", inputSchema: { kib: z.number() } },
    async ({ kib }) => ({ content: [{ type: "text", text: "é".repeat(kib * 512) }] }));
  return server;
}

async function body(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString("utf8");
  return text ? JSON.parse(text) : undefined;
}

const httpServer = http.createServer(async (req, res) => {
  if (req.url === "/forget") {
    sessions.clear();
    res.writeHead(200).end();
    return;
  }
  if (req.url === "/sessions") {
    res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(seenSessionIds));
    return;
  }
  const auth = req.headers.authorization ?? "";
  if (auth === "Bearer forbidden") return res.writeHead(403).end();
  if (auth !== `Bearer ${token}`) return res.writeHead(401).end();
  try {
    const parsed = req.method === "POST" ? await body(req) : undefined;
    const sid = req.headers["mcp-session-id"];
    if (sid) seenSessionIds.push(sid);
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport) {
      if (sid || !isInitializeRequest(parsed)) {
        res.writeHead(404, { "Content-Type": "application/json" })
          .end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: mode === "json",
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      await serverFor().connect(transport);
    }
    await transport.handleRequest(req, res, parsed);
  } catch (e) {
    res.writeHead(500).end(String(e));
  }
});

httpServer.listen(0, "127.0.0.1", () => process.stdout.write(`listening ${httpServer.address().port}\n`));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
