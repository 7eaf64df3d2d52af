// The PDF view's floating page preview: its size as kept in local storage, the
// image of a page (drawn once, then kept in the native preview cache), where a
// link points to, and where on the view the preview goes.
import type { KV } from "../../formats/prefs";
import { safeGet } from "../../formats/prefs";

// ---- size ----

export const PEEK_SIZE_KEY = "pl.pdfPagePeek.size";
export const PEEK_WIDTH = { default: 380, min: 240, max: 960 } as const;
export const PEEK_HEIGHT = { default: 210, min: 140, max: 760 } as const;

export interface PeekSize {
  w: number;
  h: number;
}

export const DEFAULT_PEEK_SIZE: PeekSize = { w: PEEK_WIDTH.default, h: PEEK_HEIGHT.default };

const clampTo = (v: unknown, r: { default: number; min: number; max: number }) => {
  const n = typeof v === "number" && Number.isFinite(v) ? Math.round(v) : r.default;
  return Math.min(r.max, Math.max(r.min, n));
};

export function clampPeekSize(s: { w?: unknown; h?: unknown }): PeekSize {
  return { w: clampTo(s.w, PEEK_WIDTH), h: clampTo(s.h, PEEK_HEIGHT) };
}

export function parsePeekSize(raw: string | null): PeekSize {
  if (raw === null) return DEFAULT_PEEK_SIZE;
  try {
    const v: unknown = JSON.parse(raw);
    return v && typeof v === "object" && !Array.isArray(v) ? clampPeekSize(v as Record<string, unknown>) : DEFAULT_PEEK_SIZE;
  } catch {
    return DEFAULT_PEEK_SIZE;
  }
}

export function readPeekSize(kv: KV): PeekSize {
  return parsePeekSize(safeGet(kv, PEEK_SIZE_KEY));
}

// The default size removes the key, so that an absent key always means it.
export function writePeekSize(kv: KV, size: PeekSize): void {
  const s = clampPeekSize(size);
  try {
    if (s.w === DEFAULT_PEEK_SIZE.w && s.h === DEFAULT_PEEK_SIZE.h) kv.removeItem(PEEK_SIZE_KEY);
    else kv.setItem(PEEK_SIZE_KEY, JSON.stringify(s));
  } catch {
    // A full or unavailable storage keeps the size for this run only.
  }
}

// The resize grip's keys: the arrows by 16 px (64 with Shift), Home back to the default.
export function resizeByKey(size: PeekSize, key: string, shift: boolean): PeekSize | null {
  const step = shift ? 64 : 16;
  switch (key) {
    case "ArrowRight": return clampPeekSize({ w: size.w + step, h: size.h });
    case "ArrowLeft": return clampPeekSize({ w: size.w - step, h: size.h });
    case "ArrowDown": return clampPeekSize({ w: size.w, h: size.h + step });
    case "ArrowUp": return clampPeekSize({ w: size.w, h: size.h - step });
    case "Home": return DEFAULT_PEEK_SIZE;
    default: return null;
  }
}

// ---- the image of a page ----

// The native preview cache (preview_cache_get / preview_cache_put).
export interface PreviewCache {
  // Raw bytes: 1 and the image on a hit; anything else and the key, as text, on a miss.
  get(sourcePath: string, variant: string): Promise<Uint8Array>;
  put(key: string, image: Uint8Array): Promise<unknown>;
}

// Pages are drawn at one width whatever the preview's size, so that a page is
// drawn once and a resized preview only scales the same image.
export const PEEK_RENDER_WIDTH = 1200;
export const peekVariant = (page: number) => `pdf-page-peek/w${PEEK_RENDER_WIDTH}/p${page}`;

const KEY = /^[0-9a-f]{64}$/;

export type CacheAnswer = { hit: true; image: Uint8Array } | { hit: false; key: string };

export function readCacheAnswer(bytes: Uint8Array): CacheAnswer {
  if (bytes.length > 0 && bytes[0] === 1) return { hit: true, image: bytes.subarray(1) };
  return { hit: false, key: new TextDecoder().decode(bytes.subarray(1)) };
}

export type PeekNotice = "cache-read" | "cache-write";

export const NOTICE_TEXT: Record<PeekNotice, string> = {
  "cache-read": "The saved previews couldn't be read, so this page was drawn afresh.",
  "cache-write": "This preview couldn't be saved for next time; it is drawn again when asked for.",
};

export const renderFailedText = (page: number) => `Page ${page} couldn't be drawn for the preview.`;

export interface PeekImage {
  image: Uint8Array;
  notice: PeekNotice | null;
}

export class PeekRenderError extends Error {}

// The images of one open document: each page is looked up in the cache, drawn
// and stored on a miss, and kept for the document's time on screen. A page
// whose drawing failed is tried again when asked for again.
export class PeekImages {
  // The most recently shown pages; the rest come back from the cache.
  static readonly HELD = 24;
  private readonly held = new Map<number, Promise<PeekImage>>();

  constructor(
    private readonly render: (page: number) => Promise<Uint8Array>,
    private readonly sourcePath: string | null,
    private readonly cache: PreviewCache | null,
    private readonly warn: (what: string, err: unknown) => void = (what, err) => console.warn(`[pdf-peek] ${what}:`, err),
  ) {}

  image(page: number): Promise<PeekImage> {
    let p = this.held.get(page);
    if (p) this.held.delete(page);
    else {
      p = this.load(page);
      p.catch(() => { if (this.held.get(page) === p) this.held.delete(page); });
    }
    this.held.set(page, p);
    if (this.held.size > PeekImages.HELD) this.held.delete(this.held.keys().next().value!);
    return p;
  }

  private async load(page: number): Promise<PeekImage> {
    let key: string | null = null;
    let notice: PeekNotice | null = null;
    if (this.cache && this.sourcePath) {
      try {
        const answer = readCacheAnswer(await this.cache.get(this.sourcePath, peekVariant(page)));
        if (answer.hit && answer.image.length > 0) return { image: answer.image, notice: null };
        if (!answer.hit && KEY.test(answer.key)) key = answer.key;
        else if (!answer.hit) {
          this.warn("the cache answered a key it would not take back", answer.key);
          notice = "cache-write";
        }
      } catch (err) {
        this.warn(`looking up page ${page}`, err);
        notice = "cache-read";
      }
    }
    let image: Uint8Array;
    try {
      image = await this.render(page);
    } catch (err) {
      this.warn(`drawing page ${page}`, err);
      throw new PeekRenderError(renderFailedText(page));
    }
    if (key && this.cache) {
      try {
        await this.cache.put(key, image);
      } catch (err) {
        this.warn(`saving page ${page}`, err);
        notice = "cache-write";
      }
    }
    return { image, notice };
  }
}

// ---- where a link points ----

export type Dest = string | unknown[];

// pdf.js writes an internal link's destination into its href: "#", then the
// escaped name of a named destination or the JSON of an explicit one.
export function destFromHref(href: string | null): Dest | null {
  if (!href || !href.startsWith("#") || href.length < 2) return null;
  const text = unescape(href.slice(1));
  if (text.startsWith("[")) {
    try {
      const v: unknown = JSON.parse(text);
      return Array.isArray(v) && v.length > 0 ? v : null;
    } catch {
      return null;
    }
  }
  return text;
}

export interface PeekDoc {
  numPages: number;
  getDestination(name: string): Promise<unknown[] | null>;
  getPageIndex(ref: { num: number; gen: number }): Promise<number>;
  getPage(n: number): Promise<{ view: number[] }>;
}

export interface PeekTarget {
  page: number; // from 1
  y: number; // the top of what is pointed at, as a fraction of the page's height
}

// The page (from 1) and height a destination shows; null when it shows none.
export async function resolveDest(doc: PeekDoc, dest: Dest): Promise<PeekTarget | null> {
  const explicit = typeof dest === "string" ? await doc.getDestination(dest) : dest;
  if (!Array.isArray(explicit) || explicit.length === 0) return null;
  const ref = explicit[0];
  let index: number;
  if (Number.isInteger(ref)) index = ref as number;
  else if (ref && typeof ref === "object" && Number.isInteger((ref as { num?: unknown }).num)) index = await doc.getPageIndex(ref as { num: number; gen: number });
  else return null;
  if (index < 0 || index >= doc.numPages) return null;
  const mode = (explicit[1] as { name?: unknown } | undefined)?.name;
  const top = mode === "XYZ" ? explicit[3] : mode === "FitH" || mode === "FitBH" ? explicit[2] : mode === "FitR" ? explicit[5] : null;
  let y = 0;
  if (typeof top === "number" && Number.isFinite(top)) {
    const view = (await doc.getPage(index + 1)).view;
    const height = view[3] - view[1];
    if (height > 0) y = Math.min(1, Math.max(0, (view[3] - top) / height));
  }
  return { page: index + 1, y };
}

// ---- placement ----

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Below what it belongs to when it fits there, else above it, else where there
// is more room; never out of the bounds (both in the same coordinates). A
// preview larger than the bounds is shown smaller, its stored size kept.
export function placePeek(anchor: Rect, size: PeekSize, bounds: Rect, gap = 6): { left: number; top: number; w: number; h: number } {
  const w = Math.max(0, Math.min(size.w, bounds.width - 2 * gap));
  const below = bounds.top + bounds.height - (anchor.top + anchor.height) - 2 * gap;
  const above = anchor.top - bounds.top - 2 * gap;
  const h = Math.max(0, Math.min(size.h, Math.max(below, above, bounds.height - 2 * gap)));
  let top: number;
  if (h <= below) top = anchor.top + anchor.height + gap;
  else if (h <= above) top = anchor.top - gap - h;
  else top = below >= above ? bounds.top + bounds.height - gap - h : bounds.top + gap;
  const left = Math.min(Math.max(anchor.left, bounds.left + gap), bounds.left + bounds.width - gap - w);
  return { left, top: Math.max(bounds.top + gap, top), w, h };
}

// ---- drawing ----

interface DrawablePage {
  getViewport(o: { scale: number }): { width: number; height: number };
  render(o: { canvasContext: CanvasRenderingContext2D; canvas: HTMLCanvasElement; viewport: unknown; background: string }): { promise: Promise<unknown> };
}

// One page as a PNG, PEEK_RENDER_WIDTH pixels wide, on white as printed.
export async function drawPage(doc: { getPage(n: number): Promise<unknown> }, n: number): Promise<Uint8Array> {
  const page = (await doc.getPage(n)) as DrawablePage;
  const unit = page.getViewport({ scale: 1 });
  const viewport = page.getViewport({ scale: PEEK_RENDER_WIDTH / unit.width });
  const canvas = document.createElement("canvas");
  canvas.width = Math.ceil(viewport.width);
  canvas.height = Math.ceil(viewport.height);
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no drawing surface");
  await page.render({ canvasContext: ctx, canvas, viewport, background: "#ffffff" }).promise;
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  canvas.width = canvas.height = 0;
  if (!blob) throw new Error("the page could not be encoded");
  return new Uint8Array(await blob.arrayBuffer());
}
