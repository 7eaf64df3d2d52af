import { CompletionContext, type Completion } from "@codemirror/autocomplete";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { describe, expect, it } from "vitest";
import { renderMarkdown } from "./markdown";
import { matchTargets, relativePath, resolveWikiName, wikiLinkCompletion, type LinkTarget } from "./wikilinks";

const TARGETS: LinkTarget[] = [
  { kind: "note", label: "Field notes", detail: "notes", href: "Field notes.md" },
  { kind: "note", label: "Plan", detail: "Projects", href: "Projects/Plan.md" },
  { kind: "paper", label: "Quokka Graphs for Citation Retrieval", detail: "Ada Lovelace et al., 2024", href: "pl://paper/7f0c" },
  { kind: "paper", label: "Graphs of Quokkas", detail: "Alan Turing, 2020", href: "pl://paper/a11" },
];

describe("[[ links", () => {
  it.each([
    ["/lib/notes", "/lib/notes/Plan.md", "Plan.md"],
    ["/lib/notes/Projects", "/lib/notes/Ideas.md", "../Ideas.md"],
    ["/lib/notes", "/lib/notes/Projects/Plan.md", "Projects/Plan.md"],
  ])("a note in %s reaches %s as %s", (from, to, rel) => {
    expect(relativePath(from, to)).toBe(rel);
  });

  it("match every word typed, labels starting with it first", () => {
    expect(matchTargets(TARGETS, "quokka").map((t) => t.href)).toEqual(["pl://paper/7f0c", "pl://paper/a11"]);
    expect(matchTargets(TARGETS, "graphs").map((t) => t.href)).toEqual(["pl://paper/a11", "pl://paper/7f0c"]);
    expect(matchTargets(TARGETS, "turing").map((t) => t.href)).toEqual(["pl://paper/a11"]);
    expect(matchTargets(TARGETS, "")).toHaveLength(4);
  });

  it("complete to a Markdown link that replaces the brackets the editor closed", () => {
    const text = "See [[quo]] here";
    const view = new EditorView({ state: EditorState.create({ doc: text }) });
    const at = text.indexOf("]]");
    const result = wikiLinkCompletion(() => TARGETS)(new CompletionContext(view.state, at, false))!;
    expect(result.from).toBe(4);
    expect(result.options.map((o) => o.label)).toEqual(["Quokka Graphs for Citation Retrieval", "Graphs of Quokkas"]);
    const first = result.options[0] as Completion & { apply: (v: EditorView, c: Completion, from: number, to: number) => void };
    first.apply(view, first, result.from, at);
    expect(view.state.doc.toString()).toBe("See [Quokka Graphs for Citation Retrieval](pl://paper/7f0c) here");
    const note = wikiLinkCompletion(() => TARGETS)(new CompletionContext(EditorState.create({ doc: "[[fie" }), 5, false))!;
    const v2 = new EditorView({ state: EditorState.create({ doc: "[[fie" }) });
    (note.options[0] as typeof first).apply(v2, note.options[0], 0, 5);
    expect(v2.state.doc.toString()).toBe("[Field notes](<Field notes.md>)");
    expect(wikiLinkCompletion(() => TARGETS)(new CompletionContext(EditorState.create({ doc: "a [b" }), 4, false))).toBeNull();
    view.destroy();
    v2.destroy();
  });

  it("are links in the reading view when their name is known, and marked when not", () => {
    const resolve = (name: string) => resolveWikiName(name, TARGETS)?.href ?? null;
    const html = renderMarkdown("[[Plan]], [[field notes|my notes]], [[Graphs of Quokkas]] and [[Nowhere]]", { wikilink: resolve });
    const doc = new DOMParser().parseFromString(html, "text/html");
    const links = [...doc.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]);
    expect(links).toEqual([["Plan", "Projects/Plan.md"], ["my notes", "Field notes.md"], ["Graphs of Quokkas", "pl://paper/a11"]]);
    expect(doc.querySelector(".wikilink.missing")!.textContent).toBe("Nowhere");
    expect(html).not.toContain("[[");
    expect(renderMarkdown("[[1]](https://a.example/)")).toContain(`<a href="https://a.example/">[1]</a>`);
  });
});
