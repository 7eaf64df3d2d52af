import { describe, expect, it } from "vitest";
import type { ForumView, RefreshOutcome } from "../features/openreview/openreview";
import { isLocalAddress, openreviewTool, PRIVATE_REVIEWS_DECLINED } from "./openreviewTool";

const view = (isPublic: boolean): ForumView => ({
  forumId: "F1", api: "v2", venue: { id: "V", shortName: "ICLR 2026" }, number: 7, title: "Wombat Nets", authors: [], abstractText: "", tldr: null, keywords: [],
  venueLabel: "ICLR 2026", status: { kind: "decided", label: "Accept (poster)" }, public: true, forumUrl: "https://openreview.example/forum?id=F1", cdateMs: 0,
  replies: [{
    id: "R1", replyto: "F1", kind: "review", invitation: "x/Official_Review", invitationLabel: "Official Review",
    author: { role: "reviewer", label: "Reviewer ab12", anonId: "ab12", signature: "s" }, title: null,
    fields: [{ key: "summary", label: "Summary", kind: "markdown", text: "Solid.", score: null, secondary: false }, { key: "x", label: "Empty", kind: "text", text: "", score: null, secondary: false }],
    rating: { value: 8, label: "8: accept", max: 10 }, confidence: null, recommendation: null, public: isPublic, readers: [], cdateMs: 0, tmdateMs: 0, edited: false, byAuthors: false,
  }],
});

function tool(isPublic: boolean, local: boolean, answer: boolean) {
  const asked: string[] = [];
  const t = openreviewTool({
    refresh: async () => ({ forum: { view: view(isPublic), digest: {} as never, history: [] }, changes: [], toNotify: [], first: false }) as RefreshOutcome,
    providerLocal: () => local,
    confirm: async (q) => { asked.push(q); return answer; },
  });
  return { t, asked };
}

describe("reading an OpenReview forum", () => {
  it.each<[string, boolean, boolean, boolean, number, boolean]>([
    ["public reviews go without asking", true, false, false, 0, true],
    ["non-public ones to a local model go without asking", false, true, false, 0, true],
    ["non-public ones to a hosted model wait for the user's yes", false, false, true, 1, true],
    ["and stay here on a no", false, false, false, 1, false],
  ])("%s", async (_label, isPublic, local, answer, asks, sent) => {
    const { t, asked } = tool(isPublic, local, answer);
    const r = await t.run({ forumId: "F1" });
    expect(asked).toHaveLength(asks);
    if (sent) expect(r).toMatchObject({ title: "Wombat Nets", status: "Accept (poster)", replies: [{ kind: "Official Review", by: "Reviewer ab12", rating: "8: accept", fields: { Summary: "Solid." } }] });
    else expect(r).toBe(PRIVATE_REVIEWS_DECLINED);
  });
});

describe("a provider on this computer", () => {
  it.each<[string, boolean]>([
    ["http://127.0.0.1:11434/api", true], ["http://localhost:8080/v1", true], ["http://[::1]:11434/api", true], ["http://0.0.0.0:11434", true],
    ["https://api.openai.com/v1", false], ["http://127.0.0.1.example.com/v1", false], ["claude", false],
  ])("%s", (url, local) => expect(isLocalAddress(url)).toBe(local));
});
