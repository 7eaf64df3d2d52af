// A note rendered for reading. Task boxes stay live (a click flips them in the
// text), and links to other notes open them in the app.
import "katex/dist/katex.min.css";
import { useEffect, useMemo, useRef } from "react";
import { renderMarkdown, resolveLocal, toggleTask } from "./markdown";
import { PAPER_LINK } from "./wikilinks";

export interface ReadingViewProps {
  text: string;
  noteDir: string;
  images: Record<string, string>;
  onChange?: (text: string) => void;
  onOpenNote?: (path: string) => void;
  onOpenPaper?: (id: string) => void;
  // The link target of a hand-written "[[name]]".
  wikilink?: (name: string) => string | null;
  onToggleReading: () => void;
  onSave: () => void;
  autoFocus?: boolean;
}

export function ReadingView({ text, noteDir, images, onChange, onOpenNote, onOpenPaper, wikilink, onToggleReading, onSave, autoFocus }: ReadingViewProps) {
  const html = useMemo(
    () => renderMarkdown(text, { image: (src) => images[src] ?? (/^(https?:|data:image\/)/i.test(src) ? src : null), wikilink }),
    [text, images, wikilink],
  );
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => { if (autoFocus) ref.current?.focus({ preventScroll: true }); }, [autoFocus]);
  return (
    <div ref={ref} className="md-reading" tabIndex={0} data-testid="note-reading" aria-label="Note, reading view"
      onKeyDown={(e) => {
        const mod = e.ctrlKey || e.metaKey;
        if (mod && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "e") { e.preventDefault(); onToggleReading(); }
        else if (mod && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "s") { e.preventDefault(); onSave(); }
      }}
      onClick={(e) => {
        const el = e.target as HTMLElement;
        if (el instanceof HTMLInputElement && el.classList.contains("task-box")) {
          e.preventDefault();
          const line = Number(el.dataset.line);
          if (onChange && Number.isInteger(line) && line >= 0) onChange(toggleTask(text, line));
          return;
        }
        const a = el.closest("a");
        const href = a?.getAttribute("href") ?? "";
        if (a && href.startsWith(PAPER_LINK)) {
          e.preventDefault();
          const id = decodeURIComponent(href.slice(PAPER_LINK.length).split(/[?#/]/)[0]);
          if (id) onOpenPaper?.(id);
          return;
        }
        if (a && onOpenNote && /\.(md|markdown|excalidraw)(#.*)?$/i.test(href)) {
          const path = resolveLocal(href.replace(/#.*$/, ""), noteDir);
          if (path) {
            e.preventDefault();
            onOpenNote(path);
          }
        }
      }}>
      <article className="md-body" dangerouslySetInnerHTML={{ __html: html }} />
    </div>
  );
}
