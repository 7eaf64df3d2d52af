import { describe, expect, it } from "vitest";
import { fakeHost } from "../testing/fakeHost";
import { applyCanvasOps, CANVAS_CONTEXT_ELEMENTS, canvasContext, canvasTools } from "./canvasTools";
import { addCalls, finishCall, startTurn, turnMessages } from "./chatTurn";
import { resultText } from "./mcpServer";

const SCENE = {
  type: "excalidraw", version: 2, source: "paperloom", appState: {}, files: {},
  elements: [
    { id: "a", type: "rectangle", x: 0, y: 0, width: 100, height: 50, strokeColor: "#1e1e1e", backgroundColor: "#ffec99", boundElements: [{ type: "text", id: "la" }] },
    { id: "la", type: "text", x: 10, y: 10, width: 80, height: 25, text: "Question", containerId: "a" },
    { id: "b", type: "ellipse", x: 300, y: 0, width: 80, height: 80, strokeColor: "#1e1e1e", backgroundColor: "transparent" },
    { id: "ab", type: "arrow", x: 100, y: 25, width: 200, height: 0, startBinding: { elementId: "a" }, endBinding: { elementId: "b" } },
    { id: "gone", type: "rectangle", x: 0, y: 0, width: 1, height: 1, isDeleted: true },
  ],
};

function setup() {
  const files = new Map<string, string>([["notes/Map.excalidraw", JSON.stringify(SCENE)]]);
  const { host } = fakeHost({
    assistant_read_file: (a) => {
      const text = files.get(String(a.path));
      if (text === undefined) throw `No such file in the library: ${String(a.path)}`;
      return { path: a.path, text, truncated: false };
    },
    assistant_edit_note: (a) => { files.set(`notes/${String(a.path)}`, String(a.content)); return { path: `notes/${String(a.path)}`, created: false, bytes: 1 }; },
  });
  let n = 0;
  const tools = canvasTools(host.commands, () => "/lib", () => `new${++n}`, () => 5);
  return { files, tool: (name: string) => tools.find((t) => t.name === name)! };
}

describe("the canvas tools", () => {
  it("describe each live element once, labels with their shapes and arrows with what they connect", async () => {
    const r = (await setup().tool("describe_canvas").run({ path: "Map" })) as { elements: Record<string, unknown>[] };
    expect(r.elements).toEqual([
      { id: "a", type: "rectangle", x: 0, y: 0, width: 100, height: 50, text: "Question", strokeColor: "#1e1e1e", backgroundColor: "#ffec99" },
      { id: "b", type: "ellipse", x: 300, y: 0, width: 80, height: 80, strokeColor: "#1e1e1e" },
      { id: "ab", type: "arrow", x: 100, y: 25, width: 200, height: 0, connects: { from: "a", to: "b" } },
    ]);
  });

  it("apply add, update and delete in order and write the canvas", async () => {
    const s = setup();
    const edit = s.tool("edit_canvas");
    expect([edit.write, edit.approveLabel]).toEqual([true, "Apply"]);
    expect(await edit.run({ path: "Map.excalidraw", operations: [
      { op: "add", type: "diamond", x: 0, y: 200, text: "Answer" },
      { op: "add", type: "arrow", from: "a", to: "new1" },
      { op: "update", id: "a", text: "Better question", backgroundColor: "#b2f2bb" },
      { op: "delete", id: "b" },
    ] })).toBe("Applied 4 operations to notes/Map.excalidraw.");
    const written = JSON.parse(s.files.get("notes/Map.excalidraw")!) as { elements: Record<string, unknown>[] };
    const byId = Object.fromEntries(written.elements.map((e) => [e.id, e]));
    expect(Object.keys(byId)).toEqual(["a", "la", "ab", "new1", "new2", "new3"]);
    expect(byId.la.text).toBe("Better question");
    expect(byId.a.backgroundColor).toBe("#b2f2bb");
    expect(byId.new2).toMatchObject({ type: "text", text: "Answer", containerId: "new1" });
    expect(byId.new3).toMatchObject({ type: "arrow", startBinding: { elementId: "a" }, endBinding: { elementId: "new1" } });
    expect(byId.new1.boundElements).toEqual([{ type: "text", id: "new2" }, { type: "arrow", id: "new3" }]);
  });

  it.each<[string, Record<string, unknown>[], string]>([
    ["an update of a missing element", [{ op: "update", id: "zz", x: 1 }], "Operation 1: no element with the id zz."],
    ["a deleted element", [{ op: "delete", id: "gone" }], "Operation 1: no element with the id gone."],
    ["an unknown shape", [{ op: "add", type: "star" }], "An added element's type must be one of"],
    ["an unknown operation", [{ op: "rotate", id: "a" }], 'Operation 1: "op" must be add, update or delete.'],
  ])("refuse %s and change nothing", (_label, ops, message) => {
    expect(() => applyCanvasOps(SCENE.elements, ops, () => "x", 1)).toThrow(message);
  });
});

describe("rendering a canvas for the model", () => {
  it("answers the picture beside its text, and the next turn carries it as an image", async () => {
    const { host } = fakeHost({ assistant_read_file: (a) => ({ path: a.path, text: JSON.stringify(SCENE), truncated: false }) });
    const tools = canvasTools(host.commands, () => "/lib", () => "n", () => 1, async () => ({ png: "iVBORw0", width: 448, height: 178 }));
    const value = await tools.find((t) => t.name === "render_canvas")!.run({ path: "Map" });
    expect(value).toEqual({ kind: "image-result", mediaType: "image/png", data: "iVBORw0", text: "Rendered notes/Map.excalidraw as a PNG picture of 448×178 pixels." });
    expect(resultText(value)).toBe("Rendered notes/Map.excalidraw as a PNG picture of 448×178 pixels.");
    let turn = addCalls(startTurn(), [{ id: "r1", name: "render_canvas", args: {} }], () => true);
    turn = finishCall({ ...turn, status: "done" }, "r1", true, resultText(value), { mediaType: "image/png", url: "data:image/png;base64,iVBORw0" });
    expect(turnMessages(turn).slice(-2)).toEqual([
      { role: "user", parts: [{ kind: "tool_result", toolCallId: "r1", content: "Rendered notes/Map.excalidraw as a PNG picture of 448×178 pixels.", isError: false }] },
      { role: "user", hidden: true, parts: [{ kind: "text", text: "The pictures the tools made:" }, { kind: "image", mediaType: "image/png", url: "data:image/png;base64,iVBORw0" }] },
    ]);
    expect(turnMessages(turn, "text", "<tool_call name=\"render_canvas\" id=\"r1\">{}</tool_call>").at(-1)!.parts[1]).toEqual({ kind: "image", mediaType: "image/png", url: "data:image/png;base64,iVBORw0" });
  });
});

describe("the canvas on screen, told with a question", () => {
  const many = { ...SCENE, elements: Array.from({ length: CANVAS_CONTEXT_ELEMENTS + 5 }, (_, i) => ({ id: `t${i}`, type: "text", x: i, y: 0, width: 10, height: 10, text: `Idea ${i}` })) };
  it.each<[string, { text: string; truncated: boolean } | null, string]>([
    ["its elements by type, labels with their shapes, arrows with their ends", { text: JSON.stringify(SCENE), truncated: false },
      "## Current canvas\nThe canvas “Map” (notes/Map.excalidraw): 3 elements (1 arrow, 1 ellipse, 1 rectangle).\n" +
      "- a rectangle “Question” at 0,0\n- b ellipse at 300,0\n- ab arrow at 100,25 from a to b"],
    ["an empty canvas", { text: "", truncated: false }, "## Current canvas\nThe canvas “Map” (notes/Map.excalidraw) is empty."],
    ["a file that is no canvas", { text: "{not json", truncated: false }, "## Current canvas\nThe canvas “Map” (notes/Map.excalidraw), which could not be read as a canvas."],
    ["a file that could not be read", null, "## Current canvas\nThe canvas “Map” (notes/Map.excalidraw), which could not be read."],
    ["a file too large to read whole", { text: "{", truncated: true },
      "## Current canvas\nThe canvas “Map” (notes/Map.excalidraw), too large to summarise here; describe_canvas with the path \"Map.excalidraw\" lists its elements."],
  ])("%s", (_label, file, text) => expect(canvasContext("notes/Map.excalidraw", file)).toBe(text));

  it("stops at its budget and says how to read the rest", () => {
    const text = canvasContext("notes/Big.excalidraw", { text: JSON.stringify(many), truncated: false });
    expect(text.split("\n").filter((l) => l.startsWith("- "))).toHaveLength(CANVAS_CONTEXT_ELEMENTS);
    expect(text.endsWith(`… and 5 more; describe_canvas with the path "Big.excalidraw" lists every element.`)).toBe(true);
    expect(text).toContain(`${CANVAS_CONTEXT_ELEMENTS + 5} elements (${CANVAS_CONTEXT_ELEMENTS + 5} text)`);
  });
});
