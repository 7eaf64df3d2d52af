import { useCallback, useEffect, useState } from "react";
import { useServices } from "../../services";
import { Row, Section } from "../controls";
import type { SettingsPane } from "../registry";

export interface AlphaxivAccount { method: "oauth" | "apiKey"; name: string | null; email: string | null; remembered: boolean; refused: boolean }

const message = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : "alphaXiv didn't answer.");

function AlphaXiv() {
  const s = useServices();
  const [account, setAccount] = useState<AlphaxivAccount | null | undefined>(undefined);
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState<null | "key" | "browser" | "out">(null);
  const [error, setError] = useState<string | null>(null);
  // The sign-in's address when no browser could be opened: the user opens it by hand.
  const [address, setAddress] = useState<{ url: string; reason: string } | null>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => s.host.listen<{ url: string; reason: string }>("alphaxiv:sign-in-address", (a) => { setAddress(a); setCopied(false); }), [s]);
  const copyAddress = (url: string) => {
    void s.host.invoke<null>("clipboard_write_text", { text: url }).then(() => setCopied(true), (e: unknown) => setError(message(e)));
  };

  const load = useCallback(() => {
    void s.host.invoke<AlphaxivAccount | null>("alphaxiv_account", {}).then(
      (a) => setAccount(a ?? null),
      (e: unknown) => { setAccount(null); setError(message(e)); });
  }, [s]);
  useEffect(load, [load]);

  // Whatever shows alphaXiv's parts elsewhere in the window looks again.
  const changed = () => s.alphaxivChanges?.set((n) => n + 1);
  const useKey = async () => {
    setBusy("key"); setError(null);
    try { setAccount(await s.host.invoke<AlphaxivAccount>("alphaxiv_use_api_key", { key })); setKey(""); changed(); }
    catch (e) { setError(message(e)); } finally { setBusy(null); }
  };
  const signIn = async () => {
    setBusy("browser"); setError(null); setAddress(null);
    try { setAccount(await s.host.invoke<AlphaxivAccount>("alphaxiv_sign_in", {})); changed(); }
    catch (e) { setError(message(e)); } finally { setBusy(null); setAddress(null); }
  };
  const cancel = () => { void s.host.invoke<null>("alphaxiv_cancel_sign_in", {}).catch((e: unknown) => setError(message(e))); };
  const signOut = async () => {
    setBusy("out"); setError(null);
    // A sign-out whose keychain entry stayed behind still signs out; its message says what is left.
    try { await s.host.invoke<null>("alphaxiv_sign_out", {}); } catch (e) { setError(message(e)); }
    finally { setBusy(null); load(); changed(); }
  };

  return (
    <Section title="alphaXiv account" description="Hot and recommended papers, your followed researchers and your folders come from your alphaXiv account.">
      {account === undefined && <p className="muted small">Loading…</p>}
      {account && (
        <>
          <Row label="Connected with">
            <span data-testid="alphaxiv-method">
              <b>{account.method === "oauth" ? "alphaXiv sign-in" : "API key"}</b>
              {account.method === "oauth" && (account.name || account.email) && (
                <span className="muted small"> {[account.name, account.email].filter(Boolean).join(" · ")}</span>
              )}
            </span>
          </Row>
          <Row label="Kept">
            <span className="small">{account.remembered ? "Remembered in the system keychain" : "For this run only: the keychain refused it"}</span>
          </Row>
          {account.refused && (
            <p className="form-error small" role="alert">alphaXiv refused the connection: the key was revoked or the sign-in ended. Connect again.</p>
          )}
          <Row label=""><button className="btn" disabled={busy !== null} onClick={() => void signOut()}>{busy === "out" ? "Signing out…" : "Sign out"}</button></Row>
        </>
      )}
      {account === null && (
        <>
          <Row label="Browser" hint="Opens alphaXiv in your browser; come back here when it says you're signed in.">
            {busy === "browser" ? (
              <span>
                <span className="muted small" role="status">Waiting for the browser… </span>
                <button className="btn ghost" onClick={cancel}>Cancel</button>
                {address && (
                  <span className="alphaxiv-address" data-testid="alphaxiv-sign-in-address">
                    <span className="small">{`${address.reason}. Open this address in a browser to sign in; this window waits for it:`}</span>{" "}
                    <code className="mono small">{address.url}</code>{" "}
                    <button className="btn small" onClick={() => copyAddress(address.url)}>{copied ? "Copied" : "Copy address"}</button>
                  </span>
                )}
              </span>
            ) : (
              <button className="btn primary" disabled={busy !== null} onClick={() => void signIn()}>Sign in with alphaXiv</button>
            )}
          </Row>
          <form onSubmit={(e) => { e.preventDefault(); void useKey(); }}>
            <Row label="API key" htmlFor="alphaxiv-key" hint="Paste the API key from alphaXiv's Settings → API Keys.">
              <span>
                <input id="alphaxiv-key" className="input small" type="password" autoComplete="off" spellCheck={false}
                  value={key} onChange={(e) => setKey(e.target.value)} disabled={busy !== null} />{" "}
                <button className="btn" type="submit" disabled={busy !== null || !key.trim()}>{busy === "key" ? "Checking…" : "Use key"}</button>
              </span>
            </Row>
          </form>
        </>
      )}
      {error && <p className="form-error small" role="alert">{error}</p>}
    </Section>
  );
}

export const pane: SettingsPane = {
  id: "alphaxiv", title: "alphaXiv", group: "Application", keywords: "alphaxiv api key sign in oauth feeds folders papers",
  commands: ["alphaxiv_account", "alphaxiv_use_api_key", "alphaxiv_sign_in", "alphaxiv_cancel_sign_in", "alphaxiv_sign_out", "clipboard_write_text"], Pane: AlphaXiv,
};
