import { useEffect, useState } from "react";
import { formatAccelerator, pressedKey, type KeyPress } from "../../../lib/accelerator";
import { useStore } from "../../../lib/store";
import { useServices } from "../../services";
import { Section } from "../controls";
import type { SettingsPane } from "../registry";

const NAMES: Record<string, string> = { arrowright: "Right", arrowleft: "Left", arrowup: "Up", arrowdown: "Down", delete: "Del", enter: "Return", " ": "Space", "+": "Plus", tab: "Tab" };
const MODIFIERS = new Set(["control", "shift", "alt", "meta", "os", "altgraph"]);

// The accelerator a key press stands for, written as the defaults are
// ("CmdOrCtrl+Shift+K"); null while only modifiers are held.
export function acceleratorOfPress(e: KeyPress, mac: boolean): string | null {
  const k = pressedKey(e);
  if (MODIFIERS.has(e.key.toLowerCase())) return null;
  const parts: string[] = [];
  const cmdOrCtrl = mac ? e.metaKey : e.ctrlKey;
  if (cmdOrCtrl) parts.push("CmdOrCtrl");
  if (mac ? e.ctrlKey : e.metaKey) parts.push(mac ? "Ctrl" : "Meta");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  parts.push(NAMES[k] ?? (k.length === 1 ? k.toUpperCase() : k[0].toUpperCase() + k.slice(1)));
  return parts.join("+");
}

function KeyboardShortcuts() {
  const s = useServices();
  const lib = useStore(s.library.store);
  const bindings = lib.workspace?.shortcuts ?? {};
  const [recording, setRecording] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const actions = [...s.shortcuts.list()].sort((a, b) => a.category.localeCompare(b.category));
  const bind = (action: string, accelerator: string) => {
    setProblem(null);
    void s.library.mutate({ type: "setShortcutBinding", action, accelerator }, (w) => ({ ...w, shortcuts: { ...w.shortcuts, [action]: accelerator } }))
      .catch(() => setProblem("Couldn't save the shortcut."));
  };
  useEffect(() => {
    if (!recording) return;
    // The registry stays still while a new binding is being pressed.
    s.shortcuts.suspended = true;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === "Escape") return setRecording(null);
      if ((e.key === "Backspace" || e.key === "Delete") && !e.ctrlKey && !e.metaKey && !e.altKey) {
        bind(recording, "");
        return setRecording(null);
      }
      const accel = acceleratorOfPress(e, s.mac);
      if (!accel) return;
      const taken = s.shortcuts.list().find((a) => a.id !== recording && s.shortcuts.acceleratorOf(a).toLowerCase() === accel.toLowerCase());
      bind(recording, accel);
      if (taken) setProblem(`${formatAccelerator(accel, s.mac)} was also “${taken.label}”; the first in the list runs.`);
      setRecording(null);
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      s.shortcuts.suspended = false;
    };
  }, [recording]); // eslint-disable-line react-hooks/exhaustive-deps
  let category = "";
  return (
    <Section title="Shortcuts" description={lib.root ? "Click a shortcut and press the new keys; Backspace removes it, Escape keeps it. Your shortcuts are kept with the library." : "Open a library to change shortcuts: they are kept with it."}>
      {problem && <p className="form-error small" role="alert">{problem}</p>}
      <table className="settings-table" id="settings-shortcuts">
        <tbody>
          {actions.map((a) => {
            const heading = a.category !== category ? (category = a.category) : null;
            const accel = bindings[a.id] ?? a.defaultAccelerator;
            const custom = bindings[a.id] !== undefined && bindings[a.id] !== a.defaultAccelerator;
            return [
              heading && <tr key={`h-${heading}`}><th colSpan={3}>{heading}</th></tr>,
              <tr key={a.id} data-action={a.id}>
                <td>{a.label}</td>
                <td>
                  <button className={`kbd-btn ${recording === a.id ? "recording" : ""}`} disabled={!lib.root} onClick={() => setRecording(recording === a.id ? null : a.id)}
                    aria-label={`Shortcut of ${a.label}`}>
                    {recording === a.id ? "Press keys…" : accel ? <kbd>{formatAccelerator(accel, s.mac)}</kbd> : <span className="muted small">None</span>}
                  </button>
                </td>
                <td>{custom && <button className="btn link small" onClick={() => bind(a.id, a.defaultAccelerator)}>Default</button>}</td>
              </tr>,
            ];
          })}
        </tbody>
      </table>
    </Section>
  );
}

export const pane: SettingsPane = { id: "shortcuts", title: "Keyboard shortcuts", group: "Application", keywords: "keys accelerator hotkey binding", commands: ["workspace_mutate"], Pane: KeyboardShortcuts };
