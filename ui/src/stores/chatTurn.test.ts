import { describe, expect, it } from "vitest";
import { approveCall, callsSettled, declineCall, finishCall, reduceTurn, startTurn, turnMessages, type ChatEvent, type TurnState } from "./chatTurn";

const readOnly = (name: string) => name === "search_library" || name === "read_paper";
const fold = (events: ChatEvent[]): TurnState => events.reduce((s, e) => reduceTurn(s, e, readOnly), startTurn());

// What each provider sends on the channel for one answer, as the native side writes it.
const RECORDED: Record<string, ChatEvent[]> = {
  ollama: [
    { type: "delta", text: "Hé" }, { type: "delta", text: "llo" },
    { type: "usage", inputTokens: 12, outputTokens: 3 }, { type: "done" },
  ],
  anthropic: [
    { type: "usage", inputTokens: 12, outputTokens: 1 }, { type: "reasoning", text: "Let me think." },
    { type: "delta", text: "Looking" }, { type: "delta", text: " it up." },
    { type: "tool-call", toolCallId: "toolu_1", toolName: "search_library", args: { query: "graph neural networks", limit: 5 } },
    { type: "usage", outputTokens: 3 }, { type: "done" },
  ],
  openai: [
    { type: "delta", text: "Sure." },
    { type: "tool-call", toolCallId: "call_1", toolName: "read_paper", args: { paperId: "p1" } },
    { type: "tool-call", toolCallId: "call_2", toolName: "edit_note", args: { path: "a.md" } },
    { type: "usage", inputTokens: 12, outputTokens: 3 }, { type: "done" },
  ],
  openrouter: [
    { type: "model", model: "b/answered" }, { type: "delta", text: "Hi" },
    { type: "usage", inputTokens: 12, outputTokens: 3 }, { type: "done" },
  ],
  "claude-code-cli": [
    { type: "reasoning", text: "Reading." },
    { type: "inline-tool-call", toolCallId: "cli_0123", toolName: "search_library", args: { query: "x" } },
    { type: "delta", text: "Found it." }, { type: "done" },
  ],
};

describe("the chat turn reducer", () => {
  const FOLDED: Record<string, { text: string; reasoning: string; calls: [string, string, boolean][] }> = {
    ollama: { text: "Héllo", reasoning: "", calls: [] },
    anthropic: { text: "Looking it up.", reasoning: "Let me think.", calls: [["toolu_1", "running", false]] },
    openai: { text: "Sure.", reasoning: "", calls: [["call_1", "running", false], ["call_2", "awaiting-approval", false]] },
    openrouter: { text: "Hi", reasoning: "", calls: [] },
    "claude-code-cli": { text: "Found it.", reasoning: "Reading.", calls: [["cli_0123", "running", true]] },
  };
  it.each(Object.entries(RECORDED))("folds %s's sequence", (provider, events) => {
    const s = fold(events);
    expect(s.status).toBe("done");
    expect({ text: s.text, reasoning: s.reasoning, calls: s.toolCalls.map((c) => [c.id, c.state, c.inline]) }).toEqual(FOLDED[provider]);
  });

  it("keeps the last usage counts and the answering model", () => {
    const s = fold(RECORDED.anthropic);
    expect(s.inputTokens).toBe(12);
    expect(s.outputTokens).toBe(3);
    expect(fold(RECORDED.openrouter).model).toBe("b/answered");
  });

  it("ends on the final event and ignores anything after it", () => {
    const s = fold([{ type: "delta", text: "a" }, { type: "error", message: "HTTP 500 - x", status: 500, body: "x" }, { type: "delta", text: "b" }, { type: "done" }]);
    expect(s).toMatchObject({ status: "error", text: "a", error: "HTTP 500 - x" });
    expect(fold([{ type: "delta", text: "a" }, { type: "error", message: "Cancelled", status: null, body: null }]).status).toBe("cancelled");
    expect(fold([{ type: "error", message: "Claude Code didn't connect to Orvanta's tools.", status: null, body: "cli-mcp-unavailable" }]).errorCode)
      .toBe("cli-mcp-unavailable");
  });

  it("runs read-only tools at once and asks before the others", () => {
    let s = fold(RECORDED.openai);
    expect(s.toolCalls.map((c) => [c.name, c.state])).toEqual([["read_paper", "running"], ["edit_note", "awaiting-approval"]]);
    expect(callsSettled(s)).toBe(false);
    // A running call cannot be declined, and finishing a waiting one does nothing.
    expect(declineCall(s, "call_1")).toBe(s);
    expect(finishCall(s, "call_2", true, "x")).toBe(s);
    s = finishCall(s, "call_1", true, "{\"title\":\"T\"}");
    s = approveCall(s, "call_2");
    expect(s.toolCalls[1].state).toBe("running");
    expect(approveCall(s, "call_2")).toBe(s);
    s = finishCall(s, "call_2", false, "No such note.");
    expect(callsSettled(s)).toBe(true);
    expect(turnMessages(s)).toEqual([
      { role: "assistant", parts: [
        { kind: "text", text: "Sure." },
        { kind: "tool_call", toolCallId: "call_1", toolName: "read_paper", args: { paperId: "p1" } },
        { kind: "tool_call", toolCallId: "call_2", toolName: "edit_note", args: { path: "a.md" } },
      ] },
      { role: "user", parts: [
        { kind: "tool_result", toolCallId: "call_1", content: "{\"title\":\"T\"}", isError: false },
        { kind: "tool_result", toolCallId: "call_2", content: "No such note.", isError: true },
      ] },
    ]);
  });

  it("answers a declined call with the refusal, and keeps an agent's calls out of the next turn", () => {
    let s = fold([{ type: "tool-call", toolCallId: "w", toolName: "write_note", args: {} }, { type: "done" }]);
    s = declineCall(s, "w");
    expect(s.toolCalls[0]).toMatchObject({ state: "declined", result: "The user declined to run this action. Acknowledge briefly and do not retry it unless they ask." });
    expect(turnMessages(s)[1].parts[0]).toMatchObject({ kind: "tool_result", isError: true });
    const inline = fold(RECORDED["claude-code-cli"]);
    expect(inline.toolCalls[0]).toMatchObject({ inline: true, state: "running" });
    expect(turnMessages(inline)).toEqual([{ role: "assistant", parts: [{ kind: "text", text: "Found it." }] }]);
  });

  it("takes a repeated call once", () => {
    const call: ChatEvent = { type: "tool-call", toolCallId: "c", toolName: "search_library", args: {} };
    expect(fold([call, call]).toolCalls).toHaveLength(1);
  });
});
