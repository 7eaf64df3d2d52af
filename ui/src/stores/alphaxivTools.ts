// The alphaXiv service's own tools, offered to the assistant while an alphaXiv
// account is connected. The native side lists them and runs each call with the
// account's credentials; the front end only names them and decides which ones
// may run without asking.
import type { CommandClient } from "../bridge";
import { nativeBuilt } from "../bridge/pendingCommands";
import type { McpTool } from "./mcpServer";

type AlphaxivCommands = Pick<CommandClient, "alphaxivAccount" | "alphaxivTools" | "alphaxivCall">;

export const ALPHAXIV_PREFIX = "alphaxiv_";
const MAX_ID = 64;
const MAX_DESCRIPTION = 1500;
// A longer result would crowd the model's context.
const MAX_RESULT = 60_000;

// These only read the account and the service; every other tool changes the
// account and waits for the user's approval.
export const ALPHAXIV_READ_ONLY: ReadonlySet<string> = new Set([
  "discover_papers", "get_paper_content", "answer_pdf_queries", "read_files_from_github_repository",
  "find_researchers", "get_researcher", "get_researcher_papers", "resolve_researchers",
  "get_paper_notes", "list_annotated_papers", "list_library", "get_hot_feed", "get_for_you_feed",
  "list_followed_researchers",
]);

// Tools whose results list papers or researchers: the model is told how to
// refer to them in the next call, so it does not invent titles or names as ids.
const SEARCH_LIKE: ReadonlySet<string> = new Set([
  "discover_papers", "find_researchers", "resolve_researchers", "get_researcher_papers",
  "list_annotated_papers", "list_library", "get_hot_feed", "get_for_you_feed", "list_followed_researchers",
]);
const SEARCH_NOTE = " Results address papers by their arXiv or alphaXiv paper id and researchers by their alphaXiv id; pass those ids, not titles or names, to the other alphaXiv tools.";

export interface AlphaxivListedTool {
  name: string;
  description: string;
  inputSchema: unknown;
}

export const alphaxivToolId = (name: string): string => (ALPHAXIV_PREFIX + name).slice(0, MAX_ID);
export const alphaxivToolTitle = (name: string): string => `alphaXiv: ${name.replace(/_/g, " ")}`;

function schemaOf(value: unknown): Record<string, unknown> {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : { type: "object", properties: {} };
}

// A tool result in the service's content-part form reads as its text parts; an
// error result is raised with its text so the model sees it as a failure.
export function alphaxivResult(result: unknown): unknown {
  if (!result || typeof result !== "object" || !Array.isArray((result as { content?: unknown }).content)) return result;
  const r = result as { content: unknown[]; isError?: unknown };
  const text = r.content
    .map((p) => {
      const part = p && typeof p === "object" ? (p as Record<string, unknown>) : {};
      if (part.type === "text" && typeof part.text === "string") return part.text;
      if (part.type === "resource") {
        const res = part.resource && typeof part.resource === "object" ? (part.resource as Record<string, unknown>) : {};
        return `[Resource: ${typeof res.uri === "string" && res.uri ? res.uri : "unnamed"}]`;
      }
      return `[${typeof part.type === "string" ? part.type : "unknown"} content not shown]`;
    })
    .join("\n");
  if (r.isError === true) throw new Error(text.trim() ? text.slice(0, 2000) : "alphaXiv reported an error.");
  return text.length > MAX_RESULT ? `${text.slice(0, MAX_RESULT)}…` : text;
}

export function alphaxivTool(commands: Pick<AlphaxivCommands, "alphaxivCall">, listed: AlphaxivListedTool): McpTool {
  const readOnly = ALPHAXIV_READ_ONLY.has(listed.name);
  const note = SEARCH_LIKE.has(listed.name) ? SEARCH_NOTE : "";
  const own = `[alphaXiv] ${listed.description ?? ""}`.slice(0, MAX_DESCRIPTION - note.length);
  const tool: McpTool = {
    name: alphaxivToolId(listed.name),
    title: alphaxivToolTitle(listed.name),
    // An outside connection's tool: the chat offers it, the local MCP server does not.
    outside: true,
    description: own + note,
    inputSchema: schemaOf(listed.inputSchema),
    write: !readOnly,
    async run(args) {
      const answer = await commands.alphaxivCall({ call: { tool: listed.name, args } });
      return alphaxivResult(answer.result);
    },
  };
  if (!readOnly) {
    tool.approveLabel = "Allow";
    tool.approvalSummary = () => `Changes your alphaXiv account: ${listed.name}`;
  }
  return tool;
}

// Holds the listed tools while the account is connected. A failed listing
// leaves the assistant without alphaXiv tools rather than with stale ones.
export class AlphaxivToolsStore {
  private list: McpTool[] = [];
  // The account the list was read for: the same account keeps its list, so a
  // chat turn costs one local account check rather than a listing over the network.
  private listedFor: string | null = null;
  private generation = 0;

  constructor(private readonly commands: AlphaxivCommands) {}

  tools(): readonly McpTool[] {
    return this.list;
  }

  async refresh(): Promise<void> {
    const gen = ++this.generation;
    let next: McpTool[] = [];
    if (nativeBuilt("alphaxiv_account") && nativeBuilt("alphaxiv_tools") && nativeBuilt("alphaxiv_call")) {
      try {
        const account = await this.commands.alphaxivAccount();
        const who = account && !account.refused ? JSON.stringify([account.method, account.name, account.email]) : null;
        if (who !== null && who === this.listedFor && this.list.length > 0) return;
        if (who !== null) {
          const listed = await this.commands.alphaxivTools();
          const seen = new Set<string>();
          for (const t of listed) {
            if (!t || typeof t.name !== "string" || !t.name) continue;
            const tool = alphaxivTool(this.commands, t);
            if (seen.has(tool.name)) continue;
            seen.add(tool.name);
            next.push(tool);
          }
        }
        if (gen === this.generation) this.listedFor = who;
      } catch {
        next = [];
        if (gen === this.generation) this.listedFor = null;
      }
    }
    if (gen === this.generation) this.list = next;
  }
}
