// The assistant reads a paper's OpenReview forum: every review, rebuttal,
// comment, meta-review and decision. Reviews that are not public leave this
// computer only after the user says so, unless the model runs on this computer.
import type { ForumView, RefreshOutcome } from "../features/openreview/openreview";
import type { McpTool } from "./mcpServer";

export interface OpenReviewToolDeps {
  refresh: (forumId: string) => Promise<RefreshOutcome>;
  // The chat's model runs on this computer (a loopback address).
  providerLocal: () => boolean;
  // Asks the user; true when they agree.
  confirm: (question: string) => Promise<boolean>;
}

// A base address on this computer: a loopback host or the all-zero address.
export function isLocalAddress(url: string): boolean {
  let host: string;
  try {
    host = new URL(url).hostname.toLowerCase();
  } catch {
    return false;
  }
  return ["localhost", "127.0.0.1", "[::1]", "0.0.0.0", "[::]"].includes(host);
}

export const PRIVATE_REVIEWS_DECLINED = "The user chose not to send the forum's non-public reviews to the assistant.";

export function forumText(view: ForumView) {
  return {
    forumId: view.forumId, title: view.title, venue: view.venueLabel ?? view.venue.shortName, status: view.status.label, url: view.forumUrl,
    replies: view.replies.map((r) => ({
      id: r.id, replyTo: r.replyto, kind: r.invitationLabel || r.kind, by: r.author.label, ...(r.title ? { title: r.title } : {}),
      ...(r.rating ? { rating: r.rating.label } : {}), ...(r.confidence ? { confidence: r.confidence.label } : {}), ...(r.recommendation ? { recommendation: r.recommendation } : {}),
      fields: Object.fromEntries(r.fields.filter((f) => f.text).map((f) => [f.label, f.text])),
    })),
  };
}

export function openreviewTool(d: OpenReviewToolDeps): McpTool {
  return {
    name: "read_openreview_discussion",
    title: "Read OpenReview reviews",
    description: "Reads a paper's OpenReview forum by its forum id: every review, rebuttal, comment, meta-review and decision, with ratings.",
    inputSchema: { type: "object", properties: { forumId: { type: "string" } }, required: ["forumId"] },
    write: false,
    async run(args) {
      const forumId = typeof args.forumId === "string" ? args.forumId.trim() : "";
      if (!forumId) throw new Error('The argument "forumId" must be a forum id.');
      const { view } = (await d.refresh(forumId)).forum;
      const hidden = !view.public || view.replies.some((r) => !r.public);
      if (hidden && !d.providerLocal()) {
        const ok = await d.confirm(`The forum “${view.title}” holds reviews that are not public. Send them to the assistant's provider?`);
        if (!ok) return PRIVATE_REVIEWS_DECLINED;
      }
      return forumText(view);
    },
  };
}
