// Earlier versions kept the assistant's analyses in the library's folder
// "analyses", one folder "analysis-" and a 13-digit time each. Their text
// becomes notes under "notes/migrated", and the old folder is renamed
// "analyses.bak", so that it is moved once and nothing in it is lost.
import type { Api, TreeNode } from "../bridge/api";

const STAMPED = /^analysis-\d{13}$/;
const TEXT = /\.(md|markdown|txt)$/i;

export interface AnalysesMigration {
  notes: number;
  // The analyses moved, by their folder names.
  folders: string[];
}

type Fs = Pick<Api, "exists" | "listTreeDeep" | "readText" | "writeText" | "ensureDir" | "rename">;

async function freeName(fs: Fs, path: string, suffix = ""): Promise<string> {
  const dot = suffix ? -1 : path.lastIndexOf(".");
  const slash = path.lastIndexOf("/");
  const [stem, ext] = dot > slash ? [path.slice(0, dot), path.slice(dot)] : [path, ""];
  for (let n = 1; n < 1000; n++) {
    const candidate = `${stem}${suffix}${n === 1 ? "" : ` ${n}`}${ext}`;
    if (!(await fs.exists(candidate))) return candidate;
  }
  throw new Error(`No free name beside ${path}`);
}

function files(node: TreeNode, out: TreeNode[] = []): TreeNode[] {
  for (const c of node.children ?? []) {
    if (c.isDirectory) files(c, out);
    else if (TEXT.test(c.name)) out.push(c);
  }
  return out;
}

// Answers null when there is no old folder: the common case costs one look,
// whatever the size of the library's root.
export async function migrateAnalyses(fs: Fs, root: string): Promise<AnalysesMigration | null> {
  const folder = `${root}/analyses`;
  if (!(await fs.exists(folder))) return null;
  const tree = await fs.listTreeDeep(folder, 8);
  if (!tree?.isDirectory) return null;
  const target = `${root}/notes/migrated`;
  const stamped: string[] = [];
  let notes = 0;
  for (const f of files(tree)) {
    const rel = f.path.slice(folder.length + 1);
    const first = rel.split("/")[0];
    if (STAMPED.test(first) && !stamped.includes(first)) stamped.push(first);
    // Each analysis keeps its folder's name; loose files sit directly under migrated.
    const dest = `${target}/${rel.replace(/\.txt$/i, ".md")}`;
    const text = await fs.readText(f.path);
    notes++;
    // A note an interrupted earlier move already wrote is not written twice.
    if (await fs.exists(dest) && (await fs.readText(dest).catch(() => null)) === text) continue;
    await fs.ensureDir(dest.slice(0, dest.lastIndexOf("/")));
    await fs.writeText(await freeName(fs, dest), text);
  }
  // Renamed only once every note is written: a failure leaves it to be moved at the next opening.
  await fs.rename(folder, await freeName(fs, folder, ".bak"));
  return { notes, folders: stamped };
}
