// Space files (".space"): a docked arrangement of widgets, stored as JSON
// indented by two spaces with its members in a fixed order.
import { uuid } from "../lib/ids";
import { FileFormatError, pick, type FileFormat } from "./fileFormat";

export const WIDGET_TYPES = {
  documents: { name: "Documents", size: [20, 18, 10, 10], config: { rootPath: null, activeFile: null, mainTexFile: null, engine: "pdflatex", showTree: true, showLog: false, mdMode: "split", pdfHighlights: [] } },
  latex: { name: "LaTeX", size: [20, 18, 10, 10], config: { rootPath: null, activeFile: null, mainTexFile: null, engine: "pdflatex", showTree: true, showLog: false, mdMode: "split", pdfHighlights: [] } },
  web: { name: "Web Browser", size: [12, 14, 4, 6], config: {} },
  terminal: { name: "Terminal", size: [12, 12, 4, 5], config: { fontSize: 13 } },
  git: { name: "Git", size: [8, 14, 4, 6], config: { rootPath: null, pushAfterCommit: false } },
  "ai-chat": { name: "Assistant", size: [5, 10, 3, 6], config: { threadId: "" } },
  "knowledge-base": { name: "Knowledge base", size: [10, 14, 6, 8], config: { tagFilters: [] } },
  paper: { name: "Document", size: [14, 18, 6, 8], config: { paperId: null } },
  notes: { name: "Notes", size: [6, 8, 4, 5], config: { notePath: null } },
  kanban: { name: "Kanban board", size: [8, 8, 4, 4], config: { boardPath: null } },
  "custom-graph": { name: "Graph", size: [8, 8, 4, 4], config: { graphPath: null } },
  view: { name: "Page", size: [10, 14, 4, 6], config: { kind: null, entityKey: "" } },
} as const;

export type WidgetType = keyof typeof WIDGET_TYPES;

export interface Widget {
  id: string;
  type: string;
  title: string;
  config: Record<string, unknown>;
  createdAt: number;
}

export interface SpaceDoc {
  type: "paperloom/space";
  version: 1;
  id: string;
  name: string;
  widgets: Widget[];
  layout: unknown;
  solo?: true;
  createdAt: number;
  compact?: { order?: string[]; hidden?: string[] };
  // In memory only; never written.
  updatedAt: number;
}

export class SpaceParseError extends FileFormatError {
  constructor(path: string, reason: string) {
    super(path, reason);
    this.name = "SpaceParseError";
  }
}

const dirOf = (p: string) => p.replace(/\/[^/]*$/, "") || "/";
const baseName = (p: string) => p.split("/").pop() ?? p;

// Reads a space file. The relative form of a widget's folder is resolved against
// the folder of the file (or the repository folder it names).
export function parseSpace(text: string, path: string, opts: { newId?: () => string; baseDir?: string } = {}): SpaceDoc {
  let v: Record<string, unknown>;
  try {
    v = JSON.parse(text) as Record<string, unknown>;
  } catch (err) {
    throw new SpaceParseError(path, `not JSON (${(err as Error).message})`);
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) throw new SpaceParseError(path, "not a space");
  const newId = opts.newId ?? uuid;
  const base = opts.baseDir ?? dirOf(path);
  const createdAt = typeof v.createdAt === "number" ? v.createdAt : 0;
  const widgets: Widget[] = (Array.isArray(v.widgets) ? v.widgets : []).flatMap((w): Widget[] => {
    if (!w || typeof w !== "object") return [];
    const r = w as Record<string, unknown>;
    if (typeof r.type !== "string") return [];
    const config = r.config && typeof r.config === "object" ? { ...(r.config as Record<string, unknown>) } : {};
    if (config.rootPath === ".") {
      config.rootPath = base;
      if (typeof config.activeFile === "string" && config.activeFile.startsWith("./")) config.activeFile = `${base}/${config.activeFile.slice(2)}`;
    }
    return [{ id: typeof r.id === "string" && r.id ? r.id : newId(), type: r.type, title: typeof r.title === "string" ? r.title : "", config, createdAt: typeof r.createdAt === "number" ? r.createdAt : createdAt }];
  });
  const doc: SpaceDoc = {
    type: "paperloom/space", version: 1,
    id: typeof v.id === "string" && v.id ? v.id : newId(),
    name: typeof v.name === "string" ? v.name : baseName(path).replace(/\.space$/, ""),
    widgets, layout: v.layout ?? null, createdAt,
    updatedAt: typeof v.updatedAt === "number" ? v.updatedAt : createdAt,
  };
  if (v.solo === true) doc.solo = true;
  const c = v.compact as { order?: unknown; hidden?: unknown } | undefined;
  if (c && typeof c === "object") {
    const strings = (x: unknown) => (Array.isArray(x) ? x.filter((s): s is string => typeof s === "string") : undefined);
    const compact: SpaceDoc["compact"] = {};
    if (strings(c.order)) compact.order = strings(c.order);
    if (strings(c.hidden)) compact.hidden = strings(c.hidden);
    if (compact.order || compact.hidden) doc.compact = compact;
  }
  return doc;
}

// Writes a space file; a folder under the space's own folder is stored as "." so
// that a project can move or be cloned elsewhere.
export function serializeSpace(doc: SpaceDoc, path: string, baseDir = dirOf(path)): string {
  const widgets = doc.widgets.map((w) => {
    const config = { ...w.config };
    if (typeof config.rootPath === "string" && config.rootPath === baseDir && config.rootPathPinned !== true) {
      config.rootPath = ".";
      if (typeof config.activeFile === "string" && config.activeFile.startsWith(`${baseDir}/`)) config.activeFile = `./${config.activeFile.slice(baseDir.length + 1)}`;
    }
    return { id: w.id, type: w.type, title: w.title, config, createdAt: w.createdAt };
  });
  const out: Record<string, unknown> = { type: doc.type, version: 1, id: doc.id, name: doc.name, widgets, layout: doc.layout ?? null };
  if (doc.solo) out.solo = true;
  out.createdAt = doc.createdAt;
  if (doc.compact && (doc.compact.order || doc.compact.hidden)) out.compact = doc.compact;
  return `${JSON.stringify(out, null, 2)}\n`;
}

// A copy gets new widget ids everywhere, and a terminal loses its live process.
export function copySpace(doc: SpaceDoc, newId: () => string = uuid): SpaceDoc {
  const map = new Map(doc.widgets.map((w) => [w.id, newId()]));
  const rename = (id: string) => map.get(id) ?? id;
  const layoutText = JSON.stringify(doc.layout ?? null).replace(/"([^"\\]+)"/g, (m, s: string) => (map.has(s) ? `"${map.get(s)}"` : m));
  return {
    ...doc, id: newId(),
    widgets: doc.widgets.map((w) => {
      const config = { ...w.config };
      if (w.type === "terminal") delete config.ptyId;
      return { ...w, id: rename(w.id), config };
    }),
    layout: JSON.parse(layoutText),
    ...(doc.compact ? { compact: { ...(doc.compact.order ? { order: doc.compact.order.map(rename) } : {}), ...(doc.compact.hidden ? { hidden: doc.compact.hidden.map(rename) } : {}) } } : {}),
  };
}

function merge3<T>(base: T | undefined, local: T, remote: T): T {
  const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
  if (same(local, remote)) return local;
  if (base !== undefined && same(base, local)) return remote;
  return local;
}

// Merges a space that changed both on disk and here: widgets by id, each field
// three-way in favour of this side.
export function mergeSpace(base: SpaceDoc | null, local: SpaceDoc, remote: SpaceDoc): SpaceDoc {
  const baseW = new Map((base?.widgets ?? []).map((w) => [w.id, w]));
  const remoteW = new Map(remote.widgets.map((w) => [w.id, w]));
  const localW = new Map(local.widgets.map((w) => [w.id, w]));
  const widgets: Widget[] = [];
  for (const w of local.widgets) {
    const r = remoteW.get(w.id);
    const b = baseW.get(w.id);
    if (!r) {
      if (!b) widgets.push(w); // added here
      continue; // removed there
    }
    const config: Record<string, unknown> = {};
    for (const k of new Set([...Object.keys(w.config), ...Object.keys(r.config)])) {
      const v = merge3(b?.config[k], w.config[k], r.config[k]);
      if (v !== undefined) config[k] = v;
    }
    widgets.push({ ...w, title: merge3(b?.title, w.title, r.title), config });
  }
  for (const r of remote.widgets) if (!localW.has(r.id) && !baseW.has(r.id)) widgets.push(r); // added there
  const out: SpaceDoc = {
    ...local, widgets,
    name: merge3(base?.name, local.name, remote.name),
    layout: merge3(base?.layout, local.layout, remote.layout),
    updatedAt: Math.max(local.updatedAt, remote.updatedAt),
  };
  const compact = merge3(base?.compact, local.compact, remote.compact);
  if (compact) out.compact = compact;
  else delete out.compact;
  return out;
}

// Whether both sides changed one widget's field, or one of the space's own
// members, to different values: the merge then took this side's.
export function spaceConflict(base: SpaceDoc, local: SpaceDoc, remote: SpaceDoc): boolean {
  const baseW = new Map(base.widgets.map((w) => [w.id, w]));
  const remoteW = new Map(remote.widgets.map((w) => [w.id, w]));
  for (const w of local.widgets) {
    const r = remoteW.get(w.id);
    const b = baseW.get(w.id);
    if (!r || !b) continue;
    if (pick(b.title, w.title, r.title).conflict) return true;
    for (const k of new Set([...Object.keys(w.config), ...Object.keys(r.config)]))
      if (pick(b.config[k], w.config[k], r.config[k]).conflict) return true;
  }
  return pick(base.name, local.name, remote.name).conflict || pick(base.layout, local.layout, remote.layout).conflict
    || pick(base.solo, local.solo, remote.solo).conflict || pick(base.compact, local.compact, remote.compact).conflict;
}

// The folder a space file's relative folders are read against, where it is not
// the file's own folder (a project's space inside a repository node).
export const spaceBaseDirs = new Map<string, string>();

export const spaceFormat: FileFormat<SpaceDoc> = {
  name: "space",
  parse: (text, path) => parseSpace(text, path, { baseDir: spaceBaseDirs.get(path) }),
  serialize: (doc, path) => serializeSpace(doc, path, spaceBaseDirs.get(path)),
  merge: (base, local, disk) => ({ doc: mergeSpace(base, local, disk), conflict: spaceConflict(base, local, disk) }),
};
