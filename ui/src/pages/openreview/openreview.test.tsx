import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { runNoticeAction } from "../../app/Notices";
import { pane } from "../../app/settings/panes/OpenReview";
import { averageScore, changeNotice, decisionOf, readWatch, replyProblem, startWatch, WATCH_KEY, type ForumView, type ReplyOption } from "../../features/openreview/openreview";
import { memoryKV } from "../../lib/memoryKV";
import { CHANNEL_EVENT } from "../../bridge/transport";
import { OPENREVIEW_REPLY_PROMPT, replyDraftText } from "../../stores/assistantPrompt";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import OpenReviewPage from "./OpenReviewPage";
import ReviewsPage, { scoreWords } from "./ReviewsPage";

afterEach(cleanup);

const ACCOUNT = { profileId: "~Ada_Lovelace1", name: "Ada Lovelace", email: "ada@uni.example", usernames: [], expiresAtMs: 0, expired: false, remembered: true, passwordRemembered: false };
const fail = (code: string, message: string, retryAfterSecs: number | null = null) => () => {
  throw JSON.stringify({ code, message, status: 0, retryAfterSecs });
};

const status = (kind: string, label: string) => ({ kind, label });
const score = (value: number, label = "") => ({ value, label, max: 10 });
const reply = (id: string, kind: string, who: string, extra: Record<string, unknown> = {}) => ({
  id, replyto: "F1", kind, invitation: `V/-/${kind}`, invitationLabel: kind, author: { role: "reviewer", label: who, anonId: null, signature: who },
  title: null, fields: [{ key: "summary", label: "Summary", kind: "markdown", text: `${who} says`, score: null, secondary: false }],
  rating: null, confidence: null, recommendation: null, public: true, readers: ["Everyone"], cdateMs: 1000, tmdateMs: 1000, edited: false, byAuthors: false, ...extra,
});
const view = (replies: unknown[]) => ({
  forumId: "F1", api: "v2", venue: { id: "V", shortName: "ICLR 2025" }, number: 7, title: "Sparse Graphs", authors: ["Ada"], abstractText: "An abstract.",
  tldr: null, keywords: [], venueLabel: null, status: status("underReview", "Under review"), public: true, forumUrl: "https://openreview.net/forum?id=F1", cdateMs: 1, replies,
});
const cached = (replies: unknown[], seenAtMs = 5000) => ({
  view: view(replies), digest: { forumId: "F1", title: "Sparse Graphs", status: status("underReview", "Under review"), unseen: 1, lastActivityMs: 9000, seenAtMs },
  history: [{ noteId: "R1", reviewer: "Reviewer ab12", from: null, to: 5, atMs: 1000 }, { noteId: "R1", reviewer: "Reviewer ab12", from: 5, to: 7, atMs: 9000 }],
});
const OPTION: ReplyOption = {
  invitation: "V/-/Official_Comment", label: "Official Comment", kind: "comment", targets: ["F1", "R1"], bodyField: "comment", bodyMaxLength: 20,
  titleField: null, extraFields: [], readerChoices: [{ value: "everyone", label: "Everyone", mandatory: true }], canPostNew: true, expdateMs: null,
};

function setup(handlers: Handlers, root: string | null = "/lib") {
  const fake = fakeHost({ task_list: () => [], ...handlers });
  const kv = memoryKV();
  const services = createServices(fake.host, kv);
  if (root) services.library.store.set((s) => ({ ...s, root, status: "open" }));
  const wrap = (el: React.ReactNode) => render(<ServicesContext.Provider value={services}>{el}</ServicesContext.Provider>);
  return { ...fake, services, kv, wrap };
}

describe("the OpenReview page", () => {
  it("asks a signed-out user to sign in and opens the settings pane", async () => {
    const { wrap, services } = setup({ openreview_account: () => null });
    wrap(<OpenReviewPage tabId="t" entityKey="main" active />);
    fireEvent.click(await screen.findByText("Open OpenReview settings"));
    expect(services.ui.get().settings).toEqual({ open: true, pane: "openreview" });
  });

  it("lists the submissions with status, average score, decision and what is new, and imports one", async () => {
    const rows = [
      { summary: { forumId: "F1", venueShort: "ICLR 2025", venueLabel: null, number: 7, title: "Sparse Graphs", status: status("accepted", "Accept (oral)"), cdateMs: 2, forumUrl: "https://openreview.net/forum?id=F1" },
        digest: { forumId: "F1", title: "Sparse Graphs", status: status("accepted", "Accept (oral)"), unseen: 2, lastActivityMs: 1, seenAtMs: 0, scores: [{ score: score(6) }, { score: score(7) }] } },
      { summary: { forumId: "F2", venueShort: "NeurIPS 2025", venueLabel: null, number: null, title: "Dense Things", status: status("underReview", "Under review"), cdateMs: 1, forumUrl: "https://openreview.net/forum?id=F2" }, digest: null },
    ];
    const { wrap, calls, services } = setup({
      openreview_account: () => ACCOUNT, openreview_list_submissions: () => rows,
      openreview_import: () => ({ ok: false, folderPath: "/lib/x", pdfPath: null, metadataPath: null, error: "already imported: F1", code: "already-imported" }),
    });
    wrap(<OpenReviewPage tabId="t" entityKey="main" active />);
    const table = await screen.findByRole("table", { name: "Submissions" });
    const cells = [...table.querySelectorAll("tbody tr")].map((tr) => [...tr.querySelectorAll("td")].slice(1, 6).map((td) => td.textContent));
    expect(cells).toEqual([["ICLR 2025 #7", "Accept (oral)", "6.50", "Accept (oral)", "2"], ["NeurIPS 2025", "Under review", "–", "–", ""]]);
    fireEvent.click(screen.getAllByText("Import")[0]);
    await waitFor(() => expect(calls.some((c) => c.cmd === "openreview_import")).toBe(true));
    expect(calls.find((c) => c.cmd === "openreview_import")!.args).toEqual({ urlOrId: "https://openreview.net/forum?id=F1", parentDir: "/lib" });
    await waitFor(() => expect(services.notices.store.get().items[0]?.title).toBe("Already in the library"));
    fireEvent.click(screen.getByText("Sparse Graphs"));
    expect(services.tabs.active()).toMatchObject({ kind: "openreview-forum", entityKey: "F1" });
  });

  it("takes the decision from the cached forum's decision note, else from a decided status", async () => {
    const decided = reply("D1", "decision", "Program Chairs", { recommendation: "Accept (poster)", cdateMs: 9000 });
    const rows = [
      { summary: { forumId: "F1", venueShort: "ICLR 2025", venueLabel: "ICLR 2025 Poster", number: 7, title: "Sparse Graphs", status: status("accepted", "ICLR 2025 Poster"), cdateMs: 3, forumUrl: "u1" },
        digest: { forumId: "F1", title: "Sparse Graphs", status: status("accepted", "Accept (poster)"), unseen: 0, lastActivityMs: 1, seenAtMs: 0, scores: [] } },
      { summary: { forumId: "F2", venueShort: "ICLR 2025", venueLabel: null, number: 8, title: "Under way", status: status("underReview", "Under review"), cdateMs: 2, forumUrl: "u2" },
        digest: { forumId: "F2", title: "Under way", status: status("underReview", "Under review"), unseen: 0, lastActivityMs: 1, seenAtMs: 0, scores: [] } },
      { summary: { forumId: "F3", venueShort: "TMLR", venueLabel: null, number: null, title: "Not cached", status: status("rejected", "Rejected"), cdateMs: 1, forumUrl: "u3" }, digest: null },
    ];
    const { wrap, calls } = setup({
      openreview_account: () => ACCOUNT, openreview_list_submissions: () => rows,
      openreview_cached_forum: (a) => (a.forumId === "F1" ? cached([reply("R1", "review", "Reviewer ab12"), decided]) : fail("unknown", "gone")()),
    });
    wrap(<OpenReviewPage tabId="t" entityKey="main" active />);
    const table = await screen.findByRole("table", { name: "Submissions" });
    const decisions = () => [...table.querySelectorAll("tbody tr")].map((tr) => tr.querySelectorAll("td")[4].textContent);
    await waitFor(() => expect(decisions()).toEqual(["Accept (poster)", "–", "Rejected"]));
    // Only the forums with a cache file are read.
    expect(calls.filter((c) => c.cmd === "openreview_cached_forum").map((c) => c.args.forumId)).toEqual(["F1", "F2"]);
  });

  it("shows the forums saved at the last refresh when OpenReview can't be reached", async () => {
    const digests = [{ forumId: "F1", title: "Sparse Graphs", venueShort: "ICLR 2025", number: 7, status: status("underReview", "Under review"),
      scores: [{ score: score(5) }, { score: score(8) }], reviewCount: 2, unseen: 1, lastActivityMs: 9000, fetchedAtMs: Date.UTC(2026, 0, 2), seenAtMs: 0 }];
    const { wrap } = setup({ openreview_account: () => ACCOUNT, openreview_list_submissions: fail("network", "Couldn't reach OpenReview."),
      openreview_cached_digests: () => digests, openreview_cached_forum: () => cached([]) });
    wrap(<OpenReviewPage tabId="t" entityKey="main" active />);
    const table = await screen.findByRole("table", { name: "Submissions" });
    const cells = [...table.querySelectorAll("tbody tr")].map((tr) => [...tr.querySelectorAll("td")].slice(0, 6).map((td) => td.textContent));
    expect(cells).toEqual([["Sparse Graphs", "ICLR 2025 #7", "Under review", "6.50", "–", "1"]]);
    expect((await screen.findByRole("status")).textContent).toContain("OpenReview can't be reached.");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a failed list with its wait", async () => {
    const { wrap } = setup({ openreview_account: () => ACCOUNT, openreview_list_submissions: fail("rate-limited", "OpenReview is busy.", 30) });
    wrap(<OpenReviewPage tabId="t" entityKey="main" active />);
    expect((await screen.findByRole("alert")).textContent).toBe("OpenReview is busy. Try again in 30 s.");
  });
});

describe("the Reviews page", () => {
  const r1 = reply("R1", "review", "Reviewer ab12", { rating: score(7, "good"), cdateMs: 1000 });
  const r2 = reply("R2", "review", "Reviewer cd34", { rating: score(4), cdateMs: 8000 });
  const rebuttal = reply("B1", "rebuttal", "Authors", { replyto: "R1", cdateMs: 3000, byAuthors: true });

  const fresh = () => ({ forum: cached([r1, rebuttal, r2]), changes: [{ kind: "newReview", noteId: "R2", who: "Reviewer cd34", key: "new:R2" }], toNotify: [], first: false });

  it("shows the cached forum at once, then the refreshed one, threaded, scored and marked, and marks it seen", async () => {
    const handlers: Handlers = {
      openreview_cached_forum: () => cached([r1, rebuttal]),
      openreview_refresh_forum: () => (online ? fresh() : fail("network", "Couldn't reach OpenReview: down")()),
      openreview_mark_seen: () => null,
      openreview_reply_options: () => ({ forumId: "F1", options: [], readOnly: false }),
    };
    let online = false;
    const { wrap, calls } = setup(handlers);
    wrap(<ReviewsPage tabId="t" entityKey="F1" active />);
    // The cached copy stands while the site cannot be reached.
    expect(await screen.findByText("Reviewer ab12 says")).toBeTruthy();
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't reach OpenReview: down");
    expect(screen.queryByText("Reviewer cd34 says")).toBeNull();
    online = true;
    fireEvent.click(screen.getByText("Refresh"));
    expect(await screen.findByText("Reviewer cd34 says")).toBeTruthy();
    // The rebuttal sits under the review it answers; the new review carries the mark.
    const notes = [...document.querySelectorAll(".or-note")].map((n) => n.querySelector("b")!.textContent + (n.classList.contains("or-new") ? "*" : ""));
    expect(notes).toEqual(["Review", "Rebuttal", "Review*"]);
    expect(document.querySelector(".or-note .or-note .or-note-head")?.textContent).toContain("Authors");
    expect(screen.getByText("Rating 5 → 7 on", { exact: false })).toBeTruthy();
    expect(screen.getByRole("status").textContent).toContain("New review (Reviewer cd34)");
    expect(screen.getByText(/average rating 5.50/)).toBeTruthy();
    await waitFor(() => expect(calls.some((c) => c.cmd === "openreview_mark_seen" && c.args.forumId === "F1")).toBe(true));
  });

  it("checks a reply with the site's messages before posting it, and shows the landed reply", async () => {
    const posted = reply("C9", "comment", "Authors", { cdateMs: 9999 });
    const { wrap, calls } = setup({
      openreview_cached_forum: () => cached([r1]),
      openreview_refresh_forum: () => ({ forum: cached([r1]), changes: [], toNotify: [], first: false }),
      openreview_mark_seen: () => null,
      openreview_reply_options: () => ({ forumId: "F1", options: [{ option: OPTION, signatures: [{ value: "V/Submission7/Authors", label: "Submission 7 Authors", anonymous: true }] }], readOnly: false }),
      openreview_post_reply: () => ({ noteId: "C9", refreshed: { forum: cached([r1, posted]), changes: [{ kind: "newComment", noteId: "C9", who: "Authors", key: "new:C9" }], toNotify: [], first: false }, confirmedAfterTimeout: false }),
    });
    wrap(<ReviewsPage tabId="t" entityKey="F1" active />);
    const box = await screen.findByLabelText("Reply text");
    fireEvent.click(screen.getByText("Post reply"));
    expect((await screen.findByRole("alert")).textContent).toBe("The reply is empty.");
    fireEvent.change(box, { target: { value: "x".repeat(21) } });
    fireEvent.click(screen.getByText("Post reply"));
    expect((await screen.findByRole("alert")).textContent).toBe("The reply is 21 characters; this venue allows 20.");
    expect(calls.some((c) => c.cmd === "openreview_post_reply")).toBe(false);
    fireEvent.change(box, { target: { value: "Thank you" } });
    fireEvent.click(screen.getByText("Post reply"));
    expect((await screen.findByText("Your reply is posted.")).textContent).toBeTruthy();
    expect(calls.find((c) => c.cmd === "openreview_post_reply")!.args).toEqual({ args: {
      forumId: "F1", invitation: "V/-/Official_Comment", replyto: "F1", signature: "V/Submission7/Authors", readers: ["everyone"], title: null, body: "Thank you", extra: {}, noteId: null } });
    expect(await screen.findByText("Authors says")).toBeTruthy();
    // The user's own reply is not announced to them as new, and the forum is seen with it.
    const notes = [...document.querySelectorAll(".or-note")].map((n) => n.querySelector("b")!.textContent + (n.classList.contains("or-new") ? "*" : ""));
    expect(notes).toEqual(["Review", "Comment"]);
    expect(screen.queryByText(/changed since your last visit/)).toBeNull();
    expect(screen.queryByText(/Since the last refresh/)).toBeNull();
    await waitFor(() => expect(calls.filter((c) => c.cmd === "openreview_mark_seen")).toHaveLength(2));
  });

  describe("drafting a reply with the assistant", () => {
    // The model's answers, one per call: a list of chat events.
    function draftSetup(answers: unknown[][], replies: unknown[] = [r1]) {
      const started: Record<string, unknown>[] = [];
      const f = setup({
        openreview_cached_forum: () => cached(replies),
        openreview_refresh_forum: () => ({ forum: cached(replies), changes: [], toNotify: [], first: false }),
        openreview_mark_seen: () => null,
        openreview_reply_options: () => ({ forumId: "F1", options: [{ option: { ...OPTION, bodyMaxLength: null }, signatures: [{ value: "V/Submission7/Authors", label: "Submission 7 Authors", anonymous: true }] }], readOnly: false }),
        openreview_post_reply: () => ({ noteId: "C9", refreshed: null, confirmedAfterTimeout: false }),
        secret_store_set: () => null,
        secret_store_get: () => "sk-1",
        ai_chat_start: (a) => {
          started.push(a.args as Record<string, unknown>);
          const id = Number(String(a.channel).split(":")[1]);
          const events = answers.shift() ?? [{ type: "done" }];
          events.forEach((message, index) => f.target.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id, index, message, end: index === events.length - 1 }) })));
          return new Promise((r) => setTimeout(() => r(null), 5));
        },
      });
      f.wrap(<ReviewsPage tabId="t" entityKey="F1" active />);
      return { ...f, started };
    }
    const box = () => screen.getByLabelText("Reply text") as HTMLTextAreaElement;
    const answerTo = (id: string) => fireEvent.change(screen.getByLabelText("In reply to"), { target: { value: id } });

    it("fills the reply from the review it answers, keeps it for editing and never posts it", async () => {
      const { started, calls } = draftSetup([[{ type: "delta", text: "```markdown\nThank you for the review.\n\n1. " }, { type: "delta", text: "On $k$: [TODO: give the numbers]\n```" }, { type: "done" }]]);
      await screen.findByLabelText("Reply text");
      // Under the submission there is no review to answer.
      expect(screen.queryByText("Draft with the assistant")).toBeNull();
      expect(screen.getByText(/choose the note you answer under/)).toBeTruthy();
      answerTo("R1");
      fireEvent.change(box(), { target: { value: "We ran the ablation." } });
      // Offered once the provider's usability is read, in the background.
      const draft = await screen.findByText("Draft with the assistant");
      await act(async () => { fireEvent.click(draft); });
      await waitFor(() => expect(box().value).toBe("Thank you for the review.\n\n1. On $k$: [TODO: give the numbers]"));
      expect(started).toHaveLength(1);
      expect(started[0]).toMatchObject({ provider: "ollama", system: OPENREVIEW_REPLY_PROMPT, tools: [] });
      const asked = (started[0].messages as { parts: { text: string }[] }[])[0].parts[0].text;
      for (const fragment of ["“Sparse Graphs” (ICLR 2025)", "An abstract.", "The review to answer, by Reviewer ab12", "### Summary\nReviewer ab12 says", "We ran the ablation."]) {
        expect(asked).toContain(fragment);
      }
      expect(calls.some((c) => c.cmd === "openreview_post_reply")).toBe(false);
      // The user's own text comes back on request.
      fireEvent.click(screen.getByText("Put back my text"));
      expect(box().value).toBe("We ran the ablation.");
    });

    it("is not offered without a usable provider", async () => {
      const { services } = draftSetup([]);
      await screen.findByLabelText("Reply text");
      answerTo("R1");
      // The provider's usability is read in the background: wait for it, on a busy machine too.
      expect(await screen.findByText("Draft with the assistant")).toBeTruthy();
      act(() => services.assistant.updateSettings((x) => ({ ...x, active: "openai" })));
      await waitFor(() => expect(screen.queryByText("Draft with the assistant")).toBeNull());
      expect(screen.queryByText(/choose the note you answer under/)).toBeNull();
      await act(async () => { await services.assistant.setKey("openai", "sk-1"); });
      expect(await screen.findByText("Draft with the assistant")).toBeTruthy();
    });

    it("asks before a non-public review goes to a provider off this computer, and shows a failed draft", async () => {
      const hidden = reply("R1", "review", "Reviewer ab12", { public: false });
      const { services, started } = draftSetup([[{ type: "error", message: "The provider refused the key (HTTP 401).", status: 401, body: null }, { type: "done" }]], [hidden]);
      await act(async () => {
        services.assistant.updateSettings((x) => ({ ...x, active: "openai" }));
        await services.assistant.setKey("openai", "sk-1");
      });
      await screen.findByLabelText("Reply text");
      answerTo("R1");
      fireEvent.click(await screen.findByText("Draft with the assistant"));
      expect(screen.getByRole("alertdialog").textContent).toContain("This review is not public.");
      fireEvent.click(screen.getByText("Don't send"));
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(started).toHaveLength(0);
      fireEvent.click(screen.getByText("Draft with the assistant"));
      await act(async () => { fireEvent.click(screen.getByText("Send it")); });
      expect((await screen.findByRole("alert")).textContent).toBe("The draft could not be written: The provider refused the key (HTTP 401).");
      expect(started).toHaveLength(1);
      expect(box().value).toBe("");
      // The yes is kept for the forum: the next draft does not ask again.
      expect(JSON.parse(services.kv.getItem("paperloom.openreview-ai-notice.v1")!)).toEqual(["F1"]);
      const again = await screen.findByText("Draft with the assistant");
      await act(async () => { fireEvent.click(again); });
      expect(screen.queryByRole("alertdialog")).toBeNull();
      await waitFor(() => expect(started).toHaveLength(2));
    });

    it.each<[string, string]>([
      ["```md\nDear reviewer\n```", "Dear reviewer"],
      ["  Dear reviewer,\n\n```python\nx = 1\n```\n", "Dear reviewer,\n\n```python\nx = 1\n```"],
      ["", ""],
    ])("takes the fence off a whole-answer block only: %j", (answer, text) => expect(replyDraftText(answer)).toBe(text));
  });

  it("shows a score's label only when it says more than its number", () => {
    expect(scoreWords({ value: 5, label: "rating 5" })).toBe("");
    expect(scoreWords({ value: 5, label: "5" })).toBe("");
    expect(scoreWords({ value: 6, label: "Score: 6/10" })).toBe("");
    expect(scoreWords({ value: 7, label: "good" })).toBe("good");
    expect(scoreWords({ value: 8, label: "8: accept, good paper" })).toBe("accept good paper");
  });

  it("counts a reply's length as the site does and knows every refusal", () => {
    expect(replyProblem({ ...OPTION, bodyMaxLength: 9 }, "😀😀😀😀😀", "", {}, "F1")).toBe("The reply is 10 characters; this venue allows 9.");
    expect(replyProblem(OPTION, "ok", "", {}, "X")).toBe("This kind of reply can't go under that note.");
    expect(replyProblem({ ...OPTION, canPostNew: false }, "ok", "", {}, "F1")).toBe("A reply of this kind has already been posted here. Edit it instead.");
    expect(replyProblem({ ...OPTION, expdateMs: 5 }, "ok", "", {}, "F1", 5)).toBe("This reply window has closed.");
    expect(replyProblem({ ...OPTION, extraFields: [{ key: "k", label: "Kind", optional: false }] }, "ok", "", {}, "F1")).toBe("Fill in “Kind”.");
    expect(replyProblem({ ...OPTION, titleField: { key: "title", label: "Title", optional: false } }, "ok", " ", {}, "F1")).toBe("Add a title.");
  });

  describe("saving the reviews to notes", () => {
    function saveSetup(replies: unknown[], handlers: Handlers = {}, root: string | null = "/lib") {
      const written: Record<string, string> = {};
      const made: string[] = [];
      const f = setup({
        openreview_cached_forum: () => cached(replies),
        openreview_refresh_forum: () => ({ forum: cached(replies), changes: [], toNotify: [], first: false }),
        openreview_mark_seen: () => null,
        openreview_reply_options: () => ({ forumId: "F1", options: [], readOnly: false }),
        // A note of the first name is there already: it is never written over.
        fs_exists: (a) => a.filePath === "/lib/notes/Reviews - Sparse Graphs.md",
        fs_create_file: (a) => { made.push(String(a.filePath)); return null; },
        fs_write_text: (a) => { written[String(a.filePath)] = String(a.contents); return null; },
        ...handlers,
      }, root);
      f.wrap(<ReviewsPage tabId="t" entityKey="F1" active />);
      return { ...f, written, made };
    }
    const hidden = reply("R1", "review", "Reviewer ab12", { public: false, readers: ["Program Chairs", "Authors"], rating: score(7, "good"), confidence: { value: 4, label: "", max: 5 } });
    const answer = reply("B1", "rebuttal", "Authors", { replyto: "R1", cdateMs: 3000 });

    it("asks once per forum before non-public reviews go into a note, then writes one Markdown note beside the others", async () => {
      const { written, made, services } = saveSetup([hidden, answer]);
      await screen.findByText("Reviewer ab12 says");
      fireEvent.click(screen.getByText("Save reviews to notes"));
      expect(screen.getByRole("alertdialog").textContent).toContain("Some notes of this forum are not public.");
      fireEvent.click(screen.getByText("Don't save"));
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(made).toEqual([]);
      expect(services.kv.getItem("paperloom.openreview-notes-notice.v1")).toBeNull();
      fireEvent.click(screen.getByText("Save reviews to notes"));
      await act(async () => { fireEvent.click(screen.getByText("Save them")); });
      expect((await screen.findByRole("status")).textContent).toContain("Saved to Reviews - Sparse Graphs 2.md.");
      expect(made).toEqual(["/lib/notes/Reviews - Sparse Graphs 2.md"]);
      const text = written["/lib/notes/Reviews - Sparse Graphs 2.md"];
      expect(text).toBe([
        "# Reviews: Sparse Graphs", "", "ICLR 2025 · #7 · Under review", "", "Forum: https://openreview.net/forum?id=F1", "",
        "## Review by Reviewer ab12", "", "*1970-01-01 · Rating 7/10 (good) · Confidence 4 · Readers: Program Chairs, Authors*", "",
        "**Summary**", "", "Reviewer ab12 says", "",
        "### Rebuttal by Authors", "", "*1970-01-01*", "", "**Summary**", "", "Authors says", "",
      ].join("\n").trimEnd() + "\n");
      // The yes is kept for this forum only, apart from the assistant's.
      expect(JSON.parse(services.kv.getItem("paperloom.openreview-notes-notice.v1")!)).toEqual(["F1"]);
      expect(services.kv.getItem("paperloom.openreview-ai-notice.v1")).toBeNull();
      fireEvent.click(screen.getByText("Open the note"));
      expect(services.tabs.active()).toMatchObject({ kind: "note", entityKey: "/lib/notes/Reviews - Sparse Graphs 2.md" });
      // A second save of the same forum does not ask again.
      await act(async () => { fireEvent.click(screen.getByText("Save reviews to notes")); });
      expect(screen.queryByRole("alertdialog")).toBeNull();
      await waitFor(() => expect(made).toHaveLength(2));
    });

    it("saves a public forum without asking", async () => {
      const { made } = saveSetup([reply("R1", "review", "Reviewer ab12")]);
      await screen.findByText("Reviewer ab12 says");
      await act(async () => { fireEvent.click(screen.getByText("Save reviews to notes")); });
      expect(screen.queryByRole("alertdialog")).toBeNull();
      await waitFor(() => expect(made).toEqual(["/lib/notes/Reviews - Sparse Graphs 2.md"]));
    });

    it("says so when the note cannot be written", async () => {
      const { services } = saveSetup([reply("R1", "review", "Reviewer ab12")], { fs_write_text: () => { throw "Permission denied (os error 13)"; } });
      await screen.findByText("Reviewer ab12 says");
      services.kv.setItem("paperloom.openreview-notes-notice.v1", JSON.stringify(["F1"]));
      await act(async () => { fireEvent.click(screen.getByText("Save reviews to notes")); });
      expect((await screen.findByRole("alert")).textContent).toBe("The reviews could not be saved to notes: Permission denied (os error 13)");
      expect(screen.queryByText(/Saved to/)).toBeNull();
    });
  });
});

describe("the OpenReview settings pane", () => {
  it("signs in with an e-mailed second factor, then signs out", async () => {
    const { wrap, calls } = setup({
      openreview_account: () => null,
      openreview_sign_in: () => ({ kind: "mfaRequired", pendingToken: "pt", methods: ["emailOtp", "totp", "passkey"], preferred: "emailOtp" }),
      openreview_mfa_send_code: () => null,
      openreview_mfa_verify: () => ({ kind: "signedIn", account: ACCOUNT }),
      openreview_sign_out: () => null,
    });
    wrap(<pane.Pane />);
    fireEvent.change(await screen.findByLabelText("E-mail"), { target: { value: "ada@example.org" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.click(screen.getByText("Sign in"));
    fireEvent.click(await screen.findByText("Send code"));
    expect(await screen.findByText("A code is on its way to your e-mail.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Code from the e-mail"), { target: { value: " 123456 " } });
    fireEvent.click(screen.getByText("Verify"));
    expect(await screen.findByText("Ada Lovelace")).toBeTruthy();
    expect(calls.find((c) => c.cmd === "openreview_sign_in")!.args).toEqual({ email: "ada@example.org", password: "pw", rememberPassword: false });
    expect(calls.find((c) => c.cmd === "openreview_mfa_verify")!.args).toEqual({ pendingToken: "pt", method: "emailOtp", code: " 123456 " });
    fireEvent.click(screen.getByText("Sign out"));
    expect(await screen.findByLabelText("E-mail")).toBeTruthy();
  });

  it("explains a passkey-only account and shows a refused sign-in", async () => {
    const { wrap } = setup({ openreview_account: () => null, openreview_sign_in: () => ({ kind: "passkeyOnly" }) });
    wrap(<pane.Pane />);
    fireEvent.change(await screen.findByLabelText("E-mail"), { target: { value: "a@b.c" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.click(screen.getByText("Sign in"));
    expect((await screen.findByRole("status")).textContent).toContain("passkey only");
  });

  it("says a wrong password or a wrong code in its own words and keeps the form", async () => {
    const refused = (message: string) => ({ kind: "failed", error: { code: "invalid", message, status: 400, retryAfterSecs: null } });
    let codes = 0;
    const { wrap } = setup({
      openreview_account: () => null,
      openreview_sign_in: (a) => ((a as { password: string }).password === "right"
        ? { kind: "mfaRequired", pendingToken: "pt", methods: ["totp"], preferred: "totp" }
        : refused("Invalid username or password")),
      openreview_mfa_verify: () => (++codes === 1 ? refused("Wrong code") : { kind: "signedIn", account: ACCOUNT }),
    });
    wrap(<pane.Pane />);
    fireEvent.change(await screen.findByLabelText("E-mail"), { target: { value: "ada@example.org" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "wrong" } });
    fireEvent.click(screen.getByText("Sign in"));
    expect((await screen.findByRole("alert")).textContent).toBe("Wrong password, or no OpenReview account uses that e-mail.");
    expect((screen.getByLabelText("E-mail") as HTMLInputElement).value).toBe("ada@example.org");
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "right" } });
    fireEvent.click(screen.getByText("Sign in"));
    fireEvent.change(await screen.findByLabelText("Code from your authenticator app"), { target: { value: "000000" } });
    fireEvent.click(screen.getByText("Verify"));
    expect((await screen.findByRole("alert")).textContent).toBe("That code is not right. Check it and try again.");
    // Still on the code step, with the code as typed.
    expect((screen.getByLabelText("Code from your authenticator app") as HTMLInputElement).value).toBe("000000");
    fireEvent.click(screen.getByText("Verify"));
    expect(await screen.findByText("Ada Lovelace")).toBeTruthy();
  });

  it("shows any other refusal of the sign-in as its message", async () => {
    const { wrap } = setup({ openreview_account: () => null,
      openreview_sign_in: () => ({ kind: "failed", error: { code: "rate-limited", message: "OpenReview is busy; wait a minute.", status: 429, retryAfterSecs: 60 } }) });
    wrap(<pane.Pane />);
    fireEvent.change(await screen.findByLabelText("E-mail"), { target: { value: "a@b.c" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.click(screen.getByText("Sign in"));
    expect((await screen.findByRole("alert")).textContent).toBe("OpenReview is busy; wait a minute.");
  });

  it("keeps the watch switch and interval", async () => {
    const { wrap, kv } = setup({ openreview_account: () => ACCOUNT });
    wrap(<pane.Pane />);
    expect(readWatch(kv)).toEqual({ enabled: true, minutes: 15 });
    fireEvent.click(await screen.findByLabelText("Watch my forums"));
    fireEvent.change(screen.getByLabelText("Every"), { target: { value: "60" } });
    expect(JSON.parse(kv.getItem(WATCH_KEY)!)).toEqual({ enabled: false, minutes: 60 });
  });
});

describe("the OpenReview watch", () => {
  const entry = (forumId: string, kind: string) => ({ summary: { forumId, venueShort: "ICLR 2025", venueLabel: null, number: 1, title: forumId, status: status(kind, kind), cdateMs: 1, forumUrl: "" }, digest: null });
  it("refreshes the submissions under review after a minute, then on its interval, and announces their changes", async () => {
    const refreshed: string[] = [];
    const { services, kv, emit } = setup({
      openreview_account: () => ACCOUNT,
      openreview_list_submissions: () => [entry("F1", "underReview"), entry("F2", "accepted")],
      openreview_refresh_forum: (a) => {
        refreshed.push(a.forumId as string);
        return { forum: cached([]), changes: [], first: false, toNotify: [
          { kind: "newReview", noteId: "R2", who: "Reviewer cd34", key: "a" },
          { kind: "ratingChanged", noteId: "R1", who: "Reviewer ab12", from: 5, to: 7, key: "b" },
          { kind: "decision", noteId: "D1", who: "", label: "Accept (poster)", key: "c" }] };
      },
    });
    kv.setItem(WATCH_KEY, JSON.stringify({ enabled: true, minutes: 30 }));
    const timers: { fn: () => void; ms: number }[] = [];
    const stop = startWatch(services, ((fn: () => void, ms: number) => { timers.push({ fn, ms }); return timers.length; }) as never, vi.fn() as never);
    expect(timers.map((t) => t.ms)).toEqual([60_000]);
    await act(async () => { timers[0].fn(); await new Promise((r) => setTimeout(r, 30)); });
    expect(refreshed).toEqual(["F1"]);
    const n = services.notices.store.get().items[0];
    expect(n.title).toBe("3 updates on your submission");
    expect(n.body).toBe("Sparse Graphs\nDecision: Accept (poster)\nReviewer ab12: rating 5 → 7\nNew review (Reviewer cd34)");
    expect(n.action).toEqual({ type: "open-openreview-forum", forumId: "F1" });
    expect(timers.map((t) => t.ms)).toEqual([60_000, 30 * 60_000]);
    runNoticeAction(services, n.action!);
    expect(services.tabs.active()).toMatchObject({ kind: "openreview-forum", entityKey: "F1" });

    await act(async () => { emit("openreview:session", { state: "expired" }); emit("openreview:session", { state: "needs-code" }); });
    const warnings = () => services.notices.store.get().items.filter((i) => i.key === "openreview-session");
    expect(warnings().map((w) => w.title)).toEqual(["OpenReview needs a sign-in code"]);
    expect(warnings()[0].action).toEqual({ type: "open-settings", category: "openreview" });
    await act(async () => emit("openreview:session", { state: "signed-out" }));
    expect(warnings()).toEqual([]);
    stop();
  });

  it("cuts a long title and counts the changes past four", () => {
    const many = ["newComment", "newComment", "deleted", "newReview", "newRebuttal", "reviewEdited"].map((kind, i) => ({ kind, noteId: String(i), who: "", key: String(i) }));
    const n = changeNotice("T".repeat(95), many);
    expect(n.body.split("\n")).toEqual(["T".repeat(87) + "…", "New review", "New comment", "New comment", "New rebuttal", "and 2 more"]);
    expect(changeNotice("Short", [many[3]])).toEqual({ title: "New review", body: "Short" });
  });
});

describe("the decision and the average score of a submission", () => {
  const v = (replies: unknown[]) => view(replies) as unknown as ForumView;
  it.each([
    ["the latest decision note", v([reply("D1", "decision", "PC", { recommendation: "Reject" }), reply("D2", "decision", "PC", { recommendation: " Accept (oral) " })]), status("underReview", "Under review"), "Accept (oral)"],
    ["a blank decision note is passed over", v([reply("D1", "decision", "PC", { recommendation: "Accept" }), reply("D2", "decision", "PC", { recommendation: "  " })]), status("underReview", "Under review"), "Accept"],
    ["a meta-review's recommendation is no decision", v([reply("M1", "metaReview", "AC", { recommendation: "Accept" })]), status("underReview", "Under review"), null],
    ["without notes, an accepted status", null, status("accepted", "ICLR 2025 Oral"), "ICLR 2025 Oral"],
    ["without notes, a rejected status", null, status("rejected", "Rejected"), "Rejected"],
    ["a withdrawn submission has none", null, status("withdrawn", "Withdrawn"), null],
  ])("%s", (_what, forum, st, expected) => {
    expect(decisionOf(forum as ForumView | null, st)).toBe(expected);
  });

  it("averages the ratings there are", () => {
    expect(averageScore({ scores: [{ score: score(6) }, { score: score(7) }, { score: null }] })).toBe("6.50");
    expect(averageScore({ scores: [] })).toBeNull();
    expect(averageScore(null)).toBeNull();
  });
});
