import { useEffect, useMemo, useRef, useState } from "react";
import { Logo } from "../components/Logo";
import { readPref } from "../formats/prefs";
import { biometricUnlock } from "./biometric";
import { useServices } from "./services";

const MAX_DIGITS = 12;
const MAX_WRONG = 5;
const PAUSE_S = 30;

// Root mode "locked": covers everything until the passcode is entered.
export function LockScreen() {
  const { api, ui, host, kv } = useServices();
  const [code, setCode] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [wrong, setWrong] = useState(0);
  const [pausedUntil, setPausedUntil] = useState(0);
  const [now, setNow] = useState(Date.now());
  const paused = pausedUntil > now;
  const bio = useMemo(() => biometricUnlock(host.capabilities, readPref(kv, "appLockBiometric"), (reason) => api.biometricAuthenticate(reason)), [api, host, kv]);
  const asked = useRef(false);
  const tryBiometric = async () => {
    const answer = await bio.authenticate();
    if (answer === "unlocked") ui.set((u) => ({ ...u, locked: false }));
    else if (answer === "failed") setMessage(`Couldn't use ${bio.name}. Enter your passcode.`);
  };
  // The system prompt shows once by itself; the button asks again.
  useEffect(() => {
    if (!bio.available || asked.current) return;
    asked.current = true;
    void tryBiometric();
  }); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!paused) return;
    const t = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(t);
  }, [paused]);

  const submit = async () => {
    if (paused || !code) return;
    try {
      const ok = await api.verifyPasscode(code);
      if (ok) {
        ui.set((u) => ({ ...u, locked: false }));
        return;
      }
      const n = wrong + 1;
      setWrong(n);
      setCode("");
      if (n >= MAX_WRONG) {
        setPausedUntil(Date.now() + PAUSE_S * 1000);
        setNow(Date.now());
        setWrong(0);
      }
      setMessage("Incorrect passcode");
    } catch {
      setMessage("Couldn't verify. Try again");
    }
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (/^[0-9]$/.test(e.key)) setCode((c) => (c.length < MAX_DIGITS && !paused ? c + e.key : c));
      else if (e.key === "Backspace") setCode((c) => c.slice(0, -1));
      else if (e.key === "Escape") setCode("");
      else if (e.key === "Enter") void submit();
      else return;
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  });

  const seconds = Math.ceil((pausedUntil - now) / 1000);
  return (
    <div className="lock-screen" data-mode="locked" role="dialog" aria-label="App locked">
      <Logo size={44} />
      <h1>App locked</h1>
      <p className="muted">Enter your passcode to unlock</p>
      <div className="dots" aria-label={`${code.length} digits entered`}>{Array.from({ length: Math.max(4, code.length) }, (_, i) => <span key={i} className={i < code.length ? "on" : ""} />)}</div>
      <p className="form-error" role="alert">{paused ? `Too many attempts. Try again in ${seconds}s` : message}</p>
      {bio.available && <button id="lock-biometric" className="btn" onClick={() => void tryBiometric()}>Use {bio.name}</button>}
      {bio.missing && <p className="muted small" id="lock-biometric-missing">Biometric unlock isn't available on this system. Use your passcode.</p>}
      <div className="keypad">
        {["1", "2", "3", "4", "5", "6", "7", "8", "9", "⌫", "0", "↵"].map((k) => (
          <button key={k} className="key" disabled={paused} onClick={() => {
            if (k === "⌫") setCode((c) => c.slice(0, -1));
            else if (k === "↵") void submit();
            else setCode((c) => (c.length < MAX_DIGITS ? c + k : c));
          }}>{k}</button>
        ))}
      </div>
    </div>
  );
}
