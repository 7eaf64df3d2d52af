import { describe, expect, it } from "vitest";
import { isLatexProject, latexStarter, projectSpaceText, texText } from "./latexProject";
import { parseSpace, serializeSpace } from "./space";

describe("LaTeX projects", () => {
  const f = (name: string) => ({ name, isDirectory: false });
  const d = (name: string) => ({ name, isDirectory: true });

  it.each([
    ["a folder with its space", [f(".workspace.space"), f("main.tex")], true],
    ["a repository node, which has a space too", [f(".workspace.space"), f(".universe-repo.json")], false],
    ["a folder named like the space", [d(".workspace.space")], false],
    ["a space file of another name", [f("Plan.space")], false],
    ["an empty folder", [], false],
  ])("%s: %s", (_, entries, expected) => {
    expect(isLatexProject(entries)).toBe(expected);
  });

  it("writes a typed title as text, not as commands", () => {
    expect(texText("Graphs & Trees: 100% #1 {draft}_v2 ~x^2 \\input{/etc/passwd}")).toBe(
      "Graphs \\& Trees: 100\\% \\#1 \\{draft\\}\\_v2 \\textasciitilde{}x\\textasciicircum{}2 \\textbackslash{}input\\{/etc/passwd\\}");
    const tex = latexStarter("A & B");
    expect(tex).toContain("\\title{A \\& B}");
    expect(tex.indexOf("\\begin{document}")).toBeLessThan(tex.indexOf("\\end{document}"));
  });

  it("gives the project a solo space that reads back as written", () => {
    let n = 0;
    const text = projectSpaceText("/lib/notes/Thesis/", "Thesis", { now: 7, newId: () => `id${++n}` });
    expect(JSON.parse(text)).toEqual({
      type: "paperloom/space", version: 1, id: "id1", name: "Thesis",
      widgets: [{ id: "id2", type: "documents", title: "Documents", createdAt: 7, config: {
        rootPath: ".", activeFile: "./main.tex", mainTexFile: null, engine: "pdflatex", showTree: true, showLog: false, mdMode: "split", pdfHighlights: [],
      } }],
      layout: { direction: "row", sizes: [1] }, solo: true, createdAt: 7,
    });
    const path = "/lib/notes/Thesis/.workspace.space";
    expect(serializeSpace(parseSpace(text, path), path)).toBe(text);
  });
});
