// The commands a page offers the command palette while it is mounted in a tab.
// The palette reads them when it opens, so a page registers again whenever what
// it offers changes (a filter set or cleared).
import { useEffect, useRef } from "react";
import type { ContextGroup, TabsStore } from "../stores/tabs";

let order = 0;

export function useContextCommands(tabs: TabsStore, tabId: string | undefined, groups: ContextGroup[]): void {
  // The latest commands run, without registering again on every render.
  const latest = useRef(groups);
  latest.current = groups;
  const shape = JSON.stringify(groups.map((g) => [g.place, g.title, g.commands.map((c) => [c.title, c.keywords ?? ""])]));
  useEffect(() => {
    if (!tabId) return;
    const mine = {
      order: order++,
      groups: JSON.parse(shape) as [number, string, [string, string][]][],
    };
    const entry = {
      order: mine.order,
      groups: mine.groups.map(([place, title, commands], gi) => ({
        place, title,
        commands: commands.map(([t, keywords], ci) => ({ title: t, keywords, run: () => latest.current[gi]?.commands[ci]?.run() })),
      })),
    };
    const list = tabs.contextCommands.get(tabId) ?? [];
    tabs.contextCommands.set(tabId, [...list, entry]);
    return () => {
      const rest = (tabs.contextCommands.get(tabId) ?? []).filter((e) => e !== entry);
      if (rest.length) tabs.contextCommands.set(tabId, rest);
      else tabs.contextCommands.delete(tabId);
    };
  }, [tabs, tabId, shape]);
}

// The groups offered in a tab, by place and then in the order they were provided.
export function contextGroupsOf(tabs: TabsStore, tabId: string): ContextGroup[] {
  return (tabs.contextCommands.get(tabId) ?? [])
    .flatMap((e) => e.groups.map((g) => ({ g, order: e.order })))
    .sort((a, b) => a.g.place - b.g.place || a.order - b.order)
    .map((x) => x.g);
}
