// One assistant turn as the page sees it: the events the native side streams on
// the turn's channel, folded into the answer so far, its tool calls (each waiting
// for approval when its tool changes something) and the turn's end.
import type { ChatPart } from "../bridge/generated/nativeCommands";
import { toolResultText } from "./toolProtocol";

export type ChatEvent =
  | { type: "delta"; text: string }
  | { type: "reasoning"; text: string }
  | { type: "error"; message: string; status: number | null; body: string | null }
  | { type: "usage"; inputTokens?: number; outputTokens?: number }
  | { type: "tool-call"; toolCallId: string; toolName: string; args: unknown }
  | { type: "inline-tool-call"; toolCallId: string; toolName: string; args: unknown }
  | { type: "model"; model: string }
  | { type: "done" };

export type ToolCallState = "awaiting-approval" | "running" | "done" | "failed" | "declined";

export interface ToolCallView {
  id: string;
  name: string;
  args: unknown;
  // Made by an agent tool that waits for the answer in this turn (else the
  // hosted model asked for it and gets the result in the next turn).
  inline: boolean;
  state: ToolCallState;
  result?: string;
  // A picture the tool made for the model (a data URL), sent with the result.
  image?: { mediaType: string; url: string };
}

export type TurnStatus = "streaming" | "done" | "error" | "cancelled";

export interface TurnState {
  text: string;
  reasoning: string;
  toolCalls: ToolCallView[];
  inputTokens?: number;
  outputTokens?: number;
  model?: string;
  status: TurnStatus;
  error?: string;
  // A short code the native side attaches to some failures ("cli-mcp-unavailable").
  errorCode?: string;
  // The turn is over and kept in its thread, cards and failure included.
  saved?: boolean;
}

export function startTurn(): TurnState {
  return { text: "", reasoning: "", toolCalls: [], status: "streaming" };
}

// `readOnly` says which tools may run without asking (in a chat: those that
// need no approval); an unknown tool asks.
export function reduceTurn(state: TurnState, event: ChatEvent, readOnly: (tool: string) => boolean): TurnState {
  if (state.status !== "streaming") return state;  // nothing follows the final event
  switch (event.type) {
    case "delta":
      return { ...state, text: state.text + event.text };
    case "reasoning":
      return { ...state, reasoning: state.reasoning + event.text };
    case "usage":
      return {
        ...state,
        ...(event.inputTokens !== undefined ? { inputTokens: event.inputTokens } : {}),
        ...(event.outputTokens !== undefined ? { outputTokens: event.outputTokens } : {}),
      };
    case "model":
      return { ...state, model: event.model };
    case "tool-call":
    case "inline-tool-call": {
      if (state.toolCalls.some((c) => c.id === event.toolCallId)) return state;
      const call: ToolCallView = {
        id: event.toolCallId, name: event.toolName, args: event.args, inline: event.type === "inline-tool-call",
        state: readOnly(event.toolName) ? "running" : "awaiting-approval",
      };
      return { ...state, toolCalls: [...state.toolCalls, call] };
    }
    case "done":
      return { ...state, status: "done" };
    case "error":
      return {
        ...state,
        status: event.message === "Cancelled" ? "cancelled" : "error",
        error: event.message,
        ...(event.body === "cli-mcp-unavailable" ? { errorCode: event.body } : {}),
      };
    default:
      return state;
  }
}

function setCall(state: TurnState, id: string, change: (c: ToolCallView) => ToolCallView | null): TurnState {
  let changed = false;
  const toolCalls = state.toolCalls.map((c) => {
    if (c.id !== id) return c;
    const next = change(c);
    if (!next) return c;
    changed = true;
    return next;
  });
  return changed ? { ...state, toolCalls } : state;
}

// What the model reads of a call the user declined.
export const DECLINED = "The user declined to run this action. Acknowledge briefly and do not retry it unless they ask.";

// Only a call that waits for approval can be approved or declined.
export function approveCall(state: TurnState, id: string): TurnState {
  return setCall(state, id, (c) => (c.state === "awaiting-approval" ? { ...c, state: "running" } : null));
}

export function declineCall(state: TurnState, id: string): TurnState {
  return setCall(state, id, (c) => (c.state === "awaiting-approval" ? { ...c, state: "declined", result: DECLINED } : null));
}

export function finishCall(state: TurnState, id: string, ok: boolean, result: string, image?: ToolCallView["image"]): TurnState {
  return setCall(state, id, (c) => (c.state === "running" ? { ...c, state: ok ? "done" : "failed", result, ...(image ? { image } : {}) } : null));
}

// Every call of a hosted model's turn has its answer (a result, a failure or a
// refusal): the next turn can carry them back.
export function callsSettled(state: TurnState): boolean {
  return state.toolCalls.every((c) => c.state === "done" || c.state === "failed" || c.state === "declined");
}

function images(calls: readonly ToolCallView[]): ChatPart[] {
  return calls.filter((c) => c.image && c.state === "done").map((c) => ({ kind: "image", mediaType: c.image!.mediaType, url: c.image!.url }));
}

// Calls read from the text of a finished answer (the text protocol): they
// join the turn as a model's calls do, answered in the next turn.
export function addCalls(state: TurnState, calls: { id: string; name: string; args: unknown }[], readOnly: (tool: string) => boolean): TurnState {
  const fresh = calls.filter((c) => !state.toolCalls.some((x) => x.id === c.id));
  if (!fresh.length) return state;
  return {
    ...state,
    toolCalls: [...state.toolCalls, ...fresh.map((c): ToolCallView => ({ id: c.id, name: c.name, args: c.args, inline: false, state: readOnly(c.name) ? "running" : "awaiting-approval" }))],
  };
}

// The messages a finished turn adds to its thread: the answer with the calls
// the model asked for and, when there are any, their results for the next turn.
// In the text protocol the answer keeps the call as the model wrote it
// (`rawText`) and the results go back as <tool_result> text.
export function turnMessages(state: TurnState, protocol: "native" | "text" = "native", rawText?: string): { role: string; parts: ChatPart[]; hidden?: boolean }[] {
  const hosted = state.toolCalls.filter((c) => !c.inline);
  const out: { role: string; parts: ChatPart[]; hidden?: boolean }[] = [];
  if (protocol === "text") {
    const text = rawText ?? state.text;
    if (text) out.push({ role: "assistant", parts: [{ kind: "text", text }] });
    if (hosted.length) {
      out.push({ role: "user", parts: [{ kind: "text", text: hosted.map((c) => toolResultText(c.id, c.result ?? "", c.state !== "done")).join("\n") }, ...images(hosted)], hidden: true });
    }
    return out;
  }
  const parts: ChatPart[] = [];
  if (state.text) parts.push({ kind: "text", text: state.text });
  for (const c of hosted) parts.push({ kind: "tool_call", toolCallId: c.id, toolName: c.name, args: c.args });
  if (parts.length) out.push({ role: "assistant", parts });
  if (hosted.length) {
    out.push({
      role: "user",
      parts: hosted.map((c) => ({ kind: "tool_result", toolCallId: c.id, content: c.result ?? "", isError: c.state !== "done" })),
    });
    // Pictures follow in a message of their own: a message of tool results
    // carries nothing else to every provider.
    const pictures = images(hosted);
    if (pictures.length) out.push({ role: "user", parts: [{ kind: "text", text: "The pictures the tools made:" }, ...pictures], hidden: true });
  }
  return out;
}
