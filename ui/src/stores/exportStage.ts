// Pandoc cannot read a canvas: before a Markdown export, each canvas the text
// embeds is drawn as a PNG into a stage folder of the export's own, and the
// embed points at that picture. The export deletes the folder when it ends;
// an export that never starts deletes it here.
import { errorText } from "../bridge/api";
import { resolveLocal } from "../features/editor/markdown";
import { parseCanvas } from "../formats/excalidraw";
import type { Host } from "../host";
import type { CanvasRenderer } from "./shareContent";

export interface StageDeps {
  stageDir(): Promise<string>;
  stageRemove(dir: string): Promise<unknown>;
  readText(path: string): Promise<string>;
  writeBinary(path: string, bytes: number[]): Promise<unknown>;
  render: () => Promise<CanvasRenderer>;
}

export function stageDepsOf(host: Host): StageDeps {
  const c = host.commands;
  return {
    stageDir: () => c.exportStageDir<string>(),
    stageRemove: (dir) => c.exportStageRemove({ dir }),
    readText: (path) => c.fsReadText<string>({ filePath: path }),
    writeBinary: (path, bytes) => c.fsWriteBinary({ filePath: path, data: bytes }),
    render: async () => (await import("../features/canvas/render")).renderCanvas,
  };
}

// "![[plan.excalidraw]]", "![[plan.excalidraw|alt]]" and "![alt](plan.excalidraw)".
const EMBED = /!\[\[([^\]|\n]+?\.excalidraw)(?:\|([^\]\n]*))?\]\]|!\[([^\]\n]*)\]\(<?([^)>\n]+?\.excalidraw)>?\)/gi;

export const hasCanvasEmbeds = (markdown: string) => new RegExp(EMBED.source, "i").test(markdown);

function bytesOf(base64: string): number[] {
  const bin = atob(base64.replace(/^data:[^,]*,/, ""));
  const out = new Array<number>(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// The Markdown with its canvases as pictures, and the stage folder that holds
// them (none when it embeds none).
export async function stageCanvases(d: StageDeps, markdown: string, baseDir: string): Promise<{ markdown: string; stageDir?: string }> {
  if (!hasCanvasEmbeds(markdown)) return { markdown };
  const stage = await d.stageDir();
  try {
    const render = await d.render();
    const drawn = new Map<string, string>();
    const embeds = [...markdown.matchAll(EMBED)];
    for (const m of embeds) {
      const src = (m[1] ?? m[4]).trim();
      const path = resolveLocal(src, baseDir);
      if (!path || drawn.has(path)) continue;
      const name = src.split("/").pop() ?? src;
      let text: string;
      try {
        text = await d.readText(path);
      } catch (err) {
        throw new Error(`The canvas ${name} couldn't be read: ${errorText(err)}`);
      }
      const picture = await render(parseCanvas(text, path));
      const out = `${stage}/canvas-${drawn.size + 1}.png`;
      await d.writeBinary(out, bytesOf(picture.png));
      drawn.set(path, out);
    }
    const rewritten = markdown.replace(EMBED, (all, wikiSrc?: string, wikiAlt?: string, alt?: string, src?: string) => {
      const path = resolveLocal(((wikiSrc ?? src) as string).trim(), baseDir);
      const out = path ? drawn.get(path) : undefined;
      if (!out) return all;
      const label = (wikiSrc ? wikiAlt ?? "" : alt ?? "").replace(/[[\]]/g, "");
      return `![${label}](<${out}>)`;
    });
    return { markdown: rewritten, stageDir: stage };
  } catch (err) {
    await d.stageRemove(stage).catch(() => {});
    throw err;
  }
}
