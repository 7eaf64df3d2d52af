// The reading view of a note: Markdown rendered with maths and task boxes, and
// the result sanitised, because notes arrive from other devices and imports and
// may carry any HTML.
import DOMPurify from "dompurify";
import katex from "katex";
import markdownIt, { type StateBlock, type StateInline } from "markdown-it";
import { PAPER_LINK } from "./wikilinks";

type MarkdownIt = ReturnType<typeof markdownIt>;

export function renderMath(tex: string, display: boolean): string {
  return katex.renderToString(tex, { displayMode: display, throwOnError: false, output: "htmlAndMathml", strict: "ignore" });
}

// Inline `$…$`: the opening "$" is not followed by a blank and the closing one is
// neither preceded by a blank nor followed by a digit, so "$5 and $6" stays text.
function mathInline(state: StateInline, silent: boolean): boolean {
  const src = state.src;
  const start = state.pos;
  if (src[start] !== "$" || src[start + 1] === "$") return false;
  const next = src[start + 1];
  if (next === undefined || /\s/.test(next)) return false;
  let end = start + 1;
  for (;;) {
    end = src.indexOf("$", end);
    if (end < 0) return false;
    let backslashes = 0;
    for (let i = end - 1; src[i] === "\\"; i--) backslashes++;
    if (backslashes % 2 === 0) break;
    end++;
  }
  if (end === start + 1 || /\s/.test(src[end - 1]) || /\d/.test(src[end + 1] ?? "")) return false;
  if (!silent) {
    const token = state.push("math_inline", "math", 0);
    token.content = src.slice(start + 1, end);
    token.markup = "$";
  }
  state.pos = end + 1;
  return true;
}

// Block `$$…$$`, on one line or over several.
function mathBlock(state: StateBlock, startLine: number, endLine: number, silent: boolean): boolean {
  let pos = state.bMarks[startLine] + state.tShift[startLine];
  let max = state.eMarks[startLine];
  if (state.sCount[startLine] - state.blkIndent >= 4) return false;
  if (pos + 2 > max || state.src.slice(pos, pos + 2) !== "$$") return false;
  pos += 2;
  let first = state.src.slice(pos, max);
  let last = "";
  let line = startLine;
  let found = false;
  if (first.trim().endsWith("$$")) {
    first = first.trim().slice(0, -2);
    found = true;
  }
  if (silent) return true;
  while (!found) {
    line++;
    if (line >= endLine) break;
    pos = state.bMarks[line] + state.tShift[line];
    max = state.eMarks[line];
    if (pos < max && state.tShift[line] < state.blkIndent) break;
    const text = state.src.slice(pos, max);
    if (text.trim().endsWith("$$")) {
      last = text.trim().slice(0, -2);
      found = true;
    }
  }
  if (!found) return false;
  state.line = line + 1;
  const token = state.push("math_block", "math", 0);
  token.block = true;
  const middle = line > startLine + 1 ? state.getLines(startLine + 1, line, state.tShift[startLine], true) : "";
  token.content = [first, middle, last].filter((s) => s.trim()).join("\n");
  token.map = [startLine, state.line];
  token.markup = "$$";
  return true;
}

// "[ ] " and "[x] " at the start of a list item become check boxes that carry
// the item's source line, so the view can toggle the box in the text.
function taskLists(md: MarkdownIt): void {
  md.core.ruler.after("inline", "task_lists", (state) => {
    const tokens = state.tokens;
    for (let i = 2; i < tokens.length; i++) {
      const inline = tokens[i];
      if (inline.type !== "inline" || tokens[i - 1].type !== "paragraph_open" || tokens[i - 2].type !== "list_item_open") continue;
      const m = /^\[([ xX])\][ \t]/.exec(inline.content);
      const first = inline.children?.[0];
      if (!m || !first || first.type !== "text" || !/^\[[ xX]\][ \t]/.test(first.content)) continue;
      first.content = first.content.slice(4);
      const box = new state.Token("html_inline", "", 0);
      const line = tokens[i - 2].map?.[0] ?? -1;
      box.content = `<input type="checkbox" class="task-box" data-line="${line}"${m[1] === " " ? "" : " checked"}> `;
      inline.children!.unshift(box);
      tokens[i - 2].attrJoin("class", "task-item");
    }
  });
}

export interface RenderOptions {
  // The data URL or address an image source stands for, or null when it cannot be shown.
  image?: (src: string) => string | null;
  // The link target of a "[[name]]", or null when nothing of that name is known.
  wikilink?: (name: string) => string | null;
}

// "[[target]]" or "[[target|shown text]]" on one line; the target may carry a
// "#heading", which the link keeps.
function wikiLink(state: StateInline, silent: boolean): boolean {
  const src = state.src;
  const start = state.pos;
  if (src.charCodeAt(start) !== 0x5b || src.charCodeAt(start + 1) !== 0x5b) return false;
  const end = src.indexOf("]]", start + 2);
  if (end < 0) return false;
  const inner = src.slice(start + 2, end);
  // "[[1]](url)" is a Markdown link whose text is "[1]".
  if (!inner.trim() || inner.includes("\n") || inner.includes("[") || src[end + 2] === "(") return false;
  if (!silent) {
    const bar = inner.lastIndexOf("|");
    const target = (bar >= 0 ? inner.slice(0, bar) : inner).trim();
    const shown = bar >= 0 && inner.slice(bar + 1).trim() ? inner.slice(bar + 1).trim() : target;
    const [name, heading] = [target.split("#")[0], target.includes("#") ? target.slice(target.indexOf("#")) : ""];
    const resolve = (state.env as { wikilink?: RenderOptions["wikilink"] } | undefined)?.wikilink;
    const href = resolve ? resolve(name) : null;
    if (href) {
      const open = state.push("link_open", "a", 1);
      open.attrSet("href", href.startsWith(PAPER_LINK) ? href : href + heading);
      open.attrSet("class", "wikilink");
      state.push("text", "", 0).content = shown;
      state.push("link_close", "a", -1);
    } else {
      const open = state.push("wikilink_missing_open", "span", 1);
      open.attrSet("class", "wikilink missing");
      open.attrSet("title", `Nothing in the library is named ${name}`);
      state.push("text", "", 0).content = shown;
      state.push("wikilink_missing_close", "span", -1);
    }
  }
  state.pos = end + 2;
  return true;
}

// The elements HTML has. A word in angle brackets that names none of them
// ("compare with <baseline> runs") is text the note's writer meant, shown as written.
const HTML_ELEMENTS = new Set(("a abbr address area article aside audio b bdi bdo blockquote br button canvas caption cite code col colgroup " +
  "data datalist dd del details dfn dialog div dl dt em fieldset figcaption figure footer h1 h2 h3 h4 h5 h6 header hgroup hr i img input " +
  "ins kbd label legend li main map mark math menu meter nav noscript ol optgroup option output p picture pre progress q rp rt ruby s samp " +
  "search section select slot small source span strong sub summary sup svg table tbody td template textarea tfoot th thead time tr track " +
  "u ul var video wbr center font big strike tt " +
  "script style iframe object embed form base meta link head body html title frame frameset noframes applet").split(" "));
const escapeHtml = (t: string) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
export function keepUnknownTags(html: string): string {
  return html.replace(/<\/?([A-Za-z][A-Za-z0-9-]*)(?:\s[^<>]*)?\/?>/g, (tag, name: string) =>
    HTML_ELEMENTS.has(name.toLowerCase()) ? tag : escapeHtml(tag));
}

let md: MarkdownIt | null = null;

function engine(): MarkdownIt {
  if (md) return md;
  md = markdownIt({ html: true, linkify: true, typographer: false });
  md.inline.ruler.after("escape", "math_inline", mathInline);
  md.inline.ruler.before("link", "wikilink", wikiLink);
  md.block.ruler.after("blockquote", "math_block", mathBlock, { alt: ["paragraph", "reference", "blockquote", "list"] });
  md.renderer.rules.math_inline = (tokens, idx) => renderMath(tokens[idx].content, false);
  md.renderer.rules.math_block = (tokens, idx) => `<div class="math-block">${renderMath(tokens[idx].content, true)}</div>\n`;
  // A ```math fence (as Obsidian and GitHub write display maths) is maths too.
  const defaultFence = md.renderer.rules.fence!;
  md.renderer.rules.fence = (tokens, idx, options, env, self) => {
    const info = tokens[idx].info.trim().split(/\s+/)[0]?.toLowerCase();
    if (info === "math") return `<div class="math-block">${renderMath(tokens[idx].content, true)}</div>\n`;
    return defaultFence(tokens, idx, options, env, self);
  };
  taskLists(md);
  md.renderer.rules.html_inline = (tokens, idx) => keepUnknownTags(tokens[idx].content);
  md.renderer.rules.html_block = (tokens, idx) => keepUnknownTags(tokens[idx].content);
  const defaultImage = md.renderer.rules.image!;
  md.renderer.rules.image = (tokens, idx, options, env, self) => {
    const token = tokens[idx];
    const src = String(token.attrGet("src") ?? "");
    const image = (env as { image?: RenderOptions["image"] } | undefined)?.image;
    const resolved = image ? image(src) : src;
    token.attrSet("src", resolved ?? "");
    if (!resolved) token.attrSet("data-missing", src);
    return defaultImage(tokens, idx, options, env, self);
  };
  return md;
}

// The note as safe HTML: scripts, event handlers, frames and forms are removed
// whatever the note holds.
export function renderMarkdown(source: string, opts: RenderOptions = {}): string {
  const html = engine().render(source, { image: opts.image, wikilink: opts.wikilink });
  return DOMPurify.sanitize(html, {
    ADD_ATTR: ["data-line", "data-missing"],
    // The library's own paper links stay links; the reading view opens them.
    ALLOWED_URI_REGEXP: /^(?:(?:(?:f|ht)tps?|mailto|tel|pl):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
    FORBID_TAGS: ["style", "form", "iframe", "object", "embed", "base", "meta", "link"],
    FORBID_ATTR: ["formaction"],
  });
}

// The sources of the note's images, for `notes_inline_assets`: local ones only,
// as absolute paths against the note's folder.
export function localImagePaths(source: string, noteDir: string): Map<string, string> {
  const out = new Map<string, string>();
  const re = /!\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g;
  for (let m = re.exec(source); m; m = re.exec(source)) {
    const src = m[1];
    const abs = resolveLocal(src, noteDir);
    if (abs) out.set(src, abs);
  }
  return out;
}

// A relative or absolute file path against the note's folder; null for an
// address of the web or a data URL.
export function resolveLocal(src: string, noteDir: string): string | null {
  if (!src || /^[a-z][a-z0-9+.-]*:/i.test(src) || src.startsWith("//")) {
    if (/^file:\/\//i.test(src)) return safeDecode(src.replace(/^file:\/\//i, ""));
    return null;
  }
  const path = safeDecode(src.split(/[?#]/)[0]);
  const parts = (path.startsWith("/") ? path : `${noteDir.replace(/\/+$/, "")}/${path}`).split("/");
  const out: string[] = [];
  for (const p of parts) {
    if (p === "" || p === ".") continue;
    if (p === "..") out.pop();
    else out.push(p);
  }
  return `/${out.join("/")}`;
}

function safeDecode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

// Flips the task box of a list item at `line` (0-based) in the text.
export function toggleTask(source: string, line: number): string {
  const lines = source.split("\n");
  const l = lines[line];
  if (l === undefined) return source;
  const m = /^(\s*(?:[-*+]|\d+[.)])\s+)\[([ xX])\]/.exec(l);
  if (!m) return source;
  lines[line] = `${m[1]}[${m[2] === " " ? "x" : " "}]${l.slice(m[0].length)}`;
  return lines.join("\n");
}

export interface OutlineEntry {
  level: number;
  text: string;
  // 0-based source line.
  line: number;
}

// The note's headings in order ("#" headings and underlined ones), outside code blocks.
export function outline(source: string): OutlineEntry[] {
  const out: OutlineEntry[] = [];
  const lines = source.split("\n");
  let fence: string | null = null;
  lines.forEach((raw, i) => {
    const l = raw.trimEnd();
    const f = /^\s{0,3}(`{3,}|~{3,})/.exec(l);
    if (f) {
      if (!fence) fence = f[1][0];
      else if (f[1][0] === fence) fence = null;
      return;
    }
    if (fence) return;
    const atx = /^\s{0,3}(#{1,6})\s+(.*?)(?:\s+#+)?\s*$/.exec(l);
    if (atx && atx[2]) {
      out.push({ level: atx[1].length, text: atx[2], line: i });
      return;
    }
    const next = lines[i + 1]?.trim() ?? "";
    if (l.trim() && !/^\s{0,3}([-*+>]|\d+[.)])\s/.test(l) && /^(=+|-+)$/.test(next) && i + 1 < lines.length) {
      out.push({ level: next.startsWith("=") ? 1 : 2, text: l.trim(), line: i });
    }
  });
  return out;
}
