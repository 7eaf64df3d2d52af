// A library paper as the Zotero item record the sending of papers hands over:
// the web API's item JSON ({itemType, title, creators, ...}) and the desktop
// connector's item (the same fields, with an id of the paper's own). Child
// notes travel as "notes", which the native side sends as separate notes.

export interface PaperForZotero {
  id: string;
  title: string | null;
  authors: string[];
  year: number | null;
  published: string | null;
  doi: string | null;
  arxivId: string | null;
  venue: string | null;
  tags: string[];
  abstract?: string | null;
  url?: string | null;
}

export interface ZoteroCreatorRecord {
  creatorType: "author";
  firstName?: string;
  lastName?: string;
  name?: string;
}

export interface ZoteroItemRecord {
  itemType: string;
  title: string;
  creators: ZoteroCreatorRecord[];
  date?: string;
  DOI?: string;
  url?: string;
  publicationTitle?: string;
  abstractNote?: string;
  extra?: string;
  tags: { tag: string }[];
  notes?: string[];
  // The connector's own item id; the web API sets its own key.
  id?: string;
}

// "Ada Lovelace" → first and last name; a one-word name or an institution stays whole.
export function creatorOf(name: string): ZoteroCreatorRecord {
  const n = name.trim().replace(/\s+/g, " ");
  const comma = n.indexOf(",");
  if (comma > 0) return { creatorType: "author", lastName: n.slice(0, comma).trim(), firstName: n.slice(comma + 1).trim() };
  const space = n.lastIndexOf(" ");
  if (space <= 0) return { creatorType: "author", name: n };
  return { creatorType: "author", firstName: n.slice(0, space), lastName: n.slice(space + 1) };
}

const text = (v: string | null | undefined) => (v ?? "").trim();

export function toZoteroItem(p: PaperForZotero, target: "web" | "local", notes: string[] = []): ZoteroItemRecord {
  const arxiv = text(p.arxivId);
  const doi = text(p.doi);
  const venue = text(p.venue);
  const item: ZoteroItemRecord = {
    itemType: arxiv && !venue ? "preprint" : venue ? "journalArticle" : "document",
    title: text(p.title) || "Untitled",
    creators: p.authors.map(text).filter(Boolean).map(creatorOf),
    tags: [...new Set(p.tags.map(text).filter(Boolean))].map((tag) => ({ tag })),
  };
  const date = text(p.published) || (p.year ? String(p.year) : "");
  if (date) item.date = date;
  if (doi) item.DOI = doi;
  const url = text(p.url) || (arxiv ? `https://arxiv.org/abs/${arxiv}` : doi ? `https://doi.org/${doi}` : "");
  if (url) item.url = url;
  if (venue && item.itemType === "journalArticle") item.publicationTitle = venue;
  if (text(p.abstract)) item.abstractNote = text(p.abstract);
  if (arxiv) item.extra = `arXiv: ${arxiv}`;
  const kept = notes.map(text).filter(Boolean);
  if (kept.length) item.notes = kept;
  if (target === "local") item.id = p.id;
  return item;
}

// The items and the paper ids they describe, in the same order.
export function toZoteroPush(papers: PaperForZotero[], target: "web" | "local") {
  return { items: papers.map((p) => toZoteroItem(p, target)), paperIds: papers.map((p) => p.id) };
}
