// A drawing canvas over a ".excalidraw" file. The component keeps its own
// scene; this wrapper feeds it the file's scene, tells real edits apart from the
// component's housekeeping (selection, scrolling), and hands the file text on.
import { Excalidraw, getCommonBounds, getSceneVersion, getVisibleSceneBounds, restoreElements, restoreLibraryItems } from "@excalidraw/excalidraw";
import "@excalidraw/excalidraw/index.css";
import type { ExcalidrawImperativeAPI, LibraryItems } from "@excalidraw/excalidraw/types";
import { useEffect, useMemo, useRef, useState } from "react";
import { CanvasMinimap, type Bounds, type MinimapScene } from "./CanvasMinimap";
import { libraryItemsOf, parseCanvas, serializeCanvas, type CanvasScene } from "../../formats/excalidraw";

// The fonts travel with the pages (see vite.config.ts); the component must never
// reach out to a font server for them.
if (typeof window !== "undefined") (window as { EXCALIDRAW_ASSET_PATH?: string }).EXCALIDRAW_ASSET_PATH = "/excalidraw-assets/";

export interface CanvasProps {
  path: string;
  text: string;
  revision: number;
  theme: "light" | "dark";
  onChange: (text: string) => void;
  onSave: () => void;
  // Library items for the component's shape library, arriving while this canvas is in front.
  registerLibrary?: (add: (items: unknown) => void) => () => void;
  // Where the user left this canvas last time, and where they leave it now.
  viewport?: { scrollX: number; scrollY: number; zoom: number } | null;
  onViewport?: (v: { scrollX: number; scrollY: number; zoom: number }) => void;
  // The overview in the corner, and its switch.
  minimap?: boolean;
  onMinimap?: (on: boolean) => void;
}

type SceneElements = Parameters<typeof getCommonBounds>[0];
type ViewState = Parameters<typeof getVisibleSceneBounds>[0];

// What the overview draws: the bounds of every element that is not deleted, and the view.
export function minimapScene(elements: readonly { isDeleted?: boolean }[], appState: ViewState): MinimapScene {
  const live = elements.filter((e) => !e.isDeleted) as unknown as SceneElements;
  const bounds: Bounds[] = (live as unknown as SceneElements[number][]).map((e) => getCommonBounds([e]) as unknown as Bounds);
  return { elements: bounds, view: getVisibleSceneBounds(appState) as unknown as Bounds };
}

type Files = Record<string, unknown>;

const keyOf = (elements: readonly unknown[], appState: { viewBackgroundColor?: string }, files: Files) =>
  `${getSceneVersion(elements as Parameters<typeof getSceneVersion>[0])}|${appState.viewBackgroundColor ?? ""}|${Object.keys(files).length}`;

function sceneKey(scene: CanvasScene): string {
  const elements = restoreElements(scene.elements as Parameters<typeof restoreElements>[0], null);
  return keyOf(elements, scene.appState as { viewBackgroundColor?: string }, scene.files);
}

export default function Canvas({ path, text, revision, theme, onChange, onSave, registerLibrary, viewport, onViewport, minimap = false, onMinimap }: CanvasProps) {
  const api = useRef<ExcalidrawImperativeAPI | null>(null);
  const scene = useMemo(() => parseCanvas(text, path), [revision]); // eslint-disable-line react-hooks/exhaustive-deps
  const baseline = useRef(sceneKey(scene));
  const shown = useRef(revision);
  const latest = useRef({ onChange, onSave, onViewport });
  latest.current = { onChange, onSave, onViewport };
  const scrollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => { if (scrollTimer.current) clearTimeout(scrollTimer.current); }, []);
  // The overview follows the scene at most once a frame.
  const [mini, setMini] = useState<MinimapScene | null>(null);
  const miniFrame = useRef<number | null>(null);
  const latestScene = useRef<{ elements: readonly { isDeleted?: boolean }[]; appState: ViewState } | null>(null);
  useEffect(() => () => { if (miniFrame.current !== null) cancelAnimationFrame(miniFrame.current); }, []);
  const showMini = useRef(minimap);
  showMini.current = minimap;
  const redrawMini = () => {
    if (!showMini.current || miniFrame.current !== null) return;
    miniFrame.current = requestAnimationFrame(() => {
      miniFrame.current = null;
      const s = latestScene.current;
      if (s && showMini.current) setMini(minimapScene(s.elements, s.appState));
    });
  };
  useEffect(() => {
    const a = api.current;
    if (minimap && a) {
      latestScene.current = { elements: a.getSceneElements(), appState: a.getAppState() as unknown as ViewState };
      redrawMini();
    }
  }, [minimap]); // eslint-disable-line react-hooks/exhaustive-deps
  const centre = (x: number, y: number) => {
    const a = api.current;
    if (!a) return;
    const st = a.getAppState();
    const zoom = st.zoom.value;
    a.updateScene({ appState: { scrollX: st.width / (2 * zoom) - x, scrollY: st.height / (2 * zoom) - y } });
  };

  // A version reloaded from disk replaces the scene.
  useEffect(() => {
    if (revision === shown.current) return;
    shown.current = revision;
    baseline.current = sceneKey(scene);
    const a = api.current;
    if (!a) return;
    const elements = restoreElements(scene.elements as Parameters<typeof restoreElements>[0], null);
    const files = Object.values(scene.files) as Parameters<ExcalidrawImperativeAPI["addFiles"]>[0];
    if (files.length) a.addFiles(files);
    a.updateScene({ elements, appState: { viewBackgroundColor: (scene.appState.viewBackgroundColor as string | undefined) ?? "#ffffff" } });
  }, [revision, scene]);

  useEffect(() => {
    if (!registerLibrary) return;
    return registerLibrary((payload) => {
      const a = api.current;
      const items = libraryItemsOf(payload);
      if (!a || !items.length) return;
      void a.updateLibrary({ libraryItems: restoreLibraryItems(items as LibraryItems, "unpublished"), merge: true, openLibraryMenu: true });
    });
  }, [registerLibrary]);

  const initialData = useMemo(() => ({
    elements: restoreElements(scene.elements as Parameters<typeof restoreElements>[0], null),
    appState: { ...scene.appState, collaborators: new Map(), ...(viewport ? { scrollX: viewport.scrollX, scrollY: viewport.scrollY, zoom: { value: viewport.zoom as never } } : {}) },
    files: scene.files as never,
    scrollToContent: !viewport,
  }), []); // eslint-disable-line react-hooks/exhaustive-deps

  return (
    <div className="canvas-host" data-testid="note-canvas"
      onKeyDownCapture={(e) => {
        if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "s") {
          e.preventDefault();
          e.stopPropagation();
          latest.current.onSave();
        }
      }}>
      <Excalidraw
        excalidrawAPI={(a) => {
          api.current = a;
          if (showMini.current) {
            latestScene.current = { elements: a.getSceneElements(), appState: a.getAppState() as unknown as ViewState };
            redrawMini();
          }
        }}
        initialData={initialData}
        theme={theme}
        name={path.split("/").pop()?.replace(/\.excalidraw$/i, "")}
        UIOptions={{ canvasActions: { loadScene: false, saveToActiveFile: false, export: false, toggleTheme: null } }}
        onScrollChange={(scrollX, scrollY, zoom) => {
          const a = api.current;
          if (a) {
            latestScene.current = { elements: a.getSceneElements(), appState: a.getAppState() as unknown as ViewState };
            redrawMini();
          }
          if (scrollTimer.current) clearTimeout(scrollTimer.current);
          scrollTimer.current = setTimeout(() => latest.current.onViewport?.({ scrollX, scrollY, zoom: zoom.value }), 400);
        }}
        onChange={(elements, appState, files) => {
          latestScene.current = { elements, appState: appState as unknown as ViewState };
          redrawMini();
          const key = keyOf(elements, appState, files as Files);
          if (key === baseline.current) return;
          baseline.current = key;
          latest.current.onChange(serializeCanvas({ elements, appState: appState as unknown as Record<string, unknown>, files: files as Files }));
        }}
      />
      {onMinimap && (
        <button className={`btn small canvas-minimap-toggle ${theme}`} id="canvas-minimap-toggle" aria-pressed={minimap}
          title={minimap ? "Hide the overview of the canvas" : "Show an overview of the canvas"} onClick={() => onMinimap(!minimap)}>
          {minimap ? "Hide overview" : "Overview"}
        </button>
      )}
      {minimap && mini && <CanvasMinimap scene={mini} theme={theme} onCentre={centre} />}
    </div>
  );
}
