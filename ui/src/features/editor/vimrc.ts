// The user's vim configuration, applied through the vim keys' own API. Its
// mappings and options hold for every editor of the page (vim keeps them
// globally), so the text is applied once per change, the mappings of the
// earlier text cleared and its options put back first.
import { Vim } from "@replit/codemirror-vim";

export interface VimrcProblem {
  line: number;
  text: string;
  reason: string;
}

// Which modes a mapping command applies to ("" is every mode `map` covers).
const MAPS: Record<string, { ctx: string | undefined; noremap: boolean }> = {
  map: { ctx: undefined, noremap: false },
  nmap: { ctx: "normal", noremap: false },
  vmap: { ctx: "visual", noremap: false },
  xmap: { ctx: "visual", noremap: false },
  imap: { ctx: "insert", noremap: false },
  noremap: { ctx: undefined, noremap: true },
  nnoremap: { ctx: "normal", noremap: true },
  vnoremap: { ctx: "visual", noremap: true },
  xnoremap: { ctx: "visual", noremap: true },
  inoremap: { ctx: "insert", noremap: true },
};
const UNMAPS: Record<string, string | undefined> = { unmap: undefined, nunmap: "normal", vunmap: "visual", xunmap: "visual", iunmap: "insert" };

let applied: string | null = null;
let lastProblems: VimrcProblem[] = [];
// Options changed by the applied text, with the value each had before.
const changedOptions = new Map<string, unknown>();

// The option's value, or undefined when vim has no such option (it answers an Error).
function option(name: string): unknown {
  const v: unknown = Vim.getOption(name);
  return v instanceof Error ? undefined : v;
}
const known = (name: string) => !(Vim.getOption(name) instanceof Error);

function setOption(name: string, value: unknown): string | null {
  if (!known(name)) return `vim has no option "${name}" here.`;
  if (!changedOptions.has(name)) changedOptions.set(name, option(name));
  const err = Vim.setOption(name, value);
  return err ? err.message : null;
}

// `set a nob c=4 d!`: each word sets one option.
function applySet(args: string): string | null {
  const words = args.trim().split(/\s+/).filter(Boolean);
  if (!words.length) return "set needs an option.";
  for (const w of words) {
    const eq = w.match(/^([a-z]+)[=:](.*)$/);
    let problem: string | null;
    if (eq) {
      const n = Number(eq[2]);
      problem = setOption(eq[1], eq[2] !== "" && Number.isFinite(n) ? n : eq[2]);
    } else if (/^[a-z]+!$/.test(w)) {
      const name = w.slice(0, -1);
      const now = option(name);
      problem = typeof now === "boolean" ? setOption(name, !now) : `"${name}" is not an on-off option.`;
    } else if (/^no[a-z]+$/.test(w) && typeof option(w.slice(2)) === "boolean") {
      problem = setOption(w.slice(2), false);
    } else if (/^[a-z]+$/.test(w)) {
      problem = !known(w) ? `vim has no option "${w}" here.` : typeof option(w) === "boolean" ? setOption(w, true) : `"${w}" needs a value (${w}=…).`;
    } else {
      problem = `"${w}" is not an option setting.`;
    }
    if (problem) return problem;
  }
  return null;
}

function applyLine(line: string): string | null {
  const m = line.match(/^:?\s*([a-z]+)(!?)(?:\s+(.*))?$/);
  if (!m) return "This line is not a vim command.";
  const [, command, , rest = ""] = m;
  const map = MAPS[command];
  if (map) {
    const parts = rest.trim().match(/^(\S+)\s+(.+)$/);
    if (!parts) return `${command} needs the keys and what they stand for.`;
    const [, lhs, rhs] = parts;
    if (/^<(buffer|silent|expr|script|unique|nowait)>$/i.test(lhs)) return `${lhs} is not supported in a mapping here.`;
    if (map.noremap) Vim.noremap(lhs, rhs.trim(), map.ctx as string);
    else Vim.map(lhs, rhs.trim(), map.ctx as string);
    return null;
  }
  if (command in UNMAPS) {
    const lhs = rest.trim();
    if (!lhs) return `${command} needs the keys to unmap.`;
    try {
      if (Vim.unmap(lhs, UNMAPS[command] as string) === false) return `${lhs} has no mapping to remove.`;
    } catch (err) {
      return err instanceof Error ? err.message : String(err);
    }
    return null;
  }
  if (command === "set" || command === "se") return applySet(rest);
  return `"${command}" is not supported in the vim configuration here.`;
}

// Applies the text (when it changed) and answers the lines it could not apply.
export function applyVimrc(text: string): VimrcProblem[] {
  if (text === applied) return lastProblems;
  Vim.mapclear();
  for (const [name, before] of changedOptions) Vim.setOption(name, before);
  changedOptions.clear();
  const problems: VimrcProblem[] = [];
  text.split(/\r?\n/).forEach((raw, i) => {
    const line = raw.trim();
    // Blank lines and comments ("…) carry nothing.
    if (!line || line.startsWith('"')) return;
    let reason: string | null;
    try {
      reason = applyLine(line);
    } catch (err) {
      reason = err instanceof Error ? err.message : String(err);
    }
    if (reason) problems.push({ line: i + 1, text: line, reason });
  });
  applied = text;
  lastProblems = problems;
  return problems;
}

export function problemText(p: VimrcProblem): string {
  return `Line ${p.line} (${p.text}) is not applied: ${p.reason}`;
}
