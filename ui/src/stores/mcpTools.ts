// The tools the local MCP server offers outside assistants: reading the library
// open in this window. Each answers from the index through the native commands.
import type { CommandClient } from "../bridge";
import type { McpTool } from "./mcpServer";

type ToolCommands = Pick<CommandClient, "papersSearchFts" | "paperGet">;
type FileCommands = Pick<CommandClient, "assistantReadFile" | "assistantEditFile" | "assistantEditNote" | "assistantWriteNote">;

const NO_LIBRARY = "No library is open in Orvanta.";

function text(args: Record<string, unknown>, key: string): string {
  const v = args[key];
  if (typeof v !== "string" || !v.trim()) throw new Error(`The argument "${key}" must be a non-empty text.`);
  return v.trim();
}

// `reading`: the document on screen (read_paper's default) and its text
// through the library-confined reader; without it read_paper answers metadata only.
export interface PaperReading {
  onScreen: () => string | null;
  readFile: CommandClient["assistantReadFile"];
}

// At most this much of a document's text goes to the model in one answer.
const PAPER_TEXT_MAX = 60_000;

export function libraryTools(commands: ToolCommands, root: () => string | null, reading?: PaperReading): McpTool[] {
  const open = () => {
    const r = root();
    if (!r) throw new Error(NO_LIBRARY);
    return r;
  };
  return [
    {
      name: "search_library",
      title: "Search library",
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
        // The index marks the matched words for the page; a model or an outside client reads plain text.
        return hits.map((h) => (typeof h.snippet === "string" ? { ...h, snippet: h.snippet.replace(/<\/?mark>/g, "") } : h));
      },
    },
    {
      name: "read_paper",
      title: "Read document",
      description: reading
        ? "One document of the open library by its id (as search_library answers it), by default the one on screen: title, authors, year, venue, identifiers, tags, abstract and its full text (long texts are cut)."
        : "The metadata of one document of the open library by its id (as search_library answers it): title, authors, year, venue, identifiers, tags and abstract.",
      inputSchema: {
        type: "object",
        properties: { paperId: { type: "string", description: reading ? "The document's id; the one on screen when left out" : "The document's id" } },
        ...(reading ? {} : { required: ["paperId"] }),
      },
      write: false,
      async run(args) {
        const rootPath = open();
        const given = typeof args.paperId === "string" && args.paperId.trim() ? args.paperId.trim() : null;
        const paperId = given ?? reading?.onScreen() ?? null;
        if (!paperId) throw new Error(reading ? "No document is on screen; give the document's id (search_library finds it)." : 'The argument "paperId" must be a non-empty text.');
        const paper = await commands.paperGet({ args: { rootPath, paperId } });
        if (!paper) throw new Error(`No document with the id ${paperId} is in the library.`);
        if (!reading) return paper;
        const folder = paper.folderPath.startsWith(`${rootPath}/`) ? paper.folderPath.slice(rootPath.length + 1) : paper.folderPath;
        const file = await reading.readFile({ rootPath, path: `${folder}/fulltext.txt` }).catch(() => null);
        if (!file) return { ...paper, text: null, note: "The document's text has not been extracted yet." };
        const cut = file.text.length > PAPER_TEXT_MAX;
        return { ...paper, text: cut ? file.text.slice(0, PAPER_TEXT_MAX) : file.text, truncated: cut || file.truncated };
      },
    },
  ];
}

interface TextEdit { find: string; replace: string }

// The edits a model sent, each a find-and-replace pair; `old`/`new` are accepted
// as the names some models use.
function editsOf(args: Record<string, unknown>): TextEdit[] | null {
  const raw = args.edits;
  if (raw === undefined || raw === null) return null;
  if (!Array.isArray(raw)) throw new Error('The argument "edits" must be a list of {find, replace} pairs.');
  return raw.map((e, i) => {
    const o = e && typeof e === "object" ? (e as Record<string, unknown>) : {};
    const find = o.find ?? o.old;
    const replace = o.replace ?? o.new ?? "";
    if (typeof find !== "string" || !find || typeof replace !== "string") throw new Error(`Edit ${i + 1} needs a non-empty "find" text and a "replace" text.`);
    return { find, replace };
  });
}

function contentOf(args: Record<string, unknown>): string | null {
  const v = args.content;
  if (v === undefined || v === null) return null;
  if (typeof v !== "string") throw new Error('The argument "content" must be a text.');
  return v;
}

const EDITS_SCHEMA = {
  type: "array",
  description: "Find-and-replace pairs applied in order; each find text must occur exactly once",
  items: {
    type: "object",
    properties: { find: { type: "string", description: "Exact text now in the file" }, replace: { type: "string", description: "The text to put in its place" } },
    required: ["find", "replace"],
  },
};

function cut(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}\n… (${text.length - max} more characters)` : text;
}

// What the approval card shows: the file and exactly what would change.
export function editSummary(verb: string, args: Record<string, unknown>): string {
  const path = typeof args.path === "string" ? args.path : "(no path)";
  const lines = [`${verb} ${path}`];
  try {
    const edits = editsOf(args);
    const content = contentOf(args);
    for (const [i, e] of (edits ?? []).entries()) lines.push(`Edit ${i + 1}:\n- ${cut(e.find, 600).replace(/\n/g, "\n- ")}\n+ ${cut(e.replace, 600).replace(/\n/g, "\n+ ")}`);
    if (content !== null) lines.push(`Whole content:\n${cut(content, 2000)}`);
  } catch (err) {
    lines.push(String((err as Error).message ?? err));
  }
  return lines.join("\n");
}

function written(w: { path: string; created: boolean; bytes: number }): string {
  return `${w.created ? "Created" : "Changed"} ${w.path} (${w.bytes} bytes).`;
}

// The assistant's own tools beside the library's: a text file of the library,
// read and written by the native side inside the library only, past the
// credential guard. The writing tools run only once the user allows the call.
export function assistantTools(commands: ToolCommands & FileCommands, root: () => string | null, onScreen?: () => string | null): McpTool[] {
  const open = () => {
    const r = root();
    if (!r) throw new Error(NO_LIBRARY);
    return r;
  };
  return [
    ...libraryTools(commands, root, { onScreen: onScreen ?? (() => null), readFile: (a) => commands.assistantReadFile(a) }),
    {
      name: "read_file",
      title: "Read file",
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
    {
      name: "edit_file",
      title: "Edit file",
      description: "Changes a text file of the open library by find-and-replace pairs (each find text must occur exactly once), or creates it or replaces all of it with \"content\". Give edits or content, not both. The user approves each change.",
      inputSchema: {
        type: "object",
        properties: {
          path: { type: "string", description: "Path relative to the library, such as code/analysis.py" },
          edits: EDITS_SCHEMA,
          content: { type: "string", description: "The whole new text of the file" },
        },
        required: ["path"],
      },
      write: true,
      approveLabel: "Apply",
      approvalSummary: (args) => editSummary("Change", args),
      async run(args) {
        const rootPath = open();
        return written(await commands.assistantEditFile({ rootPath, path: text(args, "path"), edits: editsOf(args), content: contentOf(args) }));
      },
    },
    {
      name: "write_note",
      title: "Write note",
      description: "Saves a new Markdown note under the library's notes folder (an existing note is not overwritten; use edit_note). The path is relative to the notes folder; \".md\" is added when it has no extension. The user approves it.",
      inputSchema: {
        type: "object",
        properties: {
          path: { type: "string", description: "Path relative to the notes folder, such as Research/Graph methods.md" },
          content: { type: "string", description: "The note's Markdown text" },
        },
        required: ["path", "content"],
      },
      write: true,
      approveLabel: "Save note",
      approvalSummary: (args) => editSummary("New note", args),
      async run(args) {
        const rootPath = open();
        const content = contentOf(args);
        if (content === null) throw new Error('The argument "content" must be a text.');
        return written(await commands.assistantWriteNote({ rootPath, path: text(args, "path"), content }));
      },
    },
    {
      name: "edit_note",
      title: "Edit note",
      description: "Changes a note of the notes folder in place by find-and-replace pairs anchored on its exact text (each find text must occur exactly once), or creates it or replaces all of it with \"content\". Read the note first. The user approves each change.",
      inputSchema: {
        type: "object",
        properties: {
          path: { type: "string", description: "Path relative to the notes folder, such as ideas.md" },
          edits: EDITS_SCHEMA,
          content: { type: "string", description: "The whole new text of the note" },
        },
        required: ["path"],
      },
      write: true,
      approveLabel: "Apply",
      approvalSummary: (args) => editSummary("Change note", args),
      async run(args) {
        const rootPath = open();
        return written(await commands.assistantEditNote({ rootPath, path: text(args, "path"), edits: editsOf(args), content: contentOf(args) }));
      },
    },
  ];
}
