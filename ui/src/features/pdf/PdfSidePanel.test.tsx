import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../../lib/memoryKV";
import { holdPeekHeight, PdfSidePanel, peekHeightOf } from "./PdfSidePanel";

afterEach(cleanup);

describe("the PDF side panel", () => {
  it.each([
    [null, 1000, 800], ["500", 1000, 500], ["100", 1000, 200], ["5000", 1000, 992], ["x", 600, 480],
  ])("reads the lower pane's height %s in %i px as %i", (stored, available, want) => {
    const kv = memoryKV(stored === null ? {} : { "pdf.sidePanel.peekHeight.v1": stored });
    expect(peekHeightOf(kv, available)).toBe(want);
  });

  it("holds the height between 200 and the room less 8", () => {
    expect(holdPeekHeight(150, 900)).toBe(200);
    expect(holdPeekHeight(895, 900)).toBe(892);
  });

  it("goes to a page, and keeps its width in its range", () => {
    const kv = memoryKV({ "pdf.sidePanel.width.v1": "9999" });
    const went: number[] = [];
    render(<PdfSidePanel kv={kv} page={2} pageCount={3} images={null} onGo={(n) => went.push(n)} />);
    const panel = screen.getByRole("complementary", { name: "Pages" });
    expect(panel.style.width).toBe("560px");
    expect(screen.getByRole("button", { name: "Page 2" }).getAttribute("aria-current")).toBe("page");
    fireEvent.click(screen.getByRole("button", { name: "Page 3" }));
    expect(went).toEqual([3]);
    const handle = screen.getByRole("separator", { name: "Resize the pages panel" });
    fireEvent.keyDown(handle, { key: "Home" });
    expect(kv.getItem("pdf.sidePanel.width.v1")).toBeNull();
    fireEvent.keyDown(handle, { key: "ArrowLeft" });
    expect(kv.getItem("pdf.sidePanel.width.v1")).toBe("208");
    expect(panel.style.width).toBe("208px");
  });

  it("resizes the page preview from the keyboard, kept within the panel's room", () => {
    const kv = memoryKV();
    Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get() { return this.classList?.contains("pdf-side") ? 1000 : 0; } });
    try {
      render(<PdfSidePanel kv={kv} page={1} pageCount={2} images={null} onGo={() => {}} />);
      const divider = screen.getByRole("separator", { name: "Resize the page preview" });
      expect(divider.getAttribute("aria-valuenow")).toBe("800");
      fireEvent.keyDown(divider, { key: "ArrowUp", shiftKey: true });
      expect(kv.getItem("pdf.sidePanel.peekHeight.v1")).toBe("864");
      for (let i = 0; i < 5; i++) fireEvent.keyDown(divider, { key: "ArrowUp", shiftKey: true });
      expect(kv.getItem("pdf.sidePanel.peekHeight.v1")).toBe("992");
    } finally {
      delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
    }
  });
});
