// The system prompt of a chat turn, assembled from its sections in a fixed
// order (each only when it has content), the effort levels, and the context
// added to the user's last message.
import type { ThreadMessage } from "../formats/assistant";

export type EffortLevel = "low" | "medium" | "high" | "mad_hatter";

export interface Effort {
  id: EffortLevel;
  label: string;
  // How many rounds of tool calls one question may take.
  passes: number;
  pushRounds: number;
  hint: string;
  // How wide a search for documents casts its net.
  discovery: Discovery;
}

export interface Discovery {
  // Results asked of each service for each query, results kept, queries at most.
  perSource: number;
  results: number;
  queries: number;
  rerank: boolean;
  // Complementary queries the model adds after the first round.
  extraQueries: number;
}

export const EFFORT_LEVELS: readonly Effort[] = [
  { id: "low", label: "Low", passes: 2, pushRounds: 0, discovery: { perSource: 8, results: 10, queries: 2, rerank: false, extraQueries: 0 },
    hint: "Effort level: low. Be brief; one or two tool calls at most, then answer." },
  { id: "medium", label: "Medium", passes: 4, pushRounds: 0, discovery: { perSource: 10, results: 15, queries: 3, rerank: false, extraQueries: 0 },
    hint: "Effort level: medium. Use the tools you need to answer well, without exploring every side path." },
  { id: "high", label: "High", passes: 8, pushRounds: 2, discovery: { perSource: 15, results: 20, queries: 4, rerank: true, extraQueries: 2 },
    hint: "Effort level: high. Be thorough: follow the promising leads and check important claims in more than one source." },
  { id: "mad_hatter", label: "Mad Hatter", passes: 20, pushRounds: 3, discovery: { perSource: 20, results: 30, queries: 6, rerank: true, extraQueries: 3 },
    hint: "Effort level: Mad Hatter. Pursue every reasonable lead, search widely, and verify each claim from several sources before answering." },
];

// The loop never takes more rounds than this, whatever the level.
export const MAX_PASSES = 25;

export function effortOf(id: string | undefined): Effort {
  return EFFORT_LEVELS.find((e) => e.id === id) ?? EFFORT_LEVELS[1];
}

export const BASE_PROMPT =
  "You are the research assistant inside Orvanta, a local-first research workspace. Be accurate and concise. " +
  "Prefer the user's own documents and notes as evidence and cite what you use. Never invent facts, quotations or citations; " +
  "when a claim cannot be supported, say so plainly.";

// At most this much of the memory note goes into the prompt.
export const MEMORY_LIMIT = 4000;
export const MEMORY_NOTE = "notes/AI/Memory.md";

export interface Skill {
  slug: string;
  name: string;
  description: string;
  instructions: string;
}

export interface PromptInput {
  personaPrompt: string;
  // Extra system text of the caller.
  extra?: string | null;
  skills?: readonly Skill[];
  // The skill the user invoked with "/" and its slug at the start of the message.
  invokedSkill?: Skill | null;
  memory?: string | null;
  // The text protocol's section, for a model without native tool calls.
  toolProtocol?: string | null;
  // The "tool use is required" section of an agent tool.
  toolUseRequired?: string | null;
  // The user asked for a plan: the planning sections.
  planning?: string | null;
  toolsOffered: boolean;
  effort: Effort;
}

export function systemPrompt(p: PromptInput): string {
  const sections: string[] = [BASE_PROMPT, p.personaPrompt.trim(), (p.extra ?? "").trim()];
  if (p.skills?.length) {
    const list = [...p.skills].sort((a, b) => a.name.localeCompare(b.name)).map((s) => `- ${s.name}${s.description ? `: ${s.description}` : ""}`);
    sections.push(`## Skills\n${list.join("\n")}`);
  }
  if (p.invokedSkill) sections.push(`## Skill the user asked for: ${p.invokedSkill.name}\n${p.invokedSkill.instructions.trim()}`);
  sections.push((p.toolProtocol ?? "").trim(), (p.toolUseRequired ?? "").trim());
  const memory = (p.memory ?? "").trim().slice(0, MEMORY_LIMIT).trim();
  if (memory) sections.push(`## What you know about the user\n${memory}`);
  sections.push((p.planning ?? "").trim());
  if (p.toolsOffered) sections.push(p.effort.hint);
  return sections.filter((s) => s.length > 0).join("\n\n");
}

// The note the model reads when the tool rounds are used up.
export function budgetNotice(used: number, effort: Effort | null): string {
  const on = effort ? ` on ${effort.label} effort` : "";
  return `Tool call budget exhausted (${used} calls used${on}). Finalise your answer now using what you have - do not call any more tools.`;
}

const pad = (n: number) => String(n).padStart(2, "0");

const DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

// Spelled out here, not by the locale, so the model reads one form everywhere.
export function todayText(now: Date): string {
  const long = `${DAYS[now.getDay()]}, ${now.getDate()} ${MONTHS[now.getMonth()]} ${now.getFullYear()}`;
  const iso = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
  return `## Today\n${long} (${iso}), ${pad(now.getHours())}:${pad(now.getMinutes())} local time`;
}

export const CONTEXT_INTRO = "Orvanta added this when the user sent the message above. The user didn't write it.";

// The messages as sent: the context joins the last user message as a text part
// of its own; the stored thread keeps the user's words only.
export function withContext(messages: readonly ThreadMessage[], context: readonly string[]): ThreadMessage[] {
  const parts = context.map((c) => c.trim()).filter(Boolean);
  let last = -1;
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === "user" && messages[i].parts.some((p) => p.kind === "text")) { last = i; break; }
  if (last < 0 || parts.length === 0) return [...messages];
  // The providers join a message's texts as they are: the blank line keeps the
  // added context apart from the user's own last words.
  const text = `\n\n<context>\n${CONTEXT_INTRO}\n\n${parts.join("\n\n")}\n</context>`;
  return messages.map((m, i) => (i === last ? { ...m, parts: [...m.parts, { kind: "text", text }] } : m));
}

// A message that starts with "/" and a skill's slug invokes that skill.
export function invokedSkill(text: string, skills: readonly Skill[]): Skill | null {
  const m = /^\/([\w.-]+)(?:\s|$)/.exec(text.trim());
  return m ? (skills.find((s) => s.slug === m[1]) ?? null) : null;
}

export const SKILLS_FOLDER = "notes/AI/Skills";

// A skill file: an optional front matter between "---" lines gives `name`
// (the slug by default) and `description`; the rest is the instructions.
export function parseSkill(slug: string, text: string): Skill {
  const m = /^---\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n|$)/.exec(text);
  const fields: Record<string, string> = {};
  if (m) {
    for (const line of m[1].split(/\r?\n/)) {
      const kv = /^(\w+)\s*:\s*(.*)$/.exec(line);
      if (kv) fields[kv[1]] = kv[2].trim().replace(/^(["'])(.*)\1$/, "$2");
    }
  }
  return { slug, name: fields.name || slug, description: fields.description ?? "", instructions: (m ? text.slice(m[0].length) : text).trim() };
}

// Asked after an answer at the levels with push rounds.
export function pushPrompt(discovery: boolean): string {
  return discovery
    ? "Before you finish: was the net cast wide enough? If another search or source would find documents you have missed, call the tool now; otherwise confirm briefly that the answer stands."
    : "Before you finish: would more research strengthen this answer? If a tool call would add evidence or check a claim, make it now; otherwise confirm briefly that the answer stands.";
}

export const MEMORY_PROMPT =
  "You keep a short Markdown note of durable facts about the user: their field, projects, preferences and ways of working. " +
  "Start it with a heading such as \"# About me\". Merge what the exchange below adds into the current note, drop what it contradicts, " +
  "and keep everything else. Never record secrets, passwords, keys or transient details of one task. Answer with the whole note only.";

// A user message shorter than this teaches the memory nothing.
export const MEMORY_MIN_QUESTION = 6;
export const MEMORY_CUT = 2000;

export function memoryMessage(memory: string, question: string, answer: string): string {
  return `Current note:\n${memory.trim() || "(empty)"}\n\nThe user wrote:\n${question.slice(0, MEMORY_CUT)}\n\nThe assistant answered:\n${answer.slice(0, MEMORY_CUT)}`;
}

// The results of earlier questions from these tools go back shortened when long.
export const ELIDED_TOOLS: ReadonlySet<string> = new Set([
  "read_paper", "read_note", "read_file", "read_openreview_discussion", "find_papers_online", "find_patents", "recommend_papers",
  "web_search", "list_files", "describe_canvas",
]);
export const ELIDE_OVER = 1500;

export const elidable = (tool: string): boolean => ELIDED_TOOLS.has(tool) || tool.startsWith("search_");

// Shortens long results of reading and searching tools in the messages before
// `from` (the current question's first message): a summary and how to read it again.
export function elideEarlier(messages: readonly ThreadMessage[], from: number): ThreadMessage[] {
  const names = new Map<string, string>();
  for (const m of messages) for (const p of m.parts) if (p.kind === "tool_call") names.set(p.toolCallId, p.toolName);
  return messages.map((m, i) => {
    if (i >= from || !m.parts.some((p) => p.kind === "tool_result")) return m;
    return {
      ...m,
      parts: m.parts.map((p) => {
        if (p.kind !== "tool_result") return p;
        const tool = names.get(p.toolCallId) ?? "";
        const text = typeof p.content === "string" ? p.content : JSON.stringify(p.content ?? null);
        if (!elidable(tool) || text.length <= ELIDE_OVER) return p;
        return { ...p, content: `[Earlier result of ${tool}, ${text.length} characters, shortened: ${text.slice(0, 400).replace(/\s+/g, " ")}… Call ${tool} again with the same arguments to read it in full.]` };
      }),
    };
  });
}

export const QUERY_EXPANSION_PROMPT =
  "You write alternative academic search queries. Given a query, answer with only a JSON array of 3 to 5 short keyword variants " +
  "(synonyms, the field's own terms, narrower and broader phrasings). No explanations.";

export const SEARCH_BROADENING_PROMPT =
  "Expand search: given a research question and the queries already run, write further complementary queries that would find relevant " +
  "documents the others missed (neighbouring fields, methods, older terminology). One query per line, nothing else.";

export const RERANK_PROMPT =
  "You order candidate documents by how well they fit a search. Answer with only a JSON array of objects {\"n\": candidate number, " +
  "\"reason\": a reason of under 20 words}, best first; leave out candidates that do not fit.";

// The variants a model answered: a JSON array of texts, else one per line.
export function readQueries(text: string, max: number): string[] {
  const t = text.trim();
  let list: unknown = null;
  const start = t.indexOf("[");
  if (start >= 0) {
    try { list = JSON.parse(t.slice(start, t.lastIndexOf("]") + 1)); } catch { list = null; }
  }
  const items = Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : t.split("\n");
  return [...new Set(items.map((x) => x.replace(/^[-*\d.)\s"]+|["\s]+$/g, "").trim()).filter((x) => x.length > 1))].slice(0, max);
}

export function rerankMessage(query: string, profile: string, candidates: readonly { title: string; abstract?: string; year?: number }[]): string {
  const list = candidates.map((c, i) => `${i + 1}. ${c.title}${c.year ? ` (${c.year})` : ""}${c.abstract ? `\n   ${c.abstract.slice(0, 300)}` : ""}`);
  return `Query: ${query}\n\nProfile: ${profile || "(none)"}\n\nCandidates:\n${list.join("\n")}`;
}

export function readRanking(text: string, count: number): { n: number; reason: string }[] | null {
  const start = text.indexOf("[");
  if (start < 0) return null;
  try {
    const v = JSON.parse(text.slice(start, text.lastIndexOf("]") + 1)) as unknown;
    if (!Array.isArray(v)) return null;
    const seen = new Set<number>();
    const out: { n: number; reason: string }[] = [];
    for (const x of v) {
      const o: Record<string, unknown> = x && typeof x === "object" ? (x as Record<string, unknown>) : { n: x };
      const n = Number(o.n);
      if (!Number.isInteger(n) || n < 1 || n > count || seen.has(n)) continue;
      seen.add(n);
      out.push({ n, reason: typeof o.reason === "string" ? o.reason : "" });
    }
    return out;
  } catch {
    return null;
  }
}

// What is on screen when the user sends a message, for the context element.
export type ScreenView =
  | { kind: "paper"; id: string; title: string | null; authors: readonly string[] }
  | { kind: "note"; path: string }
  | { kind: "canvas"; path: string }
  | { kind: "project"; path: string }
  | null;

export function viewText(v: ScreenView): string | null {
  if (!v) return null;
  if (v.kind === "paper") {
    const names = v.authors.slice(0, 3).join(", ") + (v.authors.length > 3 ? " et al." : "");
    return `## Current view\nThe document “${v.title || "Untitled"}”${names ? ` by ${names}` : ""} (library id ${v.id}).`;
  }
  return `## Current view\nThe ${v.kind} ${v.path}.`;
}

// A question that came by voice: the answer is heard, not read.
export const VOICE_CONVERSATION_PROMPT =
  "The user is talking with you by voice, and your answer will be read aloud. Speak as in a conversation: short, plain sentences, " +
  "the most useful thing first, one or two sentences unless they ask for more. No Markdown, lists, tables, links, code or formulas; " +
  "say numbers and names as they are spoken. When they ask you to do something, do it with the tools first and then confirm briefly. " +
  "If you did not catch the question, ask them to repeat it.";

// Drafting an author's reply to a reviewer on OpenReview; the author edits
// the draft before anything is posted.
export const OPENREVIEW_REPLY_PROMPT =
  "You draft an author's reply to a reviewer on OpenReview. Be courteous and factual: thank the reviewer briefly, then answer " +
  "their points one by one in the order they raised them, quoting or naming each point before the answer. Concede what is right and say " +
  "what will change; answer what is mistaken with evidence from the paper, without being defensive. Write Markdown; put mathematics " +
  "in $…$ or $$…$$. Never invent results, numbers, experiments or citations: where a fact the reply needs is missing, write a marker " +
  "such as [TODO: give the ablation numbers] for the authors to fill in. Answer with the reply text only, without preamble.";

// The most of a review and of the abstract that go into the drafting call.
export const REPLY_REVIEW_CUT = 12_000;
export const REPLY_ABSTRACT_CUT = 2_000;

export interface ReplyMaterial {
  paperTitle: string;
  venue: string;
  abstract: string;
  // The note being answered: its kind, its author's label and its fields.
  review: { kind: string; by: string; title: string | null; fields: readonly { label: string; text: string }[] };
  // What the author already wrote in the reply box, if anything.
  notes: string;
}

export function replyDraftMessage(m: ReplyMaterial): string {
  const fields = m.review.fields.filter((f) => f.text.trim()).map((f) => `### ${f.label}\n${f.text.trim()}`).join("\n\n");
  const parts = [
    `The paper: “${m.paperTitle || "Untitled"}”${m.venue ? ` (${m.venue})` : ""}.`,
    m.abstract.trim() ? `Abstract:\n${m.abstract.trim().slice(0, REPLY_ABSTRACT_CUT)}` : "",
    `The ${m.review.kind} to answer, by ${m.review.by || "a reviewer"}${m.review.title ? `, titled “${m.review.title}”` : ""}:\n\n${fields.slice(0, REPLY_REVIEW_CUT) || "(no text)"}`,
    m.notes.trim() ? `The authors' notes for the reply (use them; they come from the authors):\n${m.notes.trim()}` : "",
    "Write the reply.",
  ];
  return parts.filter(Boolean).join("\n\n");
}

// The model's draft as the reply box takes it: a fence around the whole answer taken off.
export function replyDraftText(answer: string): string {
  const t = answer.trim();
  const fenced = /^```(?:markdown|md)?[ \t]*\n([\s\S]*?)\n```$/i.exec(t);
  return (fenced ? fenced[1] : t).trim();
}

// A provider's connection check: one short call that proves the address, key and model work.
export const LATEX_AUTOCOMPLETE_PROMPT = [
  "You complete LaTeX source as the author types. You are given the text before the cursor and the text after it.",
  "Answer with only the text to insert at the cursor: no explanation, no code fence, nothing the text already has.",
  "Match the author's macros, environments and style, close any group or environment you open, and keep it short: at most a sentence or a few lines.",
  "When nothing fits, answer with nothing.",
].join(" ");

// What the model is shown of the source around the cursor.
export const LATEX_CONTEXT = { before: 3000, after: 800 } as const;

export function latexAutocompleteMessage(before: string, after: string): string {
  return `Text before the cursor:\n<before>\n${before.slice(-LATEX_CONTEXT.before)}</before>\n\nText after the cursor:\n<after>${after.slice(0, LATEX_CONTEXT.after)}\n</after>`;
}

// The model's answer as text to insert: a fence it added anyway is taken off,
// and text the source already has right after the cursor is not repeated.
export function latexInsertion(answer: string, after: string): string {
  let t = answer.replace(/^```[a-z]*\n?/i, "").replace(/\n?```\s*$/, "");
  if (!t.trim()) return "";
  const next = after.trimStart();
  if (next && t.trimEnd().endsWith(next.slice(0, Math.min(next.length, 40)))) t = t.trimEnd().slice(0, t.trimEnd().length - Math.min(next.length, 40));
  return t.length > 600 ? t.slice(0, 600) : t;
}

export const CONNECTION_CHECK_PROMPT = "This is a connection check. Reply with the single word OK and nothing else.";

export const TITLE_PROMPT = "Give this chat a title of three to six words that sums it up. Answer with the title only: no quotes, no full stop.";

// A model's title: one short line, quotes and a closing full stop taken off;
// anything longer than eight words or shorter than one is no title.
export function chatTitle(answer: string): string | null {
  const line = answer.trim().split("\n")[0]?.replace(/^(?:title:\s*)/i, "").replace(/^["'“”‘’*#\s]+|["'“”‘’*.\s]+$/g, "").trim() ?? "";
  const words = line.split(/\s+/).filter(Boolean);
  if (!words.length || words.length > 8 || line.length > 80) return null;
  return line;
}
