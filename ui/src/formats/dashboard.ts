// The dashboard's blocks and how the user arranged them: `dashboard-layout.v1`
// holds each column's order, `dashboard-hidden-sections.v1` the hidden blocks.

export type DashboardColumn = "main" | "side";

export const DASHBOARD_BLOCKS = [
  { id: "greeting", title: "Greeting", column: "main" },
  { id: "continue", title: "Continue reading", column: "main" },
  { id: "queue", title: "Reading queue", column: "main" },
  { id: "activity", title: "Recently added", column: "main" },
  { id: "glance", title: "At a glance", column: "side" },
  { id: "agenda", title: "Agenda", column: "side" },
  { id: "openreview", title: "OpenReview", column: "side" },
  { id: "graph", title: "Knowledge graph", column: "side" },
] as const satisfies readonly { id: string; title: string; column: DashboardColumn }[];

export type DashboardBlockId = (typeof DASHBOARD_BLOCKS)[number]["id"];

export interface DashboardLayout {
  main: string[];
  side: string[];
}

const known = new Set<string>(DASHBOARD_BLOCKS.map((b) => b.id));

// Each column in the stored order; blocks it does not name follow in their
// default column, unknown and repeated names are dropped.
export function arrangeBlocks(layout: DashboardLayout, hidden: readonly string[] = []): Record<DashboardColumn, DashboardBlockId[]> {
  const seen = new Set<string>();
  const out: Record<DashboardColumn, DashboardBlockId[]> = { main: [], side: [] };
  for (const col of ["main", "side"] as const) {
    for (const id of layout[col]) {
      if (!known.has(id) || seen.has(id)) continue;
      seen.add(id);
      out[col].push(id as DashboardBlockId);
    }
  }
  for (const b of DASHBOARD_BLOCKS) if (!seen.has(b.id)) out[b.column].push(b.id);
  const shown = (id: string) => !hidden.includes(id);
  return { main: out.main.filter(shown), side: out.side.filter(shown) };
}

// Moves a block one place up or down within its column, or to the other column.
export function moveBlock(layout: DashboardLayout, id: DashboardBlockId, move: "up" | "down" | "other"): DashboardLayout {
  const all = arrangeBlocks(layout);
  const col: DashboardColumn = all.main.includes(id) ? "main" : "side";
  const list = [...all[col]];
  const i = list.indexOf(id);
  if (move === "other") {
    const other: DashboardColumn = col === "main" ? "side" : "main";
    return { ...all, [col]: list.filter((x) => x !== id), [other]: [...all[other], id] } as DashboardLayout;
  }
  const j = move === "up" ? i - 1 : i + 1;
  if (j < 0 || j >= list.length) return { main: all.main, side: all.side };
  [list[i], list[j]] = [list[j], list[i]];
  return { ...all, [col]: list } as DashboardLayout;
}

export const blockTitle = (id: string): string => DASHBOARD_BLOCKS.find((b) => b.id === id)?.title ?? id;
