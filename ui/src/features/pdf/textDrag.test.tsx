import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { followTextDrags } from "./textSelection";

// One line of a page's text layer, "sparse graphs." from x = 100, each glyph 10 px
// wide and 12 px high; the layout the test page cannot compute is given by hand.
const TEXT = "sparse graphs.";
const LEFT = 100, TOP = 50, CHAR = 10, HEIGHT = 12;

const rect = (left: number, top: number, width: number, height: number) =>
  ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) }) as DOMRect;

function page() {
  const container = document.createElement("div");
  const layer = document.createElement("div");
  layer.className = "textLayer";
  const span = document.createElement("span");
  span.setAttribute("role", "presentation");
  span.textContent = TEXT;
  layer.append(span);
  container.append(layer);
  document.body.append(container);
  container.getBoundingClientRect = () => rect(0, 0, 800, 600);
  layer.getBoundingClientRect = () => rect(0, 0, 800, 600);
  span.getBoundingClientRect = () => rect(LEFT, TOP, TEXT.length * CHAR, HEIGHT);
  return { container, span };
}

// A range of glyphs of the span: their place on the line. The files of a worker
// share one page, so the engine's own ranges come back afterwards.
const realRangeRect = Range.prototype.getBoundingClientRect;
beforeAll(() => {
  Range.prototype.getBoundingClientRect = function (this: Range) {
    return rect(LEFT + this.startOffset * CHAR, TOP, (this.endOffset - this.startOffset) * CHAR, HEIGHT);
  };
});
afterAll(() => {
  Range.prototype.getBoundingClientRect = realRangeRect;
});

afterEach(() => {
  document.getSelection()?.removeAllRanges();
  document.body.replaceChildren();
});

const mouse = (type: string, x: number, buttons: number) =>
  new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, buttons, detail: 1, clientX: x, clientY: TOP + HEIGHT / 2 });

describe("a drag over a page's text", () => {
  it.each([
    // The last move the page saw was over "gra"; the button went up past the line's end.
    ["released past the line's end after a coalesced move", [LEFT + 9.6 * CHAR], LEFT + 30 * CHAR, TEXT],
    ["released inside the last word", [LEFT + 3 * CHAR], LEFT + 12.6 * CHAR, "sparse graphs"],
    ["released where the last move was", [LEFT + 6.2 * CHAR], LEFT + 6.2 * CHAR, "sparse"],
  ])("selects up to where the button went up: %s", (_, moves, upAt, expected) => {
    const { container, span } = page();
    const detach = followTextDrags(container, () => true);
    span.dispatchEvent(mouse("mousedown", LEFT + 0.2 * CHAR, 1));
    for (const x of moves) document.dispatchEvent(mouse("mousemove", x, 1));
    document.dispatchEvent(mouse("mouseup", upAt, 0));
    expect(document.getSelection()?.toString()).toBe(expected);
    detach();
  });

  it("leaves the selection alone once the drag is over", () => {
    const { container, span } = page();
    const detach = followTextDrags(container, () => true);
    span.dispatchEvent(mouse("mousedown", LEFT + 0.2 * CHAR, 1));
    document.dispatchEvent(mouse("mousemove", LEFT + 6.2 * CHAR, 1));
    document.dispatchEvent(mouse("mouseup", LEFT + 6.2 * CHAR, 0));
    document.dispatchEvent(mouse("mouseup", LEFT + 30 * CHAR, 0));
    expect(document.getSelection()?.toString()).toBe("sparse");
    detach();
  });
});

