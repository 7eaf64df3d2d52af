// Tool calls written as text, for models that cannot call tools themselves: the
// system prompt teaches one call per answer as a <tool_call> element holding a
// JSON object; the page parses it from the answer, runs the tool and hands the
// result back as a <tool_result> element in the next user message. An answer
// that plainly tried to call a tool in some other form is rewritten once by a
// formatter prompt.

export interface ProtocolTool {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
}

export interface TextCall {
  id: string;
  name: string;
  args: Record<string, unknown>;
}

function argsLine(schema: Record<string, unknown>): string {
  const props = schema.properties && typeof schema.properties === "object" ? (schema.properties as Record<string, Record<string, unknown>>) : {};
  const required = new Set(Array.isArray(schema.required) ? (schema.required as string[]) : []);
  const names = Object.keys(props);
  if (!names.length) return "no arguments";
  return names
    .map((n) => {
      const p = props[n] ?? {};
      const type = typeof p.type === "string" ? p.type : "value";
      const desc = typeof p.description === "string" ? ` - ${p.description}` : "";
      return `${n} (${type}${required.has(n) ? ", required" : ""})${desc}`;
    })
    .join("; ");
}

export function toolProtocolSection(tools: readonly ProtocolTool[]): string {
  const list = tools.map((t) => `- ${t.name}: ${t.description.replace(/\s+/g, " ").trim()}\n  Arguments: ${argsLine(t.inputSchema)}`);
  return [
    "## Tools",
    "You can use the tools below. To call one, answer with exactly one call, on lines of its own, in this form:",
    '<tool_call name="TOOL_NAME" id="<unique_call_id>">',
    '{"argument": "value"}',
    "</tool_call>",
    'The result comes back in the next user message as <tool_result id="<unique_call_id>">…</tool_result>.',
    "Rules:",
    "- One call per answer. After writing the call, stop and wait for its result.",
    "- The JSON object holds the tool's arguments and nothing else; use double quotes.",
    "- Use only the tools listed here, by their exact names.",
    "- When you need no tool, answer normally without any <tool_call>.",
    "- Never write a <tool_result> yourself.",
    "",
    ...list,
  ].join("\n");
}

const ATTR = /([a-zA-Z_]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g;

function attrs(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const m of text.matchAll(ATTR)) out[m[1].toLowerCase()] = m[2] ?? m[3] ?? "";
  return out;
}

// The body's JSON, also when the model wrapped it in a code fence.
function bodyJson(body: string): unknown {
  const t = body.trim().replace(/^```(?:json)?\s*/i, "").replace(/\s*```$/, "").trim();
  if (!t) return {};
  return JSON.parse(t);
}

export interface ParsedAnswer {
  // The first well-formed call, if any.
  call: TextCall | null;
  // The answer up to the call (what the user reads of it).
  text: string;
  // Set when a <tool_call> element was there but could not be read.
  error?: string;
}

// Reads the first call of an answer. The name may also stand in the JSON
// ({"name": …, "arguments": …}) when the element carries none.
export function parseToolCall(answer: string, newId: () => string): ParsedAnswer {
  const open = /<tool_call\b([^>]*)>/i.exec(answer);
  if (!open) return { call: null, text: answer };
  const text = answer.slice(0, open.index).trimEnd();
  const rest = answer.slice(open.index + open[0].length);
  const close = /<\/tool_call\s*>/i.exec(rest);
  const body = close ? rest.slice(0, close.index) : rest;
  const a = attrs(open[1]);
  let json: unknown;
  try {
    json = bodyJson(body);
  } catch {
    return { call: null, text, error: "The arguments of the call are not a JSON object." };
  }
  if (!json || typeof json !== "object" || Array.isArray(json)) return { call: null, text, error: "The arguments of the call are not a JSON object." };
  let args = json as Record<string, unknown>;
  let name = a.name ?? "";
  if (!name && typeof args.name === "string") {
    name = args.name;
    const inner = args.arguments ?? args.args ?? {};
    args = inner && typeof inner === "object" && !Array.isArray(inner) ? (inner as Record<string, unknown>) : {};
  }
  if (!name) return { call: null, text, error: "The call names no tool." };
  return { call: { id: a.id?.trim() || newId(), name: name.trim(), args }, text };
}

// An answer that mentions a tool call, or writes a tool's name as if calling
// it, but holds no readable call.
export function looksLikeToolCall(answer: string, toolNames: readonly string[]): boolean {
  if (/tool[\s_-]?call/i.test(answer)) return true;
  return toolNames.some((n) => new RegExp(`\\b${n.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\s*[({:]`).test(answer));
}

export function toolResultText(id: string, content: string, isError: boolean): string {
  const body = isError ? JSON.stringify({ error: content }) : content;
  return `<tool_result id="${id.replace(/"/g, "")}">\n${body}\n</tool_result>`;
}

export const FORMATTER_PROMPT =
  "You rewrite a botched tool call into the exact protocol. The text below was meant to call one of the listed tools " +
  "but did not use the required form. Answer with only the corrected call, exactly:\n" +
  '<tool_call name="TOOL_NAME" id="<unique_call_id>">\n{"argument": "value"}\n</tool_call>\n' +
  "Use only a tool from the list and only arguments the text gives. When the text does not try to call a tool, answer with the single word NONE.";

export function formatterMessage(answer: string, tools: readonly ProtocolTool[]): string {
  return `Tools: ${tools.map((t) => t.name).join(", ")}\n\nText to rewrite:\n${answer}`;
}

export const TOOL_USE_REQUIRED_MCP =
  "## Tool use is required for actions\nThe only way for you to read or change anything in the user's workspace is the tools of Orvanta's MCP server, " +
  "which this session offers. Use them; never claim that you lack access to the user's files, documents or notes.";

export const TOOL_USE_REQUIRED_TEXT =
  "## Tool use is required for actions\nThe only way for you to read or change anything in the user's workspace is the tool protocol above. " +
  "Use it; never claim that you lack access to the user's files, documents or notes.";
