// What the Export window sends: the last choices (kept in "pl-export-prefs"),
// the library papers a note links to as citation keys with their BibTeX, and
// the file name the destination starts from.
import type { PaperRow } from "../../bridge/api";

export type ExportFormat = "docx" | "pdf" | "odt" | "html" | "latex" | "markdown";
export type PaperSize = "a4" | "letter";

export type ExportSource =
  | { kind: "file"; path: string }
  | { kind: "markdown"; markdown: string; baseDir: string | null; imageCaptions: boolean; stageDir?: string | null }
  | { kind: "latex"; mainFile: string };

// One thing the Export window can export, when a page offers more than one.
export interface ExportChoice {
  id: string;
  label: string;
  source: ExportSource;
  sourceName: string;      // the output's name and the HTML title start from it
  sourceDir: string | null; // where the destination dialog starts
}

export interface ExportPrefs {
  format: ExportFormat;
  style: string;  // a built-in style id or a CSL file's path; empty for the default
  paperSize: PaperSize;
  toc: boolean;
  numberSections: boolean;
  referenceDoc: string;
}

export const PREFS_KEY = "pl-export-prefs";
export const DEFAULT_PREFS: ExportPrefs = { format: "docx", style: "", paperSize: "a4", toc: false, numberSections: false, referenceDoc: "" };

export const FORMATS: { id: ExportFormat; label: string; ext: string }[] = [
  { id: "docx", label: "Word (.docx)", ext: "docx" },
  { id: "pdf", label: "PDF", ext: "pdf" },
  { id: "odt", label: "OpenDocument (.odt)", ext: "odt" },
  { id: "html", label: "Web page (.html)", ext: "html" },
  { id: "latex", label: "LaTeX (.tex)", ext: "tex" },
  { id: "markdown", label: "Markdown (.md)", ext: "md" },
];

export function readPrefs(raw: string | null): ExportPrefs {
  try {
    const v = raw ? (JSON.parse(raw) as Partial<ExportPrefs>) : {};
    const format = FORMATS.some((f) => f.id === v.format) ? (v.format as ExportFormat) : DEFAULT_PREFS.format;
    return {
      format,
      style: typeof v.style === "string" ? v.style : "",
      paperSize: v.paperSize === "letter" ? "letter" : "a4",
      toc: v.toc === true,
      numberSections: v.numberSections === true,
      referenceDoc: typeof v.referenceDoc === "string" ? v.referenceDoc : "",
    };
  } catch {
    return DEFAULT_PREFS;
  }
}

// The ids of the library papers a note links to ("pl://paper/<id>"), first appearance first.
export function linkedPaperIds(markdown: string): string[] {
  const out: string[] = [];
  for (const m of markdown.matchAll(/pl:\/\/paper\/([^\s)?#/\]]+)/g)) if (!out.includes(m[1])) out.push(m[1]);
  return out;
}

function asciiWord(s: string): string {
  return s.normalize("NFKD").replace(/[^A-Za-z0-9]/g, "").toLowerCase();
}

// "smith2020", "smith2020a" for the second of that name, "paper" without an author.
export function citeKeys(papers: PaperRow[]): Map<string, string> {
  const keys = new Map<string, string>();
  const used = new Set<string>();
  for (const p of papers) {
    const first = p.authors[0] ?? "";
    const family = first.includes(",") ? first.split(",")[0] : first.split(/\s+/).pop() ?? "";
    const base = `${asciiWord(family) || "paper"}${p.year ?? ""}`;
    let key = base;
    for (let i = 0; used.has(key); i++) key = `${base}${String.fromCharCode(97 + (i % 26))}${i >= 26 ? Math.floor(i / 26) : ""}`;
    used.add(key);
    keys.set(p.id, key);
  }
  return keys;
}

const braced = (s: string) => s.replace(/[{}\\]/g, "");

export function bibtexFor(paper: PaperRow, key: string): string {
  const fields: [string, string | null][] = [
    ["title", paper.title],
    ["author", paper.authors.length ? paper.authors.join(" and ") : null],
    ["year", paper.year != null ? String(paper.year) : null],
    ["journal", paper.venue],
    ["doi", paper.doi],
    ["eprint", paper.arxivId],
  ];
  const body = fields.filter(([, v]) => v).map(([k, v]) => `  ${k} = {${braced(v!)}}`).join(",\n");
  return `@article{${key},\n${body}\n}\n`;
}

// The file name the destination dialog starts from: the source's name with the format's extension.
export function defaultOutputName(sourceName: string, format: ExportFormat): string {
  const ext = FORMATS.find((f) => f.id === format)!.ext;
  const stem = sourceName.replace(/\.[^./]+$/, "") || "export";
  return `${stem}.${ext}`;
}

// The extensions Pandoc reads (the native reader table); a LaTeX file goes as a
// project so its TikZ drawings are counted, a PDF is never offered.
const LATEX_EXTS = new Set(["tex", "ltx", "latex"]);
const READABLE_EXTS = new Set([
  "md", "mkd", "mdown", "markdown", "txt", "docx", "docm", "html", "htm", "xhtml", "typ",
  "odt", "epub", "rtf", "rst", "org", "ipynb", "textile", "csv", "tsv",
]);

export function fileSourceFor(path: string): ExportSource | null {
  const name = path.split("/").pop() ?? "";
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return null;
  const ext = name.slice(dot + 1).toLowerCase();
  if (LATEX_EXTS.has(ext)) return { kind: "latex", mainFile: path };
  return READABLE_EXTS.has(ext) ? { kind: "file", path } : null;
}

// File ▸ Export's entries for a page that exports through the Export window:
// one per format, each opening the window on that format.
export const FORMAT_MENU_ITEMS: { id: ExportFormat; label: string }[] = FORMATS.map((f) => ({ id: f.id, label: `${f.label}…` }));
export const isExportFormat = (id: string): id is ExportFormat => FORMATS.some((f) => f.id === id);
