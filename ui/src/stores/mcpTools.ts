// The tools the local MCP server offers outside assistants: reading the library
// open in this window. Each answers from the index through the native commands.
import type { CommandClient } from "../bridge";
import type { McpTool } from "./mcpServer";

type ToolCommands = Pick<CommandClient, "papersSearchFts" | "paperGet">;
type FileCommands = Pick<CommandClient, "assistantReadFile">;

const NO_LIBRARY = "No library is open in Orvanta.";

function text(args: Record<string, unknown>, key: string): string {
  const v = args[key];
  if (typeof v !== "string" || !v.trim()) throw new Error(`The argument "${key}" must be a non-empty text.`);
  return v.trim();
}

export function libraryTools(commands: ToolCommands, root: () => string | null): McpTool[] {
  const open = () => {
    const r = root();
    if (!r) throw new Error(NO_LIBRARY);
    return r;
  };
  return [
    {
      name: "search_library",
      description: "Full-text search of the library open in Orvanta. Answers the matching documents (id, title and a snippet), those with every word first.",
      inputSchema: {
        type: "object",
        properties: {
          query: { type: "string", description: "Words to look for" },
          limit: { type: "integer", minimum: 1, maximum: 50, description: "At most this many documents (20 by default)" },
        },
        required: ["query"],
      },
      write: false,
      async run(args) {
        const rootPath = open();
        const query = text(args, "query");
        const limit = typeof args.limit === "number" && Number.isInteger(args.limit) ? Math.min(50, Math.max(1, args.limit)) : 20;
        let hits = await commands.papersSearchFts({ args: { rootPath, query, limit } });
        if (hits.length === 0) hits = await commands.papersSearchFts({ args: { rootPath, query, limit, anyWords: true } });
        return hits;
      },
    },
    {
      name: "read_paper",
      description: "The metadata of one document of the open library by its id (as search_library answers it): title, authors, year, venue, identifiers, tags and abstract.",
      inputSchema: {
        type: "object",
        properties: { paperId: { type: "string", description: "The document's id" } },
        required: ["paperId"],
      },
      write: false,
      async run(args) {
        const rootPath = open();
        const paperId = text(args, "paperId");
        const paper = await commands.paperGet({ args: { rootPath, paperId } });
        if (!paper) throw new Error(`No document with the id ${paperId} is in the library.`);
        return paper;
      },
    },
  ];
}

// The assistant's own tools beside the library's: a text file of the library,
// read by the native side inside the library only and past the credential guard.
export function assistantTools(commands: ToolCommands & FileCommands, root: () => string | null): McpTool[] {
  return [
    ...libraryTools(commands, root),
    {
      name: "read_file",
      description: "Reads a text file of the open library (a note, a paper's text or data file) by its path relative to the library. Long files are cut.",
      inputSchema: {
        type: "object",
        properties: { path: { type: "string", description: "Path relative to the library, such as notes/ideas.md" } },
        required: ["path"],
      },
      write: false,
      async run(args) {
        const rootPath = root();
        if (!rootPath) throw new Error(NO_LIBRARY);
        const file = await commands.assistantReadFile({ rootPath, path: text(args, "path") });
        return file.truncated ? `${file.text}\n\n[cut: the file is longer]` : file.text;
      },
    },
  ];
}
