import { describe, expect, it } from "vitest";
import { memoryKV } from "../../lib/memoryKV";
import {
  DEFAULT_PEEK_SIZE, destFromHref, parsePeekSize, PEEK_SIZE_KEY, placePeek, readCacheAnswer, readPeekSize, resizeByKey, resolveDest, writePeekSize,
  type PeekDoc,
} from "./pagePeek";

describe("the page preview's size", () => {
  it.each([
    ["nothing stored", null, DEFAULT_PEEK_SIZE],
    ["not JSON", "{", DEFAULT_PEEK_SIZE],
    ["not a record", "[400,300]", DEFAULT_PEEK_SIZE],
    ["too small", '{"w":100,"h":20}', { w: 240, h: 140 }],
    ["too large", '{"w":5000,"h":9000}', { w: 960, h: 760 }],
    ["at the bounds", '{"w":240,"h":760}', { w: 240, h: 760 }],
    ["of the wrong types", '{"w":"wide","h":null}', DEFAULT_PEEK_SIZE],
    ["fractional", '{"w":500.6,"h":300.2}', { w: 501, h: 300 }],
    ["one side only", '{"w":700}', { w: 700, h: 210 }],
  ])("reads %s", (_name, raw, expected) => {
    expect(parsePeekSize(raw)).toEqual(expected);
  });

  it("is written held in its bounds, and the default removes the key", () => {
    const kv = memoryKV();
    writePeekSize(kv, { w: 2000, h: 50 });
    expect(JSON.parse(kv.getItem(PEEK_SIZE_KEY)!)).toEqual({ w: 960, h: 140 });
    expect(readPeekSize(kv)).toEqual({ w: 960, h: 140 });
    writePeekSize(kv, DEFAULT_PEEK_SIZE);
    expect(kv.getItem(PEEK_SIZE_KEY)).toBeNull();
  });

  it.each<[string, boolean, { w: number; h: number }, { w: number; h: number } | null]>([
    ["ArrowRight", false, { w: 380, h: 210 }, { w: 396, h: 210 }],
    ["ArrowRight", true, { w: 380, h: 210 }, { w: 444, h: 210 }],
    ["ArrowLeft", false, { w: 250, h: 210 }, { w: 240, h: 210 }],
    ["ArrowDown", true, { w: 380, h: 740 }, { w: 380, h: 760 }],
    ["ArrowUp", false, { w: 380, h: 150 }, { w: 380, h: 140 }],
    ["ArrowRight", true, { w: 960, h: 210 }, { w: 960, h: 210 }],
    ["Home", false, { w: 700, h: 500 }, DEFAULT_PEEK_SIZE],
    ["a", false, { w: 700, h: 500 }, null],
  ])("%s (Shift %s) from %j gives %j", (key, shift, from, to) => {
    expect(resizeByKey(from, key, shift)).toEqual(to);
  });
});

describe("the preview cache's answer", () => {
  it("is a hit with the image after the byte 1, else a miss with the key as text", () => {
    const hit = readCacheAnswer(new Uint8Array([1, 137, 80, 78, 71]));
    expect(hit.hit && Array.from(hit.image)).toEqual([137, 80, 78, 71]);
    const key = "ab".repeat(32);
    expect(readCacheAnswer(new Uint8Array([0, ...new TextEncoder().encode(key)]))).toEqual({ hit: false, key });
    expect(readCacheAnswer(new Uint8Array([7, 65]))).toEqual({ hit: false, key: "A" });
  });
});

describe("where a link points", () => {
  const ref = { num: 12, gen: 0 };
  // pdf.js writes the href with escape(); the same is done here.
  const href = (dest: unknown) => "#" + escape(typeof dest === "string" ? dest : JSON.stringify(dest));

  it.each<[string, string | null, unknown]>([
    ["a named destination", href("sec:intro"), "sec:intro"],
    ["a name with other letters", href("Abschnitt-Übersicht"), "Abschnitt-Übersicht"],
    ["an explicit destination", href([ref, { name: "XYZ" }, 72, 700, null]), [ref, { name: "XYZ" }, 72, 700, null]],
    ["no destination", "", null],
    ["a bare hash", "#", null],
    ["an outside address", "https://example.org/#x", null],
    ["broken JSON", "#%5B%7B", null],
  ])("reads %s", (_name, h, expected) => {
    expect(destFromHref(h)).toEqual(expected);
  });

  const doc: PeekDoc = {
    numPages: 3,
    getDestination: async (name) => (name === "fig2" ? [{ num: 30, gen: 0 }, { name: "FitH" }, 396] : null),
    getPageIndex: async (r) => ({ 12: 0, 30: 2 } as Record<number, number>)[r.num] ?? Promise.reject(new Error("no such page")),
    getPage: async () => ({ view: [0, 0, 612, 792] }),
  };

  it.each<[string, unknown, unknown]>([
    ["XYZ at a height", [ref, { name: "XYZ" }, 72, 594, 0], { page: 1, y: 0.25 }],
    ["a named FitH", "fig2", { page: 3, y: 0.5 }],
    ["Fit, the top of the page", [{ num: 30, gen: 0 }, { name: "Fit" }], { page: 3, y: 0 }],
    ["XYZ without a height", [ref, { name: "XYZ" }, null, null, null], { page: 1, y: 0 }],
    ["a page index instead of a reference", [1, { name: "XYZ" }, 0, 792, 0], { page: 2, y: 0 }],
    ["a height above the page", [ref, { name: "XYZ" }, 0, 2000, 0], { page: 1, y: 0 }],
    ["a page past the end", [7, { name: "Fit" }], null],
    ["an unknown name", "nowhere", null],
  ])("resolves %s", async (_name, dest, expected) => {
    expect(await resolveDest(doc, dest as string)).toEqual(expected);
  });
});

describe("where the preview goes", () => {
  const bounds = { left: 0, top: 0, width: 1000, height: 800 };
  const size = { w: 380, h: 210 };

  it.each([
    ["below a link with room under it", { left: 100, top: 100, width: 40, height: 12 }, size, { left: 100, top: 118, w: 380, h: 210 }],
    ["above a link near the bottom", { left: 100, top: 700, width: 40, height: 12 }, size, { left: 100, top: 484, w: 380, h: 210 }],
    ["pulled in from the right edge", { left: 900, top: 100, width: 40, height: 12 }, size, { left: 614, top: 118, w: 380, h: 210 }],
    ["the largest size below a link at the top", { left: 10, top: 10, width: 40, height: 12 }, { w: 960, h: 760 }, { left: 10, top: 28, w: 960, h: 760 }],
  ])("%s", (_name, anchor, s, expected) => {
    expect(placePeek(anchor, s, bounds)).toEqual(expected);
  });

  it("never leaves a small view", () => {
    const small = { left: 0, top: 0, width: 300, height: 200 };
    const p = placePeek({ left: 50, top: 90, width: 20, height: 10 }, { w: 960, h: 760 }, small);
    expect(p.left).toBeGreaterThanOrEqual(6);
    expect(p.top).toBeGreaterThanOrEqual(6);
    expect(p.left + p.w).toBeLessThanOrEqual(294);
    expect(p.top + p.h).toBeLessThanOrEqual(194);
  });
});
