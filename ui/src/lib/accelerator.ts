// Keyboard accelerators such as "CmdOrCtrl+Shift+T": parsing and matching key presses.

export interface Accel {
  alt: boolean;
  ctrl: boolean;
  meta: boolean;
  shift: boolean;
  key: string;
}

const KEY_NAMES: Record<string, string> = {
  right: "arrowright", left: "arrowleft", up: "arrowup", down: "arrowdown", esc: "escape", del: "delete",
  return: "enter", space: " ", plus: "+",
};

export function parseAccelerator(text: string, mac: boolean): Accel | null {
  if (!text.trim()) return null;
  const a: Accel = { alt: false, ctrl: false, meta: false, shift: false, key: "" };
  // "+" itself may be the key ("Ctrl++" is written "Ctrl+Plus", but accept both).
  const parts = text.replace(/\+\+$/, "+plus").split("+").map((p) => p.trim().toLowerCase());
  for (const p of parts) {
    if (p === "alt" || p === "option") a.alt = true;
    else if (p === "ctrl" || p === "control") a.ctrl = true;
    else if (p === "cmd" || p === "command" || p === "meta") a.meta = true;
    else if (p === "shift") a.shift = true;
    else if (p === "cmdorctrl" || p === "commandorcontrol" || p === "mod") {
      if (mac) a.meta = true;
      else a.ctrl = true;
    } else a.key = KEY_NAMES[p] ?? p;
  }
  return a.key ? a : null;
}

export interface KeyPress {
  key: string;
  code: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

// Letters and digits come from the physical key, so that Shift+1 still reads "1".
export function pressedKey(e: KeyPress): string {
  const m = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(e.code);
  if (m) return (m[1] ?? m[2]).toLowerCase();
  return e.key.toLowerCase();
}

export function matches(a: Accel, e: KeyPress): boolean {
  return a.alt === e.altKey && a.ctrl === e.ctrlKey && a.meta === e.metaKey && a.shift === e.shiftKey && a.key === pressedKey(e);
}

export function formatAccelerator(text: string, mac: boolean): string {
  const a = parseAccelerator(text, mac);
  if (!a) return "";
  const parts = [a.ctrl && "Ctrl", a.alt && (mac ? "⌥" : "Alt"), a.shift && (mac ? "⇧" : "Shift"), a.meta && (mac ? "⌘" : "Meta")].filter(Boolean) as string[];
  const names: Record<string, string> = { arrowright: "→", arrowleft: "←", arrowup: "↑", arrowdown: "↓", escape: "Esc", " ": "Space", tab: "Tab", enter: "Enter", "\\": "\\" };
  parts.push(names[a.key] ?? a.key.toUpperCase());
  return parts.join(mac ? "" : "+");
}

export interface ShortcutAction {
  id: string;
  category: string;
  label: string;
  description?: string;
  defaultAccelerator: string;
  when?: () => boolean;
  run: () => void;
}

export class ShortcutRegistry {
  private readonly actions: ShortcutAction[] = [];
  bindings: Record<string, string> = {};
  suspended = false;

  constructor(private readonly mac: boolean) {}

  register(action: ShortcutAction): () => void {
    this.actions.push(action);
    return () => {
      const i = this.actions.indexOf(action);
      if (i >= 0) this.actions.splice(i, 1);
    };
  }

  list(): readonly ShortcutAction[] {
    return this.actions;
  }

  acceleratorOf(a: ShortcutAction): string {
    return this.bindings[a.id] ?? a.defaultAccelerator;
  }

  // Returns whether the press was consumed. A press inside a text field without
  // Ctrl or Meta is left to the field.
  handle(e: KeyPress, inTextField: boolean): boolean {
    if (this.suspended) return false;
    if (inTextField && !e.ctrlKey && !e.metaKey) return false;
    // A text field keeps the find combination for its own find.
    if (inTextField && (this.mac ? e.metaKey : e.ctrlKey) && !e.altKey && !e.shiftKey && pressedKey(e) === "f") return false;
    for (const a of this.actions) {
      const accel = parseAccelerator(this.acceleratorOf(a), this.mac);
      if (!accel || !matches(accel, e)) continue;
      if (a.when && !a.when()) continue;
      a.run();
      return true;
    }
    return false;
  }
}
