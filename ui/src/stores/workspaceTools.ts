// The assistant's tools for the rest of the workspace: notes read by section
// or line range, the library's files, documents found online, recommendations
// and patents, importing, opening things on screen, routines, and the user's
// other devices. Each runs through the native commands or a store of the page.
import type { CommandClient } from "../bridge";
import { errorText } from "../bridge/api";
import type { CommandKind, Device } from "../account/devices";
import type { TabKind } from "../formats/tabs";
import type { McpTool } from "./mcpServer";
import { effortOf, type Discovery } from "./assistantPrompt";
import { routineError, scheduleError, type ScheduleForm, type ScheduleKind } from "../features/routines/schedule";

type Commands = Pick<CommandClient,
  "notesSearch" | "assistantReadFile" | "fsListDirTree" | "arxivSearch" | "openalexSearch" | "crossrefSearch" | "semanticScholarSearch" |
  "epoSearch" | "recommendByCocitation" | "recommendByRelatedWorks" | "manualImport" | "ocrDocument">;

export interface RoutineSummary {
  slug: string;
  name: string;
  schedule: string;
  nextRun: string | null;
  lastResult: string | null;
}

export interface WorkspaceDeps {
  commands: Commands;
  root: () => string | null;
  // Opens a tab as a click would.
  open: (kind: TabKind, entityKey: string) => void;
  // Opens it beside the current view (a split with the active tab).
  openBeside?: (kind: TabKind, entityKey: string) => void;
  routines?: () => RoutineSummary[];
  // How wide a search for documents goes at the chat's effort level, and the
  // model's help with it (more queries, an order by fit).
  discovery?: DiscoverySupport;
  // The platform offers OCR of scanned documents (ocr_document is offered only then).
  ocr?: () => boolean;
  // Saves a new routine; answers its slug and the sentence that describes its trigger.
  createRoutine?: (r: NewRoutine) => Promise<{ slug: string; trigger: string }>;
}

export interface DiscoverySupport {
  level: () => Discovery;
  expand?: (query: string) => Promise<string[]>;
  broaden?: (question: string, done: readonly string[], count: number) => Promise<string[]>;
  rerank?: (query: string, candidates: readonly { title: string; abstract?: string; year?: number }[]) => Promise<{ n: number; reason: string }[] | null>;
}

export interface NewRoutine {
  name: string;
  prompt: string;
  trigger: "manual" | "schedule" | "before-event" | "paper-added";
  // For "schedule".
  schedule: ScheduleForm | null;
  // For "before-event": the calendar event and how long before its start.
  event?: string;
  minutesBefore?: number;
  effort: "low" | "medium" | "high" | "mad_hatter";
}

export interface DeviceDeps {
  // Device awareness is on and the user is signed in.
  available: () => boolean;
  selfId: () => string;
  devices: () => Promise<Device[]>;
  send: (target: string, kind: CommandKind, payload: Record<string, unknown>) => Promise<{ targetOnline: boolean }>;
  // A sync pass of the open library; resolves when it is done.
  syncHere: () => Promise<void>;
}

const NO_LIBRARY = "No library is open in Orvanta.";

function text(args: Record<string, unknown>, key: string): string {
  const v = args[key];
  if (typeof v !== "string" || !v.trim()) throw new Error(`The argument "${key}" must be a non-empty text.`);
  return v.trim();
}

function optText(args: Record<string, unknown>, key: string): string | null {
  const v = args[key];
  return typeof v === "string" && v.trim() ? v.trim() : null;
}

function int(args: Record<string, unknown>, key: string, min: number, max: number, dflt: number): number {
  const v = args[key];
  return typeof v === "number" && Number.isFinite(v) ? Math.min(max, Math.max(min, Math.round(v))) : dflt;
}

// A short fingerprint of a note's text: an edit can say which version it read.
export function revOf(s: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, "0");
}

export interface Heading {
  level: number;
  title: string;
  // 1-based, inclusive.
  from: number;
  to: number;
  chars: number;
}

// The headings of a Markdown text (not those inside code fences), each
// reaching to the line before the next heading of its level or above.
export function outline(markdown: string): { headings: Heading[]; totalLines: number } {
  const lines = markdown.split("\n");
  const found: { level: number; title: string; line: number }[] = [];
  let fence: string | null = null;
  lines.forEach((l, i) => {
    const f = /^\s*(```|~~~)/.exec(l);
    if (f) {
      fence = fence === null ? f[1] : fence === f[1] ? null : fence;
      return;
    }
    if (fence) return;
    const m = /^(#{1,6})\s+(.+?)\s*#*\s*$/.exec(l);
    if (m) found.push({ level: m[1].length, title: m[2], line: i + 1 });
  });
  const headings = found.map((h, i) => {
    const next = found.slice(i + 1).find((x) => x.level <= h.level);
    const to = next ? next.line - 1 : lines.length;
    return { level: h.level, title: h.title, from: h.line, to, chars: lines.slice(h.line - 1, to).join("\n").length };
  });
  return { headings, totalLines: lines.length };
}

function notePath(p: string): string {
  const rel = p.replace(/^\/+/, "").replace(/^notes\//, "");
  return `notes/${/\.[a-zA-Z0-9]+$/.test(rel) ? rel : `${rel}.md`}`;
}

// Folders a listing of a project leaves out: what tools build or fetch.
export const SKIPPED_DIRS = ["node_modules", "build", "dist", "target", "out", "__pycache__", "venv", ".venv", "vendor", "bower_components", ".git"];

interface TreeNode { name: string; path: string; isDirectory: boolean; children?: TreeNode[] }

function flatten(node: TreeNode, base: string, out: string[], max: number): void {
  for (const c of node.children ?? []) {
    if (out.length >= max) return;
    if (c.name.startsWith(".")) continue;
    if (c.isDirectory && SKIPPED_DIRS.includes(c.name)) continue;
    const rel = c.path.startsWith(base) ? c.path.slice(base.length).replace(/^\/+/, "") : c.name;
    out.push(c.isDirectory ? `${rel}/` : rel);
    if (c.isDirectory) flatten(c, base, out, max);
  }
}

interface Found { title: string; authors: string[]; year?: number; doi?: string; arxivId?: string; url?: string; abstract_?: string; source: string }

// The ways one work can be recognised across services: its DOI, its arXiv id
// (without version) and its title's letters.
function workKeys(f: Found): string[] {
  const keys: string[] = [];
  if (f.doi) keys.push(`doi:${f.doi.toLowerCase()}`);
  if (f.arxivId) keys.push(`arxiv:${f.arxivId.toLowerCase().replace(/v\d+$/, "")}`);
  const t = f.title.toLowerCase().replace(/[^a-z0-9]+/g, "");
  if (t) keys.push(`title:${t}`);
  return keys;
}

type Merged = Omit<Found, "source" | "abstract_"> & { sources: string[]; abstract?: string };

export function mergeFound(lists: readonly Found[][], limit: number): Merged[] {
  const order: Merged[] = [];
  const by = new Map<string, Merged>();
  for (const list of lists) {
    for (const f of list) {
      if (!f.title) continue;
      const keys = workKeys(f);
      const had = keys.map((k) => by.get(k)).find(Boolean);
      if (had) {
        if (!had.sources.includes(f.source)) had.sources.push(f.source);
        had.doi ??= f.doi;
        had.arxivId ??= f.arxivId;
        had.abstract ??= f.abstract_?.slice(0, 500);
        for (const k of workKeys({ ...f, title: had.title, doi: had.doi, arxivId: had.arxivId })) by.set(k, had);
        for (const k of keys) by.set(k, had);
        continue;
      }
      const m: Merged = {
        title: f.title, authors: f.authors.slice(0, 6), sources: [f.source],
        ...(f.year ? { year: f.year } : {}), ...(f.doi ? { doi: f.doi } : {}), ...(f.arxivId ? { arxivId: f.arxivId } : {}),
        ...(f.url ? { url: f.url } : {}), ...(f.abstract_ ? { abstract: f.abstract_.slice(0, 500) } : {}),
      };
      order.push(m);
      for (const k of keys) by.set(k, m);
    }
  }
  // Found by more services first, then in the order they came.
  return order.map((v, i) => ({ v, i })).sort((a, b) => b.v.sources.length - a.v.sources.length || a.i - b.i).slice(0, limit).map((x) => x.v);
}

const PAGES: Record<string, TabKind> = {
  dashboard: "dashboard", calendar: "calendar", routines: "routines", import: "import", discover: "search",
  recommendations: "recommendations", assistant: "research-assistant",
};

const DEVICE_PAGES = ["dashboard", "calendar", "routines", "import", "discover", "recommendations", "assistant"];

export function workspaceTools(d: WorkspaceDeps): McpTool[] {
  const open = () => {
    const r = d.root();
    if (!r) throw new Error(NO_LIBRARY);
    return r;
  };
  const readNote = async (path: string) => {
    const rootPath = open();
    const file = await d.commands.assistantReadFile({ rootPath, path: notePath(path) });
    return { path: file.path, text: file.text, truncated: file.truncated };
  };
  const tools: McpTool[] = [
    {
      name: "search_notes",
      title: "Search notes",
      description: "Searches the notes of the open library by name, folder and text. Answers each match's path (relative to the library), title and a snippet.",
      inputSchema: {
        type: "object",
        properties: { query: { type: "string" }, folder: { type: "string", description: "Only notes in this folder of the notes folder" }, limit: { type: "integer", minimum: 1, maximum: 50 } },
        required: ["query"],
      },
      write: false,
      async run(args) {
        const rootPath = open();
        const folder = optText(args, "folder");
        const answer = await d.commands.notesSearch({ args: { rootPath, query: text(args, "query"), limit: int(args, "limit", 1, 50, 20), scopePath: folder ? `${rootPath}/notes/${folder.replace(/^\/+|\/+$/g, "")}` : null } });
        return { hits: answer.hits.map((h) => ({ path: h.path, title: h.title, snippet: h.snippet })), truncated: answer.truncated };
      },
    },
    {
      name: "read_note",
      title: "Read note",
      description: "Reads a note of the notes folder: all of it, one section (by its heading) or a line range. Answers the text with its rev and total_lines; read the outline first for long notes.",
      inputSchema: {
        type: "object",
        properties: {
          path: { type: "string", description: "Path relative to the notes folder" },
          section: { type: "string", description: "A heading's text: only that section" },
          from_line: { type: "integer", minimum: 1 },
          to_line: { type: "integer", minimum: 1 },
        },
        required: ["path"],
      },
      write: false,
      async run(args) {
        const note = await readNote(text(args, "path"));
        const lines = note.text.split("\n");
        const rev = revOf(note.text);
        const section = optText(args, "section");
        let from = 1;
        let to = lines.length;
        if (section) {
          const h = outline(note.text).headings.find((x) => x.title.toLowerCase() === section.toLowerCase().replace(/^#+\s*/, ""));
          if (!h) throw new Error(`The note has no heading "${section}". Its headings: ${outline(note.text).headings.map((x) => x.title).join(", ") || "none"}.`);
          from = h.from;
          to = h.to;
        } else {
          from = int(args, "from_line", 1, lines.length, 1);
          to = int(args, "to_line", from, lines.length, lines.length);
        }
        return { path: note.path, rev, total_lines: lines.length, from_line: from, to_line: to, truncated: note.truncated, text: lines.slice(from - 1, to).join("\n") };
      },
    },
    {
      name: "note_outline",
      title: "Note outline",
      description: "The headings of a note with their line ranges and sizes, and the note's rev and total_lines.",
      inputSchema: { type: "object", properties: { path: { type: "string", description: "Path relative to the notes folder" } }, required: ["path"] },
      write: false,
      async run(args) {
        const note = await readNote(text(args, "path"));
        const o = outline(note.text);
        return { path: note.path, rev: revOf(note.text), total_lines: o.totalLines, headings: o.headings };
      },
    },
    {
      name: "open_note",
      title: "Open note",
      description: "Opens a note of the notes folder in the workspace.",
      inputSchema: { type: "object", properties: { path: { type: "string", description: "Path relative to the notes folder" } }, required: ["path"] },
      write: false,
      async run(args) {
        const note = await readNote(text(args, "path"));
        d.open("note", `${open()}/${note.path}`);
        return `Opened ${note.path}.`;
      },
    },
    {
      name: "open_paper",
      title: "Open document",
      description: "Opens a document of the library by its id (as search_library answers it).",
      inputSchema: { type: "object", properties: { paperId: { type: "string" } }, required: ["paperId"] },
      write: false,
      async run(args) {
        open();
        const id = text(args, "paperId");
        d.open("paper", id);
        return `Opened the document ${id}.`;
      },
    },
    {
      name: "open_view",
      title: "Open page",
      description: `Opens a page of the workspace: ${Object.keys(PAGES).join(", ")}; or, with "query", the library's search for it.`,
      inputSchema: { type: "object", properties: { page: { type: "string", enum: [...Object.keys(PAGES), "search"] }, query: { type: "string" } }, required: ["page"] },
      write: false,
      async run(args) {
        const page = text(args, "page").toLowerCase();
        if (page === "search") {
          const query = text(args, "query");
          d.open("search", query);
          return `Opened a search for ${query}.`;
        }
        const kind = PAGES[page];
        if (!kind) throw new Error(`There is no page "${page}". Pages: ${Object.keys(PAGES).join(", ")}.`);
        d.open(kind, "main");
        return `Opened ${page}.`;
      },
    },
    {
      name: "list_files",
      title: "List files",
      description: "Lists the files of the open library or of one of its folders (a project), without hidden, build and dependency folders. Paths are relative to the folder asked for.",
      inputSchema: { type: "object", properties: { path: { type: "string", description: "A folder relative to the library; the library itself by default" }, limit: { type: "integer", minimum: 1, maximum: 1000 } } },
      write: false,
      async run(args) {
        const rootPath = open();
        const sub = (optText(args, "path") ?? "").replace(/^\/+|\/+$/g, "");
        if (sub.split("/").includes("..")) throw new Error("The folder must lie inside the library.");
        const base = sub ? `${rootPath}/${sub}` : rootPath;
        const limit = int(args, "limit", 1, 1000, 400);
        const tree = await d.commands.fsListDirTree({ rootPath: base, opts: { maxEntries: limit * 4, maxDepth: 8, ignoreDirs: SKIPPED_DIRS, includeHidden: false } });
        if (!tree) throw new Error(`No such folder in the library: ${sub || "."}`);
        const files: string[] = [];
        flatten(tree as TreeNode, base, files, limit);
        return { folder: sub || ".", files, truncated: files.length >= limit };
      },
    },
    {
      name: "find_papers_online",
      title: "Find documents online",
      description: "Searches arXiv, OpenAlex, Crossref and Semantic Scholar at once, with one or several queries. Answers the works found (title, authors, year, DOI or arXiv id, which services found it), those found by more services first.",
      inputSchema: {
        type: "object",
        properties: { queries: { type: "array", items: { type: "string" }, description: "One to six search queries" }, query: { type: "string" }, limit: { type: "integer", minimum: 1, maximum: 50 } },
      },
      write: false,
      async run(args) {
        const rootPath = open();
        const level = d.discovery?.level() ?? effortOf("medium").discovery;
        const given = [...(Array.isArray(args.queries) ? args.queries : []), args.query].filter((q): q is string => typeof q === "string" && !!q.trim()).map((q) => q.trim());
        if (!given.length) throw new Error('Give "queries" (a list of search texts) or "query".');
        const queries = [...new Set(given)].slice(0, level.queries);
        // One query from the model is widened with its variants, up to the level's number.
        if (queries.length < level.queries && d.discovery?.expand) {
          for (const q of await d.discovery.expand(queries[0]).catch(() => [] as string[])) {
            if (queries.length >= level.queries) break;
            if (!queries.some((x) => x.toLowerCase() === q.toLowerCase())) queries.push(q);
          }
        }
        const limit = int(args, "limit", 1, 50, level.results);
        const failures: string[] = [];
        const guard = (name: string, p: Promise<Found[]>) => p.catch((err) => { failures.push(`${name}: ${errorText(err)}`); return [] as Found[]; });
        const search = (list: readonly string[]) => Promise.all(list.flatMap((query) => [
          guard("arXiv", d.commands.arxivSearch({ args: { query, limit: level.perSource } })),
          guard("OpenAlex", d.commands.openalexSearch({ args: { query, limit: level.perSource, rootPath } })),
          guard("Crossref", d.commands.crossrefSearch({ args: { query, limit: level.perSource, rootPath } })),
          guard("Semantic Scholar", d.commands.semanticScholarSearch({ args: { query, limit: level.perSource, rootPath } })),
        ]));
        const found = await search(queries);
        let extra: string[] = [];
        if (level.extraQueries > 0 && d.discovery?.broaden) {
          extra = (await d.discovery.broaden(given[0], queries, level.extraQueries).catch(() => [] as string[])).filter((q) => !queries.includes(q)).slice(0, level.extraQueries);
          if (extra.length) found.push(...(await search(extra)));
        }
        let results: (ReturnType<typeof mergeFound>[number] & { reason?: string })[] = mergeFound(found, level.rerank ? Math.max(limit, 40) : limit);
        if (level.rerank && d.discovery?.rerank && results.length > 1) {
          const ranking = await d.discovery.rerank(given[0], results).catch(() => null);
          if (ranking && ranking.length) results = ranking.map(({ n, reason }) => ({ ...results[n - 1], ...(reason ? { reason } : {}) }));
        }
        results = results.slice(0, limit);
        if (!results.length && failures.length) throw new Error(`Every search failed. ${failures.slice(0, 4).join("; ")}`);
        return { queries: [...queries, ...extra], results, ...(failures.length ? { failed: [...new Set(failures)].slice(0, 8) } : {}) };
      },
    },
    {
      name: "find_patents",
      title: "Find patents",
      description: "Searches patents through the EPO service (needs the user's EPO key in Settings).",
      inputSchema: { type: "object", properties: { query: { type: "string" }, limit: { type: "integer", minimum: 1, maximum: 50 } }, required: ["query"] },
      write: false,
      async run(args) {
        const rootPath = open();
        const hits = await d.commands.epoSearch({ args: { query: text(args, "query"), limit: int(args, "limit", 1, 50, 10), rootPath } });
        return hits.map((h) => ({ title: h.title, number: h.patent?.publicationNumber ?? h.value, applicants: h.patent?.applicants ?? [], inventors: h.patent?.inventors ?? h.authors, date: h.patent?.publicationDate ?? null, url: h.url ?? null }));
      },
    },
    {
      name: "recommend_papers",
      title: "Recommend documents",
      description: "Recommends works from the citation graph of the library: from the given documents (by id) or from all of them, by co-citation (default) or by related works.",
      inputSchema: {
        type: "object",
        properties: { paperIds: { type: "array", items: { type: "string" } }, method: { type: "string", enum: ["cocitation", "related"] }, limit: { type: "integer", minimum: 1, maximum: 50 } },
      },
      write: false,
      async run(args) {
        const rootPath = open();
        const seedIds = Array.isArray(args.paperIds) ? args.paperIds.filter((x): x is string => typeof x === "string") : [];
        const limit = int(args, "limit", 1, 50, 15);
        const answer = args.method === "related"
          ? await d.commands.recommendByRelatedWorks({ args: { rootPath, seedIds, limit } })
          : await d.commands.recommendByCocitation({ args: { rootPath, seedIds, limit } });
        return {
          seeds: answer.seedCount, seedsWithData: answer.seedsWithData,
          works: answer.rows.map((r) => ({ id: r.value, kind: r.kind, title: r.title ?? null, authors: r.authors.slice(0, 4), year: r.year ?? null, strength: r.strength, citedByLibraryPapers: r.citingPaperIds.length })),
        };
      },
    },
    {
      name: "import_paper",
      title: "Import document",
      description: "Imports a document into the library from a link, an arXiv id, a DOI or a local PDF path. The user approves each import.",
      inputSchema: { type: "object", properties: { source: { type: "string", description: "A link, arXiv id, DOI or local PDF path" }, title: { type: "string" } }, required: ["source"] },
      write: true,
      approveLabel: "Import",
      approvalSummary: (a) => `Import ${typeof a.source === "string" ? a.source : "(nothing given)"} into the library`,
      async run(args) {
        const rootPath = open();
        const answer = await d.commands.manualImport({ args: { urlOrId: text(args, "source"), parentDir: rootPath, title: optText(args, "title") } });
        if (!answer.ok) throw new Error(answer.error ?? "The import failed.");
        return { imported: true, folder: answer.folderPath, mode: answer.mode };
      },
    },
  ];
  if (d.ocr?.()) {
    tools.push({
      name: "ocr_document",
      title: "OCR scanned document",
      description: "Recognises the text of a scanned document of the library (by its id) with the system's OCR, so that read_paper can read it.",
      inputSchema: { type: "object", properties: { paperId: { type: "string" } }, required: ["paperId"] },
      write: false,
      async run(args) {
        const rootPath = open();
        const paperId = text(args, "paperId");
        await d.commands.ocrDocument({ args: { rootPath, paperId } });
        return `Recognised the text of ${paperId}; read_paper reads it now.`;
      },
    });
  }
  if (d.openBeside) {
    const beside = d.openBeside;
    tools.push({
      name: "open_in_split",
      title: "Open beside",
      description: `Opens a note (path relative to the notes folder), a document (paperId) or a page (${Object.keys(PAGES).join(", ")}) beside the current view.`,
      inputSchema: { type: "object", properties: { path: { type: "string" }, paperId: { type: "string" }, page: { type: "string", enum: Object.keys(PAGES) } } },
      write: false,
      async run(args) {
        const rootPath = open();
        const paperId = optText(args, "paperId");
        const page = optText(args, "page");
        const path = optText(args, "path");
        if (paperId) {
          beside("paper", paperId);
          return `Opened the document ${paperId} beside the current view.`;
        }
        if (page) {
          const kind = PAGES[page.toLowerCase()];
          if (!kind) throw new Error(`There is no page "${page}".`);
          beside(kind, "main");
          return `Opened ${page} beside the current view.`;
        }
        if (!path) throw new Error('Give "path", "paperId" or "page".');
        const note = await readNote(path);
        beside("note", `${rootPath}/${note.path}`);
        return `Opened ${note.path} beside the current view.`;
      },
    });
  }
  if (d.routines) {
    const list = d.routines;
    tools.push({
      name: "list_routines",
      title: "List routines",
      description: "The routines of the open library: name, schedule, next run and last result.",
      inputSchema: { type: "object", properties: {} },
      write: false,
      async run() {
        open();
        return list();
      },
    });
  }
  if (d.createRoutine) {
    const create = d.createRoutine;
    const KINDS: ScheduleKind[] = ["once", "hourly", "daily", "weekdays", "weekly", "monthly"];
    const DAYS = ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"];
    const WHEN = { schedule: "schedule", before_event: "before-event", document_added: "paper-added", manual: "manual" } as const;
    tools.push({
      name: "create_routine",
      title: "Create routine",
      description: "Sets up a routine: a job the assistant runs on its own, on a schedule, shortly before a calendar event, when documents are added, or when the user starts it. The instructions must be complete, since nobody reads along when it runs. The user approves it.",
      inputSchema: {
        type: "object",
        properties: {
          name: { type: "string" },
          instructions: { type: "string", description: "Everything the routine must do, with no placeholders" },
          when: { type: "string", enum: Object.keys(WHEN), description: "What starts it" },
          frequency: { type: "string", enum: KINDS, description: "For a schedule: how often" },
          time: { type: "string", description: "HH:MM (24-hour) for scheduled runs; 09:00 when not given" },
          date: { type: "string", description: "YYYY-MM-DD, for once and monthly" },
          days: { type: "array", items: { type: "string" }, description: "weekly: the weekdays, such as monday" },
          event_id: { type: "string", description: "For before_event: the id of the calendar event, from list_events" },
          minutes_before: { type: "number", description: "For before_event: how many minutes before the event starts; 30 when not given" },
          effort: { type: "string", enum: ["low", "medium", "high", "mad_hatter"] },
        },
        required: ["name", "instructions", "when"],
      },
      write: true,
      approveLabel: "Create routine",
      approvalSummary: (a) => {
        const when = String(a.when ?? "manual");
        const detail = when === "schedule" ? `, ${String(a.frequency ?? "daily")}${a.time ? ` at ${String(a.time)}` : ""}`
          : when === "before_event" ? `, ${typeof a.minutes_before === "number" ? a.minutes_before : 30} minutes before event ${String(a.event_id ?? "")}` : "";
        return `Routine "${String(a.name ?? "")}", ${when}${detail}:\n${String(a.instructions ?? "")}`;
      },
      async run(args) {
        open();
        const name = text(args, "name");
        const prompt = text(args, "instructions");
        const problem = routineError(name, prompt);
        if (problem) throw new Error(problem);
        const whenArg = optText(args, "when") ?? "manual";
        if (!Object.hasOwn(WHEN, whenArg)) throw new Error(`"when" must be one of ${Object.keys(WHEN).join(", ")}.`);
        const trigger = WHEN[whenArg as keyof typeof WHEN];
        const effort = (["low", "medium", "high", "mad_hatter"] as const).find((e) => e === args.effort) ?? "medium";
        let schedule: ScheduleForm | null = null;
        let event: string | undefined;
        let minutesBefore: number | undefined;
        if (trigger === "schedule") {
          const kind = (optText(args, "frequency") ?? "daily") as ScheduleKind;
          if (!KINDS.includes(kind)) throw new Error(`The frequency must be one of ${KINDS.join(", ")}.`);
          const days = Array.isArray(args.days) ? args.days.map((x) => DAYS.indexOf(String(x).toLowerCase())).filter((i) => i >= 0) : [];
          schedule = { kind, time: optText(args, "time") ?? "09:00", date: optText(args, "date") ?? "", days: days.length ? days : [0] };
          const bad = scheduleError(schedule);
          if (bad) throw new Error(bad);
        } else if (trigger === "before-event") {
          event = optText(args, "event_id") ?? undefined;
          if (!event) throw new Error("Pass event_id from list_events.");
          const m = args.minutes_before;
          if (m !== undefined && (typeof m !== "number" || !Number.isFinite(m) || m < 0)) throw new Error("minutes_before must be a number of minutes, 0 or more.");
          minutesBefore = m === undefined ? 30 : Math.round(m);
        }
        const made = await create({ name, prompt, trigger, schedule, ...(event ? { event, minutesBefore } : {}), effort });
        return `Created the routine ${name} (${made.trigger}). It is in notes/AI/Routines/${made.slug}.`;
      },
    });
  }
  return tools;
}

// The three device tools, offered only while device awareness is on.
export function deviceTools(d: DeviceDeps): McpTool[] {
  if (!d.available()) return [];
  const find = async (name: string) => {
    const all = await d.devices();
    const key = name.trim().toLowerCase();
    const dev = all.find((x) => x.id === name) ?? all.find((x) => x.name.toLowerCase() === key) ?? all.find((x) => x.name.toLowerCase().includes(key));
    if (!dev) throw new Error(`No device named "${name}". Devices: ${all.map((x) => x.name).join(", ") || "none"}.`);
    return dev;
  };
  return [
    {
      name: "list_devices",
      title: "List devices",
      description: "The user's devices with their online state and the sync state of their libraries.",
      inputSchema: { type: "object", properties: {} },
      write: false,
      async run() {
        const self = d.selfId();
        return (await d.devices()).map((x) => ({
          id: x.id, name: x.name, platform: x.platform, online: x.online, thisDevice: x.id === self, lastSeen: x.last_seen_at,
          sync: x.sync.map((s) => ({ state: s.state, ahead: s.ahead, behind: s.behind, dirty: s.dirty, lastSync: s.last_sync_at, error: s.error })),
        }));
      },
    },
    {
      name: "open_on_device",
      title: "Open on device",
      description: `Opens something on another of the user's devices: a document (paperId), a note (path), a page (${DEVICE_PAGES.join(", ")}), a library search (query) or a conversation (threadId).`,
      inputSchema: {
        type: "object",
        properties: {
          device: { type: "string", description: "The device's name or id" },
          kind: { type: "string", enum: ["paper", "note", "page", "search", "thread"] },
          paperId: { type: "string" }, path: { type: "string" }, page: { type: "string" }, query: { type: "string" }, threadId: { type: "string" },
        },
        required: ["device", "kind"],
      },
      write: false,
      async run(args) {
        const dev = await find(text(args, "device"));
        if (dev.id === d.selfId()) throw new Error("That is this device; open it here instead.");
        const kind = text(args, "kind");
        const field = { paper: "paperId", note: "path", page: "page", search: "query", thread: "threadId" }[kind];
        if (!field) throw new Error('The kind must be paper, note, page, search or thread.');
        const value = text(args, field).slice(0, 512);
        if (kind === "page" && !DEVICE_PAGES.includes(value)) throw new Error(`There is no page "${value}".`);
        const route: Record<string, string> = { kind, [field === "paperId" ? "id" : field === "threadId" ? "id" : field]: value };
        const sent = await d.send(dev.id, "open", { route });
        return sent.targetOnline ? `Sent to ${dev.name}.` : `${dev.name} is offline; it opens it when it comes online.`;
      },
    },
    {
      name: "sync_devices",
      title: "Sync devices",
      description: "Syncs this library now and asks the user's other online devices to sync too.",
      inputSchema: { type: "object", properties: {} },
      write: false,
      async run() {
        await d.syncHere();
        const self = d.selfId();
        const others = (await d.devices()).filter((x) => x.online && x.id !== self);
        const asked: string[] = [];
        for (const o of others) {
          await d.send(o.id, "sync_now", {}).then(() => asked.push(o.name)).catch(() => {});
        }
        return asked.length ? `Synced this library and asked ${asked.join(", ")} to sync.` : "Synced this library; no other device is online.";
      },
    },
  ];
}
