// The kinds that one window shows at a time (a document, a note, a board, a
// graph, a list, a space, a forum): opening one that another window shows
// focuses that window and asks it, with "pl:activate-entity-tab", to activate
// its tab; nothing opens here unless that window is gone or the message fails.
// "pl:move-tab-here" hands a tab to another window the same way.
import { key, windowKey, type KV } from "../formats/prefs";
import { SINGLE_WINDOW_KINDS, isTabKind, type TabKind } from "../formats/tabs";
import type { TabsStore } from "../stores/tabs";
import type { Services } from "./services";

export const ACTIVATE_ENTITY_TAB = "pl:activate-entity-tab";
export const MOVE_TAB_HERE = "pl:move-tab-here";

export interface RoutingPort {
  label: string;
  kv: KV;
  // The library this window shows.
  root?: () => string | null;
  // The labels of the open windows.
  windows(): Promise<string[]>;
  focus(label: string): Promise<unknown>;
  // Brings this window forward: shown, restored and focused by the shell.
  raise(): Promise<unknown>;
  emitTo(label: string, event: string, payload: unknown): Promise<unknown>;
  listen<T>(event: string, handler: (payload: T) => void): () => void;
}

const TABS_KEY = key("library-tabs.v1");

// The label of another window whose stored tabs show this entity, if any. With a
// root, only a window whose tabs belong to that library counts.
export function windowShowing(kv: KV, ownLabel: string, kind: TabKind, entityKey: string, root: string | null = null): string | null {
  for (let i = 0; i < kv.length; i++) {
    const k = kv.key(i);
    if (!k || (k !== TABS_KEY && !k.startsWith(`${TABS_KEY}::`))) continue;
    const label = k === TABS_KEY ? "main" : k.slice(TABS_KEY.length + 2);
    if (label === ownLabel) continue;
    const owner = kv.getItem(windowKey("library-tabs-root.v1", label));
    if (root && owner !== null && owner !== root) continue;
    try {
      const v = JSON.parse(kv.getItem(k) ?? "null") as { tabs?: { kind?: unknown; entityKey?: unknown }[] } | null;
      if (v?.tabs?.some((t) => t.kind === kind && t.entityKey === entityKey)) return label;
    } catch {
      // A damaged record shows nothing.
    }
  }
  return null;
}

const entity = (p: unknown): { kind: TabKind; entityKey: string } | null => {
  const v = p as { kind?: unknown; entityKey?: unknown } | null;
  return v && isTabKind(v.kind) && typeof v.entityKey === "string" ? { kind: v.kind, entityKey: v.entityKey } : null;
};

export function installWindowRouting(tabs: TabsStore, port: RoutingPort): () => void {
  tabs.route = (kind, entityKey, opts) => {
    if (!SINGLE_WINDOW_KINDS.has(kind)) return false;
    const there = windowShowing(port.kv, port.label, kind, entityKey, port.root?.() ?? null);
    if (!there) return false;
    void (async () => {
      try {
        if (!(await port.windows()).includes(there)) throw new Error("gone");
        await port.focus(there);
        await port.emitTo(there, ACTIVATE_ENTITY_TAB, { kind, entityKey });
      } catch {
        tabs.openHere(kind, entityKey, opts);
      }
    })();
    return true;
  };
  const take = (p: unknown, preview: boolean) => {
    const e = entity(p);
    if (!e) return;
    tabs.openHere(e.kind, e.entityKey, preview ? {} : { preview: false });
    // A hidden or minimised window takes focus only once the shell shows it.
    void port.raise().catch((err: unknown) => console.warn("[windows] couldn't bring this window forward:", err));
  };
  const offs = [
    port.listen(ACTIVATE_ENTITY_TAB, (p) => take(p, true)),
    port.listen(MOVE_TAB_HERE, (p) => take(p, false)),
  ];
  return () => { tabs.route = null; offs.forEach((off) => off()); };
}

// Moves a tab to another open window: closed here first (not kept in the
// closed-tab history), reopened here when sending fails. Temporary splits stay.
export async function moveTabToWindow(tabs: TabsStore, port: RoutingPort, tabId: string, label: string): Promise<boolean> {
  const t = tabs.store.get().tabs.find((x) => x.id === tabId);
  if (!t || t.entityKey.startsWith("temp-space://")) return false;
  tabs.closeUnrecorded(tabId);
  try {
    if (!(await port.windows()).includes(label)) throw new Error("gone");
    await port.emitTo(label, MOVE_TAB_HERE, { kind: t.kind, entityKey: t.entityKey });
    await port.focus(label).catch(() => {});
    return true;
  } catch {
    tabs.openHere(t.kind, t.entityKey, { preview: false });
    return false;
  }
}

// The shell's window and event services for this window.
export function windowPort(s: Pick<Services, "host" | "kv" | "library" | "api">): RoutingPort {
  return {
    label: s.host.meta.label, kv: s.kv, root: () => s.library.store.get().root,
    windows: async () => {
      const v = await s.host.invoke<unknown>("plugin:window|get_all_windows");
      return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
    },
    focus: (label) => s.host.invoke("plugin:window|set_focus", { label }),
    raise: () => s.api.quickEntryRaise(),
    emitTo: (label, event, payload) => s.host.bridge.emitTo(label, event, payload),
    listen: (event, handler) => s.host.listen(event, handler),
  };
}
