// The rows the settings panes are made of, and the one way they write a
// preference: through the services' storage (which tells the other windows),
// then this window's own views are told to read their settings again.
import { useState, type ReactNode } from "react";
import { readPref, writePref, type PrefName, type PrefValue } from "../../formats/prefs";
import { useStore } from "../../lib/store";
import { applyTheme } from "../../lib/theme";
import { useServices, type Services } from "../services";

export function settingsChanged(s: Services): void {
  if (typeof document !== "undefined") applyTheme(s.kv);
  s.ui.set((u) => ({ ...u, settingsVersion: u.settingsVersion + 1 }));
}

export function usePref<N extends PrefName>(name: N): [PrefValue<N>, (v: PrefValue<N>) => void] {
  const s = useServices();
  // Read again whenever this or another window changed the settings.
  useStore(s.ui).settingsVersion;
  const value = readPref(s.kv, name);
  return [value, (v) => {
    writePref(s.kv, name, v);
    settingsChanged(s);
  }];
}

export function Section({ title, children, description }: { title: string; description?: ReactNode; children: ReactNode }) {
  return (
    <section className="settings-section" aria-label={title}>
      <h3>{title}</h3>
      {description && <p className="muted small">{description}</p>}
      {children}
    </section>
  );
}

export function Row({ label, hint, children, htmlFor }: { label: string; hint?: ReactNode; htmlFor?: string; children: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-label">
        <label htmlFor={htmlFor}>{label}</label>
        {hint && <span className="muted small">{hint}</span>}
      </div>
      <div className="settings-control">{children}</div>
    </div>
  );
}

export function Toggle({ id, label, hint, checked, onChange, disabled }: { id: string; label: string; hint?: ReactNode; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <Row label={label} hint={hint} htmlFor={id}>
      <input id={id} type="checkbox" role="switch" className="toggle" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
    </Row>
  );
}

export function PrefToggle({ id, name, label, hint }: { id: string; name: PrefName; label: string; hint?: ReactNode }) {
  const [v, set] = usePref(name);
  return <Toggle id={id} label={label} hint={hint} checked={v as boolean} onChange={(x) => set(x as PrefValue<typeof name>)} />;
}

export function Choice<T extends string>({ id, label, hint, value, options, onChange }: { id: string; label: string; hint?: ReactNode; value: T; options: readonly (readonly [T, string])[]; onChange: (v: T) => void }) {
  return (
    <Row label={label} hint={hint} htmlFor={id}>
      <select id={id} className="input small" value={value} onChange={(e) => onChange(e.target.value as T)}>
        {options.map(([v, text]) => <option key={v} value={v}>{text}</option>)}
      </select>
    </Row>
  );
}

// A number that is written when the field is left or Enter is pressed, and
// shown clamped as the preference reads it back.
export function NumberRow({ id, label, hint, value, min, max, step = 1, onChange, unit }: { id: string; label: string; hint?: ReactNode; value: number; min: number; max: number; step?: number; unit?: string; onChange: (v: number) => void }) {
  const [text, setText] = useState<string | null>(null);
  const commit = () => {
    if (text === null) return;
    const n = Number(text);
    if (text.trim() !== "" && Number.isFinite(n)) onChange(n);
    setText(null);
  };
  return (
    <Row label={label} hint={hint} htmlFor={id}>
      <span className="row">
        <input id={id} className="input small number" type="number" min={min} max={max} step={step} value={text ?? String(value)}
          onChange={(e) => setText(e.target.value)} onBlur={commit} onKeyDown={(e) => { if (e.key === "Enter") commit(); }} />
        {unit && <span className="muted small">{unit}</span>}
      </span>
    </Row>
  );
}

export function ErrorLine({ text }: { text: string | null }) {
  return text ? <p className="form-error small" role="alert">{text}</p> : null;
}
