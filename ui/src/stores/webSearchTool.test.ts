import { describe, expect, it } from "vitest";
import { fakeHost } from "../testing/fakeHost";
import { webSearchTool } from "./webSearchTool";

function setup(answers: Record<string, { ok: boolean; status: number; body: string }>) {
  const { host, calls } = fakeHost({
    http_fetch: (a) => {
      const url = String(a.url);
      const hit = Object.entries(answers).find(([prefix]) => url.startsWith(prefix));
      if (!hit) throw `unreachable: ${url}`;
      return { statusText: "", ...hit[1] };
    },
  });
  const tool = webSearchTool({ commands: host.commands, duckDuckGo: () => "http://127.0.0.1:9/ddg/", wikipedia: () => "http://127.0.0.1:9/wiki" });
  return { tool, calls };
}

const DDG = JSON.stringify({
  AbstractText: "The wombat is a marsupial.", AbstractSource: "Wikipedia", AbstractURL: "https://en.wikipedia.org/wiki/Wombat",
  RelatedTopics: [{ Text: "Common wombat - A species", FirstURL: "https://duckduckgo.com/Common_wombat" }, { Name: "Group", Topics: [{ Text: "Burrow - A hole", FirstURL: "https://duckduckgo.com/Burrow" }] }],
});
const WIKI = JSON.stringify({ query: { search: [{ title: "Wombat burrow", snippet: "A <span class=\"searchmatch\">wombat</span> &amp; its burrow" }] } });

describe("the web search tool", () => {
  it("joins DuckDuckGo's summary and links with Wikipedia's articles, at the addresses set", async () => {
    const { tool, calls } = setup({ "http://127.0.0.1:9/ddg/?q=wombat%20burrows": { ok: true, status: 200, body: DDG }, "http://127.0.0.1:9/wiki/w/api.php": { ok: true, status: 200, body: WIKI } });
    expect(await tool.run({ query: "wombat burrows" })).toEqual({
      query: "wombat burrows",
      summary: { text: "The wombat is a marsupial.", source: "Wikipedia", url: "https://en.wikipedia.org/wiki/Wombat" },
      links: [
        { title: "Common wombat", url: "https://duckduckgo.com/Common_wombat", snippet: "Common wombat - A species" },
        { title: "Burrow", url: "https://duckduckgo.com/Burrow", snippet: "Burrow - A hole" },
      ],
      wikipedia: [{ title: "Wombat burrow", url: "http://127.0.0.1:9/wiki/wiki/Wombat_burrow", snippet: "A wombat & its burrow" }],
    });
    expect(calls.map((c) => String(c.args.url))).toEqual([
      "http://127.0.0.1:9/ddg/?q=wombat%20burrows&format=json&no_html=1&skip_disambig=1",
      "http://127.0.0.1:9/wiki/w/api.php?action=query&list=search&format=json&srlimit=5&srsearch=wombat%20burrows",
    ]);
  });

  it("names a service that failed and fails only when both did", async () => {
    const half = setup({ "http://127.0.0.1:9/ddg/": { ok: false, status: 503, body: "" }, "http://127.0.0.1:9/wiki/": { ok: true, status: 200, body: WIKI } });
    expect(await half.tool.run({ query: "wombat" })).toMatchObject({ summary: null, failed: ["DuckDuckGo: HTTP 503"], wikipedia: [{ title: "Wombat burrow" }] });
    const none = setup({});
    await expect(none.tool.run({ query: "wombat" })).rejects.toThrow("The web search failed. ");
  });
});
