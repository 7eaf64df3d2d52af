// A tool loop that runs without a person watching: a plan's research step.
// Only the tools it is given can run (the caller hands it reading tools), so
// nothing here waits for approval.
import type { ChatPart } from "../bridge/generated/nativeCommands";
import type { McpTool } from "./mcpServer";
import { resultText } from "./mcpServer";
import { parseToolCall, toolProtocolSection, toolResultText } from "./toolProtocol";

export type ToolMode = "native" | "text" | "none";

export interface StreamRequest {
  system: string;
  messages: { role: string; parts: ChatPart[] }[];
  temperature: number;
  tools: { name: string; description: string; inputSchema: Record<string, unknown>; readOnly: boolean }[];
}

export interface StreamAnswer {
  text: string;
  toolCalls: { id: string; name: string; args: unknown }[];
}

export interface LoopRequest {
  mode: ToolMode;
  system: string;
  user: string;
  temperature: number;
  tools: readonly McpTool[];
  maxPasses: number;
  stream: (r: StreamRequest) => Promise<StreamAnswer>;
  newId: () => string;
  cancelled?: () => boolean;
}

const argsOf = (a: unknown): Record<string, unknown> => (a && typeof a === "object" && !Array.isArray(a) ? (a as Record<string, unknown>) : {});

export async function headlessToolLoop(o: LoopRequest): Promise<{ text: string; passes: number }> {
  const messages: StreamRequest["messages"] = [{ role: "user", parts: [{ kind: "text", text: o.user }] }];
  const offered = o.mode === "none" ? [] : o.tools;
  let passes = 0;
  for (;;) {
    const last = passes >= o.maxPasses || offered.length === 0;
    let system = o.system;
    if (!last && o.mode === "text") system += `\n\n${toolProtocolSection(offered)}`;
    if (last && offered.length) system += `\n\nTool call budget exhausted (${passes} calls used). Finalise your answer now using what you have - do not call any more tools.`;
    const answer = await o.stream({
      system, messages, temperature: o.temperature,
      tools: !last && o.mode === "native" ? offered.map((t) => ({ name: t.name, description: t.description, inputSchema: t.inputSchema, readOnly: true })) : [],
    });
    let text = answer.text;
    let calls = answer.toolCalls;
    if (o.mode === "text" && !last) {
      const parsed = parseToolCall(answer.text, o.newId);
      text = parsed.text;
      calls = parsed.call ? [parsed.call] : [];
    }
    if (last || calls.length === 0 || o.cancelled?.()) return { text: text.trim(), passes };
    passes++;
    const results: { id: string; content: string; isError: boolean }[] = [];
    for (const c of calls) {
      const tool = offered.find((t) => t.name === c.name);
      try {
        if (!tool) throw new Error(`The tool ${c.name} is not available in this step.`);
        results.push({ id: c.id, content: resultText(await tool.run(argsOf(c.args))), isError: false });
      } catch (err) {
        results.push({ id: c.id, content: err instanceof Error ? err.message : String(err), isError: true });
      }
    }
    if (o.mode === "text") {
      messages.push({ role: "assistant", parts: [{ kind: "text", text: answer.text }] });
      messages.push({ role: "user", parts: [{ kind: "text", text: results.map((r) => toolResultText(r.id, r.content, r.isError)).join("\n") }] });
    } else {
      messages.push({
        role: "assistant",
        parts: [...(answer.text ? [{ kind: "text" as const, text: answer.text }] : []), ...calls.map((c) => ({ kind: "tool_call" as const, toolCallId: c.id, toolName: c.name, args: c.args }))],
      });
      messages.push({ role: "user", parts: results.map((r) => ({ kind: "tool_result" as const, toolCallId: r.id, content: r.content, isError: r.isError })) });
    }
  }
}
