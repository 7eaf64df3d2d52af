// What a pasted import input holds: each token gets the first kind that fits,
// and the import page decides from the kinds what to import (a single item, a
// batch of one kind, a mixed batch, or a refusal naming the token).

export type ImportKind = "arxiv" | "openreview" | "neurips" | "pmlr" | "doi" | "pdf" | "web" | "unknown";

export interface ImportToken {
  text: string;
  kind: ImportKind;
}

const ARXIV_PAGE = /^(?:https?:\/\/)?(?:www\.|export\.)?arxiv\.org\/(?:abs|pdf|html|ps)\/\S+$/i;
const ARXIV_NEW = /^(?:arxiv:)?\d{4}\.\d{4,5}(?:v\d+)?$/i;
const ARXIV_OLD = /^(?:arxiv:)?[a-z-]+(?:\.[A-Z]{2})?\/\d{7}(?:v\d+)?$/i;
const OPENREVIEW = /^(?:https?:\/\/)?(?:www\.)?openreview\.net\/(?:forum|pdf|attachment)\/?\?(?:\S*&)?id=[A-Za-z0-9_-]{9,15}(?:[&#]\S*)?$/i;
const NEURIPS = /^(?:https?:\/\/)?(?:papers\.nips\.cc|proceedings\.neurips\.cc)\/paper(?:_files\/paper)?\/\d{4}\/(?:hash|file)\/[0-9a-f]{32}-[A-Za-z]\S*$/i;
const PMLR_URL = /^(?:https?:\/\/)?proceedings\.mlr\.press\/[vr]\d+\/[A-Za-z0-9_-]*\d{2}[a-z]*(?:\.html|\.pdf|\/\S*)?$/i;
const PMLR_KEY = /^pmlr-[vr]\d+-[A-Za-z0-9_-]*\d{2}[a-z]*$/i;
const DOI = /^(?:https?:\/\/(?:dx\.)?doi\.org\/|doi:)?(10\.\d{4,9}\/[A-Za-z0-9\-._;()/:]+)$/i;

export function classifyToken(raw: string): ImportKind {
  const t = raw.trim();
  if (ARXIV_PAGE.test(t) || ARXIV_NEW.test(t) || ARXIV_OLD.test(t)) return "arxiv";
  if (OPENREVIEW.test(t)) return "openreview";
  if (NEURIPS.test(t)) return "neurips";
  if (PMLR_URL.test(t) || PMLR_KEY.test(t)) return "pmlr";
  const doi = DOI.exec(t);
  if (doi) return doi[1].toLowerCase().startsWith("10.48550/arxiv.") ? "arxiv" : "doi";
  if (/^https?:\/\//i.test(t)) return /\.pdf$/i.test(t.split(/[?#]/)[0]) ? "pdf" : "web";
  return "unknown";
}

// The input split at white space, "," and ";".
export function classifyInput(input: string): ImportToken[] {
  return input.split(/[\s,;]+/).map((s) => s.trim()).filter(Boolean).map((text) => ({ text, kind: classifyToken(text) }));
}

// The quick-entry bar offers to import only when every token is recognised.
export function offersImport(input: string): boolean {
  const tokens = classifyInput(input);
  return tokens.length > 0 && tokens.every((t) => t.kind !== "unknown");
}

export type ImportPlan =
  | { kind: "nothing" }
  | { kind: "single"; token: ImportToken }
  | { kind: "batch"; of: "arxiv" | "openreview" | "mixed"; tokens: ImportToken[] }
  | { kind: "refused"; token: string; reason: "unknown" | "mix" };

const SINGLE: ReadonlySet<ImportKind> = new Set(["neurips", "pmlr", "doi", "pdf", "web"]);
const BATCH: ReadonlySet<ImportKind> = new Set(["arxiv", "openreview", "doi"]);

// The import page's decision.
export function importPlan(input: string): ImportPlan {
  const tokens = classifyInput(input);
  if (tokens.length === 0) return { kind: "nothing" };
  const unknown = tokens.find((t) => t.kind === "unknown");
  if (unknown) return { kind: "refused", token: unknown.text, reason: "unknown" };
  if (tokens.length === 1 && SINGLE.has(tokens[0].kind)) return { kind: "single", token: tokens[0] };
  if (tokens.every((t) => t.kind === "arxiv")) return { kind: "batch", of: "arxiv", tokens };
  if (tokens.every((t) => t.kind === "openreview")) return { kind: "batch", of: "openreview", tokens };
  const other = tokens.find((t) => !BATCH.has(t.kind));
  if (other) return { kind: "refused", token: other.text, reason: "mix" };
  return { kind: "batch", of: "mixed", tokens };
}
