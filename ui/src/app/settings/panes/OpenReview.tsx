import { useCallback, useEffect, useState } from "react";
import { useServices } from "../../services";
import { Choice, Row, Section, Toggle } from "../controls";
import type { SettingsPane } from "../registry";
import { apiError, readWatch, writeWatch, WATCH_INTERVALS, type ApiError, type WatchSettings } from "../../../features/openreview/openreview";

interface Account { profileId: string; name: string; email: string; expired: boolean; passwordRemembered: boolean }
interface SignInReply { kind: string; account?: Account; pendingToken?: string; methods?: string[]; preferred?: string; error?: unknown }

// What a refused step means to the user. The sign-in answers with the site's
// error as a record ({code, message, status, retryAfterSecs}); a refusal of the
// request itself (HTTP 400 and the like) is a wrong password or a wrong code.
export function signInProblem(error: unknown, step: "password" | "code"): string {
  const e = typeof error === "object" && error !== null ? apiErrorOf(error) : apiError(error ?? "");
  if (e.code === "invalid" && e.status >= 400 && e.status < 500)
    return step === "password" ? "Wrong password, or no OpenReview account uses that e-mail." : "That code is not right. Check it and try again.";
  return e.message || "Couldn't sign in to OpenReview.";
}
function apiErrorOf(j: object): ApiError {
  const r = j as Partial<ApiError>;
  return { code: typeof r.code === "string" ? r.code : "unknown", message: typeof r.message === "string" ? r.message : "",
    status: typeof r.status === "number" ? r.status : 0, retryAfterSecs: typeof r.retryAfterSecs === "number" ? r.retryAfterSecs : null };
}

function OpenReview() {
  const s = useServices();
  const [account, setAccount] = useState<Account | null | undefined>(undefined);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState<{ token: string; methods: string[]; method: string } | null>(null);
  const [passkeyOnly, setPasskeyOnly] = useState(false);
  const [code, setCode] = useState("");
  const [sent, setSent] = useState(false);
  const [watch, setWatchState] = useState<WatchSettings>(() => readWatch(s.kv));

  const load = useCallback(() => {
    void s.host.invoke<unknown>("openreview_account", {}).then((a: unknown) => setAccount((a as Account | null) ?? null), (e: unknown) => { setAccount(null); setError(apiError(e).message); });
  }, [s]);
  useEffect(load, [load]);

  const reply = (r: SignInReply, step: "password" | "code") => {
    setError(null);
    if (r.kind === "signedIn" && r.account) { setAccount(r.account); setPending(null); setPassword(""); setCode(""); return; }
    if (r.kind === "mfaRequired" && r.pendingToken) {
      const methods: string[] = (r.methods ?? []).filter((m) => m === "emailOtp" || m === "totp");
      setPending({ token: r.pendingToken, methods, method: r.preferred && methods.includes(r.preferred as string) ? r.preferred : methods[0] ?? "totp" });
      return;
    }
    if (r.kind === "passkeyOnly") { setPasskeyOnly(true); return; }
    // The form stays as it was, so that the user mends the one wrong field.
    setError(signInProblem(r.error, step));
  };
  const run = async (f: () => Promise<unknown>, step: "password" | "code") => {
    setBusy(true);
    try { reply((await f()) as SignInReply, step); } catch (e) { setError(signInProblem(e, step)); } finally { setBusy(false); }
  };
  const signIn = () => run(() => s.host.invoke<unknown>("openreview_sign_in", { email, password, rememberPassword: remember }), "password");
  const verify = () => pending && run(() => s.host.invoke<unknown>("openreview_mfa_verify", { pendingToken: pending.token, method: pending.method, code }), "code");
  const sendCode = async () => {
    if (!pending) return;
    setBusy(true);
    try { await s.host.invoke<unknown>("openreview_mfa_send_code", { pendingToken: pending.token }); setSent(true); setError(null); }
    catch (e) { setError(apiError(e).message); } finally { setBusy(false); }
  };
  const signOut = async () => {
    setBusy(true);
    try { await s.host.invoke<unknown>("openreview_sign_out", {}); setAccount(null); setError(null); }
    catch (e) { setError(apiError(e).message); load(); } finally { setBusy(false); }
  };
  const setWatch = (w: WatchSettings) => { setWatchState(w); writeWatch(s.kv, w); };

  return (
    <>
      <Section title="Account" description="Reviews, scores and replies of your submissions come from your OpenReview account.">
        {account === undefined && <p className="muted small">Loading…</p>}
        {account && (
          <>
            <Row label="Signed in as">
              <span><b>{account.name || account.profileId}</b> <span className="muted small">{account.email} · {account.profileId}</span></span>
            </Row>
            {account.expired && <p className="form-error small" role="alert">The session has ended. Sign out and sign in again.</p>}
            <Row label=""><button className="btn" disabled={busy} onClick={() => void signOut()}>Sign out</button></Row>
          </>
        )}
        {account === null && !pending && !passkeyOnly && (
          <form onSubmit={(e) => { e.preventDefault(); void signIn(); }}>
            <Row label="E-mail" htmlFor="openreview-email">
              <input id="openreview-email" className="input small" type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} />
            </Row>
            <Row label="Password" htmlFor="openreview-password">
              <input id="openreview-password" className="input small" type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
            </Row>
            <Toggle id="openreview-remember" label="Remember password" hint="Kept in the system keychain, to renew the session when it runs out." checked={remember} onChange={setRemember} />
            <Row label=""><button className="btn primary" type="submit" disabled={busy || !email.trim() || !password}>{busy ? "Signing in…" : "Sign in"}</button></Row>
          </form>
        )}
        {pending && (
          <form onSubmit={(e) => { e.preventDefault(); void verify(); }}>
            {pending.methods.length > 1 && (
              <Choice id="openreview-mfa-method" label="Second factor" value={pending.method}
                options={pending.methods.map((m) => [m, m === "emailOtp" ? "Code by e-mail" : "Authenticator app"] as const)}
                onChange={(m: string) => setPending({ ...pending, method: m })} />
            )}
            <Row label={pending.method === "emailOtp" ? "Code from the e-mail" : "Code from your authenticator app"} htmlFor="openreview-code">
              <input id="openreview-code" className="input small" inputMode="numeric" autoComplete="one-time-code" value={code} onChange={(e) => setCode(e.target.value)} />
            </Row>
            <Row label="">
              <span>
                {pending.method === "emailOtp" && <button type="button" className="btn" disabled={busy} onClick={() => void sendCode()}>{sent ? "Send again" : "Send code"}</button>}{" "}
                <button className="btn primary" type="submit" disabled={busy || !code.trim()}>Verify</button>{" "}
                <button type="button" className="btn ghost" onClick={() => { setPending(null); setCode(""); }}>Cancel</button>
              </span>
            </Row>
            {sent && <p className="muted small">A code is on its way to your e-mail.</p>}
          </form>
        )}
        {passkeyOnly && (
          <p className="muted small" role="status">
            This account signs in with a passkey only, which Orvanta can't use. Add an authenticator app or e-mail codes on OpenReview, then sign in here.
            {" "}<button className="btn ghost small" onClick={() => setPasskeyOnly(false)}>Back</button>
          </p>
        )}
        {error && <p className="form-error small" role="alert">{error}</p>}
      </Section>
      <Section title="Watch">
        <Toggle id="openreview-watch" label="Watch my forums" hint="Refreshes the forums you opened and tells you of new reviews, changed ratings and decisions."
          checked={watch.enabled} onChange={(v) => setWatch({ ...watch, enabled: v })} />
        <Choice id="openreview-watch-interval" label="Every" value={String(watch.minutes)}
          options={WATCH_INTERVALS.map((m) => [String(m), `${m} minutes`] as const)}
          onChange={(v) => setWatch({ ...watch, minutes: Number(v) as WatchSettings["minutes"] })} />
      </Section>
    </>
  );
}

export const pane: SettingsPane = {
  id: "openreview", title: "OpenReview", group: "Application", keywords: "openreview reviews reviewers submissions sign in second factor watch",
  commands: ["openreview_account", "openreview_sign_in", "openreview_mfa_verify", "openreview_mfa_send_code", "openreview_sign_out"], Pane: OpenReview,
};
