// The Markdown editor of notes: CodeMirror with live preview, the app's colours
// in light and dark, and the keys of a text editor (undo, search, indent, bold
// and italic, Ctrl+S to save, Ctrl+E for the reading view).
import { autocompletion, closeBrackets, closeBracketsKeymap, completionKeymap } from "@codemirror/autocomplete";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { HighlightStyle, indentOnInput, syntaxHighlighting } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { highlightSelectionMatches, searchKeymap } from "@codemirror/search";
import { Compartment, EditorSelection, EditorState, Prec, type Extension } from "@codemirror/state";
import { drawSelection, dropCursor, EditorView, gutter, GutterMarker, highlightActiveLine, keymap, lineNumbers, placeholder, type KeyBinding } from "@codemirror/view";
import { showMinimap } from "@replit/codemirror-minimap";
import { vim } from "@replit/codemirror-vim";
import { tags as t } from "@lezer/highlight";
import { useEffect, useRef } from "react";
import { livePreview, setImages } from "./livePreview";
import { wikiLinkCompletion, type LinkTarget } from "./wikilinks";
import "katex/dist/katex.min.css";

export interface EditorPrefs {
  fontSize: number;
  wordWrap: boolean;
  lineNumbers: boolean;
  // "auto" follows the app; "light" and "dark" hold the editor's own colours.
  theme: string;
  minimap: boolean;
  vimMode: boolean;
  relativeLineNumbers: boolean;
}

export const EDITOR_THEMES = [["auto", "As the app"], ["light", "Light"], ["dark", "Dark"]] as const;
export const editorThemeClass = (theme: string): string => (theme === "light" || theme === "dark" ? `editor-${theme}` : "");

// Colours come from the app's variables, so the editor follows the theme
// without being rebuilt.
export const editorTheme = EditorView.theme({
  "&": { height: "100%", color: "var(--fg)", backgroundColor: "var(--bg-raised)" },
  "&.cm-focused": { outline: "none" },
  // The text column stays readable on a wide window; the gutter moves with it.
  ".cm-scroller": { fontFamily: "var(--font-app)", lineHeight: "1.6", paddingInline: "max(0px, calc((100% - 900px) / 2))" },
  ".cm-content": { padding: "24px 0 40vh", caretColor: "var(--accent)" },
  ".cm-line": { padding: "0 32px" },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--accent)" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection": { backgroundColor: "var(--accent-soft) !important" },
  ".cm-activeLine": { backgroundColor: "color-mix(in srgb, var(--bg-hover) 45%, transparent)" },
  ".cm-gutters": { backgroundColor: "var(--bg-raised)", color: "var(--muted)", border: "none" },
  ".cm-selectionMatch": { backgroundColor: "color-mix(in srgb, var(--accent) 18%, transparent)" },
  ".cm-panels": { backgroundColor: "var(--bg-sunken)", color: "var(--fg)" },
  ".cm-panels input, .cm-panels button": { font: "inherit" },
  ".cm-searchMatch": { backgroundColor: "color-mix(in srgb, var(--warning) 30%, transparent)" },
  ".cm-placeholder": { color: "var(--muted)" },
  ".cm-md-h": { fontFamily: "var(--font-heading)", fontWeight: "650", color: "var(--fg)" },
  ".cm-md-h1": { fontSize: "1.75em", lineHeight: "1.35" },
  ".cm-md-h2": { fontSize: "1.45em", lineHeight: "1.35" },
  ".cm-md-h3": { fontSize: "1.2em" },
  ".cm-md-h4, .cm-md-h5, .cm-md-h6": { fontSize: "1.05em" },
  ".cm-md-em": { fontStyle: "italic" },
  ".cm-md-strong": { fontWeight: "650" },
  ".cm-md-strike": { textDecoration: "line-through", color: "var(--muted)" },
  ".cm-md-code": { fontFamily: "var(--font-mono)", fontSize: ".92em", backgroundColor: "var(--bg-sunken)", borderRadius: "4px", padding: "0 3px" },
  ".cm-md-link": { color: "var(--accent)", textDecoration: "underline", textUnderlineOffset: "2px" },
  ".cm-md-quote": { borderLeft: "3px solid var(--line-strong)", color: "var(--fg-soft)" },
  ".cm-md-fence": { fontFamily: "var(--font-mono)", fontSize: ".92em", backgroundColor: "var(--bg-sunken)" },
  ".cm-task-box": { margin: "0 4px 0 0", verticalAlign: "-2px", accentColor: "var(--accent)", cursor: "pointer" },
  ".cm-image": { display: "block", maxWidth: "100%", maxHeight: "420px", margin: "6px 0", borderRadius: "6px" },
  ".cm-image-missing": { color: "var(--muted)", fontStyle: "italic" },
  ".cm-math-block": { textAlign: "center", padding: "6px 0", overflowX: "auto" },
});

const highlight = HighlightStyle.define([
  { tag: t.heading, fontWeight: "650" },
  { tag: t.emphasis, fontStyle: "italic" },
  { tag: t.strong, fontWeight: "650" },
  { tag: t.strikethrough, textDecoration: "line-through" },
  { tag: [t.link, t.url], color: "var(--accent)" },
  { tag: t.monospace, fontFamily: "var(--font-mono)" },
  { tag: [t.processingInstruction, t.meta, t.contentSeparator], color: "var(--muted)" },
  { tag: t.quote, color: "var(--fg-soft)" },
  { tag: [t.keyword, t.operator], color: "var(--accent)" },
  { tag: [t.string, t.regexp], color: "var(--success)" },
  { tag: [t.number, t.bool, t.atom], color: "var(--warning)" },
  { tag: [t.comment], color: "var(--muted)", fontStyle: "italic" },
  { tag: [t.typeName, t.className, t.function(t.variableName)], color: "var(--info)" },
]);

// Wraps the selection in `mark` (or unwraps it when it is wrapped already).
export function toggleWrap(view: EditorView, mark: string): boolean {
  const { state } = view;
  const tr = state.changeByRange((range) => {
    const before = state.sliceDoc(range.from - mark.length, range.from);
    const after = state.sliceDoc(range.to, range.to + mark.length);
    if (before === mark && after === mark) {
      return {
        changes: [{ from: range.from - mark.length, to: range.from }, { from: range.to, to: range.to + mark.length }],
        range: EditorSelection.range(range.from - mark.length, range.to - mark.length),
      };
    }
    return {
      changes: [{ from: range.from, insert: mark }, { from: range.to, insert: mark }],
      range: EditorSelection.range(range.from + mark.length, range.to + mark.length),
    };
  });
  view.dispatch(state.update(tr, { scrollIntoView: true, userEvent: "input" }));
  return true;
}

class LineNumber extends GutterMarker {
  constructor(readonly text: string, readonly current: boolean) { super(); }
  eq(other: LineNumber) { return other.text === this.text && other.current === this.current; }
  toDOM() {
    const el = document.createElement("span");
    el.textContent = this.text;
    if (this.current) el.className = "cm-current-line-number";
    return el;
  }
}

// Each line's distance from the caret's line, as vim's relative numbers show
// it; the caret's own line shows its number (or 0 without line numbers).
function relativeLineNumbers(absoluteHere: boolean): Extension {
  return gutter({
    class: "cm-lineNumbers cm-relative-line-numbers",
    lineMarker(view, block) {
      const here = view.state.doc.lineAt(view.state.selection.main.head).number;
      const n = view.state.doc.lineAt(block.from).number;
      return new LineNumber(n === here ? String(absoluteHere ? n : 0) : String(Math.abs(n - here)), n === here);
    },
    lineMarkerChange: (u) => u.selectionSet || u.docChanged,
    initialSpacer: (view) => new LineNumber(String(view.state.doc.lines), false),
    updateSpacer: (_spacer, u) => new LineNumber(String(u.view.state.doc.lines), false),
  });
}

// The minimap draws the text as blocks beside the editor, with the part in view marked.
const minimap = showMinimap.compute([], () => ({
  create: () => {
    const dom = document.createElement("div");
    dom.className = "md-minimap";
    return { dom };
  },
  displayText: "blocks",
  showOverlay: "always",
}));

function prefExtensions(p: EditorPrefs): Extension {
  return [
    p.wordWrap ? EditorView.lineWrapping : [],
    p.relativeLineNumbers ? relativeLineNumbers(p.lineNumbers) : p.lineNumbers ? lineNumbers() : [],
    p.minimap ? minimap : [],
    EditorView.theme({ "&": { fontSize: `${p.fontSize}px` } }),
  ];
}

export interface MarkdownEditorProps {
  // The text to show. A new `revision` means the text was replaced from outside
  // (loaded, reloaded from disk) and the editor takes it; otherwise the editor's
  // own text is the newer one.
  text: string;
  revision: number;
  onChange: (text: string) => void;
  onSave: () => void;
  onToggleReading: () => void;
  prefs: EditorPrefs;
  images: Record<string, string>;
  autoFocus?: boolean;
  readOnly?: boolean;
  // Moves the cursor to a 0-based line and shows it; handed out once the editor exists.
  onReady?: (jump: (line: number) => void) => void;
  // What "[[" offers: the library's papers and notes.
  linkTargets?: () => readonly LinkTarget[];
  // A paste without text: the picture it carries (or null, when the page was
  // given none and the clipboard has to be asked), kept somewhere; answers the
  // text that links it, or null when there was no picture.
  onPasteImage?: (image: PastedImage | null) => Promise<string | null>;
}

export interface PastedImage {
  bytes: Uint8Array;
  type: string;
}

// The picture a paste event carries, if any.
function pastedImageFile(data: DataTransfer | null): File | null {
  const files = data?.files;
  if (!files) return null;
  for (let i = 0; i < files.length; i++) {
    const f = files[i];
    if (f && f.type.startsWith("image/")) return f;
  }
  return null;
}

export function MarkdownEditor(props: MarkdownEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const shown = useRef<number>(-1);
  const latest = useRef(props);
  latest.current = props;
  const prefs = useRef(new Compartment());
  const vimKeys = useRef(new Compartment());
  const editable = useRef(new Compartment());

  useEffect(() => {
    const keys: KeyBinding[] = [
      { key: "Mod-s", preventDefault: true, run: () => { latest.current.onSave(); return true; } },
      { key: "Mod-e", preventDefault: true, run: () => { latest.current.onToggleReading(); return true; } },
      { key: "Mod-b", run: (v) => toggleWrap(v, "**") },
      { key: "Mod-i", run: (v) => toggleWrap(v, "*") },
    ];
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: latest.current.text,
        extensions: [
          // The vim keys come first, so that they see a key before the editor's own bindings.
          vimKeys.current.of(latest.current.prefs.vimMode ? vim({ status: true }) : []),
          history(),
          drawSelection(),
          dropCursor(),
          indentOnInput(),
          closeBrackets(),
          highlightActiveLine(),
          highlightSelectionMatches(),
          autocompletion({ override: [wikiLinkCompletion(() => latest.current.linkTargets?.() ?? [])], icons: false }),
          // The note's own keys (save, reading view, bold, italic) come before
          // vim's, which takes its keys as they reach the page.
          Prec.highest(EditorView.domEventHandlers({
            keydown: (e) => {
              if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return false;
              const k = e.key.toLowerCase();
              if (k !== "s" && k !== "e") return false;
              e.preventDefault();
              if (k === "s") latest.current.onSave();
              else latest.current.onToggleReading();
              return true;
            },
          })),
          keymap.of([...keys, ...closeBracketsKeymap, ...completionKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, indentWithTab]),
          markdown({ base: markdownLanguage, codeLanguages: languages, addKeymap: true }),
          syntaxHighlighting(highlight),
          livePreview(),
          editorTheme,
          placeholder("Start writing…"),
          prefs.current.of(prefExtensions(latest.current.prefs)),
          editable.current.of(EditorView.editable.of(!latest.current.readOnly)),
          EditorView.contentAttributes.of({ "aria-label": "Note text", spellcheck: "true" }),
          EditorView.domEventHandlers({
            paste: (e, v) => {
              const save = latest.current.onPasteImage;
              if (!save || latest.current.readOnly) return false;
              const file = pastedImageFile(e.clipboardData);
              // Text goes in as text; only a paste without any is a picture.
              if (!file && e.clipboardData?.getData("text/plain")) return false;
              e.preventDefault();
              const { from, to } = v.state.selection.main;
              void (async () => {
                const image = file ? { bytes: new Uint8Array(await file.arrayBuffer()), type: file.type } : null;
                const link = await save(image);
                if (!link || view.current !== v) return;
                const end = Math.min(to, v.state.doc.length);
                const start = Math.min(from, end);
                v.dispatch({ changes: { from: start, to: end, insert: link }, selection: { anchor: start + link.length }, userEvent: "input.paste", scrollIntoView: true });
              })();
              return true;
            },
          }),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) latest.current.onChange(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    shown.current = latest.current.revision;
    latest.current.onReady?.((line) => {
      const l = v.state.doc.line(Math.min(Math.max(1, line + 1), v.state.doc.lines));
      v.dispatch({ selection: { anchor: l.from }, effects: EditorView.scrollIntoView(l.from, { y: "start", yMargin: 24 }) });
      v.focus();
    });
    if (latest.current.autoFocus) v.focus();
    return () => {
      v.destroy();
      view.current = null;
    };
  }, []);

  // A text replaced from outside goes in as one change, keeping the cursor
  // where it can and the undo history.
  useEffect(() => {
    const v = view.current;
    if (!v || props.revision === shown.current) return;
    shown.current = props.revision;
    const current = v.state.doc.toString();
    if (current === props.text) return;
    const head = Math.min(v.state.selection.main.head, props.text.length);
    v.dispatch({ changes: { from: 0, to: current.length, insert: props.text }, selection: { anchor: head }, userEvent: "reload" });
  }, [props.revision, props.text]);

  useEffect(() => {
    view.current?.dispatch({ effects: prefs.current.reconfigure(prefExtensions(props.prefs)) });
  }, [props.prefs.fontSize, props.prefs.wordWrap, props.prefs.lineNumbers, props.prefs.relativeLineNumbers, props.prefs.minimap]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    view.current?.dispatch({ effects: vimKeys.current.reconfigure(props.prefs.vimMode ? vim({ status: true }) : []) });
  }, [props.prefs.vimMode]);

  useEffect(() => {
    view.current?.dispatch({ effects: editable.current.reconfigure(EditorView.editable.of(!props.readOnly)) });
  }, [props.readOnly]);

  useEffect(() => {
    view.current?.dispatch({ effects: setImages.of(props.images) });
  }, [props.images]);

  const themed = editorThemeClass(props.prefs.theme);
  return <div ref={host} className={`md-editor${themed ? ` ${themed}` : ""}`} data-testid="note-editor" data-editor-theme={themed ? props.prefs.theme : "auto"}
    data-vim={props.prefs.vimMode ? "on" : undefined} />;
}
