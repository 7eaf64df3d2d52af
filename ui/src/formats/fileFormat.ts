// What every JSON document of the library that the front end writes itself
// (boards, graphs, the calendar, spaces) has in common, and the small pieces
// their formats share: reading the outer object, writing, copy names and the
// three-way choice of one value.
import { uuid } from "../lib/ids";

// A text that is not the format it should be. The message names the file, so a
// page can show it as it is.
export class FileFormatError extends Error {
  constructor(readonly path: string, reason: string) {
    super(`${path}: ${reason}`);
    this.name = "FileFormatError";
  }
}

export interface FileFormat<D> {
  // "board", "graph", "calendar", "space"
  readonly name: string;
  // Throws FileFormatError on a text that is not this format.
  parse(text: string, path: string): D;
  // JSON indented by two spaces; never writes in-memory-only fields.
  serialize(doc: D, path: string): string;
  // Three-way and pure. `conflict` tells that both sides changed the same item,
  // so the caller keeps this window's version beside the file as well.
  merge(base: D, local: D, disk: D): { doc: D; conflict: boolean };
  // The name of the copy that keeps this window's version; by default
  // " (conflicted copy)" goes before the extension.
  conflictCopyName?(fileName: string): string;
  // The document of a file that does not exist yet (the library's calendar
  // before its first event, say); the first save creates the file. Without it
  // a missing file is an error.
  absent?(path: string): D;
}

export const CONFLICT_MARK = " (conflicted copy)";
// Copy names are numbered " 2" to this one before giving up.
export const MAX_COPY_NUMBER = 999;

export const baseName = (path: string): string => path.slice(path.lastIndexOf("/") + 1);
export const dirName = (path: string): string => {
  const at = path.lastIndexOf("/");
  return at <= 0 ? (at === 0 ? "/" : "") : path.slice(0, at);
};

// "Plan.kanban" → ["Plan", ".kanban"]; a leading dot alone is no extension, so
// ".calendar" is all stem.
export function splitExtension(fileName: string): [string, string] {
  const at = fileName.lastIndexOf(".");
  return at <= 0 ? [fileName, ""] : [fileName.slice(0, at), fileName.slice(at)];
}

// The file's name without its extension: what a document without a name is called.
export const stemOf = (path: string): string => splitExtension(baseName(path))[0];

export function defaultConflictCopyName(fileName: string): string {
  const [stem, ext] = splitExtension(fileName);
  return `${stem}${CONFLICT_MARK}${ext}`;
}

export function conflictCopyName<D>(format: FileFormat<D>, fileName: string): string {
  return format.conflictCopyName ? format.conflictCopyName(fileName) : defaultConflictCopyName(fileName);
}

// The n-th candidate for a copy: the name itself first, then " 2", " 3" … before
// its extension.
export function numberedName(copyName: string, n: number): string {
  if (n <= 1) return copyName;
  const [stem, ext] = splitExtension(copyName);
  return `${stem} ${n}${ext}`;
}

// Parses the outer object of a document and checks its `type`. A file without
// `type` is read as this format (older files and hand-written ones lack it); a
// different type is an error, so that a board is never taken for a graph.
export function readObject(text: string, path: string, type: string): Record<string, unknown> {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (err) {
    throw new FileFormatError(path, `not JSON (${(err as Error).message})`);
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) throw new FileFormatError(path, "not a JSON object");
  const r = v as Record<string, unknown>;
  if (r.type !== undefined && r.type !== type) throw new FileFormatError(path, `of type ${JSON.stringify(r.type)}, not ${JSON.stringify(type)}`);
  return r;
}

// The common header: a missing or empty id gets a new one, a missing time is 0.
export function readHeader(r: Record<string, unknown>, newId: () => string = uuid): { id: string; createdAt: number } {
  return {
    id: typeof r.id === "string" && r.id ? r.id : newId(),
    createdAt: typeof r.createdAt === "number" && Number.isFinite(r.createdAt) ? r.createdAt : 0,
  };
}

export const jsonText = (value: unknown): string => `${JSON.stringify(value, null, 2)}\n`;

export const sameJson = (a: unknown, b: unknown): boolean => a === b || JSON.stringify(a) === JSON.stringify(b);

// The three-way choice of one value: a side that alone changed wins; where both
// changed it differently the local side wins and `conflict` says so.
export function pick<T>(base: T | undefined, local: T, disk: T): { value: T; conflict: boolean } {
  if (sameJson(local, disk)) return { value: local, conflict: false };
  if (sameJson(base, local)) return { value: disk, conflict: false };
  if (sameJson(base, disk)) return { value: local, conflict: false };
  return { value: local, conflict: true };
}

// Merges records member by member with `pick`; a member that one side removed
// and the other left alone goes.
export function mergeFields<T extends object>(base: T | undefined, local: T, disk: T): { value: T; conflict: boolean } {
  const b = (base ?? {}) as Record<string, unknown>;
  const l = local as Record<string, unknown>;
  const d = disk as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  let conflict = false;
  for (const k of new Set([...Object.keys(l), ...Object.keys(d)])) {
    const r = pick(base ? b[k] : undefined, l[k], d[k]);
    conflict ||= r.conflict;
    if (r.value !== undefined) out[k] = r.value;
  }
  return { value: out as T, conflict };
}

// Merges lists of items by id. Items keep the local order, and items added on
// disk follow the disk item they came after. An item removed on one side and
// unchanged on the other goes; removed on one side and changed on the other it
// stays, changed. `both` decides an item present on all sides.
export function mergeById<T extends { id: string }>(
  base: readonly T[] | undefined,
  local: readonly T[],
  disk: readonly T[],
  both: (b: T | undefined, l: T, d: T) => { value: T[]; conflict: boolean },
): { value: T[]; conflict: boolean } {
  const baseM = new Map((base ?? []).map((x) => [x.id, x]));
  const localM = new Map(local.map((x) => [x.id, x]));
  const diskM = new Map(disk.map((x) => [x.id, x]));
  let conflict = false;
  const out: T[] = [];
  for (const l of local) {
    const d = diskM.get(l.id);
    const b = baseM.get(l.id);
    if (d) {
      const r = both(b, l, d);
      conflict ||= r.conflict;
      out.push(...r.value);
    } else if (!b || !sameJson(b, l)) {
      out.push(l); // added here, or removed there while changed here
    }
  }
  // Items only on disk: added there, or removed here while changed there.
  let prev: string | null = null;
  for (const d of disk) {
    if (localM.has(d.id)) {
      prev = d.id;
      continue;
    }
    const b = baseM.get(d.id);
    if (b && sameJson(b, d)) continue;
    const at: number = prev === null ? 0 : out.findIndex((x) => x.id === prev) + 1;
    out.splice(at, 0, d);
    prev = d.id;
  }
  return { value: out, conflict };
}

// As mergeById, and a list that only the disk side reordered takes the disk's
// order: the side that moved items leads, so a move on either side survives.
export function mergeOrderedById<T extends { id: string }>(
  base: readonly T[] | undefined,
  local: readonly T[],
  disk: readonly T[],
  both: (b: T | undefined, l: T, d: T) => { value: T[]; conflict: boolean },
): { value: T[]; conflict: boolean } {
  const order = (xs: readonly T[], keep: Set<string>) => xs.map((x) => x.id).filter((id) => keep.has(id)).join("\n");
  const shared = new Set((base ?? []).map((x) => x.id).filter((id) => local.some((x) => x.id === id) && disk.some((x) => x.id === id)));
  const localMoved = order(local, shared) !== order(base ?? [], shared);
  const diskMoved = order(disk, shared) !== order(base ?? [], shared);
  if (localMoved || !diskMoved) return mergeById(base, local, disk, both);
  return mergeById(base, disk, local, (b, d, l) => both(b, l, d));
}
