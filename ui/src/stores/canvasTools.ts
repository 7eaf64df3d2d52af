// The assistant's canvas tools: a canvas (".excalidraw" in the notes folder)
// described element by element, and changed by add, update and delete
// operations after the user approves them. The drawing component fills in
// whatever an element added here leaves out when it loads the scene.
import type { CommandClient } from "../bridge";
import { parseCanvas, serializeCanvas } from "../formats/excalidraw";
import type { ImageResult, McpTool } from "./mcpServer";

type Commands = Pick<CommandClient, "assistantReadFile" | "assistantEditNote">;

type El = Record<string, unknown>;

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? Math.round(v * 10) / 10 : undefined);

function canvasPath(p: string): string {
  const rel = p.replace(/^\/+/, "").replace(/^notes\//, "");
  return rel.endsWith(".excalidraw") ? rel : `${rel}.excalidraw`;
}

// What the model reads of one element.
export function describeElement(e: El, all: readonly El[]): Record<string, unknown> {
  const bound = (b: unknown) => (b && typeof b === "object" ? String((b as El).elementId ?? "") || null : null);
  const label = all.find((x) => x.type === "text" && x.containerId === e.id);
  const out: Record<string, unknown> = { id: e.id, type: e.type, x: num(e.x), y: num(e.y), width: num(e.width), height: num(e.height) };
  const text = typeof e.text === "string" ? e.text : typeof label?.text === "string" ? label.text : undefined;
  if (text) out.text = text;
  if (typeof e.strokeColor === "string") out.strokeColor = e.strokeColor;
  if (typeof e.backgroundColor === "string" && e.backgroundColor !== "transparent") out.backgroundColor = e.backgroundColor;
  if (e.type === "arrow" || e.type === "line") {
    const from = bound(e.startBinding);
    const to = bound(e.endBinding);
    if (from || to) out.connects = { from, to };
  }
  if (typeof e.containerId === "string") out.inside = e.containerId;
  if (typeof e.link === "string" && e.link) out.link = e.link;
  return out;
}

// The canvas on screen as told with a question: its name, what it holds by
// type, then one short line per element (labels with their shapes) up to a
// budget; describe_canvas gives the rest.
export const CANVAS_CONTEXT_ELEMENTS = 40;
export const CANVAS_CONTEXT_CHARS = 3000;

// `file` is null when the canvas could not be read.
export function canvasContext(path: string, file: { text: string; truncated: boolean } | null): string {
  const rel = path.replace(/^\/+/, "");
  const name = (rel.split("/").pop() ?? rel).replace(/\.excalidraw$/i, "");
  const toolPath = rel.replace(/^notes\//, "");
  const head = `## Current canvas\nThe canvas “${name}” (${rel})`;
  if (!file) return `${head}, which could not be read.`;
  if (file.truncated) return `${head}, too large to summarise here; describe_canvas with the path "${toolPath}" lists its elements.`;
  let els: El[];
  try {
    els = (parseCanvas(file.text, rel).elements as El[]).filter((e) => !e.isDeleted);
  } catch {
    return `${head}, which could not be read as a canvas.`;
  }
  const shown = els.filter((e) => !(e.type === "text" && typeof e.containerId === "string" && els.some((x) => x.id === e.containerId)));
  if (!shown.length) return `${head} is empty.`;
  const counts = new Map<string, number>();
  for (const e of shown) counts.set(String(e.type), (counts.get(String(e.type)) ?? 0) + 1);
  const byType = [...counts].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0])).map(([t, n]) => `${n} ${t}`).join(", ");
  const lines: string[] = [];
  let used = 0;
  for (const e of shown) {
    if (lines.length >= CANVAS_CONTEXT_ELEMENTS) break;
    const d = describeElement(e, els);
    const label = typeof d.text === "string" ? ` “${d.text.replace(/\s+/g, " ").slice(0, 80)}”` : "";
    const link = d.connects ? ` from ${(d.connects as { from: string | null }).from ?? "nothing"} to ${(d.connects as { to: string | null }).to ?? "nothing"}` : "";
    const line = `- ${String(d.id)} ${String(d.type)}${label} at ${d.x ?? 0},${d.y ?? 0}${link}`;
    if (used + line.length > CANVAS_CONTEXT_CHARS) break;
    lines.push(line);
    used += line.length + 1;
  }
  const rest = shown.length - lines.length;
  const more = rest > 0 ? `\n… and ${rest} more; describe_canvas with the path "${toolPath}" lists every element.` : "";
  return `${head}: ${shown.length} ${shown.length === 1 ? "element" : "elements"} (${byType}).\n${lines.join("\n")}${more}`;
}

const SHAPES = ["rectangle", "ellipse", "diamond", "text", "arrow", "line"];

function newElement(op: El, newId: () => string, now: number): El[] {
  const type = String(op.type ?? "");
  if (!SHAPES.includes(type)) throw new Error(`An added element's type must be one of ${SHAPES.join(", ")}.`);
  const id = typeof op.id === "string" && op.id ? op.id : newId();
  const base: El = {
    id, type, x: num(op.x) ?? 0, y: num(op.y) ?? 0, width: num(op.width) ?? (type === "text" ? 160 : 180), height: num(op.height) ?? (type === "text" ? 25 : 80),
    angle: 0, strokeColor: typeof op.strokeColor === "string" ? op.strokeColor : "#1e1e1e",
    backgroundColor: typeof op.backgroundColor === "string" ? op.backgroundColor : "transparent",
    seed: Math.floor(Math.random() * 2 ** 31), version: 1, versionNonce: Math.floor(Math.random() * 2 ** 31), isDeleted: false, updated: now,
    groupIds: [], boundElements: null, locked: false, link: null,
  };
  const text = typeof op.text === "string" ? op.text : null;
  if (type === "text") return [{ ...base, text: text ?? "", originalText: text ?? "", fontSize: 20, fontFamily: 1, textAlign: "left", verticalAlign: "top", containerId: null, lineHeight: 1.25, autoResize: true }];
  if (type === "arrow" || type === "line") {
    const from = typeof op.from === "string" ? op.from : null;
    const to = typeof op.to === "string" ? op.to : null;
    return [{
      ...base, points: [[0, 0], [num(op.width) ?? 120, num(op.height) ?? 0]], startArrowhead: null, endArrowhead: type === "arrow" ? "arrow" : null,
      startBinding: from ? { elementId: from, focus: 0, gap: 4 } : null, endBinding: to ? { elementId: to, focus: 0, gap: 4 } : null,
    }];
  }
  if (!text) return [base];
  const labelId = newId();
  return [
    { ...base, boundElements: [{ type: "text", id: labelId }] },
    { ...base, id: labelId, type: "text", text, originalText: text, fontSize: 20, fontFamily: 1, textAlign: "center", verticalAlign: "middle", containerId: id, lineHeight: 1.25, autoResize: true, boundElements: null },
  ];
}

const UPDATABLE = ["x", "y", "width", "height", "strokeColor", "backgroundColor", "text", "link"] as const;

// Applies the operations in order; an operation on an element that is not
// there fails the whole edit, so nothing is half applied.
export function applyCanvasOps(elements: readonly El[], ops: readonly El[], newId: () => string, now: number): El[] {
  let out = elements.map((e) => ({ ...e }));
  const live = (id: unknown) => out.find((e) => e.id === id && !e.isDeleted);
  for (const [i, op] of ops.entries()) {
    const kind = op.op ?? op.action;
    if (kind === "add") {
      const added = newElement(op, newId, now);
      if (live(added[0].id)) throw new Error(`Operation ${i + 1}: an element ${String(added[0].id)} exists already.`);
      out.push(...added);
      // An arrow's ends are known to the shapes they connect.
      for (const a of added) for (const end of ["startBinding", "endBinding"]) {
        const target = live((a[end] as El | null)?.elementId);
        if (target) target.boundElements = [...((target.boundElements as El[] | null) ?? []), { type: "arrow", id: a.id }];
      }
      continue;
    }
    const target = live(op.id);
    if (!target) throw new Error(`Operation ${i + 1}: no element with the id ${String(op.id)}.`);
    if (kind === "delete") {
      const gone = new Set([target.id, ...out.filter((e) => e.containerId === target.id).map((e) => e.id)]);
      out = out.filter((e) => !gone.has(e.id));
    } else if (kind === "update") {
      for (const k of UPDATABLE) {
        if (op[k] === undefined) continue;
        if (k === "text" && target.type !== "text") {
          const label = out.find((e) => e.containerId === target.id && e.type === "text");
          if (!label) throw new Error(`Operation ${i + 1}: the element ${String(target.id)} has no text.`);
          Object.assign(label, { text: op.text, originalText: op.text, version: Number(label.version ?? 1) + 1, updated: now });
          continue;
        }
        target[k] = k === "text" ? op[k] : k === "x" || k === "y" || k === "width" || k === "height" ? num(op[k]) ?? target[k] : op[k];
        if (k === "text") target.originalText = op[k];
      }
      target.version = Number(target.version ?? 1) + 1;
      target.updated = now;
    } else {
      throw new Error(`Operation ${i + 1}: "op" must be add, update or delete.`);
    }
  }
  return out;
}

// Draws a canvas as a PNG (in Base64); the drawing component is loaded only when asked.
export type CanvasRenderer = (scene: ReturnType<typeof parseCanvas>) => Promise<{ png: string; width: number; height: number }>;

const defaultRenderer: CanvasRenderer = async (scene) => (await import("../features/canvas/render")).renderCanvas(scene);

export function canvasTools(commands: Commands, root: () => string | null, newId: () => string = () => crypto.randomUUID(), now: () => number = Date.now, render: CanvasRenderer = defaultRenderer): McpTool[] {
  const read = async (path: string) => {
    const rootPath = root();
    if (!rootPath) throw new Error("No library is open in Orvanta.");
    const rel = canvasPath(path);
    const file = await commands.assistantReadFile({ rootPath, path: `notes/${rel}` });
    if (file.truncated) throw new Error(`The canvas ${rel} is too large to read whole.`);
    return { rootPath, rel, scene: parseCanvas(file.text, rel) };
  };
  return [
    {
      name: "describe_canvas",
      title: "Describe canvas",
      description: "The elements of a canvas (.excalidraw in the notes folder): id, type, position, size, text, colours and what arrows connect.",
      inputSchema: { type: "object", properties: { path: { type: "string", description: "Path relative to the notes folder" } }, required: ["path"] },
      write: false,
      async run(args) {
        const { rel, scene } = await read(String(args.path ?? ""));
        const els = (scene.elements as El[]).filter((e) => !e.isDeleted);
        // A shape's label is told with the shape.
        const shown = els.filter((e) => !(e.type === "text" && typeof e.containerId === "string" && els.some((x) => x.id === e.containerId)));
        return { path: `notes/${rel}`, elements: shown.map((e) => describeElement(e, els)) };
      },
    },
    {
      name: "render_canvas",
      title: "Render canvas",
      description: "Draws a canvas (.excalidraw in the notes folder) as a PNG picture and shows it to you with the result.",
      inputSchema: { type: "object", properties: { path: { type: "string", description: "Path relative to the notes folder" } }, required: ["path"] },
      write: false,
      async run(args): Promise<ImageResult> {
        const { rel, scene } = await read(String(args.path ?? ""));
        const live = (scene.elements as El[]).filter((e) => !e.isDeleted);
        if (!live.length) throw new Error(`The canvas notes/${rel} is empty.`);
        const picture = await render(scene);
        return { kind: "image-result", mediaType: "image/png", data: picture.png, text: `Rendered notes/${rel} as a PNG picture of ${picture.width}×${picture.height} pixels.` };
      },
    },
    {
      name: "edit_canvas",
      title: "Edit canvas",
      description: 'Changes a canvas by operations applied in order: {"op": "add", "type": "rectangle"|"ellipse"|"diamond"|"text"|"arrow"|"line", x, y, width, height, text, from, to (arrow ends: element ids)}, {"op": "update", "id", x, y, width, height, text, strokeColor, backgroundColor}, {"op": "delete", "id"}. Describe the canvas first. The user approves each change.',
      inputSchema: {
        type: "object",
        properties: { path: { type: "string" }, operations: { type: "array", items: { type: "object" } } },
        required: ["path", "operations"],
      },
      write: true,
      approveLabel: "Apply",
      approvalSummary: (a) => `Change the canvas ${String(a.path ?? "")}:\n${(Array.isArray(a.operations) ? a.operations : []).map((o) => JSON.stringify(o)).join("\n")}`,
      async run(args) {
        if (!Array.isArray(args.operations) || !args.operations.length) throw new Error('The argument "operations" must be a list of add, update and delete operations.');
        const { rootPath, rel, scene } = await read(String(args.path ?? ""));
        const elements = applyCanvasOps(scene.elements as El[], args.operations as El[], newId, now());
        await commands.assistantEditNote({ rootPath, path: rel, edits: null, content: serializeCanvas({ ...scene, elements }) });
        return `Applied ${args.operations.length} operation${args.operations.length === 1 ? "" : "s"} to notes/${rel}.`;
      },
    },
  ];
}
