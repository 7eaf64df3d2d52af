// Drops from another program (a file manager, a browser's downloads). The web
// view gives the page such a drop without its data, so the native side takes
// it first, reads the files' addresses and tells the page what it found and
// where the drop landed. The drop then goes to the drop target under that
// point (an element marked `data-file-drop`: the library list, the Import
// field, Discover), which takes it as it takes a drop of the page's own.
import { useEffect, useRef } from "react";
import type { DroppedItem } from "./droppedFiles";
import type { NoticeInput } from "./notices";

export const FILES_DROPPED = "pl:main-window:files-dropped";
// The DOM event a drop target hears a drop by; its detail is a `FileDrop`.
export const FILE_DROP_EVENT = "pl:file-drop";

// What the native side tells: local files it can read (counted as picked, so
// the page may import them where they are), web addresses, and what it left out.
export type NativeDrop = {
  paths: string[];
  links: string[];
  skipped: { name: string; reason: string }[];
  x: number;
  y: number;
  width: number;
  height: number;
};

export type FileDrop = { items: DroppedItem[]; links: string[] };

const baseName = (path: string) => path.split("/").filter(Boolean).pop() ?? path;

// The drop target under the point; the native side counts in the view's
// pixels, the page in its own (they differ when the page is zoomed).
export function dropTargetAt(doc: Document, drop: Pick<NativeDrop, "x" | "y" | "width" | "height">): HTMLElement | null {
  const win = doc.defaultView;
  const sx = win && drop.width > 0 ? win.innerWidth / drop.width : 1;
  const sy = win && drop.height > 0 ? win.innerHeight / drop.height : 1;
  const el = doc.elementFromPoint(drop.x * sx, drop.y * sy);
  return (el?.closest("[data-file-drop]") as HTMLElement | null) ?? null;
}

function listOf(skipped: NativeDrop["skipped"]): string {
  return skipped.map((s) => `${s.name}: ${s.reason}`).join("\n");
}

// Hands the drop to its target, or says why nothing happens. True when a target took it.
export function deliverNativeDrop(doc: Document, drop: NativeDrop, notify: (n: NoticeInput) => void): boolean {
  const paths = Array.isArray(drop.paths) ? drop.paths : [];
  const links = Array.isArray(drop.links) ? drop.links : [];
  const skipped = Array.isArray(drop.skipped) ? drop.skipped : [];
  if (paths.length === 0 && links.length === 0) {
    notify({
      level: "warning", source: "Import", title: "Nothing to import",
      body: skipped.length ? `The drop held nothing this program can read.\n${listOf(skipped)}` : "The drop held no file.",
    });
    return false;
  }
  const target = dropTargetAt(doc, drop);
  if (!target) {
    notify({
      level: "warning", source: "Import", title: "Nothing was imported",
      body: "Drop files on the library list, the Import field or Discover to import them.",
    });
    return false;
  }
  if (skipped.length) {
    notify({
      level: "warning", source: "Import",
      title: skipped.length === 1 ? `${skipped[0].name} was left out` : `${skipped.length} of the dropped items were left out`,
      body: listOf(skipped),
    });
  }
  const detail: FileDrop = { items: paths.map((path) => ({ kind: "path", path, name: baseName(path) })), links };
  target.dispatchEvent(new CustomEvent<FileDrop>(FILE_DROP_EVENT, { detail }));
  return true;
}

// For the page's lifetime: every drop the native side takes reaches its target.
export function installNativeDrops(
  host: { listen: <T>(event: string, handler: (payload: T) => void) => unknown },
  doc: Document,
  notify: (n: NoticeInput) => void,
): void {
  host.listen<NativeDrop>(FILES_DROPPED, (drop) => { deliverNativeDrop(doc, drop, notify); });
}

// A drop target's element (give it `data-file-drop` too) and what it does with a drop.
export function useFileDrop<T extends HTMLElement>(onDrop: (drop: FileDrop) => void) {
  const ref = useRef<T | null>(null);
  const latest = useRef(onDrop);
  latest.current = onDrop;
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const heard = (e: Event) => latest.current((e as CustomEvent<FileDrop>).detail);
    el.addEventListener(FILE_DROP_EVENT, heard);
    return () => el.removeEventListener(FILE_DROP_EVENT, heard);
  });
  return ref;
}
