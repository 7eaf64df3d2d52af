// pdf.js, loaded on first use. Its worker, character maps and standard fonts
// are files of the front end itself (the page's policy allows nothing else):
// the build copies the maps and fonts to /cmaps/ and /standard_fonts/.
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import { installStreamIteration } from "./streamIteration";

export type PdfLib = typeof import("pdfjs-dist");
export type PdfViewerLib = typeof import("pdfjs-dist/web/pdf_viewer.mjs");

let loading: Promise<{ lib: PdfLib; viewer: PdfViewerLib }> | null = null;

export function loadPdfjs(): Promise<{ lib: PdfLib; viewer: PdfViewerLib }> {
  loading ??= (async () => {
    if (typeof ReadableStream !== "undefined") installStreamIteration(ReadableStream.prototype);
    const lib = await import("pdfjs-dist");
    lib.GlobalWorkerOptions.workerSrc = workerUrl;
    // The viewer components find the library through this global.
    (globalThis as { pdfjsLib?: PdfLib }).pdfjsLib = lib;
    const [viewer] = await Promise.all([import("pdfjs-dist/web/pdf_viewer.mjs"), import("pdfjs-dist/web/pdf_viewer.css")]);
    return { lib, viewer };
  })();
  loading.catch(() => {
    loading = null;
  });
  return loading;
}

export const DOCUMENT_OPTIONS = {
  cMapUrl: "/cmaps/",
  cMapPacked: true,
  standardFontDataUrl: "/standard_fonts/",
  // No eval under the page's policy; fonts are drawn by the library's own path.
  isEvalSupported: false,
  enableXfa: false,
} as const;

type Worker_ = InstanceType<PdfLib["PDFWorker"]>;
let worker: Worker_ | null = null;

// One worker for every document of the window: starting one costs more than
// opening a small document.
export async function pdfWorker(): Promise<Worker_> {
  const { lib } = await loadPdfjs();
  if (!worker || worker.destroyed) worker = new lib.PDFWorker();
  return worker;
}

// Called as a document page opens, while its bytes are still on the way.
export function warmPdfjs(): void {
  void pdfWorker().catch(() => {});
}
