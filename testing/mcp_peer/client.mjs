// The protocol's reference client against one of the program's loopback MCP
// servers: connect with the bearer token, list the tools, call one, and check the
// refusals a client must meet (no or wrong token: 401; a foreign Host: 403).
// Prints one JSON object on stdout; exits non-zero on the first failed step.
//
//   node client.mjs --url http://127.0.0.1:PORT/mcp --token TOKEN --tool NAME --args JSON
//                   [--stale-token TOKEN]   (a token that must be refused: 401)
import http from "node:http";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

function options(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--")) throw new Error(`unexpected argument ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  return out;
}

const opt = options(process.argv.slice(2));
const url = new URL(opt.url);
const report = { steps: [] };
const step = (name, value) => report.steps.push({ name, ...value });

function connectWith(headers) {
  const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
  const client = new Client({ name: "mcp-peer", version: "1.0.0" });
  return { client, transport };
}

// A raw POST with node's own HTTP client, where the Host header can be anything.
function rawPost(headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, path: url.pathname, method: "POST", headers },
      (res) => {
        let data = "";
        res.on("data", (c) => (data += c));
        res.on("end", () => resolve({ status: res.statusCode, body: data }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

async function refusedStatus(headers) {
  const { client, transport } = connectWith(headers);
  try {
    await client.connect(transport);
    await client.close();
    return "connected";
  } catch (e) {
    // The transport's error carries the HTTP status as its code.
    return typeof e?.code === "number" ? e.code : String(e?.message ?? e);
  }
}

try {
  const { client, transport } = connectWith({ Authorization: `Bearer ${opt.token}` });
  await client.connect(transport);
  step("connect", { server: client.getServerVersion(), protocol: transport.protocolVersion ?? null });
  const listed = await client.listTools();
  step("listTools", { tools: listed.tools });
  if (opt.tool) {
    const called = await client.callTool({ name: opt.tool, arguments: JSON.parse(opt.args ?? "{}") });
    step("callTool", { result: called });
  }
  const unknown = await client.callTool({ name: "no_such_tool", arguments: {} }).then(
    (r) => ({ result: r }),
    (e) => ({ error: { code: e.code, message: e.message } }),
  );
  step("unknownTool", unknown);
  await client.close();

  step("noToken", { status: await refusedStatus({}) });
  step("wrongToken", { status: await refusedStatus({ Authorization: "Bearer 0123456789abcdef0123456789abcdef" }) });
  if (opt["stale-token"]) {
    step("staleToken", { status: await refusedStatus({ Authorization: `Bearer ${opt["stale-token"]}` }) });
  }
  const foreign = await rawPost(
    {
      Host: "evil.example",
      Authorization: `Bearer ${opt.token}`,
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
    },
    JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  );
  step("foreignHost", { status: foreign.status, body: foreign.body });
  process.stdout.write(JSON.stringify(report) + "\n");
} catch (e) {
  report.error = String(e?.stack ?? e);
  process.stdout.write(JSON.stringify(report) + "\n");
  process.exit(1);
}
