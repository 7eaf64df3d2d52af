import { useEffect, useMemo, useRef, useState } from "react";
import { Logo } from "../components/Logo";
import { AccountError, type Challenge } from "../account/client";
import { readPref, writePref } from "../formats/prefs";
import { useStore } from "../lib/store";
import { biometricUnlock } from "./biometric";
import { useServices } from "./services";

const MAX_DIGITS = 12;
const MAX_WRONG = 5;
const PAUSE_S = 30;

// Root mode "locked": covers everything until the passcode is entered.
export function LockScreen() {
  const { api, ui, host, kv } = useServices();
  const [forgot, setForgot] = useState(false);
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
    if (forgot) return;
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
  if (forgot) return <div className="lock-screen" data-mode="locked" role="dialog" aria-label="App locked"><Logo size={44} /><ForgotPasscode onCancel={() => setForgot(false)} /></div>;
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
      <button id="lock-forgot" className="btn link small" onClick={() => setForgot(true)}>Forgot passcode?</button>
    </div>
  );
}

// Signing in to the same account again clears the passcode, turns the lock off
// and unlocks; another account is refused and its new session ended.
function ForgotPasscode({ onCancel }: { onCancel: () => void }) {
  const { account, api, ui, kv } = useServices();
  const current = useStore(account.store).session?.user.email ?? "";
  const [email, setEmail] = useState(current);
  const [password, setPassword] = useState("");
  const [challenge, setChallenge] = useState<Challenge | null>(null);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const finish = async (session: Parameters<typeof account.acceptReauth>[0]) => {
    if ((await account.acceptReauth(session)) === "different") {
      setError(`That's a different account. Sign in as ${current} to unlock this app.`);
      setChallenge(null);
      setPassword("");
      setCode("");
      return;
    }
    try {
      await api.clearPasscode();
    } catch {
      // The lock goes off whatever the keychain says; a stale passcode is cleared at the next start.
    }
    writePref(kv, "appLockEnabled", false);
    ui.set((u) => ({ ...u, locked: false, settingsVersion: u.settingsVersion + 1 }));
  };
  const step = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (err) {
      setError(err instanceof AccountError || err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };
  const submit = () => void step(async () => {
    if (challenge) { await finish(await account.client.verify(challenge.challenge, code.trim())); return; }
    const answer = await account.client.login(email.trim(), password);
    if (answer.kind === "session") await finish(answer.session);
    else setChallenge(answer.challenge);
  });
  return (
    <form className="lock-forgot stack" onSubmit={(e) => { e.preventDefault(); submit(); }}>
      <h1>Forgot passcode?</h1>
      <p className="muted">Sign in to {current || "your account"} again to unlock. The passcode is then cleared and the app lock turned off.</p>
      {challenge ? (
        <label className="field"><span>Code from the e-mail</span>
          <input id="lock-forgot-code" className="input" inputMode="numeric" autoComplete="one-time-code" value={code} autoFocus onChange={(e) => setCode(e.target.value)} /></label>
      ) : (
        <>
          <label className="field"><span>E-mail</span>
            <input id="lock-forgot-email" className="input" type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} /></label>
          <label className="field"><span>Password</span>
            <input id="lock-forgot-password" className="input" type="password" autoComplete="current-password" value={password} autoFocus onChange={(e) => setPassword(e.target.value)} /></label>
        </>
      )}
      <p className="form-error" role="alert">{error}</p>
      <div className="row">
        <button type="button" className="btn" onClick={onCancel}>Back to the passcode</button>
        <span className="spacer" />
        <button id="lock-forgot-submit" className="btn primary" disabled={busy || (challenge ? !code.trim() : !email.trim() || !password)}>{busy ? "Signing in…" : challenge ? "Verify" : "Sign in"}</button>
      </div>
    </form>
  );
}
