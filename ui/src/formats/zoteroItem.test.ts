import { describe, expect, it } from "vitest";
import { creatorOf, toZoteroItem, toZoteroPush, type PaperForZotero } from "./zoteroItem";

const paper = (over: Partial<PaperForZotero> = {}): PaperForZotero => ({
  id: "p1", title: " Deep Nets ", authors: ["Ada Lovelace", "ACME", "Curie, Marie"], year: 2020, published: null,
  doi: null, arxivId: null, venue: null, tags: ["ml", "ml", " "], ...over,
});

describe("Zotero item records", () => {
  it("splits names into the two-field form, keeps single names whole", () => {
    expect(creatorOf("Ada  Lovelace")).toEqual({ creatorType: "author", firstName: "Ada", lastName: "Lovelace" });
    expect(creatorOf("ACME")).toEqual({ creatorType: "author", name: "ACME" });
    expect(creatorOf("Curie, Marie")).toEqual({ creatorType: "author", firstName: "Marie", lastName: "Curie" });
  });

  it("makes a preprint of an arXiv paper and a journal article of one with a venue", () => {
    const pre = toZoteroItem(paper({ arxivId: "2101.01234" }), "web");
    expect(pre).toMatchObject({ itemType: "preprint", title: "Deep Nets", date: "2020", url: "https://arxiv.org/abs/2101.01234", extra: "arXiv: 2101.01234" });
    expect(pre.tags).toEqual([{ tag: "ml" }]);
    expect(pre.id).toBeUndefined();
    const art = toZoteroItem(paper({ venue: "Nature", doi: "10.1/x", published: "2020-05-01" }), "local");
    expect(art).toMatchObject({ itemType: "journalArticle", publicationTitle: "Nature", DOI: "10.1/x", date: "2020-05-01", url: "https://doi.org/10.1/x", id: "p1" });
  });

  it("carries notes and pairs every item with its paper", () => {
    expect(toZoteroItem(paper(), "web", [" a ", ""]).notes).toEqual(["a"]);
    expect(toZoteroItem(paper(), "web").notes).toBeUndefined();
    const push = toZoteroPush([paper(), paper({ id: "p2", title: null })], "web");
    expect(push.paperIds).toEqual(["p1", "p2"]);
    expect(push.items[1].title).toBe("Untitled");
  });
});
