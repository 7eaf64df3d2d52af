import { describe, expect, it } from "vitest";
import { looksLikeToolCall, parseToolCall, toolProtocolSection, toolResultText } from "./toolProtocol";

const ids = () => {
  let n = 0;
  return () => `gen${++n}`;
};

describe("reading a call written as text", () => {
  it.each<[string, string, { name: string; id: string; args: Record<string, unknown> } | null, string, boolean?]>([
    ["a plain call", 'Let me look.\n<tool_call name="search_library" id="c1">\n{"query": "wombat"}\n</tool_call>',
      { name: "search_library", id: "c1", args: { query: "wombat" } }, "Let me look."],
    ["attributes in the other order, single quotes", "<tool_call id='c2' name='read_note'>{\"path\": \"a.md\"}</tool_call>",
      { name: "read_note", id: "c2", args: { path: "a.md" } }, ""],
    ["no id: one is made", '<tool_call name="list_boards">{}</tool_call>', { name: "list_boards", id: "gen1", args: {} }, ""],
    ["an empty body is no arguments", '<tool_call name="list_boards" id="x"></tool_call>', { name: "list_boards", id: "x", args: {} }, ""],
    ["JSON in a code fence", '<tool_call name="web_search" id="w">\n```json\n{"query": "q"}\n```\n</tool_call>', { name: "web_search", id: "w", args: { query: "q" } }, ""],
    ["the name inside the JSON", '<tool_call id="n">{"name": "read_file", "arguments": {"path": "x.txt"}}</tool_call>', { name: "read_file", id: "n", args: { path: "x.txt" } }, ""],
    ["no closing tag: the rest is the body", 'Ok <tool_call name="search_notes" id="o">{"query": "ideas"}', { name: "search_notes", id: "o", args: { query: "ideas" } }, "Ok"],
    ["only the first of two calls", '<tool_call name="a" id="1">{}</tool_call>\n<tool_call name="b" id="2">{}</tool_call>', { name: "a", id: "1", args: {} }, ""],
    ["no call at all", "Wombats dig burrows.", null, "Wombats dig burrows."],
    ["broken JSON", '<tool_call name="search_library" id="b">{query: wombat}</tool_call>', null, "", true],
    ["an array is not arguments", '<tool_call name="search_library" id="b">["wombat"]</tool_call>', null, "", true],
    ["no name anywhere", '<tool_call id="b">{"query": "x"}</tool_call>', null, "", true],
  ])("%s", (_label, answer, call, text, error) => {
    const r = parseToolCall(answer, ids());
    expect(r.call).toEqual(call);
    expect(r.text).toBe(text);
    expect(!!r.error).toBe(!!error);
  });
});

describe("an answer that tried to call a tool", () => {
  const names = ["search_library", "read_note"];
  it.each<[string, boolean]>([
    ["I will make a tool call to search.", true],
    ["Tool_call: search_library", true],
    ["tool-call please", true],
    ['search_library({"query": "x"})', true],
    ['read_note: {"path": "a.md"}', true],
    ["search_library {query}", true],
    ["I searched the library for wombats.", false],
    ["The read_note tool reads notes.", false],
  ])("%s", (answer, expected) => {
    expect(looksLikeToolCall(answer, names)).toBe(expected);
  });
});

describe("the protocol as the model reads it", () => {
  it("lists each tool with its arguments, and results come back by id", () => {
    const section = toolProtocolSection([{
      name: "read_note", description: "Reads a note.",
      inputSchema: { type: "object", properties: { path: { type: "string", description: "The note" }, from: { type: "integer" } }, required: ["path"] },
    }]);
    expect(section).toContain("- read_note: Reads a note.\n  Arguments: path (string, required) - The note; from (integer)");
    expect(section).toContain("One call per answer");
    expect(toolResultText("c1", "found 2", false)).toBe('<tool_result id="c1">\nfound 2\n</tool_result>');
    expect(toolResultText('c"1', "no index", true)).toBe('<tool_result id="c1">\n{"error":"no index"}\n</tool_result>');
  });
});
