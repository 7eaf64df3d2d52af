import { useEffect, useState } from "react";
import { errorText } from "../../../bridge/api";
import type { GitAccount } from "../../../formats/prefs";
import { keychainProblem } from "../../../lib/keychainText";
import { useServices } from "../../services";
import { ErrorLine, Section, usePref } from "../controls";
import type { SettingsPane } from "../registry";

// "https://git.example.org:8443/team/repo.git" → "git.example.org": git
// credentials are kept by host name, whatever the port.
export function hostOf(text: string): string {
  const t = text.trim();
  try {
    if (/^[a-z][a-z0-9+.-]*:\/\//i.test(t)) return new URL(t).hostname.toLowerCase();
  } catch {
    // Not a URL: taken as a host.
  }
  const scp = /^[^@\s/]+@([^:\s/]+):/.exec(t);
  return (scp ? scp[1] : t.replace(/[/:].*$/, "")).toLowerCase();
}

function TokenAccount({ account, onRemove }: { account: GitAccount; onRemove: () => void }) {
  const { api } = useServices();
  const [has, setHas] = useState<boolean | null>(null);
  const [repo, setRepo] = useState(`https://${account.host}/`);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    void api.credentialHas(account.host).then(setHas).catch(() => setHas(null));
  }, [api, account.host]);
  const test = async () => {
    setBusy(true);
    setResult(null);
    try {
      const r = await api.credentialTest(account.host, repo.trim());
      setResult({ ok: r.ok, text: r.message || (r.ok ? "The token works." : `HTTP ${r.status}`) });
    } catch (err) {
      setResult({ ok: false, text: errorText(err) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <li className="git-account" data-host={account.host}>
      <div className="row between">
        <span><b>{account.host}</b> <span className="muted small">{account.username || "token"} · {has === null ? "…" : has ? "token saved" : "no token saved"}</span></span>
        <button className="btn small danger" onClick={onRemove}>Remove</button>
      </div>
      <form className="settings-inline-form" onSubmit={(e) => { e.preventDefault(); void test(); }}>
        <input className="input small" aria-label={`Repository to test on ${account.host}`} value={repo} onChange={(e) => setRepo(e.target.value)} />
        <button className="btn small" disabled={busy || !repo.trim()}>{busy ? "Testing…" : "Test"}</button>
      </form>
      {result && <p className={`small ${result.ok ? "ok-text" : "form-error"}`} role="status">{result.text}</p>}
    </li>
  );
}

function GitAccounts() {
  const { api } = useServices();
  const [stored, setStored] = usePref("gitAccounts");
  const [host, setHost] = useState("");
  const [username, setUsername] = useState("");
  const [token, setToken] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const tokens = stored.accounts.filter((a) => a.method === "token");
  const add = async () => {
    const h = hostOf(host);
    setProblem(null);
    if (!h) return setProblem("Name the host, such as git.example.org.");
    if (!token.trim()) return setProblem("Paste the access token.");
    try {
      await api.credentialSet(h, username.trim(), token.trim());
    } catch (err) {
      return setProblem(`Couldn't save the token: ${keychainProblem(errorText(err))}`);
    }
    setStored({ accounts: [...stored.accounts.filter((a) => a.host !== h), { host: h, method: "token", username: username.trim() }] });
    setHost("");
    setUsername("");
    setToken("");
  };
  const remove = async (h: string) => {
    try {
      await api.credentialDelete(h);
    } catch (err) {
      setProblem(`Couldn't remove the token: ${keychainProblem(errorText(err))}`);
      return;
    }
    setStored({ accounts: stored.accounts.filter((a) => a.host !== h) });
  };
  return (
    <>
      <Section title="Access tokens" description="Git uses these for https remotes of that host, to sync libraries and clone repositories. Tokens stay in the system keychain.">
        {tokens.length === 0 && <p className="muted small">No tokens yet.</p>}
        <ul className="settings-list" id="git-accounts">{tokens.map((a) => <TokenAccount key={a.host} account={a} onRemove={() => void remove(a.host)} />)}</ul>
      </Section>
      <Section title="Add a token">
        <form className="settings-form" id="git-token-form" onSubmit={(e) => { e.preventDefault(); void add(); }}>
          <label className="field">Host or repository address<input id="git-token-host" className="input small" placeholder="git.example.org" value={host} onChange={(e) => setHost(e.target.value)} /></label>
          <label className="field">User name<input id="git-token-user" className="input small" autoComplete="off" placeholder="optional" value={username} onChange={(e) => setUsername(e.target.value)} /></label>
          <label className="field">Token<input id="git-token-value" className="input small" type="password" autoComplete="off" value={token} onChange={(e) => setToken(e.target.value)} /></label>
          <ErrorLine text={problem} />
          <div><button className="btn small primary" id="git-token-save">Save token</button></div>
        </form>
      </Section>
    </>
  );
}

export const pane: SettingsPane = {
  id: "git-accounts", title: "Git accounts", group: "Application", keywords: "git token https credentials remote host",
  commands: ["git_credential_set", "git_credential_has", "git_credential_delete", "git_credential_test"], Pane: GitAccounts,
};
