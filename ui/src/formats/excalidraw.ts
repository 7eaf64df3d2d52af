// Canvases (".excalidraw"): the drawing component's own scene format. Only the
// header is ours; elements, appState and files belong to the component.

export interface CanvasScene {
  type: "excalidraw";
  version: number;
  source: string;
  elements: unknown[];
  appState: Record<string, unknown>;
  files: Record<string, unknown>;
}

export class CanvasParseError extends Error {
  constructor(readonly path: string, reason: string) {
    super(`${path}: ${reason}`);
    this.name = "CanvasParseError";
  }
}

export function newCanvas(): CanvasScene {
  return { type: "excalidraw", version: 2, source: "paperloom", elements: [], appState: {}, files: {} };
}

export function newCanvasText(): string {
  return `${JSON.stringify(newCanvas(), null, 2)}\n`;
}

// An empty file is a canvas just created by the tree; anything else must be a
// scene, or the page shows an error and never writes over it.
export function parseCanvas(text: string, path: string): CanvasScene {
  if (!text.trim()) return newCanvas();
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (err) {
    throw new CanvasParseError(path, `not a canvas (${err instanceof Error ? err.message : String(err)})`);
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) throw new CanvasParseError(path, "not a canvas (expected an object)");
  const r = v as Record<string, unknown>;
  if (r.type !== undefined && r.type !== "excalidraw") throw new CanvasParseError(path, `not a canvas (type ${JSON.stringify(r.type)})`);
  if (r.elements !== undefined && !Array.isArray(r.elements)) throw new CanvasParseError(path, "not a canvas (elements is not a list)");
  const obj = (x: unknown) => (x && typeof x === "object" && !Array.isArray(x) ? (x as Record<string, unknown>) : {});
  return {
    ...r,
    type: "excalidraw",
    version: typeof r.version === "number" ? r.version : 2,
    source: typeof r.source === "string" ? r.source : "paperloom",
    elements: (r.elements as unknown[] | undefined) ?? [],
    appState: obj(r.appState),
    files: obj(r.files),
  };
}

// Only the parts of the editor state that belong in the file: the component's
// transient state (selection, open menus, collaborators) stays out, so saving
// after a click does not rewrite the file.
const KEPT_APP_STATE = ["viewBackgroundColor", "gridSize", "gridStep", "gridModeEnabled"] as const;

export function serializeCanvas(scene: { elements: readonly unknown[]; appState?: Record<string, unknown>; files?: Record<string, unknown> }): string {
  const appState: Record<string, unknown> = {};
  for (const k of KEPT_APP_STATE) if (scene.appState && scene.appState[k] !== undefined && scene.appState[k] !== null) appState[k] = scene.appState[k];
  const live = (scene.elements as { isDeleted?: boolean }[]).filter((e) => !e?.isDeleted);
  const used = new Set(live.map((e) => (e as { fileId?: string }).fileId).filter(Boolean) as string[]);
  const files: Record<string, unknown> = {};
  for (const [id, f] of Object.entries(scene.files ?? {})) if (used.has(id)) files[id] = f;
  return `${JSON.stringify({ type: "excalidraw", version: 2, source: "paperloom", elements: live, appState, files }, null, 2)}\n`;
}

// The shape-library items an "excalidraw:add-library" event carries: a list, a
// library file's record, or its text.
export function libraryItemsOf(payload: unknown): unknown[] {
  let v = payload;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return [];
    }
  }
  if (Array.isArray(v)) return v;
  if (v && typeof v === "object") {
    const r = v as { libraryItems?: unknown; library?: unknown; items?: unknown };
    for (const list of [r.libraryItems, r.library, r.items]) if (Array.isArray(list)) return list;
  }
  return [];
}
