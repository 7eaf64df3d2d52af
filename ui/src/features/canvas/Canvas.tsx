// A drawing canvas over a ".excalidraw" file. The component keeps its own
// scene; this wrapper feeds it the file's scene, tells real edits apart from the
// component's housekeeping (selection, scrolling), and hands the file text on.
import { Excalidraw, getSceneVersion, restoreElements, restoreLibraryItems } from "@excalidraw/excalidraw";
import "@excalidraw/excalidraw/index.css";
import type { ExcalidrawImperativeAPI, LibraryItems } from "@excalidraw/excalidraw/types";
import { useEffect, useMemo, useRef } from "react";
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
}

type Files = Record<string, unknown>;

const keyOf = (elements: readonly unknown[], appState: { viewBackgroundColor?: string }, files: Files) =>
  `${getSceneVersion(elements as Parameters<typeof getSceneVersion>[0])}|${appState.viewBackgroundColor ?? ""}|${Object.keys(files).length}`;

function sceneKey(scene: CanvasScene): string {
  const elements = restoreElements(scene.elements as Parameters<typeof restoreElements>[0], null);
  return keyOf(elements, scene.appState as { viewBackgroundColor?: string }, scene.files);
}

export default function Canvas({ path, text, revision, theme, onChange, onSave, registerLibrary, viewport, onViewport }: CanvasProps) {
  const api = useRef<ExcalidrawImperativeAPI | null>(null);
  const scene = useMemo(() => parseCanvas(text, path), [revision]); // eslint-disable-line react-hooks/exhaustive-deps
  const baseline = useRef(sceneKey(scene));
  const shown = useRef(revision);
  const latest = useRef({ onChange, onSave, onViewport });
  latest.current = { onChange, onSave, onViewport };
  const scrollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => { if (scrollTimer.current) clearTimeout(scrollTimer.current); }, []);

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
        excalidrawAPI={(a) => { api.current = a; }}
        initialData={initialData}
        theme={theme}
        name={path.split("/").pop()?.replace(/\.excalidraw$/i, "")}
        UIOptions={{ canvasActions: { loadScene: false, saveToActiveFile: false, export: false, toggleTheme: null } }}
        onScrollChange={(scrollX, scrollY, zoom) => {
          if (scrollTimer.current) clearTimeout(scrollTimer.current);
          scrollTimer.current = setTimeout(() => latest.current.onViewport?.({ scrollX, scrollY, zoom: zoom.value }), 400);
        }}
        onChange={(elements, appState, files) => {
          const key = keyOf(elements, appState, files as Files);
          if (key === baseline.current) return;
          baseline.current = key;
          latest.current.onChange(serializeCanvas({ elements, appState: appState as unknown as Record<string, unknown>, files: files as Files }));
        }}
      />
    </div>
  );
}
