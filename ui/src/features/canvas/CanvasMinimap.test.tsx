import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CanvasMinimap, fitMap, MINIMAP_SIZE, type MinimapScene } from "./CanvasMinimap";

afterEach(cleanup);

// Two shapes far apart and a view on the first: the map holds all of it.
const SCENE: MinimapScene = { elements: [[0, 0, 100, 50], [900, 400, 1000, 500]], view: [-50, -50, 350, 250] };

describe("the canvas overview", () => {
  it("fits the elements and the view into the map, centred", () => {
    const { scale, x0, y0 } = fitMap(SCENE);
    // 1050 × 550 of scene into 184 × 124 of map: the width decides.
    expect(scale).toBeCloseTo((MINIMAP_SIZE.w - 2 * MINIMAP_SIZE.pad) / 1050);
    const px = (x: number) => (x - x0) * scale, py = (y: number) => (y - y0) * scale;
    expect(px(-50)).toBeCloseTo(MINIMAP_SIZE.pad);
    expect(px(1000)).toBeCloseTo(MINIMAP_SIZE.w - MINIMAP_SIZE.pad);
    expect((py(-50) + py(500)) / 2).toBeCloseTo(MINIMAP_SIZE.h / 2);
  });

  it("a click moves the view to the place clicked; the arrow keys move it by a tenth of the view", () => {
    const onCentre = vi.fn();
    render(<CanvasMinimap scene={SCENE} theme="dark" onCentre={onCentre} />);
    const map = screen.getByRole("img");
    expect(map.getAttribute("aria-label")).toContain("2 elements");
    map.getBoundingClientRect = () => ({ left: 10, top: 20, width: MINIMAP_SIZE.w, height: MINIMAP_SIZE.h, right: 0, bottom: 0, x: 10, y: 20, toJSON: () => ({}) });
    const { scale, x0, y0 } = fitMap(SCENE);
    // The second shape's middle, in the map's own pixels.
    const at = { x: (950 - x0) * scale, y: (450 - y0) * scale };
    fireEvent.pointerDown(map, { clientX: 10 + at.x, clientY: 20 + at.y, pointerId: 1 });
    const [x, y] = onCentre.mock.calls[0];
    expect(x).toBeCloseTo(950);
    expect(y).toBeCloseTo(450);
    fireEvent.keyDown(map, { key: "ArrowRight" });
    expect(onCentre.mock.calls[1]).toEqual([150 + 40, 100]);
    fireEvent.keyDown(map, { key: "ArrowUp" });
    expect(onCentre.mock.calls[2]).toEqual([150, 100 - 30]);
  });
});
