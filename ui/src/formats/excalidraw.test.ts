import { describe, expect, it } from "vitest";
import { CanvasParseError, libraryItemsOf, newCanvasText, parseCanvas, serializeCanvas } from "./excalidraw";

describe("canvas files", () => {
  it("starts a new canvas with our header and empty scene", () => {
    expect(JSON.parse(newCanvasText())).toEqual({ type: "excalidraw", version: 2, source: "paperloom", elements: [], appState: {}, files: {} });
  });

  it.each([
    ["an empty file", "", 0],
    ["a scene with elements", '{"type":"excalidraw","version":2,"elements":[{"id":"e"}],"appState":{"viewBackgroundColor":"#fff"}}', 1],
    ["a scene of another source without header", '{"elements":[]}', 0],
  ])("reads %s", (_label, text, count) => {
    const scene = parseCanvas(text, "/lib/notes/a.excalidraw");
    expect(scene.type).toBe("excalidraw");
    expect(scene.elements).toHaveLength(count);
    expect(scene.files).toEqual({});
  });

  it.each([
    ["text that is not JSON", "{nope"],
    ["another kind of file", '{"type":"paperloom/kanban"}'],
    ["elements that are not a list", '{"type":"excalidraw","elements":{}}'],
    ["a bare list", "[]"],
  ])("refuses %s, naming the path", (_label, text) => {
    expect(() => parseCanvas(text, "/lib/notes/a.excalidraw")).toThrow(CanvasParseError);
    expect(() => parseCanvas(text, "/lib/notes/a.excalidraw")).toThrow("/lib/notes/a.excalidraw");
  });

  it("writes live elements, the lasting part of the state and only the files still used", () => {
    const text = serializeCanvas({
      elements: [{ id: "a", fileId: "f1" }, { id: "b", isDeleted: true, fileId: "f2" }],
      appState: { viewBackgroundColor: "#123", selectedElementIds: { a: true }, openMenu: "canvas" },
      files: { f1: { id: "f1" }, f2: { id: "f2" } },
    });
    expect(JSON.parse(text)).toEqual({
      type: "excalidraw", version: 2, source: "paperloom",
      elements: [{ id: "a", fileId: "f1" }], appState: { viewBackgroundColor: "#123" }, files: { f1: { id: "f1" } },
    });
  });
});

describe("shape-library items sent to a canvas", () => {
  const item = { id: "i1", status: "unpublished", elements: [] };
  it.each([
    ["a list", [item], 1],
    ["a library file's record", { type: "excalidrawlib", version: 2, libraryItems: [item] }, 1],
    ["an older library file", { type: "excalidrawlib", version: 1, library: [[]] }, 1],
    ["the text of a library file", JSON.stringify({ libraryItems: [item, item] }), 2],
    ["text that is not JSON", "{nope", 0],
    ["nothing", null, 0],
  ])("takes %s", (_label, payload, count) => {
    expect(libraryItemsOf(payload)).toHaveLength(count);
  });
});
