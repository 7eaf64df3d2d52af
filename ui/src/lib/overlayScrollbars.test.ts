// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HIDE_AFTER_MS, installOverlayScrollbars, MIN_THUMB, thumbGeometry } from "./overlayScrollbars";

const box = { left: 100, top: 50, width: 300, height: 404 };

describe("thumbGeometry", () => {
  it.each([
    // axis, scroll, client, total → top/left of the thumb, its length
    ["y", 0, 400, 800, { top: 52, height: 200, left: 392 }],
    ["y", 400, 400, 800, { top: 252, height: 200 }],
    ["y", 9999, 400, 800, { top: 252 }], // past the end stays at the end
    ["y", 0, 400, 400_000, { height: MIN_THUMB }], // never shorter than 24 px
    ["x", 0, 300, 600, { left: 102, width: 148, top: 446 }],
  ] as const)("%s at %d of %d/%d", (axis, scroll, client, total, want) => {
    expect(thumbGeometry(axis, box, scroll, client, total)).toMatchObject(want);
  });

  it("draws nothing for an element that does not scroll", () => {
    expect(thumbGeometry("y", box, 0, 400, 400)).toBeNull();
    expect(thumbGeometry("y", { ...box, height: 20 }, 0, 10, 100)).toBeNull();
  });
});

function scroller(opts: { className?: string; tag?: string } = {}): HTMLElement {
  const el = document.createElement(opts.tag ?? "div");
  if (opts.className) el.className = opts.className;
  el.style.overflowY = "auto";
  Object.defineProperty(el, "clientHeight", { value: 400, configurable: true });
  Object.defineProperty(el, "scrollHeight", { value: 800, configurable: true });
  Object.defineProperty(el, "clientWidth", { value: 300, configurable: true });
  Object.defineProperty(el, "scrollWidth", { value: 300, configurable: true });
  el.getBoundingClientRect = () => ({ ...box, right: 400, bottom: 454, x: 100, y: 50, toJSON: () => ({}) });
  document.body.appendChild(el);
  return el;
}

const visibleThumbs = () => [...document.querySelectorAll<HTMLElement>(".pl-overlay-thumb.visible:not([hidden])")];

describe("installOverlayScrollbars", () => {
  let remove: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    remove = installOverlayScrollbars(document);
  });
  afterEach(() => {
    remove();
    document.body.innerHTML = "";
    vi.useRealTimers();
  });

  it("shows a thumb while an element scrolls and hides it a second after the last movement", () => {
    const el = scroller();
    el.scrollTop = 200;
    el.dispatchEvent(new Event("scroll"));
    expect(visibleThumbs()).toHaveLength(1);
    expect(visibleThumbs()[0].style.top).toBe("152px");
    vi.advanceTimersByTime(HIDE_AFTER_MS - 100);
    el.dispatchEvent(new Event("scroll")); // still moving: the timer starts again
    vi.advanceTimersByTime(HIDE_AFTER_MS - 100);
    expect(visibleThumbs()).toHaveLength(1);
    vi.advanceTimersByTime(200);
    expect(visibleThumbs()).toHaveLength(0);
  });

  it.each([
    ["a text area", { tag: "textarea" }],
    ["an element marked no-overlay-scrollbar", { className: "no-overlay-scrollbar" }],
  ])("leaves %s alone", (_name, opts) => {
    scroller(opts).dispatchEvent(new Event("scroll"));
    expect(visibleThumbs()).toHaveLength(0);
  });

  it("leaves the inside of a no-overlay-scrollbar element alone", () => {
    const outer = document.createElement("div");
    outer.className = "no-overlay-scrollbar";
    document.body.appendChild(outer);
    const el = scroller();
    outer.appendChild(el);
    el.dispatchEvent(new Event("scroll"));
    expect(visibleThumbs()).toHaveLength(0);
  });

  it("shows the thumb when the pointer comes within 12 px of the edge, not before", () => {
    const el = scroller();
    const at = (clientX: number) => el.dispatchEvent(new MouseEvent("pointermove", { bubbles: true, clientX, clientY: 100 }));
    at(385);
    expect(visibleThumbs()).toHaveLength(0);
    at(390);
    expect(visibleThumbs()).toHaveLength(1);
  });

  it("dragging the thumb scrolls the element in proportion", () => {
    const el = scroller();
    el.dispatchEvent(new Event("scroll"));
    const thumb = visibleThumbs()[0];
    thumb.dispatchEvent(new MouseEvent("pointerdown", { clientY: 60 }));
    // The track is 400 px and the thumb 200 px: 200 px of travel covers 400 px of scrolling.
    thumb.dispatchEvent(new MouseEvent("pointermove", { clientY: 110 }));
    expect(el.scrollTop).toBe(100);
    thumb.dispatchEvent(new MouseEvent("pointerup", {}));
    vi.advanceTimersByTime(HIDE_AFTER_MS);
    expect(visibleThumbs()).toHaveLength(0);
  });

  it("removes its layer and listeners when uninstalled", () => {
    const el = scroller();
    remove();
    el.dispatchEvent(new Event("scroll"));
    expect(document.querySelector(".pl-overlay-scrollbars")).toBeNull();
    expect(document.documentElement.classList.contains("overlay-scrollbars")).toBe(false);
    remove = installOverlayScrollbars(document);
  });
});
