// The inline ask bubble of the Markdown editor: a selection (or the shortcut)
// offers to ask the assistant about the passage or the note; the answer streams
// into the bubble and goes into the note only when the researcher inserts it
// below the passage or lets it replace the selection. Escape discards it.
import { Compartment, Prec, StateEffect, type Text } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useServices } from "../../app/services";
import { openSettings } from "../../app/settings/SettingsDialog";
import { useStore } from "../../lib/store";
import { InlineAsk } from "../../stores/inlineAsk";
import { addInlineAskTarget } from "../editor/inlineAskTargets";
import "./inlineAsk.css";

export interface InlineAskProps {
  view: EditorView;
  // The note's name, told to the model.
  title: string;
  // The accelerator shown in the chip's hint ("Ctrl+J").
  shortcut: string;
}

const SUGGESTIONS = ["Explain this", "Summarise this", "Improve the writing"];

// The change that puts an answer into the note: below the line the passage (or
// the caret) ends on, as a paragraph of its own, or in place of the passage.
export function answerChange(doc: Text, range: { from: number; to: number }, answer: string, mode: "below" | "replace") {
  const to = Math.min(Math.max(range.to, 0), doc.length);
  const from = Math.min(Math.max(range.from, 0), to);
  if (mode === "replace") return { changes: { from, to, insert: answer }, anchor: from, head: from + answer.length };
  const line = doc.lineAt(to);
  const insert = line.length === 0 ? answer : `\n\n${answer}`;
  const start = line.to + (insert.length - answer.length);
  return { changes: { from: line.to, insert }, anchor: start, head: start + answer.length };
}

interface Place { left: number; top: number }

export default function InlineAskBubble({ view, title, shortcut }: InlineAskProps) {
  const services = useServices();
  const ask = useMemo(() => new InlineAsk(services.assistant), [services.assistant]);
  const s = useStore(ask.store);
  const layer = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const insertButton = useRef<HTMLButtonElement>(null);
  // The passage asked about, kept in step with edits made meanwhile.
  const range = useRef<{ from: number; to: number } | null>(null);
  const phase = useRef(s.phase);
  phase.current = s.phase;
  const [chip, setChip] = useState<Place | null>(null);
  const [place, setPlace] = useState<Place | null>(null);
  const dragging = useRef(false);

  // Where a position of the text lies in the layer, below its line (or above it near the bottom).
  const measure = useCallback(() => {
    view.requestMeasure({
      read: () => {
        const box = layer.current?.getBoundingClientRect();
        if (!box) return null;
        const sel = view.state.selection.main;
        const at = (pos: number): Place | null => {
          const c = view.coordsAtPos(Math.min(pos, view.state.doc.length));
          if (!c) return null;
          const below = c.bottom - box.top + 6;
          const top = below + 40 > box.height ? Math.max(4, c.top - box.top - 40) : below;
          return { left: Math.max(8, Math.min(c.left - box.left, box.width - 340)), top };
        };
        // The text has the keyboard (whether or not the window is the desktop's active one).
        const focused = view.root.activeElement === view.contentDOM;
        const showChip = phase.current === "closed" && !sel.empty && focused && !dragging.current;
        return { chip: showChip ? at(sel.to) : null, bubble: range.current ? at(range.current.to) : null };
      },
      write: (m) => {
        setChip(m?.chip ?? null);
        setPlace(m?.bubble ?? null);
      },
    });
  }, [view]);

  const open = useCallback(() => {
    const sel = view.state.selection.main;
    range.current = { from: sel.from, to: sel.to };
    ask.open({ title, note: view.state.doc.toString(), selection: view.state.sliceDoc(sel.from, sel.to), at: sel.from });
    measure();
  }, [ask, view, title, measure]);

  const discard = useCallback(() => {
    ask.close();
    range.current = null;
    setPlace(null);
    view.focus();
  }, [ask, view]);

  const put = (mode: "below" | "replace") => {
    const answer = ask.result();
    if (!answer || !range.current) return;
    const c = answerChange(view.state.doc, range.current, answer, mode);
    view.dispatch({ changes: c.changes, selection: { anchor: c.anchor, head: c.head }, userEvent: "input", scrollIntoView: true });
    discard();
  };

  // The editor tells the bubble of its selection, edits and scrolling; Escape in
  // the text discards an open bubble.
  useEffect(() => {
    const own = new Compartment();
    const listener = EditorView.updateListener.of((u) => {
      if (u.docChanged && range.current) {
        range.current = { from: u.changes.mapPos(range.current.from, 1), to: u.changes.mapPos(range.current.to, -1) };
      }
      if (u.selectionSet || u.focusChanged || u.docChanged || u.geometryChanged || u.viewportChanged) measure();
    });
    const escape = Prec.high(keymap.of([{ key: "Escape", run: () => { if (phase.current === "closed") return false; discard(); return true; } }]));
    const mouse = EditorView.domEventHandlers({ mousedown: () => { dragging.current = true; setChip(null); return false; } });
    view.dispatch({ effects: StateEffect.appendConfig.of(own.of([listener, escape, mouse])) });
    const up = () => { if (dragging.current) { dragging.current = false; measure(); } };
    window.addEventListener("mouseup", up);
    view.scrollDOM.addEventListener("scroll", measure, { passive: true });
    const off = addInlineAskTarget({ el: view.dom, open });
    // A selection made before the bubble was loaded is offered too.
    measure();
    return () => {
      off();
      window.removeEventListener("mouseup", up);
      view.scrollDOM.removeEventListener("scroll", measure);
      // The editor may be gone already with its page.
      try { view.dispatch({ effects: own.reconfigure([]) }); } catch { /* destroyed */ }
    };
  }, [view, measure, discard, open]);

  useEffect(() => () => ask.close(), [ask]);
  useEffect(() => {
    if (s.phase === "asking") field.current?.focus();
    if (s.phase === "done") insertButton.current?.focus();
  }, [s.phase]);

  const send = (question?: string) => void ask.ask(question);
  const keys = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      discard();
    }
  };
  const fieldKeys = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };
  const about = s.selection ? "the selection" : "this note";

  return (
    <div className="inline-ask-layer" ref={layer}>
      {chip && s.phase === "closed" && (
        <button type="button" className="inline-ask-chip" id="inline-ask-chip" style={{ left: chip.left, top: chip.top }}
          title={`Ask the assistant about the selection${shortcut ? ` (${shortcut})` : ""}`} onMouseDown={(e) => e.preventDefault()} onClick={open}>
          Ask the assistant{shortcut && <kbd>{shortcut}</kbd>}
        </button>
      )}
      {s.phase !== "closed" && (
        <div className="inline-ask" id="inline-ask" role="dialog" aria-label={`Ask the assistant about ${about}`} data-phase={s.phase}
          style={place ? { left: place.left, top: place.top } : { left: 16, top: 16 }} onKeyDown={keys}>
          <div className="inline-ask-row">
            <textarea ref={field} className="input inline-ask-question" rows={1} aria-label="Question" value={s.question}
              placeholder={`Ask about ${about}…`} readOnly={s.phase === "streaming"}
              onChange={(e) => ask.setQuestion(e.target.value)} onKeyDown={fieldKeys} />
            {s.phase === "streaming"
              ? <button type="button" className="btn small" data-action="stop" onClick={() => ask.stop()}>Stop</button>
              : <button type="button" className="btn small primary" data-action="ask" disabled={!s.question.trim()} onClick={() => send()}>Ask</button>}
          </div>
          {s.phase === "asking" && !s.question && (
            <div className="inline-ask-suggestions">
              {SUGGESTIONS.map((q) => <button key={q} type="button" className="btn link small" onClick={() => { ask.setQuestion(q); send(q); }}>{q}</button>)}
            </div>
          )}
          {(s.answer || s.phase === "streaming") && (
            <div className={`inline-ask-answer ${s.phase === "failed" ? "partial" : ""}`} aria-live="polite" data-testid="inline-ask-answer">
              {s.answer || <span className="muted">Writing…</span>}
            </div>
          )}
          {s.phase === "failed" && s.error && (
            <p className={s.error === "Stopped." ? "muted small" : "banner error small inline-ask-error"} role={s.error === "Stopped." ? "status" : "alert"}>
              {s.error}
              {s.answer && s.error !== "Stopped." ? " Nothing was put into the note." : ""}
              {s.settings && <> <button type="button" className="btn link small" onClick={() => openSettings(services, "ai-assistant")}>Open the assistant's settings</button></>}
            </p>
          )}
          {(s.phase === "done" || s.phase === "failed") && (
            <div className="inline-ask-actions">
              {s.phase === "done" && <button ref={insertButton} type="button" className="btn small primary" data-action="insert" onClick={() => put("below")}>Insert below</button>}
              {s.phase === "done" && s.selection && <button type="button" className="btn small" data-action="replace" onClick={() => put("replace")}>Replace selection</button>}
              <button type="button" className="btn small ghost" data-action="discard" onClick={discard} title="Discard (Escape)">Discard</button>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
