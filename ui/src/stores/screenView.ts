// What the active tab shows, as the assistant is told it with a question.
import type { PaperRow } from "../bridge/api";
import type { Tab } from "../formats/tabs";
import type { ScreenView } from "./assistantPrompt";

export function screenView(tab: Tab | undefined, rows: readonly PaperRow[], root: string | null): ScreenView {
  if (!tab) return null;
  const rel = (p: string) => (root && p.startsWith(`${root}/`) ? p.slice(root.length + 1) : p);
  if (tab.kind === "paper") {
    const row = rows.find((r) => r.id === tab.entityKey);
    return { kind: "paper", id: tab.entityKey, title: row?.title ?? null, authors: row?.authors ?? [] };
  }
  if (tab.kind === "note") return { kind: /\.excalidraw$/i.test(tab.entityKey) ? "canvas" : "note", path: rel(tab.entityKey) };
  if (tab.kind === "folder") return { kind: "project", path: rel(tab.entityKey) };
  return null;
}
