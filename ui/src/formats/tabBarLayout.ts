// `tab-bar-layout.v1`: where the tabs are and how they behave: `orientation`
// ("horizontal" along the top, or "vertical" in a column at the side),
// `verticalWidth` (the column's width, 220, held in 160 to 480), `overflowMode`
// (tabs that do not fit the top bar "scroll", or "wrap" onto more rows) and
// `verticalHidden` (the side column folded to its buttons).
export interface TabBarLayout {
  orientation: "horizontal" | "vertical";
  verticalWidth: number;
  overflowMode: "scroll" | "wrap";
  verticalHidden: boolean;
}

export const VERTICAL_WIDTH = { defaultPx: 220, min: 160, max: 480 } as const;

export const DEFAULT_TAB_BAR: TabBarLayout = { orientation: "horizontal", verticalWidth: VERTICAL_WIDTH.defaultPx, overflowMode: "scroll", verticalHidden: false };

export function holdVerticalWidth(px: number): number {
  return Math.round(Math.min(VERTICAL_WIDTH.max, Math.max(VERTICAL_WIDTH.min, px)));
}

export function restoreTabBar(v: unknown): TabBarLayout | undefined {
  if (!v || typeof v !== "object" || Array.isArray(v)) return undefined;
  const o = v as Record<string, unknown>;
  const n = typeof o.verticalWidth === "number" && Number.isFinite(o.verticalWidth) ? holdVerticalWidth(o.verticalWidth) : VERTICAL_WIDTH.defaultPx;
  return {
    orientation: o.orientation === "vertical" ? "vertical" : "horizontal",
    verticalWidth: n,
    overflowMode: o.overflowMode === "wrap" ? "wrap" : "scroll",
    verticalHidden: o.verticalHidden === true,
  };
}
