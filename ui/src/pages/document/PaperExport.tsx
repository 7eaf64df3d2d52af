// The Document page's Export: what of a paper Pandoc can read, which is the
// paper's own notes (notes.md in its folder, with the library papers they link
// to cited) and its main file when that is a document Pandoc reads. A PDF is
// never a source: Pandoc has no PDF reader.
import { useState } from "react";
import { useServices } from "../../app/services";
import { errorText, type Attachment } from "../../bridge/api";
import { ExportDialog } from "../../features/export/ExportDialog";
import { fileSourceFor, FORMAT_MENU_ITEMS, isExportFormat, type ExportChoice, type ExportFormat } from "../../features/export/exportArgs";
import { useMenuExport } from "../../app/menuExport";
import { joinPath, mainAttachment } from "../../stores/document";
import { ANNOTATIONS_FILE, parseAnnotations, type Annotations } from "../../formats/annotations";

export const PAPER_NOTES = "notes.md";

// A title as a file name: no separators or characters the desktop's dialogs refuse.
export function fileStem(title: string | null): string {
  const clean = (title ?? "").replace(/[/\\:*?"<>|\u0000-\u001f]+/g, " ").replace(/\s+/g, " ").trim().slice(0, 120);
  return clean || "Untitled document";
}

// Text as it is, whatever Markdown would make of its characters.
const literal = (text: string) => text.replace(/\s+/g, " ").trim().replace(/([\\`*_{}[\]<>()#+\-.!|~$^=])/g, "\\$1");

// The paper's highlights and its notes on the PDF, in page order, as the
// section the export adds after the paper's own notes: each quote with its page
// and comment, each note on the PDF with its page.
export function annotationsMarkdown(doc: Annotations): string {
  type Item = { page: number; y: number; createdAt: number; text: string };
  const items: Item[] = [];
  for (const h of doc.highlights) {
    if (!h.text.trim() && !h.note.trim()) continue;
    const lines = h.text.trim() ? [`> ${literal(h.text)}`, ">", `> Page ${h.page + 1}`] : [`Page ${h.page + 1}`];
    if (h.note.trim()) lines.push("", ...h.note.trim().split(/\r?\n/));
    items.push({ page: h.page, y: h.rects[0]?.y ?? 0, createdAt: h.createdAt, text: lines.join("\n") });
  }
  for (const n of doc.freeText) {
    if (!n.text.trim()) continue;
    items.push({ page: n.page, y: n.y, createdAt: n.createdAt, text: `Note on page ${n.page + 1}: ${n.text.trim()}` });
  }
  if (!items.length) return "";
  items.sort((a, b) => a.page - b.page || a.y - b.y || a.createdAt - b.createdAt);
  return `## Highlights\n\n${items.map((i) => i.text).join("\n\n")}\n`;
}

export async function paperExportChoices(fs: { exists(p: string): Promise<boolean>; readText(p: string): Promise<string> },
  folder: string, title: string | null, attachments: Attachment[]): Promise<ExportChoice[]> {
  const out: ExportChoice[] = [];
  const notesPath = joinPath(folder, PAPER_NOTES);
  const notes = (await fs.exists(notesPath)) ? await fs.readText(notesPath) : "";
  const annotationsPath = joinPath(folder, ANNOTATIONS_FILE);
  const parsed = (await fs.exists(annotationsPath)) ? parseAnnotations(await fs.readText(annotationsPath)) : null;
  // An unreadable file adds nothing: the Document page already says it can't be read.
  const highlights = parsed?.ok ? annotationsMarkdown(parsed.doc) : "";
  if (notes.trim() || highlights) {
    const markdown = !highlights ? notes : notes.trim() ? `${notes.replace(/\s+$/, "")}\n\n${highlights}` : highlights;
    out.push({
      id: "notes", label: highlights ? (notes.trim() ? "My notes and highlights on this paper" : "My highlights on this paper") : "My notes on this paper",
      sourceName: `${fileStem(title)} (notes).md`, sourceDir: null,
      source: { kind: "markdown", markdown, baseDir: folder, imageCaptions: true },
    });
  }
  const main = mainAttachment(attachments);
  if (main?.path && main.kind !== "web_url") {
    const path = joinPath(folder, main.path);
    const source = fileSourceFor(path);
    const name = main.path.split("/").pop() ?? main.path;
    if (source) out.push({ id: "file", label: `The document file (${name})`, source, sourceName: name, sourceDir: null });
  }
  return out;
}

export function PaperExportButton({ folder, title, attachments, active, tabId }: {
  folder: string; title: string | null; attachments: Attachment[]; active: boolean; tabId?: string;
}) {
  const { api, notices, tabs } = useServices();
  const [choices, setChoices] = useState<ExportChoice[] | null>(null);
  const [reading, setReading] = useState(false);
  const [format, setFormat] = useState<ExportFormat | undefined>(undefined);
  const open = async (as?: ExportFormat) => {
    setFormat(as);
    setReading(true);
    try {
      setChoices(await paperExportChoices({ exists: api.exists, readText: api.readText }, folder, title, attachments));
    } catch (err) {
      notices.push({ level: "error", source: "Export", title: "The paper's notes couldn't be read", body: errorText(err) });
    } finally {
      setReading(false);
    }
  };
  useMenuExport(active, FORMAT_MENU_ITEMS, (id) => { if (isExportFormat(id) && !reading) void open(id); });
  const writeNotes = () => {
    setChoices(null);
    tabs.open("note", joinPath(folder, PAPER_NOTES), { preview: false, from: tabId });
  };
  return (
    <>
      <button className="btn small" id="doc-export" disabled={reading} title="Export this paper's notes or its document file to Word, PDF, OpenDocument, HTML, LaTeX or Markdown"
        onClick={() => void open()}>Export…</button>
      {choices && (
        <ExportDialog key={format ?? ""} format={format} choices={choices} onClose={() => setChoices(null)} empty={<>
          <span>This paper has no notes yet, and its file is not one Pandoc can read (a PDF cannot be converted). Write notes on it to export them.</span>
          {" "}<button type="button" className="btn small" id="doc-export-write-notes" onClick={writeNotes}>Write notes</button>
        </>} />
      )}
    </>
  );
}
