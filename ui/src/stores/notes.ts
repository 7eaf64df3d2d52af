// The notes tree of the open library: the `notes` folder with each folder's own
// order, and the edits the sidebar makes to it (create, rename, move, trash).
import { errorText, type Api, type TreeNode } from "../bridge/api";
import { newCanvasText } from "../formats/excalidraw";
import { isLatexProject, latexStarter, MAIN_TEX, projectSpacePath, projectSpaceText } from "../formats/latexProject";
import { applyOrder, moveBefore, ORDER_FILE, parseOrder, renameInOrder, serializeOrder, type FolderOrder } from "../formats/order";
import { parsePaperLink } from "../formats/paperlink";
import { REPO_FILE } from "../formats/repoNode";
import type { TabKind } from "../formats/tabs";
import type { Host } from "../host";
import { uuid } from "../lib/ids";
import { Store } from "../lib/store";
import type { NoticeCentre } from "./notices";

// "latex" is a LaTeX project: a folder that opens as its own space.
export type EntryKind = "folder" | "latex" | "note" | "canvas" | "board" | "graph" | "space" | "paperlink" | "file";

export interface NoteEntry {
  name: string;
  path: string;
  kind: EntryKind;
  children?: NoteEntry[];
  // A folder that stands for a git repository (it holds ".universe-repo.json").
  repo?: true;
}

export interface NotesState {
  notesDir: string | null;
  tree: NoteEntry[] | null;
  orders: Record<string, FolderOrder>;
  loading: boolean;
  error: string | null;
}

// What "New …" makes: the extension and the first text of the file.
export const NEW_KINDS = {
  note: { label: "Note", ext: ".md", body: (): string => "" },
  canvas: { label: "Canvas", ext: ".excalidraw", body: (): string => newCanvasText() },
  // Boards and graphs start as valid, empty documents of their formats so that
  // their pages open them rather than reporting a file that does not parse.
  board: {
    label: "Board", ext: ".kanban",
    body: (name: string, now = Date.now()): string => `${JSON.stringify({
      type: "paperloom/kanban", version: 1, id: uuid(), name,
      columns: ["To do", "In progress", "Done"].map((title) => ({ id: uuid(), title, cards: [] })), createdAt: now,
    }, null, 2)}\n`,
  },
  graph: {
    label: "Graph", ext: ".graph",
    body: (name: string, now = Date.now()): string => `${JSON.stringify({ type: "paperloom/graph", version: 1, id: uuid(), name, nodes: [], createdAt: now }, null, 2)}\n`,
  },
} as const;
export type NewKind = keyof typeof NEW_KINDS;
// What the tree can make: a file of one of the kinds above, a folder, or a LaTeX project.
export type CreateKind = NewKind | "folder" | "project";
export const createLabel = (kind: CreateKind): string =>
  kind === "folder" ? "folder" : kind === "project" ? "LaTeX project" : NEW_KINDS[kind].label.toLowerCase();

// The folder name that the library keeps for its own knowledge base.
export const RESERVED_NAME = "Knowledgebase";

export function kindOf(name: string, isDirectory: boolean): EntryKind {
  if (isDirectory) return "folder";
  const n = name.toLowerCase();
  if (n.endsWith(".md") || n.endsWith(".markdown")) return "note";
  if (n.endsWith(".excalidraw")) return "canvas";
  if (n.endsWith(".kanban")) return "board";
  if (n.endsWith(".graph")) return "graph";
  if (n.endsWith(".space")) return "space";
  if (n.endsWith(".paperlink")) return "paperlink";
  return "file";
}

// The tab an entry opens in; document links open their document instead, and
// a LaTeX project opens its space.
export function tabFor(kind: EntryKind): TabKind | null {
  switch (kind) {
    case "folder": return "folder";
    case "latex": return "space";
    case "note": case "canvas": return "note";
    case "board": return "kanban";
    case "graph": return "graph";
    case "space": return "space";
    default: return null;
  }
}

// Folders, projects and other files keep their whole name; a name's extension is its kind's.
const keepsName = (kind: EntryKind) => kind === "folder" || kind === "latex" || kind === "file";

export function displayName(e: Pick<NoteEntry, "name" | "kind">): string {
  return keepsName(e.kind) ? e.name : e.name.replace(/\.[^.]+$/, "") || e.name;
}

// The key of the tab an entry shows in (a project's is its space file).
export function entryKey(e: Pick<NoteEntry, "path" | "kind">): string {
  return e.kind === "latex" ? projectSpacePath(e.path) : e.path;
}

const parentOf = (p: string) => p.replace(/\/+$/, "").replace(/\/[^/]*$/, "");
const baseOf = (p: string) => p.replace(/\/+$/, "").split("/").pop() ?? p;
const isHidden = (name: string) => name.startsWith(".");
// The folder of a note's pictures and files ("_assets/<note>" beside it): the
// notes show them; the tree does not list them as notes of their own.
export const ASSETS_FOLDER = "_assets";

// A name typed by the user, as a single path part.
export function cleanName(raw: string): string {
  return raw.trim().replace(/[/\\]/g, "-").replace(/^\.+/, "").replace(/[\u0000-\u001f]/g, "");
}

// The folders' entries in their order; hidden files stay out of sight. A LaTeX
// project is one entry: its files are the project's own, shown in its space.
export function buildTree(node: TreeNode, orders: Record<string, FolderOrder>): NoteEntry[] {
  const kids = (node.children ?? []).filter((c) => !isHidden(c.name) && !(c.isDirectory && c.name === ASSETS_FOLDER));
  const order = orders[node.path] ?? { order: [] };
  return applyOrder(kids, order, (c) => c.name).map((c) => {
    const kind = c.isDirectory && isLatexProject(c.children ?? []) ? "latex" : kindOf(c.name, c.isDirectory);
    if (kind !== "folder") return { name: c.name, path: c.path, kind };
    const entry: NoteEntry = { name: c.name, path: c.path, kind, children: buildTree(c, orders) };
    if ((c.children ?? []).some((f) => !f.isDirectory && f.name === REPO_FILE)) entry.repo = true;
    return entry;
  });
}

function foldersWithOrder(node: TreeNode, out: string[] = []): string[] {
  if (!node.isDirectory) return out;
  if ((node.children ?? []).some((c) => !c.isDirectory && c.name === ORDER_FILE)) out.push(node.path);
  for (const c of node.children ?? []) if (c.isDirectory && !isHidden(c.name) && !isLatexProject(c.children ?? [])) foldersWithOrder(c, out);
  return out;
}

export function findEntry(entries: NoteEntry[] | null, path: string): NoteEntry | null {
  for (const e of entries ?? []) {
    if (e.path === path) return e;
    const inner = e.children ? findEntry(e.children, path) : null;
    if (inner) return inner;
  }
  return null;
}

export interface NotesDeps {
  host: Host;
  api: Api;
  notices: NoticeCentre;
  // Opens a tab; the tree does not know the tab store itself.
  open: (kind: TabKind, entityKey: string) => void;
  // Tabs that show something under a path that moved follow it; those of a trashed path close.
  moved?: (from: string, to: string) => void;
  trashed?: (path: string) => void;
  // Writes the pending edits of open files under a path about to change.
  beforeChange?: (path: string) => Promise<void>;
}

export class NotesStore {
  readonly store = new Store<NotesState>({ notesDir: null, tree: null, orders: {}, loading: false, error: null });
  private loadSeq = 0;
  private reloadTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: NotesDeps) {}

  // Follows the library's notes folder: loads it and reloads on changes on disk.
  attach(root: string): () => void {
    const notesDir = `${root.replace(/\/+$/, "")}/notes`;
    this.store.set({ notesDir, tree: null, orders: {}, loading: true, error: null });
    void this.load();
    const off = this.deps.host.listen<{ rootPath?: string }>("workspace:changed", (p) => {
      if (p && typeof p === "object" && p.rootPath && p.rootPath.replace(/\/+$/, "") !== root.replace(/\/+$/, "")) return;
      this.scheduleReload();
    });
    return () => {
      off();
      if (this.reloadTimer) clearTimeout(this.reloadTimer);
      this.reloadTimer = null;
      if (this.store.get().notesDir === notesDir) this.store.set({ notesDir: null, tree: null, orders: {}, loading: false, error: null });
    };
  }

  private scheduleReload(): void {
    if (this.reloadTimer) clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => {
      this.reloadTimer = null;
      void this.load();
    }, 120);
  }

  async load(): Promise<void> {
    const dir = this.store.get().notesDir;
    if (!dir) return;
    const seq = ++this.loadSeq;
    try {
      await this.deps.api.ensureDir(dir).catch(() => {});
      const raw = await this.deps.api.notesTree(dir);
      const orders: Record<string, FolderOrder> = {};
      if (raw) {
        await Promise.all(foldersWithOrder(raw).map(async (folder) => {
          orders[folder] = parseOrder(await this.deps.api.readText(`${folder}/${ORDER_FILE}`).catch(() => null));
        }));
      }
      if (seq !== this.loadSeq || this.store.get().notesDir !== dir) return;
      this.store.set((s) => ({ ...s, tree: raw ? buildTree(raw, orders) : [], orders, loading: false, error: null }));
    } catch (err) {
      if (seq !== this.loadSeq) return;
      this.store.set((s) => ({ ...s, loading: false, error: errorText(err) }));
    }
  }

  private fail(title: string, err: unknown): void {
    this.deps.notices.push({ level: "error", source: "Notes", title, body: errorText(err) });
  }

  private refuseReserved(parent: string, name: string): boolean {
    if (parent !== this.store.get().notesDir || name.toLowerCase() !== RESERVED_NAME.toLowerCase()) return false;
    this.deps.notices.push({ level: "warning", source: "Notes", title: `"${RESERVED_NAME}" is reserved`, body: "The library keeps this folder name for its knowledge base. Choose another name." });
    return true;
  }

  // Makes a note, canvas, board or graph (or a folder, or a LaTeX project) in `parent` and opens it.
  async create(parent: string, kind: CreateKind, rawName: string): Promise<string | null> {
    if (kind === "project") return this.createProject(parent, rawName);
    const name = cleanName(rawName);
    if (!name) return null;
    const ext = kind === "folder" ? "" : NEW_KINDS[kind].ext;
    const fileName = ext && !name.toLowerCase().endsWith(ext) ? `${name}${ext}` : name;
    if (this.refuseReserved(parent, fileName)) return null;
    const path = `${parent.replace(/\/+$/, "")}/${fileName}`;
    try {
      if (kind === "folder") {
        await this.deps.api.createDir(path);
      } else {
        // Created empty first: an existing file of that name is never written over.
        await this.deps.api.createFile(path);
        const body = NEW_KINDS[kind].body(fileName.slice(0, fileName.length - ext.length));
        if (body) await this.deps.api.writeText(path, body);
      }
    } catch (err) {
      this.fail(`Couldn't create ${fileName}`, err);
      return null;
    }
    await this.load();
    const tab = tabFor(kindOf(fileName, kind === "folder"));
    if (tab && kind !== "folder") this.deps.open(tab, path);
    return path;
  }

  // A LaTeX project: its folder, a main file to start from, and last the space
  // that makes the folder a project, so that a project never lacks its space.
  // A folder of that name already there is left alone.
  async createProject(parent: string, rawName: string): Promise<string | null> {
    const name = cleanName(rawName);
    if (!name) return null;
    if (this.refuseReserved(parent, name)) return null;
    const path = `${parent.replace(/\/+$/, "")}/${name}`;
    try {
      await this.deps.api.createDir(path);
    } catch (err) {
      this.fail(`Couldn't create ${name}`, err);
      return null;
    }
    try {
      const main = `${path}/${MAIN_TEX}`;
      await this.deps.api.createFile(main);
      await this.deps.api.writeText(main, latexStarter(name));
      await this.deps.api.writeText(projectSpacePath(path), projectSpaceText(path, name));
    } catch (err) {
      this.fail(`Couldn't create the project ${name}`, err);
      // What was made of it is this run's own; nothing else is in the new folder.
      await this.deps.api.trash(path).catch(() => {});
      await this.load();
      return null;
    }
    await this.load();
    this.deps.open("space", projectSpacePath(path));
    return path;
  }

  async rename(path: string, rawName: string): Promise<string | null> {
    const entry = findEntry(this.store.get().tree, path);
    let name = cleanName(rawName);
    if (!name || !entry) return null;
    // The extension stays unless the user typed one of the same kind.
    const ext = keepsName(entry.kind) ? "" : (entry.name.match(/\.[^.]+$/)?.[0] ?? "");
    if (ext && !name.toLowerCase().endsWith(ext.toLowerCase())) name += ext;
    if (name === entry.name) return path;
    const parent = parentOf(path);
    if (this.refuseReserved(parent, name)) return null;
    const to = `${parent}/${name}`;
    await this.deps.beforeChange?.(path);
    try {
      await this.deps.api.rename(path, to);
    } catch (err) {
      this.fail(`Couldn't rename ${entry.name}`, err);
      return null;
    }
    const order = this.store.get().orders[parent];
    if (order?.order.includes(entry.name)) await this.writeOrder(parent, renameInOrder(order, entry.name, name));
    this.deps.moved?.(path, to);
    await this.load();
    return to;
  }

  async trash(path: string): Promise<boolean> {
    await this.deps.beforeChange?.(path);
    try {
      await this.deps.api.trash(path);
    } catch (err) {
      this.fail(`Couldn't move ${baseOf(path)} to the trash`, err);
      return false;
    }
    this.deps.trashed?.(path);
    await this.load();
    return true;
  }

  // Drag and drop: `path` goes just before `before` (a sibling path), or to the
  // end of `folder` when `before` is null. Another folder means a move on disk.
  async moveBefore(path: string, folder: string, before: string | null): Promise<void> {
    const from = parentOf(path);
    const name = baseOf(path);
    if (path === folder || folder.startsWith(`${path}/`)) return;
    let target = path;
    if (from !== folder) {
      target = `${folder}/${name}`;
      await this.deps.beforeChange?.(path);
      try {
        await this.deps.api.rename(path, target);
      } catch (err) {
        this.fail(`Couldn't move ${name}`, err);
        return;
      }
      this.deps.moved?.(path, target);
    }
    const siblings = this.childrenOf(folder).filter((n) => n !== name);
    siblings.push(name);
    const next = moveBefore(siblings, this.store.get().orders[folder] ?? { order: [] }, name, before ? baseOf(before) : null);
    await this.writeOrder(folder, next);
    await this.load();
  }

  private childrenOf(folder: string): string[] {
    const dir = this.store.get().notesDir;
    if (folder === dir) return (this.store.get().tree ?? []).map((e) => e.name);
    return (findEntry(this.store.get().tree, folder)?.children ?? []).map((e) => e.name);
  }

  private async writeOrder(folder: string, order: FolderOrder): Promise<void> {
    try {
      await this.deps.api.writeText(`${folder}/${ORDER_FILE}`, serializeOrder(order));
      this.store.set((s) => ({ ...s, orders: { ...s.orders, [folder]: order } }));
    } catch (err) {
      this.fail(`Couldn't save the order of ${baseOf(folder)}`, err);
    }
  }

  // Opens what the entry stands for. A document link opens its document; one
  // without a document id leads nowhere and is left alone.
  async openEntry(e: Pick<NoteEntry, "path" | "kind">): Promise<void> {
    if (e.kind === "paperlink") {
      const text = await this.deps.api.readText(e.path).catch(() => null);
      const link = text === null ? null : parsePaperLink(text);
      if (link) this.deps.open("paper", link.paperId);
      return;
    }
    const tab = tabFor(e.kind);
    if (tab) this.deps.open(tab, entryKey(e));
  }
}

// Where a tab's key lands after `from` moved to `to` (null: not under it).
export function movedKey(key: string, from: string, to: string): string | null {
  if (key === from) return to;
  if (key.startsWith(`${from}/`)) return to + key.slice(from.length);
  return null;
}
