// Files dragged onto a page from the file manager or another program. The web
// view hands the page either the files' addresses ("text/uri-list", file://
// URIs: the files are on this computer and are read where they are) or only
// their bytes (a File without a path): those are staged by the native side
// into a temporary folder first, and imported from there like a browsed file.
import { errorText, type Api } from "../bridge/api";

// One thing dropped: a file on disk, or bytes that must be staged first.
export type DroppedItem = { kind: "path"; path: string; name: string } | { kind: "bytes"; file: File; name: string };

// The path of a local file:// URI ("file:///home/a/b%20c.pdf", or with the host
// "localhost"), or null for any other address.
export function fileUriPath(uri: string): string | null {
  const m = /^file:\/\/(localhost)?(\/[^?#]*)$/i.exec(uri.trim());
  if (!m) return null;
  try {
    return decodeURIComponent(m[2]);
  } catch {
    return null;
  }
}

const baseName = (path: string) => path.split("/").filter(Boolean).pop() ?? path;

// The file:// URIs of a text (one per line, "#" lines are comments, as in
// text/uri-list); null when any line is something else.
export function fileUriList(text: string): string[] | null {
  const lines = text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l && !l.startsWith("#"));
  if (lines.length === 0) return null;
  const paths = lines.map(fileUriPath);
  return paths.every((p): p is string => p !== null) ? paths : null;
}

// Whether a drag carries files, so that the page shows itself as a drop target.
export function carriesFiles(dt: Pick<DataTransfer, "types"> | null): boolean {
  if (!dt) return false;
  const types = Array.from(dt.types ?? []);
  return types.includes("Files") || types.includes("text/uri-list");
}

// What a drop holds: the local paths when the web view gave them, else the files' bytes.
export function droppedItems(dt: Pick<DataTransfer, "files" | "getData"> | null): DroppedItem[] {
  if (!dt) return [];
  let uris: string[] | null = null;
  try {
    uris = fileUriList(dt.getData("text/uri-list") || "") ?? fileUriList(dt.getData("text/plain") || "");
  } catch {
    uris = null;
  }
  if (uris) return uris.map((path) => ({ kind: "path", path, name: baseName(path) }));
  return Array.from(dt.files ?? []).map((file) => ({ kind: "bytes", file, name: file.name }));
}

// Standard base64 with padding, as the staging command reads it.
export function toBase64(bytes: Uint8Array): string {
  let out = "";
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) out += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  return btoa(out);
}

async function bytesOf(file: File): Promise<Uint8Array> {
  if (typeof file.arrayBuffer === "function") return new Uint8Array(await file.arrayBuffer());
  return new Uint8Array(await new Response(file).arrayBuffer());
}

// The path to import a dropped item from: its own, or where its bytes were staged.
export async function localPathOf(api: Pick<Api, "stageDroppedFile">, item: DroppedItem): Promise<string> {
  if (item.kind === "path") return item.path;
  let bytes: Uint8Array;
  try {
    bytes = await bytesOf(item.file);
  } catch (err) {
    throw `The dropped file could not be read (${errorText(err)}).`;
  }
  return api.stageDroppedFile(item.name, toBase64(bytes));
}
