// What File ▸ Export offers: the page of the window's active tab says which
// formats it can export now and carries out the one chosen. Only a shown page
// makes an offer, and its offer goes when it is hidden or gone.
import { useEffect, useRef } from "react";

export interface MenuExportItem { id: string; label: string }

interface Offer { owner: object; items: MenuExportItem[]; run: (id: string) => void }

let current: Offer | null = null;
const listeners = new Set<() => void>();
const notify = () => { for (const l of [...listeners]) l(); };

export const menuExports = {
  items(): MenuExportItem[] { return current ? current.items.map((i) => ({ id: i.id, label: i.label })) : []; },
  // Carries out a chosen entry; false when the active page offers no such entry.
  run(id: string): boolean {
    if (!current || !current.items.some((i) => i.id === id)) return false;
    current.run(id);
    return true;
  },
  offer(owner: object, items: MenuExportItem[], run: (id: string) => void): () => void {
    current = { owner, items, run };
    notify();
    return () => {
      if (current?.owner !== owner) return;
      current = null;
      notify();
    };
  },
  subscribe(fn: () => void): () => void {
    listeners.add(fn);
    return () => { listeners.delete(fn); };
  },
};

// Offers `items` while `shown` holds; `run` is always the latest one given.
export function useMenuExport(shown: boolean, items: readonly MenuExportItem[], run: (id: string) => void): void {
  const runRef = useRef(run);
  runRef.current = run;
  const key = JSON.stringify(items);
  useEffect(() => {
    if (!shown) return;
    const owner = {};
    return menuExports.offer(owner, JSON.parse(key) as MenuExportItem[], (id) => runRef.current(id));
  }, [shown, key]);
}
