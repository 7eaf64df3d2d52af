// "pl:active-workspace:" and a library root: the id of the space last active in
// that library, so that "Go to spaces" returns to it once its tab is closed or
// the library is opened again.
import { safeGet, type KV } from "../formats/prefs";
import type { SpaceFile } from "./spaces";
import type { TabsStore } from "./tabs";

export const activeSpaceKey = (root: string): string => `pl:active-workspace:${root}`;

export function lastActiveSpace(kv: KV, root: string, files: readonly SpaceFile[]): SpaceFile | null {
  const id = safeGet(kv, activeSpaceKey(root));
  return id ? (files.find((f) => f.doc?.id === id) ?? null) : null;
}

// Notes the space of the active tab whenever a saved space becomes active.
export function followActiveSpace(kv: KV, tabs: TabsStore, root: () => string | null, files: () => readonly SpaceFile[], onFiles: (fn: () => void) => () => void): () => void {
  let last: string | null = null;
  const note = () => {
    const r = root();
    const t = tabs.active();
    if (!r || t?.kind !== "space") return;
    const id = files().find((f) => f.path === t.entityKey)?.doc?.id;
    if (!id || id === last) return;
    last = id;
    try {
      kv.setItem(activeSpaceKey(r), id);
    } catch {
      // No storage: not remembered.
    }
  };
  const offTabs = tabs.store.subscribe(note);
  // A space's file is read after its tab opens.
  const offFiles = onFiles(note);
  return () => { offTabs(); offFiles(); };
}
