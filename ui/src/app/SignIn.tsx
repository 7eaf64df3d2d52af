import { useEffect, useState } from "react";
import { errorText } from "../bridge/api";
import { nativeBuilt } from "../bridge/pendingCommands";
import { Logo } from "../components/Logo";
import { useStore } from "../lib/store";
import { useServices } from "./services";

// Root mode "signedOut": the workspace opens only for a signed-in, verified account.
export function SignIn() {
  const { account, api } = useServices();
  const s = useStore(account.store);
  const [mode, setMode] = useState<"start" | "password">("start");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [server, setServer] = useState(s.siteUrl);
  const [showServer, setShowServer] = useState(false);
  const site = s.siteUrl.replace(/\/+$/, "");
  // The resend countdown depends on the clock alone: it ticks once a second
  // until the button opens, rather than waiting for some other re-render.
  const resendAt = s.challenge ? s.challenge.sentAt + s.challenge.resendAfter * 1000 : 0;
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!resendAt || Date.now() >= resendAt) return;
    const timer = setInterval(() => {
      setTick((n) => n + 1);
      if (Date.now() >= resendAt) clearInterval(timer);
    }, 1000);
    return () => clearInterval(timer);
  }, [resendAt]);

  // A page of the account's site opens in the system browser where this build
  // can open one; elsewhere its address is shown to be opened by hand.
  const siteLink = (path: string, label: string) =>
    nativeBuilt("shell_open_external") ? (
      <button className="btn link" onClick={() => void api.openExternal(`${site}${path}`).catch((err) =>
        account.store.set((x) => ({ ...x, error: `The browser did not open: ${errorText(err)}` })))}>{label}</button>
    ) : (
      <span className="muted small">{label} <span className="mono site-address">{site}{path}</span></span>
    );

  if (s.session && !s.session.emailVerified) {
    return (
      <div className="auth-screen" data-mode="unverified">
        <div className="auth-card">
          <Logo size={40} />
          <h1>Check your inbox</h1>
          <p>We sent a verification link to <b>{s.session.user.email}</b>. Open it, then come back here.</p>
          {s.error && <p className="form-error" role="alert">{s.error}</p>}
          <div className="stack">
            <button className="btn primary" disabled={s.busy} onClick={() => void account.refresh()}>I've verified my e-mail</button>
            <button className="btn" disabled={s.busy} onClick={() => void account.client.resendVerification().catch(() => {})}>Send the link again</button>
            <button className="btn ghost" onClick={() => void account.signOut()}>Use another account</button>
          </div>
        </div>
      </div>
    );
  }

  if (s.challenge) {
    const wait = Math.max(0, Math.ceil((resendAt - Date.now()) / 1000));
    return (
      <div className="auth-screen" data-mode="code">
        <form className="auth-card" onSubmit={(e) => { e.preventDefault(); void account.verifyCode(code); }}>
          <Logo size={40} />
          <h1>Enter the sign-in code</h1>
          <p>{s.challenge.delivered ? <>We e-mailed a code to <b>{s.challenge.email}</b>.</> : "We couldn't send the code just now. Ask for a new one."}</p>
          <input id="signin-code" className="input big" inputMode="numeric" autoComplete="one-time-code" autoFocus
            placeholder="123456" value={code} onChange={(e) => setCode(e.target.value)} aria-label="Sign-in code" />
          {s.error && <p className="form-error" role="alert">{s.error}</p>}
          <button id="signin-verify" className="btn primary" type="submit" disabled={s.busy || !code.trim()}>{s.busy ? "Checking…" : "Continue"}</button>
          <div className="row between">
            <button type="button" className="btn link" onClick={() => account.cancelChallenge()}>Back</button>
            <button type="button" className="btn link" disabled={wait > 0 || s.busy} onClick={() => void account.resendCode()}>
              {wait > 0 ? `Send a new code in ${wait}s` : "Send a new code"}
            </button>
          </div>
        </form>
      </div>
    );
  }

  return (
    <div className="auth-screen" data-mode="signedOut">
      <div className="auth-card">
        <Logo size={44} />
        <h1>Sign in to Orvanta</h1>
        <p className="muted">Your library stays on this computer. The account keeps your devices and shares in step.</p>
        {mode === "start" ? (
          <div className="stack">
            <button id="signin-browser" className="btn primary" disabled={s.busy} onClick={() => void account.signInWithBrowser()}>
              {s.busy ? "Waiting for the browser…" : "Sign in with your browser"}
            </button>
            {s.busy && <button className="btn ghost" onClick={() => account.cancelBrowserSignIn()}>Cancel</button>}
            <button id="signin-use-password" className="btn" onClick={() => setMode("password")}>Use email and password instead</button>
          </div>
        ) : (
          <form className="stack" onSubmit={(e) => { e.preventDefault(); void account.signInWithPassword(email, password); }}>
            <label className="field"><span>E-mail</span>
              <input id="signin-email" className="input" type="email" autoComplete="username" autoFocus value={email} onChange={(e) => setEmail(e.target.value)} />
            </label>
            <label className="field"><span>Password</span>
              <input id="signin-password" className="input" type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
            </label>
            <button id="signin-submit" className="btn primary" type="submit" disabled={s.busy || !email.trim() || !password}>{s.busy ? "Signing in…" : "Sign in"}</button>
            <button type="button" className="btn ghost" onClick={() => setMode("start")}>Back</button>
          </form>
        )}
        {s.error && <p className="form-error" role="alert" id="signin-error">{s.error}</p>}
        <div className="auth-links">
          {siteLink("/forgot-password", "Forgot your password?")}
          {siteLink("/register", "Don't have an account? Register")}
        </div>
        <div className="server-line">
          {showServer ? (
            <form className="row" onSubmit={(e) => { e.preventDefault(); account.setSiteUrl(server); setShowServer(false); }}>
              <input id="signin-server" className="input small" value={server} onChange={(e) => setServer(e.target.value)} aria-label="Server address" />
              <button id="signin-server-save" className="btn small" type="submit">Use</button>
            </form>
          ) : (
            <button id="signin-server-toggle" className="btn link small muted" onClick={() => setShowServer(true)}>Server: {site || "not set"}</button>
          )}
        </div>
      </div>
    </div>
  );
}
