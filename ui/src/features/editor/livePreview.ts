// Live preview for the Markdown editor: the text stays Markdown, but away from
// the cursor its marks are hidden and what they mean is shown — sized headings,
// emphasis, links, task boxes, images and typeset maths. On the line (or inside
// the span) being edited, the raw text comes back so that it can be changed.
import { syntaxTree } from "@codemirror/language";
import { EditorState, RangeSetBuilder, StateEffect, StateField, type Extension, type Range } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, WidgetType, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { renderMath } from "./markdown";

// The images a note can show: source text to a URL (a data URL for local files).
export const setImages = StateEffect.define<Record<string, string>>();
export const imagesField = StateField.define<Record<string, string>>({
  create: () => ({}),
  update: (v, tr) => {
    for (const e of tr.effects) if (e.is(setImages)) v = e.value;
    return v;
  },
});

const touches = (state: EditorState, from: number, to: number) =>
  state.selection.ranges.some((r) => r.from <= to && r.to >= from);

const lineTouched = (state: EditorState, pos: number) => {
  const line = state.doc.lineAt(pos);
  return touches(state, line.from, line.to);
};

class MathWidget extends WidgetType {
  constructor(readonly tex: string, readonly display: boolean) {
    super();
  }
  eq(other: MathWidget) {
    return other.tex === this.tex && other.display === this.display;
  }
  toDOM() {
    const el = document.createElement(this.display ? "div" : "span");
    el.className = this.display ? "cm-math-block" : "cm-math";
    el.innerHTML = renderMath(this.tex, this.display);
    return el;
  }
  ignoreEvent() {
    return false;
  }
}

class TaskWidget extends WidgetType {
  constructor(readonly checked: boolean, readonly pos: number) {
    super();
  }
  eq(other: TaskWidget) {
    return other.checked === this.checked && other.pos === this.pos;
  }
  toDOM(view: EditorView) {
    const box = document.createElement("input");
    box.type = "checkbox";
    box.className = "cm-task-box";
    box.checked = this.checked;
    box.setAttribute("aria-label", this.checked ? "Done" : "To do");
    box.addEventListener("mousedown", (e) => e.preventDefault());
    box.addEventListener("click", (e) => {
      e.preventDefault();
      // The marker is "[ ]" or "[x]": the middle character flips.
      view.dispatch({ changes: { from: this.pos + 1, to: this.pos + 2, insert: this.checked ? " " : "x" } });
    });
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

class ImageWidget extends WidgetType {
  constructor(readonly url: string | null, readonly alt: string) {
    super();
  }
  eq(other: ImageWidget) {
    return other.url === this.url && other.alt === this.alt;
  }
  toDOM() {
    if (!this.url) {
      const span = document.createElement("span");
      span.className = "cm-image-missing";
      span.textContent = `🖼 ${this.alt || "image"}`;
      return span;
    }
    const img = document.createElement("img");
    img.className = "cm-image";
    img.src = this.url;
    img.alt = this.alt;
    return img;
  }
}

const hidden = Decoration.replace({});
const mark = (cls: string) => Decoration.mark({ class: cls });
const MARKS: Record<string, Decoration> = {
  Emphasis: mark("cm-md-em"),
  StrongEmphasis: mark("cm-md-strong"),
  Strikethrough: mark("cm-md-strike"),
  InlineCode: mark("cm-md-code"),
};
const LINE_CLASS: Record<string, Decoration> = {};
for (let i = 1; i <= 6; i++) {
  LINE_CLASS[`ATXHeading${i}`] = Decoration.line({ class: `cm-md-h cm-md-h${i}` });
  LINE_CLASS[`SetextHeading${i}`] = Decoration.line({ class: `cm-md-h cm-md-h${i}` });
}
const quoteLine = Decoration.line({ class: "cm-md-quote" });
const fenceLine = Decoration.line({ class: "cm-md-fence" });
const linkText = mark("cm-md-link");

const CODE_NODES = new Set(["FencedCode", "CodeBlock", "InlineCode", "CodeText", "HTMLBlock", "CommentBlock"]);

function imageUrl(images: Record<string, string>, src: string): string | null {
  if (images[src]) return images[src];
  return /^https?:\/\//i.test(src) || /^data:image\//i.test(src) ? src : null;
}

function inlineDecorations(view: EditorView): DecorationSet {
  const { state } = view;
  const images = state.field(imagesField, false) ?? {};
  const ranges: Range<Decoration>[] = [];
  const tree = syntaxTree(state);
  for (const { from, to } of view.visibleRanges) {
    tree.iterate({
      from, to,
      enter: (node) => {
        const name = node.name;
        const line = LINE_CLASS[name];
        if (line) {
          ranges.push(line.range(state.doc.lineAt(node.from).from));
          return;
        }
        if (name === "HeaderMark") {
          const parent = node.node.parent?.name ?? "";
          if (parent.startsWith("ATXHeading") && !lineTouched(state, node.from)) {
            // The "#" marks and the blank after them.
            const end = state.doc.sliceString(node.to, node.to + 1) === " " ? node.to + 1 : node.to;
            ranges.push(hidden.range(node.from, end));
          }
          return;
        }
        if (name === "Blockquote") {
          for (let pos = node.from; pos <= node.to;) {
            const l = state.doc.lineAt(pos);
            ranges.push(quoteLine.range(l.from));
            pos = l.to + 1;
          }
          return;
        }
        if (name === "FencedCode") {
          for (let pos = node.from; pos <= node.to;) {
            const l = state.doc.lineAt(pos);
            ranges.push(fenceLine.range(l.from));
            pos = l.to + 1;
          }
          return false;
        }
        if (MARKS[name]) {
          if (node.to > node.from) ranges.push(MARKS[name].range(node.from, node.to));
          if (!touches(state, node.from, node.to)) {
            const marks = name === "InlineCode" ? "CodeMark" : name === "Strikethrough" ? "StrikethroughMark" : "EmphasisMark";
            for (let c = node.node.firstChild; c; c = c.nextSibling) if (c.name === marks) ranges.push(hidden.range(c.from, c.to));
          }
          return name !== "InlineCode";
        }
        if (name === "TaskMarker") {
          if (!touches(state, node.from, node.to)) {
            const checked = /x/i.test(state.doc.sliceString(node.from, node.to));
            ranges.push(Decoration.replace({ widget: new TaskWidget(checked, node.from) }).range(node.from, node.to));
          }
          return;
        }
        if (name === "Image") {
          if (touches(state, node.from, node.to)) return false;
          const text = state.doc.sliceString(node.from, node.to);
          const m = /^!\[([^\]]*)\]\(\s*<?([^)\s>]+)/.exec(text);
          if (m) ranges.push(Decoration.replace({ widget: new ImageWidget(imageUrl(images, m[2]), m[1]) }).range(node.from, node.to));
          return false;
        }
        if (name === "Link") {
          const marks: { from: number; to: number }[] = [];
          for (let c = node.node.firstChild; c; c = c.nextSibling) if (c.name === "LinkMark") marks.push({ from: c.from, to: c.to });
          // "[", "]", "(", ")": the text lies between the first two marks.
          if (marks.length >= 2 && marks[1].from > marks[0].to) ranges.push(linkText.range(marks[0].to, marks[1].from));
          if (!touches(state, node.from, node.to) && marks.length >= 2) {
            ranges.push(hidden.range(marks[0].from, marks[0].to));
            ranges.push(hidden.range(marks[1].from, node.to));
          }
          return false;
        }
        if (CODE_NODES.has(name)) return false;
        return undefined;
      },
    });
    // Inline maths is not part of the Markdown grammar: found in the text, outside code.
    const text = state.doc.sliceString(from, to);
    const re = /(^|[^\\$])\$(?!\s|\$)((?:\\.|[^$\\\n])+?)\$(?!\d|\$)/g;
    for (let m = re.exec(text); m; m = re.exec(text)) {
      const start = from + m.index + m[1].length;
      const end = start + m[2].length + 2;
      const inner = tree.resolveInner(start + 1, 1);
      let inCode = false;
      for (let n: typeof inner | null = inner; n; n = n.parent) if (CODE_NODES.has(n.name)) inCode = true;
      if (inCode || /\s$/.test(m[2]) || touches(state, start, end)) continue;
      ranges.push(Decoration.replace({ widget: new MathWidget(m[2], false) }).range(start, end));
    }
  }
  return Decoration.set(ranges, true);
}

const inlinePreview = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = inlineDecorations(view);
    }
    update(u: ViewUpdate) {
      const imagesChanged = u.startState.field(imagesField, false) !== u.state.field(imagesField, false);
      if (u.docChanged || u.viewportChanged || u.selectionSet || imagesChanged || syntaxTree(u.startState) !== syntaxTree(u.state)) {
        this.decorations = inlineDecorations(u.view);
      }
    }
  },
  { decorations: (v) => v.decorations },
);

// Block maths: "$$" lines around TeX. Block widgets must come from state, not
// from a view plugin, because they change the height of lines.
export function findMathBlocks(text: string): { from: number; to: number; tex: string }[] {
  const out: { from: number; to: number; tex: string }[] = [];
  const lines = text.split("\n");
  let pos = 0;
  let inFence = false;
  let open: { from: number; body: string[] } | null = null;
  for (const line of lines) {
    const end = pos + line.length;
    const t = line.trim();
    if (!open && /^(```|~~~)/.test(t)) inFence = !inFence;
    else if (!inFence) {
      if (!open && t.startsWith("$$")) {
        const rest = t.slice(2);
        if (rest.trim().endsWith("$$") && rest.trim().length >= 2) out.push({ from: pos, to: end, tex: rest.trim().slice(0, -2) });
        else open = { from: pos, body: rest ? [rest] : [] };
      } else if (open && t.endsWith("$$")) {
        const last = t.slice(0, -2);
        out.push({ from: open.from, to: end, tex: [...open.body, last].filter((s) => s.trim()).join("\n") });
        open = null;
      } else if (open) open.body.push(line);
    }
    pos = end + 1;
  }
  return out;
}

function blockDecorations(state: EditorState): DecorationSet {
  const b = new RangeSetBuilder<Decoration>();
  for (const m of findMathBlocks(state.doc.toString())) {
    if (!m.tex.trim() || touches(state, m.from, m.to)) continue;
    b.add(m.from, m.to, Decoration.replace({ widget: new MathWidget(m.tex, true), block: true }));
  }
  return b.finish();
}

const blockMath = StateField.define<DecorationSet>({
  create: (state) => blockDecorations(state),
  update: (deco, tr) => (tr.docChanged || tr.selection ? blockDecorations(tr.state) : deco),
  provide: (f) => EditorView.decorations.from(f),
});

export function livePreview(): Extension {
  return [imagesField, inlinePreview, blockMath];
}
