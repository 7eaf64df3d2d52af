// git's porcelain v1 status with its branch header ("## main...origin/main
// [ahead 1, behind 2]"), as the status subscription sends it.
export interface GitChange {
  path: string;
  // Where it was renamed from, for a rename.
  from?: string;
  index: string;
  worktree: string;
}

export interface GitStatus {
  branch: string | null;
  upstream: string | null;
  ahead: number;
  behind: number;
  staged: GitChange[];
  unstaged: GitChange[];
  conflicted: GitChange[];
}

const unquote = (p: string) => (p.startsWith('"') && p.endsWith('"') ? p.slice(1, -1).replace(/\\(["\\])/g, "$1") : p);
const CONFLICT = new Set(["DD", "AU", "UD", "UA", "DU", "AA", "UU"]);

export function parsePorcelain(raw: string): GitStatus {
  const out: GitStatus = { branch: null, upstream: null, ahead: 0, behind: 0, staged: [], unstaged: [], conflicted: [] };
  for (const line of raw.split("\n")) {
    if (!line) continue;
    if (line.startsWith("## ")) {
      const head = line.slice(3);
      const m = /^(?:No commits yet on |Initial commit on )?(.+?)(?:\.\.\.(\S+))?(?: \[(.+)\])?$/.exec(head);
      if (m) {
        out.branch = m[1] === "HEAD (no branch)" ? null : m[1];
        out.upstream = m[2] ?? null;
        out.ahead = Number(/ahead (\d+)/.exec(m[3] ?? "")?.[1] ?? 0);
        out.behind = Number(/behind (\d+)/.exec(m[3] ?? "")?.[1] ?? 0);
      }
      continue;
    }
    if (line.length < 4) continue;
    const xy = line.slice(0, 2);
    let rest = line.slice(3);
    let from: string | undefined;
    const arrow = rest.indexOf(" -> ");
    if ((xy[0] === "R" || xy[0] === "C") && arrow >= 0) {
      from = unquote(rest.slice(0, arrow));
      rest = rest.slice(arrow + 4);
    }
    const change: GitChange = { path: unquote(rest), index: xy[0], worktree: xy[1], ...(from ? { from } : {}) };
    if (CONFLICT.has(xy)) { out.conflicted.push(change); continue; }
    if (xy === "??") { out.unstaged.push(change); continue; }
    if (xy[0] !== " ") out.staged.push(change);
    if (xy[1] !== " ") out.unstaged.push(change);
  }
  return out;
}

export function changeWord(c: GitChange, staged: boolean): string {
  const code = staged ? c.index : c.worktree;
  if (c.index === "?") return "new";
  return { M: "modified", A: "added", D: "deleted", R: "renamed", C: "copied", T: "type changed", U: "unmerged" }[code] ?? code;
}
