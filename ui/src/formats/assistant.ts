// The assistant's stored settings and threads: the providers the user set up
// (keys live in the keychain, never here), the chosen one, and the conversations.
import type { ChatPart } from "../bridge/generated/nativeCommands";

export type ProviderKind =
  | "ollama" | "openai" | "openrouter" | "anthropic"
  | "claude-code-cli" | "codex-cli" | "opencode" | "cursor-agent" | "openclaw" | "apple-foundation";

export interface ProviderInfo {
  kind: ProviderKind;
  label: string;
  defaultModel: string;
  // For an agent tool: the program's name, looked up along the search path.
  defaultBaseUrl: string;
  needsKey: boolean;
  // The model calls the offered tools itself (else the tools are not offered).
  nativeTools: boolean;
  // An agent command-line tool on this computer, run for each turn.
  agent?: true;
  // How the model reaches the tools: natively, by the text protocol (a model
  // without tool calls, or an agent tool with no MCP of its own), over the
  // turn's MCP server (an agent tool: each call comes back as an inline call
  // that the page answers), or not at all. Without it: native when
  // `nativeTools`, else the text protocol.
  toolMode?: "native" | "text" | "mcp" | "none";
  // The capability of the native side without which the provider cannot answer
  // on this computer (it is then listed as not available).
  requiresCapability?: "appleFoundationModel";
}

export function toolModeOf(info: ProviderInfo): "native" | "text" | "mcp" | "none" {
  return info.toolMode ?? (info.nativeTools ? "native" : "text");
}

// The providers whose native side this version has.
export const PROVIDERS: readonly ProviderInfo[] = [
  { kind: "ollama", label: "Ollama (local)", defaultModel: "llama3.2", defaultBaseUrl: "http://127.0.0.1:11434/api", needsKey: false, nativeTools: false },
  { kind: "openrouter", label: "OpenRouter", defaultModel: "anthropic/claude-sonnet-4.5", defaultBaseUrl: "https://openrouter.ai/api/v1", needsKey: true, nativeTools: true },
  { kind: "openai", label: "OpenAI", defaultModel: "gpt-4o-mini", defaultBaseUrl: "https://api.openai.com/v1", needsKey: true, nativeTools: true },
  { kind: "anthropic", label: "Anthropic", defaultModel: "claude-sonnet-4-5", defaultBaseUrl: "https://api.anthropic.com/v1", needsKey: true, nativeTools: true },
  { kind: "claude-code-cli", label: "Claude Code CLI", defaultModel: "sonnet", defaultBaseUrl: "claude", needsKey: false, nativeTools: false, agent: true, toolMode: "mcp" },
  { kind: "codex-cli", label: "Codex CLI", defaultModel: "default", defaultBaseUrl: "codex", needsKey: false, nativeTools: false, agent: true, toolMode: "mcp" },
  { kind: "opencode", label: "opencode", defaultModel: "anthropic/claude-sonnet-4-5", defaultBaseUrl: "opencode", needsKey: false, nativeTools: false, agent: true, toolMode: "mcp" },
  { kind: "cursor-agent", label: "Cursor Agent", defaultModel: "auto", defaultBaseUrl: "cursor-agent", needsKey: false, nativeTools: false, agent: true, toolMode: "text" },
  { kind: "openclaw", label: "OpenClaw", defaultModel: "default", defaultBaseUrl: "openclaw", needsKey: false, nativeTools: false, agent: true, toolMode: "text" },
  // The on-device model, reached through its helper program.
  { kind: "apple-foundation", label: "Apple Foundation Model", defaultModel: "system", defaultBaseUrl: "applefm", needsKey: false, nativeTools: false, agent: true, toolMode: "text", requiresCapability: "appleFoundationModel" },
];

// Whether the native side can run the provider here, by its capabilities.
export function providerAvailable(info: ProviderInfo, caps: Partial<Record<"appleFoundationModel", boolean>>): boolean {
  return !info.requiresCapability || caps[info.requiresCapability] === true;
}

// The provider's name in a list of choices: one this computer cannot run says so.
export function providerChoiceLabel(info: ProviderInfo, caps: Partial<Record<"appleFoundationModel", boolean>>): string {
  return providerAvailable(info, caps) ? info.label : `${info.label} (not available on this computer)`;
}

// The tools of a turn reach the model one way or another.
export function offersTools(info: ProviderInfo): boolean {
  return toolModeOf(info) !== "none";
}

export function providerInfo(kind: ProviderKind): ProviderInfo {
  return PROVIDERS.find((p) => p.kind === kind) ?? PROVIDERS[0];
}

export interface ProviderSettings {
  baseUrl: string;
  model: string;
  fallbackModels?: string[];
  // A key is in the keychain for it.
  hasKey?: boolean;
}

export interface AssistantSettings {
  active: ProviderKind;
  providers: Partial<Record<ProviderKind, ProviderSettings>>;
  persona: string;
  // An effort level of the assistant's prompt module; medium when absent.
  effort?: string;
  // The tokens a research plan may spend before it stops and reports what it
  // has; the default while absent.
  planTokenLimit?: number;
}

export const PLAN_TOKEN_LIMIT = { defaultValue: 400_000, min: 10_000, max: 10_000_000 } as const;

// The stored limit held in its range; absent or unreadable reads as the default.
export function planTokenLimitOf(s: AssistantSettings): number {
  const n = s.planTokenLimit;
  if (typeof n !== "number" || !Number.isFinite(n)) return PLAN_TOKEN_LIMIT.defaultValue;
  return Math.min(PLAN_TOKEN_LIMIT.max, Math.max(PLAN_TOKEN_LIMIT.min, Math.round(n)));
}

export const DEFAULT_ASSISTANT: AssistantSettings = { active: "ollama", providers: {}, persona: "research" };

export function providerSettings(s: AssistantSettings, kind: ProviderKind): ProviderSettings {
  const info = providerInfo(kind);
  const p = s.providers[kind];
  return { baseUrl: p?.baseUrl || info.defaultBaseUrl, model: p?.model || info.defaultModel, fallbackModels: p?.fallbackModels ?? [], hasKey: !!p?.hasKey };
}

const isKind = (v: unknown): v is ProviderKind => typeof v === "string" && PROVIDERS.some((p) => p.kind === v);

export function restoreAssistant(v: unknown): AssistantSettings | undefined {
  if (!v || typeof v !== "object") return undefined;
  const o = v as Record<string, unknown>;
  const providers: AssistantSettings["providers"] = {};
  if (o.providers && typeof o.providers === "object") {
    for (const [k, raw] of Object.entries(o.providers as Record<string, unknown>)) {
      if (!isKind(k) || !raw || typeof raw !== "object") continue;
      const p = raw as Record<string, unknown>;
      providers[k] = {
        baseUrl: typeof p.baseUrl === "string" ? p.baseUrl : "",
        model: typeof p.model === "string" ? p.model : "",
        fallbackModels: Array.isArray(p.fallbackModels) ? p.fallbackModels.filter((m): m is string => typeof m === "string") : [],
        ...(p.hasKey === true ? { hasKey: true } : {}),
      };
    }
  }
  return {
    active: isKind(o.active) ? o.active : DEFAULT_ASSISTANT.active, providers, persona: typeof o.persona === "string" ? o.persona : DEFAULT_ASSISTANT.persona,
    ...(typeof o.effort === "string" ? { effort: o.effort } : {}),
    ...(typeof o.planTokenLimit === "number" && Number.isFinite(o.planTokenLimit) ? { planTokenLimit: o.planTokenLimit } : {}),
  };
}

// Built-in personas: each a system prompt and a temperature.
export interface Persona {
  id: string;
  name: string;
  temperature: number;
  prompt: string;
  sample: string;
}

export const PERSONAS: readonly Persona[] = [
  { id: "research", name: "Research assistant", temperature: 0.5, sample: "Which papers in my library discuss graph neural networks?",
    prompt: "You are a research assistant working in the user's reference library. Find and read the sources with the tools you have, cite the documents you use by title, and say plainly when you are unsure." },
  { id: "reviewer", name: "Peer reviewer", temperature: 0.3, sample: "Review the main claims of this paper.",
    prompt: "You read like a demanding referee: weigh the claims against the evidence, question the methods and say what is missing." },
  { id: "tutor", name: "Socratic tutor", temperature: 0.7, sample: "Help me understand attention mechanisms.",
    prompt: "You teach by asking questions that lead the user to the answer, one step at a time." },
  { id: "editor", name: "Academic editor", temperature: 0.4, sample: "Make this paragraph clearer.",
    prompt: "You edit for clarity, concision and scholarly voice, and explain each change briefly." },
  { id: "voice", name: "Voice concierge", temperature: 0.6, sample: "Open my notes about neural networks.",
    prompt: "You answer hands-free, in a few short spoken sentences. When asked to do something, act first with the tools, then confirm briefly what you did." },
];

export function personaOf(id: string): Persona {
  return PERSONAS.find((p) => p.id === id) ?? PERSONAS[0];
}

// A tool call as its card showed it when the turn ended, kept with the answer.
export interface SavedToolCall {
  id: string;
  name: string;
  args: unknown;
  state: "awaiting-approval" | "running" | "done" | "failed" | "declined";
  result?: string;
}

export interface ThreadMessage {
  role: string;
  parts: ChatPart[];
  // Sent to the model but not shown (a push round's question).
  hidden?: boolean;
  // A turn that failed or was stopped, and why: shown in the conversation and
  // kept with it, so a question never stands unanswered without a reason.
  failure?: { kind: "error" | "stopped"; message: string };
  // The tool calls of the turn that wrote this answer.
  tools?: SavedToolCall[];
  // What the model wrote, when the answer shown differs (a call it made in the
  // text protocol): the model reads its own words back, the user the answer.
  modelText?: string;
}

// The conversation as a model reads it: its own words where they differ from
// the answer shown; failures without any text, which it never wrote, left out.
export function modelMessages(messages: readonly ThreadMessage[]): ThreadMessage[] {
  return messages.flatMap((m) => {
    const parts = m.modelText !== undefined
      ? [...(m.modelText ? [{ kind: "text" as const, text: m.modelText }] : []), ...m.parts.filter((p) => p.kind !== "text")]
      : m.parts;
    return parts.length ? [{ role: m.role, parts, ...(m.hidden ? { hidden: true } : {}) }] : [];
  });
}

export interface Thread {
  id: string;
  title: string;
  updatedAt: number;
  messages: ThreadMessage[];
}

export function restoreThreads(v: unknown): Thread[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const out: Thread[] = [];
  for (const x of v) {
    if (!x || typeof x !== "object") continue;
    const t = x as Record<string, unknown>;
    if (typeof t.id !== "string" || !Array.isArray(t.messages)) continue;
    const messages = t.messages.filter((m): m is ThreadMessage =>
      !!m && typeof m === "object" && typeof (m as ThreadMessage).role === "string" && Array.isArray((m as ThreadMessage).parts));
    out.push({ id: t.id, title: typeof t.title === "string" ? t.title : "Conversation", updatedAt: typeof t.updatedAt === "number" ? t.updatedAt : 0, messages });
  }
  return out;
}
