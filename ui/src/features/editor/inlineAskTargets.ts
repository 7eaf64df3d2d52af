// The note editors that can open the inline assistant, so that the window's
// shortcut opens it in the one that has the keyboard focus.
export interface InlineAskTarget {
  el: HTMLElement;
  open: () => void;
}

const targets = new Set<InlineAskTarget>();

export function addInlineAskTarget(t: InlineAskTarget): () => void {
  targets.add(t);
  return () => void targets.delete(t);
}

export function focusedInlineAskTarget(): InlineAskTarget | null {
  const active = typeof document !== "undefined" ? document.activeElement : null;
  if (!active) return null;
  for (const t of targets) if (t.el.contains(active)) return t;
  return null;
}
