// Document links (".paperlink"): a file of the notes tree that stands for a
// document of the library and opens its tab.

export interface PaperLink {
  type: "paperlink";
  paperId: string;
  arxivId?: string;
  doi?: string;
  title?: string;
}

// A link without a paper id leads nowhere and is ignored (null), as is a text
// that is not a link at all.
export function parsePaperLink(text: string): PaperLink | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  if (r.type !== undefined && r.type !== "paperlink") return null;
  if (typeof r.paperId !== "string" || !r.paperId.trim()) return null;
  const out: PaperLink = { type: "paperlink", paperId: r.paperId };
  for (const k of ["arxivId", "doi", "title"] as const) {
    if (typeof r[k] === "string" && r[k]) out[k] = r[k] as string;
  }
  return out;
}

export function serializePaperLink(link: PaperLink): string {
  const out: Record<string, string> = { type: "paperlink", paperId: link.paperId };
  for (const k of ["arxivId", "doi", "title"] as const) if (link[k]) out[k] = link[k]!;
  return `${JSON.stringify(out, null, 2)}\n`;
}
