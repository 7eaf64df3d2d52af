// Zotero collections as folders of the notes tree. A collection mapped to a
// folder holds the papers that have a document link (".paperlink") in that
// folder or below it: a sync sends that membership, and brings Zotero's changes
// back by adding links for papers Zotero put in the collection and trashing the
// links of papers it took out. Paper folders stay where they are, at the root.
import type { Api, TreeNode, ZoteroSyncResult } from "../bridge/api";
import { parsePaperLink, serializePaperLink } from "../formats/paperlink";
import { cleanName } from "./notes";

export const NOTES_FOLDER = "notes";
// Deep enough for any notes tree a person keeps, bounded for a runaway one.
const TREE_DEPTH = 12;

export interface ZoteroCollection {
  key: string;
  parentKey: string | null;
  name: string;
}

const trimSlashes = (p: string) => p.replace(/^\/+|\/+$/g, "");
export const inRoot = (root: string, rel: string) => `${root.replace(/\/+$/, "")}/${trimSlashes(rel)}`;

// The folders a collection can be mapped to: the notes folder and every folder
// under it, as paths relative to the library root, in tree order.
export function folderChoices(notes: TreeNode | null): string[] {
  const out: string[] = [];
  const walk = (n: TreeNode, rel: string) => {
    out.push(rel);
    const dirs = (n.children ?? []).filter((c) => c.isDirectory && !c.name.startsWith("."));
    dirs.sort((a, b) => a.name.localeCompare(b.name));
    for (const d of dirs) walk(d, `${rel}/${d.name}`);
  };
  if (notes) walk(notes, NOTES_FOLDER);
  return out;
}

// Collections in tree order (parents before their children), each with its depth.
export function collectionTree(collections: ZoteroCollection[]): Array<ZoteroCollection & { depth: number }> {
  const keys = new Set(collections.map((c) => c.key));
  const children = new Map<string | null, ZoteroCollection[]>();
  for (const c of collections) {
    const parent = c.parentKey && keys.has(c.parentKey) ? c.parentKey : null;
    children.set(parent, [...(children.get(parent) ?? []), c]);
  }
  const out: Array<ZoteroCollection & { depth: number }> = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    const list = [...(children.get(parent) ?? [])].sort((a, b) => a.name.localeCompare(b.name));
    for (const c of list) {
      if (seen.has(c.key)) continue;
      seen.add(c.key);
      out.push({ ...c, depth });
      walk(c.key, depth + 1);
    }
  };
  walk(null, 0);
  // Parents that form a loop never hang from the top: list them flat.
  for (const c of collections) if (!seen.has(c.key)) out.push({ ...c, depth: 0 });
  return out;
}

// The document links under one mapped folder.
export interface FolderLinks {
  path: string;
  // Paper id -> the link files that name it.
  links: Map<string, string[]>;
  // Names directly in the folder, so that a new link takes a free one.
  names: Set<string>;
}

// Nothing when the folder is missing or any of its links cannot be read: a
// membership read from half a folder would take papers out of the collection.
// Folders in `skip` (mapped to collections of their own) are not looked into.
export async function readFolderLinks(api: Api, root: string, rel: string, skip: string[] = []): Promise<FolderLinks | null> {
  const path = inRoot(root, rel);
  try {
    if (!(await api.exists(path))) return null;
    const tree = await api.listTreeDeep(path, TREE_DEPTH);
    if (!tree || !tree.isDirectory) return null;
    const files: string[] = [];
    const walk = (n: TreeNode) => {
      for (const c of n.children ?? []) {
        if (c.isDirectory) {
          if (!skip.includes(c.path.replace(/\/+$/, ""))) walk(c);
        } else if (c.name.toLowerCase().endsWith(".paperlink")) files.push(c.path);
      }
    };
    walk(tree);
    const links = new Map<string, string[]>();
    for (const f of files) {
      const link = parsePaperLink(await api.readText(f));
      if (link) links.set(link.paperId, [...(links.get(link.paperId) ?? []), f]);
    }
    return { path, links, names: new Set((tree.children ?? []).map((c) => c.name)) };
  } catch {
    return null;
  }
}

export interface Membership {
  // Collection key -> the ids of its papers, for the sync's arguments.
  membership: Record<string, string[]>;
  // The links read per collection key, for bringing the run's changes back.
  folders: Map<string, FolderLinks>;
  // Keys whose folder is missing or unreadable: left out of the run, so that
  // their collections in Zotero stay as they are.
  skipped: string[];
}

// A folder's papers are those linked in it or below it, except below a folder
// that is mapped to another collection (Zotero keeps a sub-collection's items
// out of its parent, and so do the folders).
export async function membershipFromFolders(api: Api, root: string, mapping: Record<string, string>): Promise<Membership> {
  const out: Membership = { membership: {}, folders: new Map(), skipped: [] };
  const byFolder = new Map<string, FolderLinks | null>();
  const mapped = [...new Set(Object.values(mapping).map(trimSlashes))];
  const uses = new Map<string, number>();
  for (const rel of Object.values(mapping)) uses.set(trimSlashes(rel), (uses.get(trimSlashes(rel)) ?? 0) + 1);
  for (const [key, rel] of Object.entries(mapping)) {
    const folder = trimSlashes(rel);
    // One folder for two collections cannot say which one a paper left: neither is sent.
    if ((uses.get(folder) ?? 0) > 1) {
      out.skipped.push(key);
      continue;
    }
    const skip = mapped.filter((m) => m.startsWith(`${folder}/`)).map((m) => inRoot(root, m));
    if (!byFolder.has(folder)) byFolder.set(folder, await readFolderLinks(api, root, folder, skip));
    const links = byFolder.get(folder);
    if (!links) {
      out.skipped.push(key);
      continue;
    }
    out.folders.set(key, links);
    out.membership[key] = [...links.links.keys()].sort();
  }
  return out;
}

function freeName(names: Set<string>, base: string): string {
  const stem = cleanName(base).slice(0, 120) || "Paper";
  for (let n = 1; ; n++) {
    const name = n === 1 ? `${stem}.paperlink` : `${stem} (${n}).paperlink`;
    if (!names.has(name)) return name;
  }
}

export interface AppliedChanges {
  added: number;
  removed: number;
  failures: string[];
}

// The run's collection changes, made in the folders: a paper that joined a
// collection gets a document link in its folder, one that left loses every link
// to it there. Only collections whose membership this run sent are touched.
export async function applyCollectionChanges(
  api: Api, root: string, report: ZoteroSyncResult, folders: Map<string, FolderLinks>, titles: Map<string, string>,
): Promise<AppliedChanges> {
  const done: AppliedChanges = { added: 0, removed: 0, failures: [] };
  const titleOf = async (paperId: string) => {
    if (!titles.has(paperId)) {
      const paper = await api.paperGet(root, paperId).catch(() => null);
      titles.set(paperId, paper?.title?.trim() || paperId);
    }
    return titles.get(paperId)!;
  };
  for (const p of report.papers) {
    for (const key of p.added) {
      const f = folders.get(key);
      if (!f || f.links.has(p.paperId)) continue;
      const title = await titleOf(p.paperId);
      const name = freeName(f.names, title);
      const file = `${f.path}/${name}`;
      try {
        await api.writeText(file, serializePaperLink({ type: "paperlink", paperId: p.paperId, ...(title !== p.paperId ? { title } : {}) }));
        f.names.add(name);
        f.links.set(p.paperId, [file]);
        done.added += 1;
      } catch (err) {
        done.failures.push(`${title}: could not add a link in ${f.path} (${String(err)})`);
      }
    }
    for (const key of p.removed) {
      const f = folders.get(key);
      const files = f?.links.get(p.paperId);
      if (!f || !files) continue;
      const left: string[] = [];
      for (const file of files) {
        try {
          await api.trash(file);
          done.removed += 1;
        } catch (err) {
          left.push(file);
          done.failures.push(`${await titleOf(p.paperId)}: could not remove ${file} (${String(err)})`);
        }
      }
      if (left.length) f.links.set(p.paperId, left);
      else f.links.delete(p.paperId);
    }
  }
  return done;
}
