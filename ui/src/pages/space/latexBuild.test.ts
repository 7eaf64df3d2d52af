import { describe, expect, it } from "vitest";
import { fakeHost } from "../../testing/fakeHost";
import { engineOf, errorLines, LatexBuild, mainFileOf } from "./latexBuild";

const result = (o: Partial<Record<string, unknown>> = {}) => ({
  ok: true, exitCode: 0, pdfPath: "/p/main.pdf", pdfFresh: true, log: "", durationMs: 900, command: "latexmk -pdf main.tex", ...o,
});

describe("LaTeX builds in the documents widget", () => {
  it("reads the error lines of latexmk's log, each once", () => {
    const log = "Run number 1\n./main.tex:3: Undefined control sequence.\n./main.tex:3: Undefined control sequence.\nchap/a.tex:12: Missing $ inserted.\nl.3 \\foo\n";
    expect(errorLines(log)).toEqual([
      { file: "main.tex", line: 3, message: "Undefined control sequence." },
      { file: "chap/a.tex", line: 12, message: "Missing $ inserted." },
    ]);
    expect(engineOf({ engine: "lualatex" })).toBe("lualatex");
    expect(engineOf({ engine: "XeLaTeX" })).toBe("pdflatex");
    expect(mainFileOf({ mainTexFile: "thesis.tex" }, "/p/chap.tex")).toBe("thesis.tex");
    expect(mainFileOf({ mainTexFile: null }, "/p/chap.tex")).toBe("/p/chap.tex");
  });

  it("builds with the widget's engine, reloads only a fresh PDF and navigates both ways", async () => {
    let fresh = true;
    const { host, calls } = fakeHost({
      latex_compile: () => result({ pdfFresh: fresh }),
      latex_synctex_view: (a) => ((a.opts as { line: number }).line === 7 ? { ok: true, page: 2, log: "" } : { ok: false, page: null, log: "" }),
      latex_synctex_edit: () => ({ ok: true, file: "/p/main.tex", line: 7, column: -1, log: "" }),
      latex_collect_references: () => [{ citeKey: "knuth84", title: "The TeXbook" }],
    });
    const b = new LatexBuild(host, "/p");
    await b.build("main.tex", "xelatex");
    expect(calls[0].args).toEqual({ opts: { projectDir: "/p", mainFile: "main.tex", engine: "xelatex" } });
    expect(b.store.get().pdfVersion).toBe(1);
    fresh = false;
    await b.build("main.tex", "xelatex");
    expect(b.store.get().pdfVersion).toBe(1);
    expect(await b.forward("/p/main.tex", 7)).toBe(1);
    expect(await b.forward("/p/main.tex", 99)).toBeNull();
    expect(b.store.get().error).toBe("No place in the PDF was found for line 99.");
    expect(await b.back(0, 100.5, 200)).toEqual({ file: "/p/main.tex", line: 7 });
    expect(calls.find((c) => c.cmd === "latex_synctex_edit")!.args).toEqual({ opts: { pdfPath: "/p/main.pdf", page: 1, x: 100.5, y: 200, projectDir: "/p" } });
    await b.loadReferences();
    expect(b.store.get().references[0].citeKey).toBe("knuth84");
  });

  it("shows a failed build's reason", async () => {
    const { host } = fakeHost({ latex_compile: () => { throw "invalid args `opts`"; } });
    const b = new LatexBuild(host, "/p");
    expect(await b.build("main.tex", "pdflatex")).toBeNull();
    expect(b.store.get()).toMatchObject({ building: false, error: "invalid args `opts`" });
  });
});
