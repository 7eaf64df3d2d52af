import { describe, expect, it } from "vitest";
import { classifyToken, importPlan, offersImport } from "./importClassify";

describe("import classification", () => {
  it.each([
    ["https://arxiv.org/abs/2401.01234v2", "arxiv"], ["arxiv.org/pdf/2401.01234", "arxiv"], ["2401.01234", "arxiv"], ["2401.0123v3", "arxiv"],
    ["hep-th/9901001", "arxiv"], ["math.AG/0601001v1", "arxiv"], ["10.48550/arXiv.2401.01234", "arxiv"],
    ["https://openreview.net/forum?id=abcDEF123_x", "openreview"], ["https://openreview.net/pdf?id=short", "web"],
    ["https://proceedings.neurips.cc/paper/2020/hash/0123456789abcdef0123456789abcdef-Abstract.html", "neurips"],
    ["https://proceedings.mlr.press/v139/smith21a.html", "pmlr"], ["pmlr-v139-smith21a", "pmlr"],
    ["10.1145/3292500.3330701", "doi"], ["https://doi.org/10.1038/nature14539", "doi"],
    ["https://example.org/paper.PDF?download=1", "pdf"], ["https://example.org/blog", "web"],
    ["quokka", "unknown"], ["12.3456", "unknown"],
  ])("%s is %s", (text, kind) => expect(classifyToken(text)).toBe(kind));

  it("makes an arXiv batch of an arXiv number and a DOI under the arXiv prefix", () => {
    expect(importPlan("2401.01234, 10.48550/arXiv.2312.00001")).toMatchObject({ kind: "batch", of: "arxiv", tokens: [{ kind: "arxiv" }, { kind: "arxiv" }] });
  });

  it("refuses an arXiv number with a web address on the import page, which the quick-entry bar still offers", () => {
    expect(importPlan("2401.01234 https://example.org/blog")).toEqual({ kind: "refused", token: "https://example.org/blog", reason: "mix" });
    expect(offersImport("2401.01234 https://example.org/blog")).toBe(true);
  });

  it("imports a single link alone, mixes arXiv, OpenReview and DOIs, and names an unknown token", () => {
    expect(importPlan("https://example.org/a.pdf")).toMatchObject({ kind: "single", token: { kind: "pdf" } });
    expect(importPlan("10.1145/1 ; 2401.01234")).toMatchObject({ kind: "batch", of: "mixed" });
    expect(importPlan("2401.01234 quokka")).toEqual({ kind: "refused", token: "quokka", reason: "unknown" });
    expect(importPlan("  ")).toEqual({ kind: "nothing" });
    expect(offersImport("quokka")).toBe(false);
  });
});
