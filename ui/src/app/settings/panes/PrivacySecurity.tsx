import { useState } from "react";
import { errorText } from "../../../bridge/api";
import { readPref } from "../../../formats/prefs";
import { useServices } from "../../services";
import { Choice, ErrorLine, Row, Section, Toggle, usePref } from "../controls";
import type { SettingsPane } from "../registry";

export const MIN_PASSCODE_DIGITS = 4;

// The two entries of a new passcode: digits only, at least four, the same twice.
export function passcodeProblem(first: string, second: string): string | null {
  if (!new RegExp(`^\\d{${MIN_PASSCODE_DIGITS},}$`).test(first)) return `Use at least ${MIN_PASSCODE_DIGITS} digits.`;
  if (first !== second) return "Passcodes don't match.";
  return null;
}

function PrivacySecurity() {
  const s = useServices();
  const [enabled, setEnabled] = usePref("appLockEnabled");
  const [grace, setGrace] = usePref("appLockGrace");
  const [privacy, setPrivacy] = usePref("appLockPrivacyScreen");
  const [setting, setSetting] = useState(false);
  const [first, setFirst] = useState("");
  const [second, setSecond] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The window is kept out of screenshots and screen sharing while both are on.
  const secure = (lock: boolean, cover: boolean) => void s.api.setSecureWindow(lock && cover).catch(() => {});

  const save = async () => {
    const p = passcodeProblem(first, second);
    setProblem(p);
    if (p) return;
    setBusy(true);
    try {
      await s.api.setPasscode(first);
      setEnabled(true);
      secure(true, readPref(s.kv, "appLockPrivacyScreen"));
      setSetting(false);
      setFirst("");
      setSecond("");
    } catch {
      setProblem("Couldn't save the passcode. Try again.");
    } finally {
      setBusy(false);
    }
  };
  const turnOff = async () => {
    setProblem(null);
    try {
      await s.api.clearPasscode();
      setEnabled(false);
      secure(false, privacy);
    } catch (err) {
      setProblem(`Couldn't turn the lock off: ${errorText(err)}`);
    }
  };
  return (
    <Section title="App lock" description="Orvanta asks for a passcode when it starts and after it was in the background. The passcode is kept in the system keychain.">
      <Toggle id="settings-app-lock" label="Lock with a passcode" checked={enabled || setting}
        onChange={(v) => { if (v) { setSetting(true); setProblem(null); } else if (setting && !enabled) setSetting(false); else void turnOff(); }} />
      {setting && (
        <form className="settings-inline-form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
          <input id="settings-passcode" className="input small" type="password" inputMode="numeric" autoComplete="new-password" placeholder="New passcode" aria-label="New passcode"
            value={first} onChange={(e) => setFirst(e.target.value.replace(/\D/g, ""))} autoFocus />
          <input id="settings-passcode-again" className="input small" type="password" inputMode="numeric" autoComplete="new-password" placeholder="Once more" aria-label="Passcode once more"
            value={second} onChange={(e) => setSecond(e.target.value.replace(/\D/g, ""))} />
          <button className="btn small primary" id="settings-passcode-save" disabled={busy}>Set passcode</button>
          <button type="button" className="btn small ghost" onClick={() => { setSetting(false); setProblem(null); }}>Cancel</button>
        </form>
      )}
      <ErrorLine text={problem} />
      <Choice id="settings-lock-grace" label="Lock after" hint="How long Orvanta may be in the background before it locks." value={grace} onChange={setGrace}
        options={[["immediate", "Immediately"], ["1m", "1 minute"], ["5m", "5 minutes"]]} />
      <Row label="Privacy cover" hint="Hides the window's content while Orvanta is in the background." htmlFor="settings-privacy-cover">
        <input id="settings-privacy-cover" type="checkbox" role="switch" className="toggle" checked={privacy}
          onChange={(e) => { setPrivacy(e.target.checked); secure(enabled, e.target.checked); }} />
      </Row>
    </Section>
  );
}

export const pane: SettingsPane = {
  id: "privacy", title: "Privacy & security", group: "Application", keywords: "app lock passcode pin privacy cover grace security",
  commands: ["applock_set_passcode", "applock_verify_passcode", "applock_has_passcode", "applock_clear_passcode", "applock_set_secure_window"], Pane: PrivacySecurity,
};
