// The side pane ("space-panel.v1"): a page or a space kept beside (or under)
// the tabs, shown and hidden with "Toggle pinned space pane".
import { isTabKind, type Tab, type TabKind } from "./tabs";
import { isSplitTab } from "./splits";

export interface PinnedView {
  kind: TabKind;
  entityKey: string;
}

export interface SpacePanel {
  open: boolean;
  placement: "right" | "bottom";
  width: number;
  height: number;
  pinnedSpacePath: string | null;
  pinnedView: PinnedView | null;
}

export const PANEL_WIDTH = { default: 480, min: 280, max: 1200 } as const;
export const PANEL_HEIGHT = { default: 360, min: 180, max: 900 } as const;

export const DEFAULT_SPACE_PANEL: SpacePanel = {
  open: false, placement: "right", width: PANEL_WIDTH.default, height: PANEL_HEIGHT.default, pinnedSpacePath: null, pinnedView: null,
};

const clamp = (v: unknown, r: { default: number; min: number; max: number }) => {
  const n = typeof v === "number" && Number.isFinite(v) ? Math.round(v) : r.default;
  return Math.min(r.max, Math.max(r.min, n));
};

export function restoreSpacePanel(v: unknown): SpacePanel {
  if (!v || typeof v !== "object" || Array.isArray(v)) return DEFAULT_SPACE_PANEL;
  const r = v as Record<string, unknown>;
  const view = r.pinnedView as Record<string, unknown> | null | undefined;
  const pinnedView = view && typeof view === "object" && isTabKind(view.kind) && view.kind !== "space" && typeof view.entityKey === "string"
    ? { kind: view.kind, entityKey: view.entityKey } : null;
  const pinnedSpacePath = typeof r.pinnedSpacePath === "string" && r.pinnedSpacePath.endsWith(".space") ? r.pinnedSpacePath : null;
  return {
    open: r.open === true,
    placement: r.placement === "bottom" ? "bottom" : "right",
    width: clamp(r.width, PANEL_WIDTH),
    height: clamp(r.height, PANEL_HEIGHT),
    // One thing at a time; a space wins over a page.
    pinnedSpacePath,
    pinnedView: pinnedSpacePath ? null : pinnedView,
  };
}

export function parseSpacePanel(raw: string | null): SpacePanel {
  if (raw === null) return DEFAULT_SPACE_PANEL;
  try {
    return restoreSpacePanel(JSON.parse(raw));
  } catch {
    return DEFAULT_SPACE_PANEL;
  }
}

// Null when the pane is as it is by default: the key is then removed.
export function serializeSpacePanel(p: SpacePanel): string | null {
  const r = restoreSpacePanel(p);
  const text = JSON.stringify(r);
  return text === JSON.stringify(DEFAULT_SPACE_PANEL) ? null : text;
}

// A temporary split lives in its window's tabs only, so it cannot leave them.
export const canPin = (t: Pick<Tab, "kind" | "entityKey">) => !isSplitTab(t);

// What the pane shows, as a tab would.
export function pinnedTab(p: SpacePanel): PinnedView | null {
  if (p.pinnedSpacePath) return { kind: "space", entityKey: p.pinnedSpacePath };
  return p.pinnedView;
}

// Puts a tab's entity in the pane and opens it; what was there before is handed back.
export function pin(p: SpacePanel, t: Pick<Tab, "kind" | "entityKey">): { panel: SpacePanel; previous: PinnedView | null } {
  const previous = pinnedTab(p);
  const space = t.kind === "space";
  return {
    panel: { ...p, open: true, pinnedSpacePath: space ? t.entityKey : null, pinnedView: space ? null : { kind: t.kind, entityKey: t.entityKey } },
    previous: previous && !(previous.kind === t.kind && previous.entityKey === t.entityKey) ? previous : null,
  };
}

export function unpin(p: SpacePanel): SpacePanel {
  return { ...p, open: false, pinnedSpacePath: null, pinnedView: null };
}

export function resize(p: SpacePanel, delta: number): SpacePanel {
  return p.placement === "right"
    ? { ...p, width: clamp(p.width + delta, PANEL_WIDTH) }
    : { ...p, height: clamp(p.height + delta, PANEL_HEIGHT) };
}
