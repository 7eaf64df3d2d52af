// The assistant's web search: DuckDuckGo's instant answer (a summary and its
// related links) and Wikipedia's article search, asked at once. Both addresses
// are settings.
import type { CommandClient } from "../bridge";
import { errorText } from "../bridge/api";
import type { McpTool } from "./mcpServer";

export interface WebSearchDeps {
  commands: Pick<CommandClient, "httpFetch">;
  duckDuckGo: () => string;
  wikipedia: () => string;
}

const base = (u: string) => u.replace(/\/+$/, "");
const plain = (html: string) => html.replace(/<[^>]*>/g, "").replace(/&quot;/g, '"').replace(/&amp;/g, "&").replace(/&#39;/g, "'").replace(/\s+/g, " ").trim();

interface Link { title: string; url: string; snippet?: string }

async function getJson(d: WebSearchDeps, url: string): Promise<unknown> {
  const r = await d.commands.httpFetch({ url, init: { method: "GET", headers: { Accept: "application/json" } } });
  if (!r.ok) throw new Error(`HTTP ${r.status}${r.statusText ? ` ${r.statusText}` : ""}`);
  return JSON.parse(r.body) as unknown;
}

function topics(list: unknown, out: Link[]): void {
  for (const t of Array.isArray(list) ? list : []) {
    const o = t && typeof t === "object" ? (t as Record<string, unknown>) : {};
    if (Array.isArray(o.Topics)) topics(o.Topics, out);
    else if (typeof o.Text === "string" && typeof o.FirstURL === "string") out.push({ title: o.Text.split(" - ")[0].slice(0, 120), url: o.FirstURL, snippet: o.Text.slice(0, 300) });
  }
}

export function webSearchTool(d: WebSearchDeps): McpTool {
  return {
    name: "web_search",
    title: "Web search",
    description: "Searches the web: a short summary and links from DuckDuckGo, and matching Wikipedia articles.",
    inputSchema: { type: "object", properties: { query: { type: "string" }, limit: { type: "integer", minimum: 1, maximum: 10 } }, required: ["query"] },
    write: false,
    async run(args) {
      const query = typeof args.query === "string" ? args.query.trim() : "";
      if (!query) throw new Error('The argument "query" must be a non-empty text.');
      const limit = typeof args.limit === "number" ? Math.min(10, Math.max(1, Math.round(args.limit))) : 5;
      const q = encodeURIComponent(query);
      const failed: string[] = [];
      const [ddg, wiki] = await Promise.all([
        getJson(d, `${base(d.duckDuckGo())}/?q=${q}&format=json&no_html=1&skip_disambig=1`).catch((err) => { failed.push(`DuckDuckGo: ${errorText(err)}`); return null; }),
        getJson(d, `${base(d.wikipedia())}/w/api.php?action=query&list=search&format=json&srlimit=${limit}&srsearch=${q}`).catch((err) => { failed.push(`Wikipedia: ${errorText(err)}`); return null; }),
      ]);
      const o = ddg && typeof ddg === "object" ? (ddg as Record<string, unknown>) : {};
      const summary = typeof o.AbstractText === "string" && o.AbstractText ? { text: o.AbstractText, source: typeof o.AbstractSource === "string" ? o.AbstractSource : null, url: typeof o.AbstractURL === "string" ? o.AbstractURL : null } : null;
      const links: Link[] = [];
      topics(o.RelatedTopics, links);
      const search = (wiki as { query?: { search?: { title?: string; snippet?: string }[] } } | null)?.query?.search ?? [];
      const articles: Link[] = search.filter((x) => typeof x.title === "string").map((x) => ({
        title: x.title!, url: `${base(d.wikipedia())}/wiki/${encodeURIComponent(x.title!.replace(/ /g, "_"))}`, snippet: plain(x.snippet ?? ""),
      }));
      if (failed.length === 2) throw new Error(`The web search failed. ${failed.join("; ")}`);
      return { query, summary, links: links.slice(0, limit), wikipedia: articles.slice(0, limit), ...(failed.length ? { failed } : {}) };
    },
  };
}
