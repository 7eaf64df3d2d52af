import { describe, expect, it } from "vitest";
import type { DocumentList, WorkspaceAction, WorkspaceState } from "../bridge/api";
import { newList } from "./Workspace";

const list = (id: string, order: number): DocumentList => ({ id, name: id, pinned: false, order, items: [], createdAt: 1, updatedAt: 1 });

// The shape native createList gives the new list (app/workspace/actions.cc).
async function localCopy(lists: DocumentList[]) {
  const state: WorkspaceState = { schemaVersion: 5, workspaces: [], folders: [], lists, shortcuts: {}, settings: { theme: "dark" } };
  let made: WorkspaceState | null = null;
  let sent: WorkspaceAction | null = null;
  const library = {
    mutate: async (action: WorkspaceAction, local?: (w: WorkspaceState) => WorkspaceState) => {
      sent = action;
      made = local ? local(state) : null;
    },
  };
  await newList(library as unknown as Parameters<typeof newList>[0], "  Thesis  ");
  return { made: made as WorkspaceState | null, sent: sent as WorkspaceAction | null };
}

describe("a new list's local copy", () => {
  it.each([
    { lists: [], order: 0 },
    { lists: [list("a", 0), list("b", 1)], order: 2 },
    // A deleted list leaves a gap: the new one still goes after the highest order.
    { lists: [list("a", 0), list("c", 2)], order: 3 },
  ])("is the list the native side makes after $lists.length lists", async ({ lists, order }) => {
    const { made, sent } = await localCopy(lists);
    const created = made!.lists.at(-1)!;
    expect(sent).toMatchObject({ type: "createList", id: created.id, name: "Thesis", createdAt: created.createdAt });
    expect(created).toEqual({ id: created.id, name: "Thesis", pinned: false, order, items: [], createdAt: created.createdAt, updatedAt: created.createdAt });
    // The native side leaves the key out when a list has no icon.
    expect("icon" in created).toBe(false);
  });
});
