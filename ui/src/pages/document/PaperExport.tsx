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

export const PAPER_NOTES = "notes.md";

// A title as a file name: no separators or characters the desktop's dialogs refuse.
export function fileStem(title: string | null): string {
  const clean = (title ?? "").replace(/[/\\:*?"<>|\u0000-\u001f]+/g, " ").replace(/\s+/g, " ").trim().slice(0, 120);
  return clean || "Untitled document";
}

export async function paperExportChoices(fs: { exists(p: string): Promise<boolean>; readText(p: string): Promise<string> },
  folder: string, title: string | null, attachments: Attachment[]): Promise<ExportChoice[]> {
  const out: ExportChoice[] = [];
  const notesPath = joinPath(folder, PAPER_NOTES);
  if (await fs.exists(notesPath)) {
    const markdown = await fs.readText(notesPath);
    if (markdown.trim()) {
      out.push({
        id: "notes", label: "My notes on this paper", sourceName: `${fileStem(title)} (notes).md`, sourceDir: null,
        source: { kind: "markdown", markdown, baseDir: folder, imageCaptions: true },
      });
    }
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
