// The import preview: a side panel beside the import form that shows what one
// recognised item will bring in (its kind, the identifier read from it, what the
// library and the form already know of it) and, once a run has finished, what
// the run made of it.
import { useEffect, type ReactNode } from "react";
import type { PaperRow } from "../../bridge/api";
import { ResizeHandle, type KeptWidth } from "../../components/ResizeHandle";
import { key } from "../../formats/prefs";
import type { ImportKind } from "../../lib/importClassify";
import { bareArxiv, openreviewId, type ImportExtras, type ImportOutcome } from "../../stores/linkImport";

export const IMPORT_PEEK_WIDTH: KeptWidth = { key: key("import-peek-width.v1"), defaultPx: 420, min: 340, max: 800 };

export type PeekKind = Exclude<ImportKind, "unknown"> | "file";

export interface PeekItem {
  kind: PeekKind;
  text: string;
}

const KIND_NAMES: Record<PeekKind, string> = {
  arxiv: "arXiv paper", openreview: "OpenReview submission", neurips: "NeurIPS paper", pmlr: "PMLR paper",
  doi: "DOI", pdf: "PDF link", web: "Web page", file: "Local file",
};

const DOI_OF = /(10\.\d{4,9}\/[^\s]+)$/i;

// What is read from the item: the identifier the import goes by, and the label it is shown under.
export function peekIdentifier(item: PeekItem): { label: string; value: string } {
  switch (item.kind) {
    case "arxiv": return { label: "arXiv ID", value: bareArxiv(item.text) };
    case "openreview": return { label: "OpenReview ID", value: openreviewId(item.text) ?? item.text };
    case "doi": return { label: "DOI", value: DOI_OF.exec(item.text)?.[1] ?? item.text };
    case "file": return { label: "File", value: item.text };
    default: return { label: "Address", value: item.text };
  }
}

// The paper of the library that the item names already, by arXiv ID, OpenReview ID or DOI.
export function paperInLibrary(item: PeekItem, rows: PaperRow[]): PaperRow | null {
  const id = peekIdentifier(item).value.toLowerCase();
  switch (item.kind) {
    case "arxiv": return rows.find((r) => r.id.toLowerCase() === id || (r.arxivId && bareArxiv(r.arxivId) === id)) ?? null;
    case "openreview": return rows.find((r) => r.openreviewId?.toLowerCase() === id) ?? null;
    case "doi": return rows.find((r) => r.doi?.toLowerCase() === id) ?? null;
    default: return null;
  }
}

const folderId = (folder: string | null) => folder?.split("/").filter(Boolean).pop() ?? null;

function Fact({ label, children }: { label: string; children: ReactNode }) {
  return <div className="import-peek-fact"><dt>{label}</dt><dd>{children}</dd></div>;
}

export function ImportPeek({ item, rows, extras, outcome, snapshot, width, onResize, onClose, onOpenPaper }: {
  item: PeekItem;
  rows: PaperRow[];
  // The title, authors and abstract typed in the form, for a single item.
  extras: ImportExtras | null;
  outcome: ImportOutcome | null;
  snapshot: boolean;
  width: number;
  onResize: (px: number) => void;
  onClose: () => void;
  onOpenPaper: (paperId: string) => void;
}) {
  useEffect(() => {
    const esc = (e: KeyboardEvent) => { if (e.key === "Escape") onClose(); };
    window.addEventListener("keydown", esc);
    return () => window.removeEventListener("keydown", esc);
  }, [onClose]);
  const id = peekIdentifier(item);
  const made = outcome?.status === "imported" ? rows.find((r) => r.id === folderId(outcome.folderPath)) ?? null : null;
  const present = made ? null : paperInLibrary(item, rows);
  const paper = made ?? present;
  const fileName = item.kind === "file" ? item.text.split("/").pop() ?? item.text : null;
  return (
    <aside className="import-peek" aria-label="Import preview" style={{ width }}>
      <ResizeHandle label="Resize the import preview" width={width} defaultPx={IMPORT_PEEK_WIDTH.defaultPx} onResize={onResize} edge="left" />
      <header className="row import-peek-head">
        <span className="tag" data-kind={item.kind}>{KIND_NAMES[item.kind]}</span>
        <span className="spacer" />
        <button type="button" className="icon-btn" aria-label="Close the preview" onClick={onClose}>×</button>
      </header>
      <dl className="import-peek-facts">
        <Fact label={id.label}><span className="mono">{id.value}</span></Fact>
        {fileName && <Fact label="Name">{fileName}</Fact>}
        {extras?.title && <Fact label="Title (yours)">{extras.title}</Fact>}
        {extras?.authors?.length ? <Fact label="Authors (yours)">{extras.authors.join(", ")}</Fact> : null}
        {extras?.abstract && <Fact label="Abstract (yours)"><span className="import-peek-abstract">{extras.abstract}</span></Fact>}
        {item.kind === "web" && <Fact label="Kept as">{snapshot ? "A PDF snapshot of the page, or a web link when it can't be taken" : "A web link"}</Fact>}
      </dl>
      {outcome?.status === "failed" && <div className="banner error small" role="alert">The import failed: {outcome.message}</div>}
      {outcome?.status === "skipped" && <p className="small" role="status">Already in this library: nothing was imported.</p>}
      {outcome?.status === "imported" && <p className="small" role="status">Imported{outcome.hasPdf ? " with its PDF" : " without a PDF"}.</p>}
      {!outcome && present && <p className="small muted" role="status">Already in this library: importing it again is skipped.</p>}
      {!outcome && !present && <p className="small muted">Title, authors and abstract are fetched when the import runs.</p>}
      {paper && (
        <div className="import-peek-paper">
          <div className="import-peek-title">{paper.title || "Untitled document"}</div>
          {paper.authors.length > 0 && <div className="small muted">{paper.authors.join(", ")}</div>}
          {(paper.venue || paper.year) && <div className="small muted">{[paper.venue, paper.year].filter(Boolean).join(" · ")}</div>}
          <button type="button" className="btn small" onClick={() => onOpenPaper(paper.id)}>Open the paper</button>
        </div>
      )}
      {outcome?.status === "imported" && !made && outcome.folderPath && <div className="small muted mono ellipsis" title={outcome.folderPath}>{outcome.folderPath}</div>}
    </aside>
  );
}
