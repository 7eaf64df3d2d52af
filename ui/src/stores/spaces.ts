// The library's space files: where they are, and what the loaded ones hold (for
// the palette's widget counts and widget entries).
import { errorText, type Api, type TreeNode } from "../bridge/api";
import { copySpace, parseSpace, serializeSpace, type SpaceDoc } from "../formats/space";
import { addPane, spaceFileName, type PaneRef } from "../formats/splits";
import { uuid } from "../lib/ids";
import { Store } from "../lib/store";
import type { Host } from "../host";

export interface SpaceFile {
  path: string;
  // The file's name without ".space" until the file is read.
  name: string;
  doc: SpaceDoc | null;
}

export interface SpacesState {
  root: string | null;
  files: SpaceFile[];
  error: string | null;
}

// How deep below the notes folder space files are looked for.
const DEPTH = 4;

export const notesDir = (root: string) => `${root}/notes`;
const baseName = (p: string) => (p.split("/").pop() ?? p).replace(/\.space$/, "");

export function spaceFilesIn(tree: TreeNode | null): string[] {
  const out: string[] = [];
  const walk = (n: TreeNode) => {
    if (!n.isDirectory && n.name.endsWith(".space")) out.push(n.path);
    for (const c of n.children ?? []) walk(c);
  };
  if (tree) walk(tree);
  return out.sort((a, b) => baseName(a).localeCompare(baseName(b)) || a.localeCompare(b));
}

export function emptySpace(name: string, now = Date.now()): SpaceDoc {
  return { type: "paperloom/space", version: 1, id: uuid(), name, widgets: [], layout: null, createdAt: now, updatedAt: now };
}

export class SpacesStore {
  readonly store = new Store<SpacesState>({ root: null, files: [], error: null });
  private generation = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly host: Host, private readonly api: Api) {}

  // Follows the open library; files that change on disk are listed again.
  attach(root: string): () => void {
    void this.refresh(root);
    const off = this.host.listen<{ rootPath?: string; root?: string }>("workspace:changed", (p) => {
      const r = p?.rootPath ?? p?.root;
      if (r && r !== root) return;
      clearTimeout(this.timer);
      this.timer = setTimeout(() => void this.refresh(root), 1500);
    });
    return () => {
      clearTimeout(this.timer);
      off();
    };
  }

  async refresh(root: string): Promise<void> {
    const gen = ++this.generation;
    try {
      const paths = spaceFilesIn(await this.api.listTreeDeep(notesDir(root), DEPTH));
      const docs = await Promise.all(paths.map(async (path): Promise<SpaceFile> => {
        try {
          const doc = parseSpace(await this.api.readText(path), path);
          return { path, name: doc.name || baseName(path), doc };
        } catch {
          // Shown by its file name; its tab reports the error.
          return { path, name: baseName(path), doc: null };
        }
      }));
      if (gen !== this.generation) return;
      this.store.set({ root, files: docs.sort((a, b) => a.name.localeCompare(b.name) || a.path.localeCompare(b.path)), error: null });
    } catch (err) {
      if (gen !== this.generation) return;
      // No notes folder yet: no spaces.
      this.store.set({ root, files: [], error: /not (found|exist)|No such/i.test(errorText(err)) ? null : errorText(err) });
    }
  }

  // A page that edited a space tells the list at once.
  loaded(path: string, doc: SpaceDoc): void {
    this.store.set((s) => {
      const at = s.files.findIndex((f) => f.path === path);
      const entry = { path, name: doc.name || baseName(path), doc };
      if (at < 0) return { ...s, files: [...s.files, entry].sort((a, b) => a.name.localeCompare(b.name)) };
      const files = [...s.files];
      files[at] = entry;
      return { ...s, files };
    });
  }

  // A free path for a new space file in the notes folder.
  private async freePath(root: string, name: string): Promise<string> {
    const dir = notesDir(root);
    await this.api.ensureDir(dir);
    const file = spaceFileName(name);
    let path = `${dir}/${file}`;
    for (let n = 2; await this.api.exists(path); n++) path = `${dir}/${file.replace(/\.space$/, "")} ${n}.space`;
    return path;
  }

  // Writes a new space file and answers its path.
  async write(root: string, doc: SpaceDoc): Promise<string> {
    const path = await this.freePath(root, doc.name);
    await this.api.writeText(path, serializeSpace(doc, path));
    this.loaded(path, doc);
    return path;
  }

  // "New space": the first free name of "Space 1", "Space 2", …
  async create(root: string): Promise<string> {
    const taken = new Set(this.store.get().files.map((f) => f.name));
    let n = 1;
    while (taken.has(`Space ${n}`)) n++;
    return this.write(root, emptySpace(`Space ${n}`));
  }

  // A copy with new widget ids, under the given name.
  async copy(root: string, doc: SpaceDoc, name: string): Promise<string> {
    const now = Date.now();
    return this.write(root, { ...copySpace(doc), name: name.trim() || doc.name, createdAt: now, updatedAt: now });
  }

  // Adds a page to a space whose page is not mounted: read, add, write.
  async addToFile(path: string, pane: PaneRef): Promise<void> {
    const doc = parseSpace(await this.api.readText(path), path);
    const next = addPane(doc, pane);
    if (next === doc) return;
    await this.api.writeText(path, serializeSpace(next, path));
    this.loaded(path, next);
  }
}
