import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../../bridge/api";
import { fromBase64 } from "../../bridge/transport";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { PagePeek } from "./PagePeek";
import { NOTICE_TEXT, PEEK_SIZE_KEY, PeekImages, peekVariant, renderFailedText } from "./pagePeek";

const PDF = "/lib/papers/p1/paper.pdf";
const KEY = "0123456789abcdef".repeat(4);
const PNG = [137, 80, 78, 71, 13, 10, 26, 10];
const drawn = (page: number) => new Uint8Array([...PNG, page]);
const keyAnswer = (key: string) => new Uint8Array([0, ...new TextEncoder().encode(key)]);

// The native preview cache over the real bridge: what was put is answered as a hit.
function nativeCache(over: Handlers = {}) {
  const stored = new Map<string, Uint8Array>();
  const { host, calls } = fakeHost({
    preview_cache_get: (a) => {
      const key = Array.from(new TextEncoder().encode(`${a.sourcePath}|${a.variant}`), (b) => b.toString(16).padStart(2, "0")).join("").slice(-64);
      const hit = stored.get(key);
      return hit ? new Uint8Array([1, ...hit]) : keyAnswer(key);
    },
    preview_cache_put: (a) => {
      const { body, headers } = a as { body: Uint8Array; headers: Record<string, string> };
      stored.set(headers["x-preview-key"], body);
      return null;
    },
    ...over,
  });
  const a = api(host);
  return { cache: { get: a.previewCacheGet, put: a.previewCachePut }, calls, stored };
}

function mount(images: PeekImages, kv = memoryKV(), page = 2, onClose = () => {}) {
  const bounds = document.createElement("div");
  const anchor = document.createElement("a");
  bounds.append(anchor);
  document.body.append(bounds);
  const r = render(<PagePeek target={{ page, y: 0.3 }} images={images} kv={kv} anchor={anchor} bounds={bounds} onGo={() => {}} onClose={onClose} />,
    { container: bounds.appendChild(document.createElement("div")) });
  return { ...r, kv, peek: () => screen.getByRole("dialog", { name: `Preview of page ${page}` }) };
}

// The bytes an image shows, through the blob (or data) URL it was given.
const blobs = new Map<string, Blob>();
const createObjectURL = URL.createObjectURL.bind(URL);
vi.spyOn(URL, "createObjectURL").mockImplementation((b) => {
  const url = createObjectURL(b as Blob);
  blobs.set(url, b as Blob);
  return url;
});
async function imageBytes(img: HTMLElement): Promise<number[]> {
  const src = img.getAttribute("src")!;
  const blob = blobs.get(src);
  return Array.from(blob ? new Uint8Array(await blob.arrayBuffer()) : fromBase64(src.replace("data:image/png;base64,", "")));
}
const quiet = () => {};

afterEach(() => {
  cleanup();
  document.body.replaceChildren();
});

describe("the page preview's image", () => {
  it("is the cached image on a hit, without drawing the page or storing it again", async () => {
    const render = vi.fn(async (n: number) => drawn(n));
    const { cache, calls } = nativeCache({ preview_cache_get: () => new Uint8Array([1, ...PNG]) });
    mount(new PeekImages(render, PDF, cache, quiet));
    const img = await screen.findByRole("img", { name: "Page 2" });
    expect(await imageBytes(img)).toEqual(PNG);
    expect(render).not.toHaveBeenCalled();
    expect(calls.map((c) => c.cmd)).toEqual(["preview_cache_get"]);
    expect(calls[0].args).toEqual({ sourcePath: PDF, variant: peekVariant(2) });
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("on a miss is drawn once and stored under the key the miss gave, as the raw body", async () => {
    const render = vi.fn(async (n: number) => drawn(n));
    const { cache, calls } = nativeCache({ preview_cache_get: () => keyAnswer(KEY) });
    const images = new PeekImages(render, PDF, cache, quiet);
    const first = mount(images);
    expect(await imageBytes(await screen.findByRole("img", { name: "Page 2" }))).toEqual(Array.from(drawn(2)));
    await waitFor(() => expect(calls.map((c) => c.cmd)).toEqual(["preview_cache_get", "preview_cache_put"]));
    const put = calls[1].args as { body: Uint8Array; headers: Record<string, string> };
    expect(put.headers).toEqual({ "x-preview-key": KEY });
    expect(Array.from(put.body)).toEqual(Array.from(drawn(2)));
    // Shown again while the document is open: neither drawn nor asked for again.
    first.unmount();
    mount(images);
    await screen.findByRole("img", { name: "Page 2" });
    expect(render).toHaveBeenCalledTimes(1);
    expect(calls).toHaveLength(2);
  });

  it("drawn once is found in the cache by the next opening of the document", async () => {
    const render = vi.fn(async (n: number) => drawn(n));
    const { cache, calls } = nativeCache();
    const first = mount(new PeekImages(render, PDF, cache, quiet));
    await screen.findByRole("img", { name: "Page 2" });
    await waitFor(() => expect(calls.map((c) => c.cmd)).toContain("preview_cache_put"));
    first.unmount();
    mount(new PeekImages(render, PDF, cache, quiet));
    expect(await imageBytes(await screen.findByRole("img", { name: "Page 2" }))).toEqual(Array.from(drawn(2)));
    expect(render).toHaveBeenCalledTimes(1);
    expect(calls.map((c) => c.cmd)).toEqual(["preview_cache_get", "preview_cache_put", "preview_cache_get"]);
  });

  it.each<[string, Handlers, boolean, string]>([
    ["a lookup that fails", { preview_cache_get: () => { throw "no cache dir: the platform has no cache folder"; } }, false, NOTICE_TEXT["cache-read"]],
    ["a store that fails", { preview_cache_get: () => keyAnswer(KEY), preview_cache_put: () => { throw "No space left on device (os error 28)"; } }, true, NOTICE_TEXT["cache-write"]],
    ["a key the cache would refuse", { preview_cache_get: () => keyAnswer("not-a-key") }, false, NOTICE_TEXT["cache-write"]],
  ])("after %s still shows the page just drawn, with a calm word", async (_name, handlers, putAsked, notice) => {
    const render = vi.fn(async (n: number) => drawn(n));
    const { cache, calls } = nativeCache(handlers);
    const { peek } = mount(new PeekImages(render, PDF, cache, quiet));
    expect(await imageBytes(await screen.findByRole("img", { name: "Page 2" }))).toEqual(Array.from(drawn(2)));
    expect((await screen.findByRole("status")).textContent).toBe(notice);
    expect(peek().textContent).not.toMatch(/os error|no cache dir/);
    expect(calls.some((c) => c.cmd === "preview_cache_put")).toBe(putAsked);
  });

  it("that cannot be drawn says so in the program's words and can be tried again", async () => {
    let fail = true;
    const render = vi.fn(async (n: number) => {
      if (fail) throw new Error("Invalid PDF structure.");
      return drawn(n);
    });
    const { cache, calls } = nativeCache({ preview_cache_get: () => keyAnswer(KEY) });
    const { peek } = mount(new PeekImages(render, PDF, cache, quiet));
    expect((await screen.findByRole("status")).textContent).toContain(renderFailedText(2));
    expect(peek().textContent).not.toContain("Invalid PDF structure");
    expect(calls.some((c) => c.cmd === "preview_cache_put")).toBe(false);
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await imageBytes(await screen.findByRole("img", { name: "Page 2" }))).toEqual(Array.from(drawn(2)));
    await waitFor(() => expect(calls.filter((c) => c.cmd === "preview_cache_put")).toHaveLength(1));
  });

  it("without a file on disk is drawn and never looked up", async () => {
    const render = vi.fn(async (n: number) => drawn(n));
    const { cache, calls } = nativeCache();
    mount(new PeekImages(render, null, cache, quiet));
    await screen.findByRole("img", { name: "Page 2" });
    expect(calls).toEqual([]);
  });
});

describe("the page preview's size", () => {
  const images = () => new PeekImages(async (n) => drawn(n), null, null, quiet);

  it.each([
    ["the usual size when nothing is stored", {}, "380x210"],
    ["a stored size", { [PEEK_SIZE_KEY]: '{"w":600,"h":400}' }, "600x400"],
    ["a stored size past its bounds, held in them", { [PEEK_SIZE_KEY]: '{"w":5000,"h":10}' }, "960x140"],
    ["the usual size for a stored text that is no size", { [PEEK_SIZE_KEY]: "wide" }, "380x210"],
  ])("starts at %s", (_name, stored, size) => {
    const { peek } = mount(images(), memoryKV(stored as Record<string, string>));
    expect(peek().dataset.size).toBe(size);
    expect(peek().style.width).toBe(`${size.split("x")[0]}px`);
  });

  it("is changed with the grip's keys within its bounds and kept", () => {
    const { peek, kv } = mount(images(), memoryKV({ [PEEK_SIZE_KEY]: '{"w":940,"h":700}' }));
    const grip = screen.getByRole("button", { name: /^Resize the preview/ });
    fireEvent.keyDown(grip, { key: "ArrowRight", shiftKey: true });
    fireEvent.keyDown(grip, { key: "ArrowDown", shiftKey: true });
    expect(peek().dataset.size).toBe("960x760");
    expect(JSON.parse(kv.getItem(PEEK_SIZE_KEY)!)).toEqual({ w: 960, h: 760 });
    fireEvent.keyDown(grip, { key: "ArrowLeft" });
    fireEvent.keyDown(grip, { key: "ArrowUp" });
    expect(JSON.parse(kv.getItem(PEEK_SIZE_KEY)!)).toEqual({ w: 944, h: 744 });
    fireEvent.keyDown(grip, { key: "Home" });
    expect(peek().dataset.size).toBe("380x210");
    expect(kv.getItem(PEEK_SIZE_KEY)).toBeNull();
  });

  it("follows a drag of the grip, held in its bounds, and is kept when the drag ends", () => {
    const { peek, kv } = mount(images());
    const grip = screen.getByRole("button", { name: /^Resize the preview/ });
    fireEvent.pointerDown(grip, { button: 0, clientX: 100, clientY: 100, pointerId: 1 });
    fireEvent.pointerMove(grip, { clientX: 220, clientY: 150, pointerId: 1 });
    expect(peek().dataset.size).toBe("500x260");
    expect(kv.getItem(PEEK_SIZE_KEY)).toBeNull();
    fireEvent.pointerUp(grip, { clientX: -900, clientY: -900, pointerId: 1 });
    expect(peek().dataset.size).toBe("240x140");
    expect(JSON.parse(kv.getItem(PEEK_SIZE_KEY)!)).toEqual({ w: 240, h: 140 });
  });

  it("closes with Escape", () => {
    const onClose = vi.fn();
    mount(images(), memoryKV(), 2, onClose);
    fireEvent.keyDown(screen.getByRole("button", { name: "Go to page 2" }), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
