import { useCallback, useEffect, useState } from "react";
import { errorText, type Api } from "../../../bridge/api";
import { keychainProblem } from "../../../lib/keychainText";
import { useServices } from "../../services";
import { ErrorLine, Section, usePref } from "../controls";
import type { SettingsPane } from "../registry";
import { hostOf } from "./GitAccounts";

type KnownHost = Awaited<ReturnType<Api["sshKnownHosts"]>>[number];

function KeyOf({ host, onRemove }: { host: string; onRemove: () => void }) {
  const { api } = useServices();
  const [pub, setPub] = useState<string | null>(null);
  useEffect(() => {
    void api.sshPublic(host).then(setPub).catch(() => setPub(null));
  }, [api, host]);
  return (
    <li className="git-account" data-host={host}>
      <div className="row between">
        <b>{host}</b>
        <button className="btn small danger" onClick={onRemove}>Remove key</button>
      </div>
      {pub ? (
        <>
          <p className="muted small">Add this public key to your account on {host}:</p>
          <textarea className="input area mono small" readOnly value={pub} aria-label={`Public key for ${host}`} onFocus={(e) => e.target.select()} rows={3} />
        </>
      ) : <p className="muted small">No key pair is kept for this host.</p>}
    </li>
  );
}

function SshTargets() {
  const { api } = useServices();
  const [stored, setStored] = usePref("gitAccounts");
  const [host, setHost] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [known, setKnown] = useState<KnownHost[]>([]);
  const [check, setCheck] = useState({ url: "", keyType: "ssh-ed25519", fingerprint: "" });
  const [checked, setChecked] = useState<string | null>(null);
  const keys = stored.accounts.filter((a) => a.method === "ssh");
  const loadKnown = useCallback(() => void api.sshKnownHosts().then(setKnown).catch((err: unknown) => setProblem(errorText(err))), [api]);
  useEffect(loadKnown, [loadKnown]);

  const generate = async () => {
    const h = hostOf(host);
    setProblem(null);
    if (!h) return setProblem("Name the host, such as git.example.org.");
    try {
      if (!(await api.sshHas(h))) await api.sshGenerate(h);
    } catch (err) {
      return setProblem(`Couldn't make a key pair: ${keychainProblem(errorText(err))}`);
    }
    setStored({ accounts: [...stored.accounts.filter((a) => a.host !== h), { host: h, method: "ssh", username: "" }] });
    setHost("");
  };
  const remove = async (h: string) => {
    try {
      await api.sshDelete(h);
      setStored({ accounts: stored.accounts.filter((a) => a.host !== h) });
    } catch (err) {
      setProblem(`Couldn't remove the key: ${keychainProblem(errorText(err))}`);
    }
  };
  const checkHost = async () => {
    setChecked(null);
    setProblem(null);
    try {
      const r = await api.sshHostKeyCheck(check.url.trim());
      setChecked(r.trust === "pinned" ? `${r.host} uses its service's published host keys.` : r.key ? `${r.host} is trusted with ${r.key.keyType} ${r.key.fingerprint}.` : `${r.host} is not trusted yet.`);
    } catch (err) {
      setChecked(errorText(err));
    }
  };
  const trust = async () => {
    setProblem(null);
    try {
      await api.sshTrustHost(hostOf(check.url), check.keyType.trim(), check.fingerprint.trim());
      setCheck({ ...check, fingerprint: "" });
      loadKnown();
    } catch (err) {
      setProblem(errorText(err));
    }
  };
  return (
    <>
      <Section title="SSH keys" description="A key pair per host, for ssh remotes. The private key stays in the system keychain.">
        {keys.length === 0 && <p className="muted small">No SSH keys yet.</p>}
        <ul className="settings-list">{keys.map((a) => <KeyOf key={a.host} host={a.host} onRemove={() => void remove(a.host)} />)}</ul>
        <form className="settings-inline-form" onSubmit={(e) => { e.preventDefault(); void generate(); }}>
          <input id="ssh-key-host" className="input small" placeholder="git.example.org" aria-label="Host for a new key pair" value={host} onChange={(e) => setHost(e.target.value)} />
          <button className="btn small primary">Make a key pair</button>
        </form>
      </Section>
      <Section title="Trusted host keys" description="Hosts of the large git services are known already. For your own server, check its fingerprint (ssh-keyscan HOST | ssh-keygen -lf -) and trust it here.">
        {known.length === 0 && <p className="muted small">No host trusted yet.</p>}
        <ul className="settings-list" id="ssh-known-hosts">
          {known.map((k) => (
            <li key={k.host}>
              <b>{k.host}</b> <span className="muted small mono ellipsis">{k.keyType} {k.fingerprint}</span>
              <button className="btn link small" onClick={() => void api.sshForgetHost(k.host).then(loadKnown).catch((err: unknown) => setProblem(errorText(err)))}>Forget</button>
            </li>
          ))}
        </ul>
        <form className="settings-form" onSubmit={(e) => { e.preventDefault(); void checkHost(); }}>
          <label className="field">Remote<input id="ssh-check-url" className="input small" placeholder="git@git.example.org:team/repo.git" value={check.url} onChange={(e) => setCheck({ ...check, url: e.target.value })} /></label>
          <div className="row"><button className="btn small" disabled={!check.url.trim()}>Check host</button>{checked && <span className="small" role="status">{checked}</span>}</div>
        </form>
        <form className="settings-inline-form" onSubmit={(e) => { e.preventDefault(); void trust(); }}>
          <input className="input small" aria-label="Key type" value={check.keyType} onChange={(e) => setCheck({ ...check, keyType: e.target.value })} style={{ maxWidth: 140 }} />
          <input className="input small" aria-label="Fingerprint" placeholder="SHA256:…" value={check.fingerprint} onChange={(e) => setCheck({ ...check, fingerprint: e.target.value })} />
          <button className="btn small" disabled={!check.url.trim() || !check.fingerprint.trim()}>Trust</button>
        </form>
        <ErrorLine text={problem} />
      </Section>
    </>
  );
}

export const pane: SettingsPane = {
  id: "ssh", title: "SSH targets", group: "Application", keywords: "ssh key host fingerprint known hosts trust",
  commands: ["git_ssh_generate", "git_ssh_has", "git_ssh_public", "git_ssh_delete", "git_ssh_host_key_check", "git_ssh_trust_host", "git_ssh_forget_host", "git_ssh_known_hosts"],
  Pane: SshTargets,
};
