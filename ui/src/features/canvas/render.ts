// A canvas drawn as pictures for someone without the drawing component: a PNG
// at twice the size (less when its longer side would pass 8192 pixels) and an
// SVG, both light, on the scene's background (white when it has none), with
// 24 pixels around the drawing.
import { exportToBlob, exportToSvg, restoreElements } from "@excalidraw/excalidraw";
import type { CanvasScene } from "../../formats/excalidraw";
import type { CanvasPicture } from "../../stores/shareContent";

const PADDING = 24;
const MAX_SIDE = 8192;

export function pngScale(width: number, height: number): number {
  const longer = Math.max(width, height, 1);
  return Math.min(2, MAX_SIDE / longer);
}

async function base64Of(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// What went wrong, never empty: the drawing component and the engine's image
// decoding can fail with an event or an error without a message.
function describe(err: unknown): string {
  if (err instanceof Error) return err.message || err.name;
  if (typeof err === "string" && err) return err;
  if (err && typeof err === "object" && "type" in err) return `${String((err as { type: unknown }).type)} event`;
  return String(err);
}

export async function renderCanvas(scene: CanvasScene): Promise<CanvasPicture> {
  try {
    return await draw(scene);
  } catch (err) {
    throw new Error(`The canvas couldn't be drawn: ${describe(err)}`);
  }
}

async function draw(scene: CanvasScene): Promise<CanvasPicture> {
  const elements = restoreElements(scene.elements as Parameters<typeof restoreElements>[0], null).filter((e) => !e.isDeleted);
  const background = typeof scene.appState.viewBackgroundColor === "string" && scene.appState.viewBackgroundColor
    ? scene.appState.viewBackgroundColor : "#ffffff";
  const appState = { exportBackground: true, exportWithDarkMode: false, viewBackgroundColor: background, exportEmbedScene: false };
  const files = scene.files as never;
  let size = { width: 0, height: 0 };
  const blob = await exportToBlob({
    elements, files, appState, exportPadding: PADDING, mimeType: "image/png",
    getDimensions: (width: number, height: number) => {
      const scale = pngScale(width, height);
      size = { width: Math.round(width * scale), height: Math.round(height * scale) };
      return { ...size, scale };
    },
  });
  const svg = await exportToSvg({ elements, files, appState: { ...appState, exportScale: 1 }, exportPadding: PADDING });
  return { png: await base64Of(blob), svg: new XMLSerializer().serializeToString(svg), ...size };
}
