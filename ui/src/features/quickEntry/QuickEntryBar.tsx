// The quick-entry bar: a small panel above every window. It runs no search
// and no import of its own; it asks the main window it targets for hits while
// the user types and hands the chosen action to the native side, which
// passes it to that window.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../../bridge/api";
import { Icon } from "../../components/Icon";
import type { Host } from "../../host";
import { usePointerHover } from "../../lib/pointerHover";
import {
  barEntries, QE_DISMISS, QE_OPEN, QE_RESULTS, QE_SEARCH, readHits,
  type BarEntry, type Hit, type HitKind, type OpenPayload, type ResultsPayload,
} from "../../lib/quickEntry";

// The leave animation; the window is hidden (or the action handed over) after it.
export const CLOSE_MS = 160;
// The input grows with its lines up to this height, then scrolls.
const INPUT_MAX_PX = 140;

type Phase = "hidden" | "open" | "closing";

const KIND_LABEL: Record<HitKind, string> = {
  paper: "Document", note: "Note", repo: "Repository", latex: "LaTeX", space: "Space", board: "Board",
  canvas: "Canvas", graph: "Graph", paperlink: "Document link", card: "Card", chat: "Chat",
};
const KIND_ICON: Record<HitKind, string> = {
  paper: "doc", note: "note", repo: "folder", latex: "doc", space: "sidebar", board: "board",
  canvas: "canvas", graph: "graph", paperlink: "link", card: "board", chat: "list",
};

function entryIcon(e: BarEntry): string {
  if (e.kind === "import") return "import";
  if (e.kind === "search") return "search";
  if (e.kind === "ask") return "list";
  return KIND_ICON[e.hitKind!] ?? "doc";
}

export function QuickEntryBar({ host }: { host: Host }) {
  const [phase, setPhase] = useState<Phase>("hidden");
  // undefined until the native side has told the bar whom it serves.
  const [target, setTarget] = useState<string | null | undefined>(undefined);
  const [text, setText] = useState("");
  const [hits, setHits] = useState<Hit[]>([]);
  const [hi, setHi] = useState(0);
  const [notice, setNotice] = useState<string | null>(null);
  const [opened, setOpened] = useState(0);
  const seq = useRef(0);
  const targetRef = useRef<string | null | undefined>(undefined);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const input = useRef<HTMLTextAreaElement>(null);
  const openButton = useRef<HTMLButtonElement>(null);

  const entries = useMemo(() => barEntries(text, hits), [text, hits]);
  // The bar opens under a resting pointer: only a moving hand takes the highlight.
  const hover = usePointerHover(setHi, opened);
  const current = Math.min(hi, Math.max(0, entries.length - 1));

  // Leaves with the animation, then does `after`; a failure shows the bar again with its text.
  const leave = useCallback((after: () => Promise<unknown> | void, failure: string) => {
    clearTimeout(closeTimer.current);
    setPhase("closing");
    closeTimer.current = setTimeout(() => {
      closeTimer.current = undefined;
      Promise.resolve().then(after).then(() => setPhase((p) => (p === "closing" ? "hidden" : p)), (err: unknown) => {
        setNotice(`${failure}: ${errorText(err)}`);
        setPhase("open");
      });
    }, CLOSE_MS);
  }, []);

  const close = useCallback(() => leave(() => host.commands.quickEntryHide(), "Couldn't hide the bar"), [host, leave]);
  const run = (entry: BarEntry | undefined) => {
    if (!entry || phase !== "open") return;
    const action = entry.action;
    leave(() => host.commands.quickEntryRun({ action }), "Couldn't hand this to Orvanta");
  };
  const openApp = () => {
    host.commands.quickEntryOpenApp().then(() => setPhase("hidden"), (err: unknown) => setNotice(`Couldn't open Orvanta: ${errorText(err)}`));
  };

  useEffect(() => {
    const offs = [
      host.listen<OpenPayload | null>(QE_OPEN, (p) => {
        clearTimeout(closeTimer.current);
        const t = p && typeof p.target === "string" && p.target ? p.target : null;
        targetRef.current = t;
        seq.current += 1;
        setTarget(t);
        setText("");
        setHits([]);
        setHi(0);
        setNotice(null);
        setPhase("open");
        setOpened((n) => n + 1);
      }),
      host.listen(QE_DISMISS, () => {
        // The native side hides the window shortly after; the bar only leaves.
        clearTimeout(closeTimer.current);
        setPhase((p) => (p === "hidden" ? p : "closing"));
        closeTimer.current = setTimeout(() => setPhase((p) => (p === "closing" ? "hidden" : p)), CLOSE_MS);
      }),
      host.listen<ResultsPayload | null>(QE_RESULTS, (p) => {
        // Only the answer to the latest query counts; a slower answer to an older one is dropped.
        if (!p || p.seq !== seq.current) return;
        setHits(readHits(p.hits));
      }),
    ];
    host.commands.quickEntryReady().catch((err: unknown) => setNotice(`Couldn't reach Orvanta: ${errorText(err)}`));
    return () => {
      offs.forEach((off) => off());
      clearTimeout(closeTimer.current);
    };
  }, [host]);

  // Each opening starts with the keyboard in the input (or on Open Orvanta).
  useEffect(() => {
    if (!opened) return;
    (input.current ?? openButton.current)?.focus();
  }, [opened, target]);

  useLayoutEffect(() => {
    const el = input.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(INPUT_MAX_PX, el.scrollHeight || 0) || 22}px`;
  }, [text, target]);

  const type = (value: string) => {
    setText(value);
    setHi(0);
    const mine = ++seq.current;
    const t = targetRef.current;
    if (!value.trim()) {
      setHits([]);
      return;
    }
    if (!t) return;
    host.bridge.emitTo(t, QE_SEARCH, { query: value, seq: mine }).catch((err: unknown) => {
      if (mine === seq.current) setNotice(`Couldn't ask the library window for matches: ${errorText(err)}`);
    });
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    if (e.key === "Escape" || (mod && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "w")) {
      e.preventDefault();
      close();
      return;
    }
    if (target === null || target === undefined) return;
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setHi(Math.min(entries.length - 1, current + 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setHi(Math.max(0, current - 1));
    } else if (e.key === "Enter" && !e.shiftKey && !mod && !e.altKey) {
      e.preventDefault();
      run(entries[current]);
    }
  };

  const noLibrary = target === null;
  return (
    <div className="qe-shell">
      <div key={opened} className={`qe-panel is-${phase}`} data-phase={phase} role="dialog" aria-label="Quick entry" aria-hidden={phase === "hidden"} onKeyDown={onKeyDown}>
        {noLibrary ? (
          <div className="qe-empty">
            <p><strong>No library is open.</strong> Open Orvanta and choose a library; the bar searches and imports into it.</p>
            <button ref={openButton} className="btn primary" onClick={openApp}>Open Orvanta</button>
          </div>
        ) : (
          <>
            <div className="qe-field">
              <Icon name="search" className="qe-field-icon" />
              <textarea ref={input} className="qe-input" rows={1} value={text} spellCheck={false} aria-label="Search or import"
                placeholder="Search the library, or paste identifiers to import" onChange={(e) => type(e.target.value)} />
            </div>
            {entries.length > 0 && (
              <ul className="qe-list" role="listbox" aria-label="Quick entry actions">
                {entries.map((entry, idx) => (
                  <li key={entry.id} role="option" aria-selected={idx === current} className={`qe-item ${idx === current ? "hi" : ""}`}
                    data-kind={entry.kind} onMouseMove={(e) => hover(e, idx)} onMouseDown={(e) => e.preventDefault()} onClick={() => run(entry)}>
                    <Icon name={entryIcon(entry)} className="qe-item-icon" />
                    <span className="qe-item-label ellipsis">{entry.label}</span>
                    {entry.detail && <span className="qe-item-detail muted small ellipsis">{entry.detail}</span>}
                    {entry.hitKind && <span className="qe-item-kind small">{KIND_LABEL[entry.hitKind]}</span>}
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
        {notice && <p className="qe-notice" role="alert">{notice}</p>}
        {!noLibrary && (
          <footer className="qe-foot">
            <span className="qe-keys small muted"><kbd>↵</kbd> run <kbd>↑</kbd><kbd>↓</kbd> move <kbd>Esc</kbd> close</span>
            <button className="btn link small" onClick={openApp}>Open Orvanta</button>
          </footer>
        )}
      </div>
    </div>
  );
}
