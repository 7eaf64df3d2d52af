// Earlier versions kept the assistant's analyses in their own folders of the
// library: "analyses" and, at the root, "analysis-" with a 13-digit time. Their
// text becomes notes under "notes/migrated", and each old folder is renamed
// (".bak") so that it is moved once and nothing in it is lost.
import type { Api, TreeNode } from "../bridge/api";

const STAMPED = /^analysis-\d{13}$/;
const TEXT = /\.(md|markdown|txt)$/i;

export interface AnalysesMigration {
  notes: number;
  folders: string[];
}

type Fs = Pick<Api, "exists" | "listTree" | "listTreeDeep" | "readText" | "writeText" | "ensureDir" | "rename">;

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

// Finds the old folders; answers null when there are none (the common case costs
// one listing of the root).
export async function migrateAnalyses(fs: Fs, root: string): Promise<AnalysesMigration | null> {
  const top = await fs.listTree(root);
  const old = (top?.children ?? []).filter((c) => c.isDirectory && (c.name === "analyses" || STAMPED.test(c.name)));
  if (old.length === 0) return null;
  const target = `${root}/notes/migrated`;
  let notes = 0;
  for (const folder of old) {
    const tree = await fs.listTreeDeep(folder.path, 8);
    for (const f of tree ? files(tree) : []) {
      const rel = f.path.slice(folder.path.length + 1).replace(/\.txt$/i, ".md");
      // Notes of the stamped folders keep their folder's name; those of "analyses" sit directly under migrated.
      const dest = folder.name === "analyses" ? `${target}/${rel}` : `${target}/${folder.name}/${rel}`;
      const text = await fs.readText(f.path);
      notes++;
      // A note an interrupted earlier move already wrote is not written twice.
      if (await fs.exists(dest) && (await fs.readText(dest).catch(() => null)) === text) continue;
      await fs.ensureDir(dest.slice(0, dest.lastIndexOf("/")));
      await fs.writeText(await freeName(fs, dest), text);
    }
    // Renamed only once every note is written: a failure leaves it to be moved at the next opening.
    await fs.rename(folder.path, await freeName(fs, folder.path, ".bak"));
  }
  return { notes, folders: old.map((f) => f.name) };
}
