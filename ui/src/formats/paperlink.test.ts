import { describe, expect, it } from "vitest";
import { parsePaperLink, serializePaperLink } from "./paperlink";

describe("document links", () => {
  it.each([
    ["a full link", '{"type":"paperlink","paperId":"p1","arxivId":"2401.00001","doi":"10.1/x","title":"T"}', { type: "paperlink", paperId: "p1", arxivId: "2401.00001", doi: "10.1/x", title: "T" }],
    ["a link with the paper id alone", '{"type":"paperlink","paperId":"p1"}', { type: "paperlink", paperId: "p1" }],
    ["a link without paper id", '{"type":"paperlink","title":"T"}', null],
    ["an empty paper id", '{"type":"paperlink","paperId":"  "}', null],
    ["another type", '{"type":"paperloom/kanban","paperId":"p1"}', null],
    ["text that is not JSON", "paperId: p1", null],
    ["a list", '["p1"]', null],
  ])("reads %s", (_label, text, expected) => {
    expect(parsePaperLink(text)).toEqual(expected);
  });

  it("writes only the known members and reads back the same link", () => {
    const link = { type: "paperlink" as const, paperId: "p1", title: "T" };
    const text = serializePaperLink({ ...link, extra: 1 } as typeof link);
    expect(JSON.parse(text)).toEqual(link);
    expect(parsePaperLink(text)).toEqual(link);
  });
});
