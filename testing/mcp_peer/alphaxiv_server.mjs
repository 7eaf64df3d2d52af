// A stand-in for the alphaXiv service, for the program's alphaXiv integration:
// its OAuth routes, its MCP endpoint (the protocol's reference SDK) with the
// tools the program calls, and paper pages. Prints "listening <port>" once ready.
//
//   node alphaxiv_server.mjs [--mode sse|json] [--key KEY]
//
// OAuth: /auth/oauth2/register, authorize (redirects to the registered loopback
// URI with code and state), token (authorization_code with the S256 check, and
// refresh_token, rotated), userinfo and revoke. MCP at /mcp/v1 for the API key
// and the issued access tokens. Paper pages at /abs/<id>.
//
// Test control, on the same port: POST /_control with a JSON object of settings
// (below), GET /_log for what the service received, POST /_reset.
import http from "node:http";
import { createHash, randomUUID } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";

const arg = (name) => { const i = process.argv.indexOf(`--${name}`); return i > 0 ? process.argv[i + 1] : undefined; };
const mode = arg("mode") ?? "json";
const apiKey = arg("key") ?? "ax-test-key";

let control;
let log;
let pagesInFlight = 0;
let maxPagesInFlight = 0;
let clients, codes, accessTokens, refreshTokens, folders, notes;
function reset() {
  control = {
    // the next N MCP requests answer 401 (drives the forced refresh)
    refuseNext: 0,
    // the token endpoint's lifetime of access tokens, in seconds (null: none sent)
    expiresIn: 3600,
    // the registration answers {status, body} instead of a client id
    registerReply: null,
    // the authorize step answers with this error instead of a code
    authorizeError: null,
    // the authorize step sends back another state
    wrongState: false,
    // refresh answers 400
    refuseRefresh: false,
    // ms before a page of /abs/ answers; by id
    pageDelayMs: {},
    // ids whose pages answer 404
    missingPages: [],
    // the hot feed's answer text, replacing the default
    hotText: null,
    // pages of 3 MiB by id: "early" with the head first, "late" with 1.5 MiB before the tags
    bigPages: {},
  };
  log = [];
  maxPagesInFlight = 0;
  clients = new Map();
  codes = new Map();
  accessTokens = new Set();
  refreshTokens = new Map();  // token -> {clientId, live}
  folders = [
    { folder_id: "f-reading", name: "Reading", type: "custom", parent_id: null, papers: [
      { universal_paper_id: "2401.01234", title: "A Study of Things", publication_date: "2024-01-15T00:00:00Z" },
    ] },
    { folder_id: "f-later", name: "Later", type: "custom", parent_id: "f-reading", papers: [] },
  ];
  notes = new Map([["2401.01234", "The user's notes on 2401.01234:\nGood baseline.\nCheck table 2."]]);
}
reset();

const hotPapers = () => ({ papers: [
  { universal_paper_id: "2401.01234" },
  { universal_paper_id: "2401.01234" },
  { universal_paper_id: "neural-scaling.laws-revisited" },
  { universal_paper_id: "abc123.page-paper" },
  { title: "no id" },
] });

function libraryAnswer(args) {
  const answer = { folders: folders.map((f) => ({ ...f, paper_count: f.papers.length, papers: args.include_papers ? f.papers : undefined })) };
  if (Array.isArray(args.paper_ids_or_urls)) {
    answer.paper_membership = args.paper_ids_or_urls.map((id) => ({
      paper: id,
      in_folders: folders.filter((f) => f.papers.some((p) => p.universal_paper_id === id)).map((f) => ({ folder_id: f.folder_id, name: f.name })),
    }));
  }
  return answer;
}

const text = (t) => ({ content: [{ type: "text", text: t }] });

function serverFor() {
  const server = new McpServer({ name: "alphaxiv-fake", version: "1.0.0" });
  const tool = (name, readOnly, shape, body) => server.registerTool(name,
    { description: `alphaXiv ${name}`, inputSchema: shape, annotations: { readOnlyHint: readOnly } },
    async (args) => { log.push({ kind: "tool", tool: name, args }); return body(args); });
  tool("get_hot_feed", true, { limit: z.number().optional() }, async () => text(control.hotText ?? JSON.stringify(hotPapers())));
  tool("get_for_you_feed", true, { limit: z.number().optional() }, async () => text("not json at all"));
  tool("list_followed_researchers", true, {}, async () => text(JSON.stringify({ researchers: [
    { slug: "ada", name: "Ada Lovelace" }, { name: "no slug" }, { slug: "alan", name: "Alan Turing" }] })));
  tool("get_researcher_papers", true, { researchers: z.array(z.string()), sort: z.string().optional(),
    limit_per_researcher: z.number().optional(), published_after: z.string().optional() }, async () => text([
    "Papers of the researchers you follow:",
    "## Ada Lovelace [SLUG=ada]",
    "- [ID=2402.00001] **Engines of Thought** (2024-02-01)",
    "- [ID=2403.00002] **Later Work** (2024-03-05)",
    "## Alan Turing [SLUG=alan]",
    "- [ID=turing.morphogenesis] **On Patterns**",
  ].join("\n")));
  tool("discover_papers", true, { keywords: z.array(z.string()), question: z.string(), difficulty: z.number() }, async () => text([
    "Here are papers that match:",
    "1. [ID=2401.01234] **A Study of Things** (cs.LG). Published 2024-01-15 by A. One, B. Two · 1,204 views · 37 votes: We study things.",
    "2. [ID=abc123.page-paper] **Only a title**",
    "- [ID=skipped] **Bulleted**",
  ].join("\n")));
  tool("list_library", true, { include_papers: z.boolean().optional(), paper_ids_or_urls: z.array(z.string()).optional() },
    async (args) => text(JSON.stringify(libraryAnswer(args))));
  tool("get_paper_notes", true, { paper_id_or_url: z.string() }, async ({ paper_id_or_url }) =>
    text(notes.get(paper_id_or_url) ?? `The user has no notes on ${paper_id_or_url}.`));
  tool("save_papers_to_folder", false, { paper_ids_or_urls: z.array(z.string()), folder_id: z.string().optional() },
    async ({ paper_ids_or_urls, folder_id }) => {
      const f = folders.find((x) => x.folder_id === (folder_id ?? folders[0].folder_id));
      if (!f) return { content: [{ type: "text", text: "No such folder." }], isError: true };
      for (const id of paper_ids_or_urls) if (!f.papers.some((p) => p.universal_paper_id === id)) f.papers.push({ universal_paper_id: id });
      return text(`Saved ${paper_ids_or_urls.length} paper(s) to ${f.name}.`);
    });
  tool("remove_papers_from_folder", false, { paper_ids_or_urls: z.array(z.string()), folder_id: z.string() },
    async ({ paper_ids_or_urls, folder_id }) => {
      const f = folders.find((x) => x.folder_id === folder_id);
      if (!f) return { content: [{ type: "text", text: "No such folder." }], isError: true };
      f.papers = f.papers.filter((p) => !paper_ids_or_urls.includes(p.universal_paper_id));
      return text(`Removed ${paper_ids_or_urls.length} paper(s) from ${f.name}.`);
    });
  tool("broken_answer", true, {}, async () => ({ content: [{ type: "image", data: "", mimeType: "image/png" }, { type: "text", text: "{\"half\": " }] }));
  return server;
}

async function rawBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks).toString("utf8");
}
const json = (res, status, value) => res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(value));
const s256 = (verifier) => createHash("sha256").update(verifier, "ascii").digest("base64url");
const loopback = (uri) => /^http:\/\/127\.0\.0\.1:\d+\/callback$/.test(uri);

const sessions = new Map();
let origin = "";

async function oauth(req, res, url) {
  const path = url.pathname;
  if (path === "/auth/oauth2/register" && req.method === "POST") {
    const body = JSON.parse(await rawBody(req));
    log.push({ kind: "register", body });
    if (control.registerReply) {
      const { status, body: replyBody, contentType } = control.registerReply;
      return res.writeHead(status, { "Content-Type": contentType ?? "application/json" }).end(replyBody);
    }
    if (!Array.isArray(body.redirect_uris) || body.redirect_uris.length !== 1 || !loopback(body.redirect_uris[0])) {
      return json(res, 400, { error: "invalid_redirect_uri", error_description: "The redirect address must be the loopback callback." });
    }
    const clientId = `client-${randomUUID()}`;
    clients.set(clientId, { redirectUri: body.redirect_uris[0] });
    return json(res, 201, { client_id: clientId, client_name: body.client_name });
  }
  if (path === "/auth/oauth2/authorize" && req.method === "GET") {
    const q = url.searchParams;
    log.push({ kind: "authorize", query: Object.fromEntries(q) });
    const client = clients.get(q.get("client_id"));
    if (!client || client.redirectUri !== q.get("redirect_uri") || q.get("response_type") !== "code" ||
        q.get("code_challenge_method") !== "S256" || q.get("resource") !== `${origin}/mcp/v1` || !q.get("state")) {
      return res.writeHead(400, { "Content-Type": "text/plain" }).end("bad authorization request");
    }
    const back = new URL(client.redirectUri);
    back.searchParams.set("state", control.wrongState ? "not-the-state" : q.get("state"));
    if (control.authorizeError) {
      back.searchParams.set("error", control.authorizeError.error);
      if (control.authorizeError.description) back.searchParams.set("error_description", control.authorizeError.description);
    } else {
      const code = `code-${randomUUID()}`;
      codes.set(code, { clientId: q.get("client_id"), redirectUri: client.redirectUri, challenge: q.get("code_challenge") });
      back.searchParams.set("code", code);
    }
    return res.writeHead(302, { Location: back.toString() }).end();
  }
  if (path === "/auth/oauth2/token" && req.method === "POST") {
    const form = new URLSearchParams(await rawBody(req));
    log.push({ kind: "token", form: Object.fromEntries(form) });
    if (form.get("resource") !== `${origin}/mcp/v1`) return json(res, 400, { error: "invalid_target" });
    const issue = (clientId) => {
      const access = `at-${randomUUID()}`;
      const refresh = `rt-${randomUUID()}`;
      accessTokens.add(access);
      refreshTokens.set(refresh, { clientId, live: true });
      const answer = { access_token: access, token_type: "Bearer", refresh_token: refresh };
      if (control.expiresIn !== null) answer.expires_in = control.expiresIn;
      return json(res, 200, answer);
    };
    if (form.get("grant_type") === "authorization_code") {
      const grant = codes.get(form.get("code"));
      codes.delete(form.get("code"));
      if (!grant || grant.clientId !== form.get("client_id") || grant.redirectUri !== form.get("redirect_uri") ||
          s256(form.get("code_verifier") ?? "") !== grant.challenge) {
        return json(res, 400, { error: "invalid_grant", error_description: "The sign-in code or its verifier didn't match." });
      }
      return issue(grant.clientId);
    }
    if (form.get("grant_type") === "refresh_token") {
      const held = refreshTokens.get(form.get("refresh_token"));
      if (control.refuseRefresh || !held || !held.live || held.clientId !== form.get("client_id")) {
        return json(res, 401, { error: "invalid_grant" });
      }
      held.live = false;  // rotated: each refresh token works once
      return issue(held.clientId);
    }
    return json(res, 400, { error: "unsupported_grant_type" });
  }
  if (path === "/auth/oauth2/userinfo") {
    const auth = req.headers.authorization ?? "";
    log.push({ kind: "userinfo" });
    if (!accessTokens.has(auth.replace(/^Bearer /, ""))) return json(res, 401, { error: "invalid_token" });
    return json(res, 200, { sub: "u1", name: "  Ada Reader ", email: "ada@example.org" });
  }
  if (path === "/auth/oauth2/revoke" && req.method === "POST") {
    const form = new URLSearchParams(await rawBody(req));
    log.push({ kind: "revoke", form: Object.fromEntries(form) });
    const t = form.get("token");
    accessTokens.delete(t);
    if (refreshTokens.has(t)) refreshTokens.get(t).live = false;
    return res.writeHead(200).end();
  }
  return false;
}

function page(res, id) {
  log.push({ kind: "page", id });
  if (control.missingPages.includes(id)) return res.writeHead(404).end("gone");
  const title = id.includes("scaling") ? "Neural Scaling &amp;amp; Laws" : `Page of ${id}`;
  const big = control.bigPages[id];
  if (big) {
    const pad = "<!--" + "x".repeat(big === "late" ? 1536 * 1024 : 16) + "-->";
    const head = `<head>${pad}<meta name="citation_title" content="Page of ${id}"></head>`;
    return res.writeHead(200, { "Content-Type": "text/html" }).end(`<html>${head}<body>${"y".repeat(3 << 20)}</body></html>`);
  }
  pagesInFlight += 1;
  maxPagesInFlight = Math.max(maxPagesInFlight, pagesInFlight);
  const send = () => (pagesInFlight -= 1, res).writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(
    `<!doctype html><html><head><meta name="description" content="About ${id}">` +
    `<meta name="citation_title" content="${title}"><meta name="citation_author" content="A. Writer">` +
    `<meta name="citation_publication_date" content="2023/07/09"></head><body>` +
    `<meta name="citation_title" content="not in the head"></body></html>`);
  const delay = control.pageDelayMs[id] ?? 0;
  if (delay) setTimeout(send, delay); else send();
}

const httpServer = http.createServer(async (req, res) => {
  const url = new URL(req.url, origin);
  try {
    if (url.pathname === "/_control" && req.method === "POST") {
      Object.assign(control, JSON.parse(await rawBody(req)));
      return json(res, 200, control);
    }
    if (url.pathname === "/_log") return json(res, 200, log);
    if (url.pathname === "/_pages") return json(res, 200, { maxInFlight: maxPagesInFlight });
    if (url.pathname === "/_reset") { reset(); sessions.clear(); return json(res, 200, {}); }
    if (url.pathname.startsWith("/auth/oauth2/")) {
      if ((await oauth(req, res, url)) !== false) return;
      return res.writeHead(404).end();
    }
    if (url.pathname.startsWith("/abs/")) return page(res, decodeURIComponent(url.pathname.slice(5)));
    if (url.pathname !== "/mcp/v1") return res.writeHead(404).end();
    const bearer = (req.headers.authorization ?? "").replace(/^Bearer /, "");
    if (bearer !== apiKey && !accessTokens.has(bearer)) { log.push({ kind: "refused", bearer }); return res.writeHead(401).end(); }
    if (control.refuseNext > 0) {
      control.refuseNext -= 1;
      accessTokens.delete(bearer);  // as an expired token: refused until refreshed
      log.push({ kind: "refused", bearer });
      return res.writeHead(401).end();
    }
    const parsed = req.method === "POST" ? JSON.parse((await rawBody(req)) || "null") : undefined;
    const sid = req.headers["mcp-session-id"];
    if (parsed && parsed.method === "initialize") log.push({ kind: "initialize", bearer, clientInfo: parsed.params?.clientInfo });
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport) {
      if (sid || !isInitializeRequest(parsed)) return json(res, 404, { jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null });
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: mode === "json",
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      await serverFor().connect(transport);
    }
    await transport.handleRequest(req, res, parsed);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  }
});

httpServer.listen(0, "127.0.0.1", () => {
  origin = `http://127.0.0.1:${httpServer.address().port}`;
  process.stdout.write(`listening ${httpServer.address().port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
