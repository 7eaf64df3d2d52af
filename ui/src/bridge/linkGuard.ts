// Decides what happens to a link the page is about to follow, so that the
// application never navigates away from itself.
import type { NoticeInput } from "../stores/notices";

export type LinkDecision = "page" | "system" | "block" | "internal";

// What the user reads when a link meant for the system browser did not open
// (this build may have no opener at all): the address, to open by hand.
export function linkFailureNotice(url: string, reason: string): NoticeInput {
  return {
    level: "warning", source: "Links", key: "open-external", title: "The link could not be opened in the browser",
    body: `${url} (${reason}). Copy the address into a browser to open it.`,
    action: { type: "copy-text", text: url, what: "address" },
  };
}

export function decideLink(url: string, current: string): LinkDecision {
  if (url === "" || url.startsWith("#")) return "page";
  const lower = url.toLowerCase();
  if (lower.startsWith("mailto:") || lower.startsWith("tel:") || lower.startsWith("sms:")) return "system";
  if (lower.startsWith("pl:")) return "internal";
  let target: URL;
  let here: URL;
  try {
    here = new URL(current);
    target = new URL(url, here);
  } catch {
    return "page";
  }
  if (target.origin === here.origin && target.protocol === here.protocol) {
    return target.pathname === here.pathname && target.search === here.search ? "page" : "block";
  }
  if (target.protocol !== "http:" && target.protocol !== "https:") return "page";
  return "system";
}
