// What a web link carries for a note or a canvas, and which files an
// organisation share of a note sends. A web link's recipient has no library:
// a note travels as its Markdown, an HTML rendering and the pictures of its
// assets folder; a canvas as a PNG and an SVG drawn here.
import { renderMarkdown, resolveLocal } from "../features/editor/markdown";
import { parseCanvas, type CanvasScene } from "../formats/excalidraw";
import type { Host } from "../host";

export interface WebFile {
  id: string;
  name: string;
  mime: string;
  source: { path?: string; text?: string; base64?: string };
}

export type WebDoc =
  | { type: "markdown"; title: string; markdown: string; html: string; images: { id: string; name: string; src: string }[] }
  | { type: "canvas"; title: string; png: string; svg: string; width: number; height: number };

export interface WebContent {
  kind: "paper" | "note" | "canvas";
  files: WebFile[];
  docs: WebDoc[];
}

// A canvas drawn for a reader: the PNG as base64 and the SVG's text.
export interface CanvasPicture { png: string; svg: string; width: number; height: number }
export type CanvasRenderer = (scene: CanvasScene) => Promise<CanvasPicture>;

export const EMPTY_NOTE = "This note is empty, so it can't be shared.";
export const EMPTY_CANVAS = "This canvas is empty, so it can't be shared.";
export const NOTHING_TO_SHARE = "There is no file to share.";

const IMAGE_TYPES: Record<string, string> = {
  png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp", svg: "image/svg+xml", avif: "image/avif",
};

const baseName = (p: string) => p.slice(p.lastIndexOf("/") + 1);
const dirOf = (p: string) => p.slice(0, p.lastIndexOf("/")) || "/";
const stemOf = (name: string) => name.replace(/\.[^.]+$/, "") || name;
export const isCanvasPath = (p: string) => /\.excalidraw$/i.test(p);

export function mimeOf(path: string): string {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  if (IMAGE_TYPES[ext]) return IMAGE_TYPES[ext];
  if (ext === "pdf") return "application/pdf";
  if (ext === "md" || ext === "markdown") return "text/markdown";
  return "application/octet-stream";
}

// The decoded length of canonical base64.
export function base64Length(b64: string): number {
  const pad = b64.endsWith("==") ? 2 : b64.endsWith("=") ? 1 : 0;
  return (b64.length / 4) * 3 - pad;
}

interface TreeNode { name: string; path: string; isDirectory: boolean; children?: TreeNode[] }

// The files below a note's assets folder ("_assets/<note name>" beside it), as
// absolute paths; none when it does not exist.
export async function assetFiles(host: Host, notePath: string): Promise<string[]> {
  const dir = `${dirOf(notePath)}/_assets/${stemOf(baseName(notePath))}`;
  let tree: TreeNode | null = null;
  try {
    tree = await host.invoke<TreeNode | null>("fs_list_dir_tree", { rootPath: dir, opts: { maxDepth: 8, maxEntries: 2000, includeHidden: false } });
  } catch {
    return [];
  }
  const out: string[] = [];
  const walk = (n: TreeNode) => {
    for (const c of n.children ?? []) {
      if (c.isDirectory) walk(c);
      else out.push(c.path);
    }
  };
  if (tree) walk(tree);
  return out.sort();
}

async function textOf(host: Host, path: string, text: string | undefined): Promise<string> {
  return text ?? (await host.invoke<string>("fs_read_text", { filePath: path }));
}

function liveElements(scene: CanvasScene): unknown[] {
  return scene.elements.filter((e) => !!e && typeof e === "object" && !(e as { isDeleted?: boolean }).isDeleted);
}

// The files and documents of a web link for a note or a canvas; a paper shares
// its main file as it is.
export async function webContent(host: Host, target: { kind: "paper" | "note"; title: string; path: string | null; text?: string },
  renderCanvas?: CanvasRenderer): Promise<WebContent> {
  const path = target.path;
  if (!path) throw new Error(NOTHING_TO_SHARE);
  if (target.kind === "paper") {
    return { kind: "paper", docs: [], files: [{ id: "f1", name: baseName(path), mime: mimeOf(path), source: { path } }] };
  }
  const text = await textOf(host, path, target.text);
  if (isCanvasPath(path)) {
    const scene = parseCanvas(text, path);
    if (liveElements(scene).length === 0) throw new Error(EMPTY_CANVAS);
    if (!renderCanvas) throw new Error("Canvases can't be drawn for a web link here.");
    const picture = await renderCanvas(scene);
    const stem = stemOf(baseName(path));
    return {
      kind: "canvas",
      files: [
        { id: "f1", name: `${stem}.png`, mime: "image/png", source: { base64: picture.png } },
        { id: "f2", name: `${stem}.svg`, mime: "image/svg+xml", source: { text: picture.svg } },
      ],
      docs: [{ type: "canvas", title: target.title, png: "f1", svg: "f2", width: picture.width, height: picture.height }],
    };
  }
  if (!text.trim()) throw new Error(EMPTY_NOTE);
  const noteDir = dirOf(path);
  const images = (await assetFiles(host, path)).filter((p) => mimeOf(p).startsWith("image/"))
    .map((p, i) => ({ id: `f${i + 3}`, name: baseName(p), path: p, src: p.slice(noteDir.length + 1) }));
  const byPath = new Map(images.map((im) => [im.path, im.id]));
  // In the rendering a picture of the note names its file of the link; the
  // reader's page puts the decrypted picture there. A picture elsewhere on
  // this computer is not sent and shows as missing.
  const html = renderMarkdown(text, {
    image: (src) => {
      const local = resolveLocal(src, noteDir);
      if (local === null) return /^https?:/i.test(src) ? src : null;
      return byPath.get(local) ?? null;
    },
  });
  const name = baseName(path);
  return {
    kind: "note",
    files: [
      { id: "f1", name, mime: "text/markdown", source: { text } },
      { id: "f2", name: `${stemOf(name)}.html`, mime: "text/html", source: { text: html } },
      ...images.map((im) => ({ id: im.id, name: im.name, mime: mimeOf(im.path), source: { path: im.path } })),
    ],
    docs: [{ type: "markdown", title: target.title, markdown: "f1", html: "f2", images: images.map(({ id, name: n, src }) => ({ id, name: n, src })) }],
  };
}

// A note as a page of its own for the desktop's browser to print: its pictures
// by absolute paths, which a page opened from the temporary folder reads as
// file addresses,
// and the print dialog opened once the page has loaded.
export function printableNote(title: string, text: string, notePath: string): string {
  const noteDir = dirOf(notePath);
  const body = renderMarkdown(text, {
    image: (src) => {
      const local = resolveLocal(src, noteDir);
      if (local === null) return /^https?:/i.test(src) ? src : null;
      return local.split("/").map(encodeURIComponent).join("/");
    },
  });
  const esc = (t: string) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>${esc(title)}</title>
<style>body{font:11pt/1.5 serif;max-width:42em;margin:2em auto;padding:0 1em}img{max-width:100%}pre{white-space:pre-wrap}
table{border-collapse:collapse}td,th{border:1px solid #999;padding:.2em .4em}.wikilink{color:inherit;text-decoration:none}</style>
</head><body>
${body}
<script>addEventListener("load", function () { print(); });</script>
</body></html>
`;
}

// The files of an organisation share of a note: the note itself and the files
// of its assets folder, by their paths in the share and on this computer.
export async function noteShareFiles(host: Host, notePath: string): Promise<{ share: string; abs: string }[]> {
  const dir = dirOf(notePath);
  const assets = await assetFiles(host, notePath);
  return [{ share: baseName(notePath), abs: notePath }, ...assets.map((abs) => ({ share: abs.slice(dir.length + 1), abs }))];
}
