// The window's embedded web views that can search their page. A view's find bar
// is opened by the shortcut of the view with the focus, or, from the window's own
// find key, by the one shown in the active tab.
export interface WebFindPane {
  open: () => void;
  shown: () => boolean;
}

export class WebFindTargets {
  private readonly panes = new Map<string, WebFindPane>();
  private focusedLabel: string | null = null;
  private readonly listeners = new Set<() => void>();

  register(label: string, pane: WebFindPane): () => void {
    this.panes.set(label, pane);
    this.changed();
    return () => {
      if (this.panes.get(label) !== pane) return;
      this.panes.delete(label);
      if (this.focusedLabel === label) this.focusedLabel = null;
      this.changed();
    };
  }

  // Told when a view comes or goes (the menu's Find follows).
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => { this.listeners.delete(fn); };
  }

  private changed(): void {
    for (const fn of this.listeners) fn();
  }

  anyShown(): boolean {
    for (const p of this.panes.values()) if (p.shown()) return true;
    return false;
  }

  focus(label: string): void {
    if (this.panes.has(label)) this.focusedLabel = label;
  }

  blur(label: string): void {
    if (this.focusedLabel === label) this.focusedLabel = null;
  }

  // The view with the focus, while it is still shown.
  focused(): string | null {
    const l = this.focusedLabel;
    return l && this.panes.get(l)?.shown() ? l : null;
  }

  openFocused(): boolean {
    const l = this.focused();
    if (!l) return false;
    this.panes.get(l)!.open();
    return true;
  }

  // The focused view, else the first one shown.
  openShown(): boolean {
    if (this.openFocused()) return true;
    for (const p of this.panes.values()) {
      if (p.shown()) {
        p.open();
        return true;
      }
    }
    return false;
  }
}
