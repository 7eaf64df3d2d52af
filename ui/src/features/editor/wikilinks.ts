// Links between notes and papers written as "[[…]]": the completion that turns
// them into Markdown links while typing, and the names the reading view
// resolves in a "[[name]]" or "[[name|shown text]]" written by hand.
import type { Completion, CompletionContext, CompletionResult } from "@codemirror/autocomplete";
import type { EditorView } from "@codemirror/view";

export const PAPER_LINK = "pl://paper/";

export interface LinkTarget {
  kind: "paper" | "note";
  label: string;
  // Authors and year of a paper, the folder of a note.
  detail?: string;
  // The link's target: "pl://paper/<id>", or the note's path relative to the note being written.
  href: string;
}

// The path of `to` as seen from the folder `fromDir`, with "/" between parts.
export function relativePath(fromDir: string, to: string): string {
  const a = fromDir.replace(/\/+$/, "").split("/").filter(Boolean);
  const b = to.split("/").filter(Boolean);
  let i = 0;
  while (i < a.length && i < b.length - 1 && a[i] === b[i]) i++;
  return [...a.slice(i).map(() => ".."), ...b.slice(i)].join("/");
}

// A Markdown link target: written in angle brackets when it holds blanks or brackets.
export function linkTarget(href: string): string {
  return /[\s()<>]/.test(href) ? `<${href.replace(/[<>]/g, "")}>` : href;
}

export function markdownLink(t: LinkTarget): string {
  return `[${t.label.replace(/([[\]\\])/g, "\\$1")}](${linkTarget(t.href)})`;
}

// The targets that match what was typed after "[[": every word in the label or
// detail, labels that start with the text first.
export function matchTargets(targets: readonly LinkTarget[], typed: string, limit = 40): LinkTarget[] {
  const q = typed.trim().toLowerCase();
  const words = q.split(/\s+/).filter(Boolean);
  const hits: { t: LinkTarget; rank: number }[] = [];
  for (const t of targets) {
    const label = t.label.toLowerCase();
    const text = `${label} ${(t.detail ?? "").toLowerCase()}`;
    if (!words.every((w) => text.includes(w))) continue;
    hits.push({ t, rank: !q ? 2 : label.startsWith(q) ? 0 : label.includes(q) ? 1 : 2 });
  }
  hits.sort((x, y) => x.rank - y.rank || x.t.label.localeCompare(y.t.label));
  return hits.slice(0, limit).map((h) => h.t);
}

// The completion source: "[[" and the text after it on the line are replaced by
// the chosen note's or paper's Markdown link (and the "]]" the editor closed).
export function wikiLinkCompletion(targets: () => readonly LinkTarget[]) {
  return (context: CompletionContext): CompletionResult | null => {
    const before = context.matchBefore(/\[\[[^\]\n]*/);
    if (!before) return null;
    const options: Completion[] = matchTargets(targets(), before.text.slice(2)).map((t) => ({
      label: t.label,
      detail: t.detail,
      type: t.kind === "paper" ? "class" : "text",
      section: t.kind === "paper" ? "Papers" : "Notes",
      apply: (view: EditorView, _c: Completion, from: number, to: number) => {
        const after = view.state.sliceDoc(to, to + 2);
        const closing = after.startsWith("]]") ? 2 : after.startsWith("]") ? 1 : 0;
        const text = markdownLink(t);
        view.dispatch({ changes: { from, to: to + closing, insert: text }, selection: { anchor: from + text.length }, userEvent: "input.complete" });
      },
    }));
    return { from: before.from, options, filter: false };
  };
}

// The target a hand-written "[[name]]" stands for: a note by its file name
// (with or without ".md"), else a paper by its title; case does not matter.
export function resolveWikiName(name: string, targets: readonly LinkTarget[]): LinkTarget | null {
  const n = name.trim().toLowerCase().replace(/\.md$/, "");
  if (!n) return null;
  const notes = targets.filter((t) => t.kind === "note");
  const byFile = notes.find((t) => (t.href.split("/").pop() ?? "").toLowerCase().replace(/\.md$/, "") === n)
    ?? notes.find((t) => t.label.toLowerCase() === n);
  return byFile ?? targets.find((t) => t.kind === "paper" && t.label.toLowerCase() === n) ?? null;
}
