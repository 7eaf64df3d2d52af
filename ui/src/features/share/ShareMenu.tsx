// The Share menu of a paper or a note: save a copy, e-mail, print, show in
// folder, send to colleagues of an organisation, and an encrypted web link.
import { useEffect, useMemo, useRef, useState } from "react";
import { useServices, type Services } from "../../app/services";
import { errorText } from "../../bridge/api";
import { nativeBuilt } from "../../bridge/pendingCommands";
import { Menu, type MenuEntry } from "../../components/Menu";
import { Modal } from "../../components/Modal";
import { useStore } from "../../lib/store";
import { generatePassword, ShareStore, type Organization, type ShareTarget, type WebShareRecord } from "../../stores/share";
import "./share.css";

const shareStores = new WeakMap<Services, ShareStore>();
export function shareStoreOf(s: Services): ShareStore {
  let store = shareStores.get(s);
  if (!store) {
    store = new ShareStore({
      host: s.host, kv: s.kv, notify: (n) => s.notices.push(n), client: s.account.client,
      siteUrl: () => s.account.store.get().siteUrl, token: () => s.account.store.get().session?.token ?? null,
    });
    shareStores.set(s, store);
  }
  return store;
}

export function ShareMenu({ target }: { target: ShareTarget }) {
  const services = useServices();
  const share = shareStoreOf(services);
  const signedIn = !!useStore(services.account.store).session;
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [dialog, setDialog] = useState<"org" | "web" | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const path = target.path;
  const entries: MenuEntry[] = [
    { label: "Save a copy…", disabled: !path || !nativeBuilt("share_save_copy"), run: () => void share.saveCopy(path!) },
    { label: "E-mail…", disabled: !nativeBuilt("share_email"), run: () => void share.email(target) },
    { label: "Print…", disabled: !path || !nativeBuilt("share_print"), run: () => void share.print(path!) },
    { label: "Show in folder", disabled: !path || !nativeBuilt("share_reveal"), run: () => void share.reveal(path!) },
    { separator: true },
    { label: "Send to organization…", disabled: target.kind !== "paper" || !target.paperFolder || !nativeBuilt("org_share_upload_blob"), run: () => setDialog("org") },
    { label: "Web link…", disabled: !nativeBuilt("web_share_upload_file"), run: () => setDialog("web") },
    { separator: true },
    { label: "Shared with you…", disabled: !nativeBuilt("org_share_download_blob"), run: () => services.ui.set((u) => ({ ...u, sharesOpen: "" })) },
  ];
  return (
    <>
      <button ref={button} className="btn small" id="share-menu" aria-haspopup="menu" aria-expanded={!!menu}
        onClick={() => { const r = button.current!.getBoundingClientRect(); setMenu({ x: r.left, y: r.bottom + 2 }); }}>Share</button>
      {menu && <Menu x={menu.x} y={menu.y} entries={entries} label="Share" onClose={() => setMenu(null)} />}
      {dialog === "org" && <OrgShareDialog share={share} target={target} signedIn={signedIn} onClose={() => setDialog(null)} />}
      {dialog === "web" && <WebLinkDialog share={share} target={target} signedIn={signedIn} onClose={() => setDialog(null)} />}
    </>
  );
}

function OrgShareDialog({ share, target, signedIn, onClose }: { share: ShareStore; target: ShareTarget; signedIn: boolean; onClose: () => void }) {
  const [orgs, setOrgs] = useState<Organization[] | null>(null);
  const [org, setOrg] = useState<string>("");
  const [chosen, setChosen] = useState<string[]>([]);
  const [parts, setParts] = useState({ notes: true, highlights: true, tags: true });
  const [busy, setBusy] = useState<{ done: number; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState<string[] | null>(null);
  useEffect(() => {
    if (!signedIn) return;
    let live = true;
    share.organizations().then((o) => { if (!live) return; const list = o.filter((x) => !x.is_personal); setOrgs(list); setOrg(list[0]?.uuid ?? ""); },
      (err: unknown) => { if (live) { setOrgs([]); setError(errorText(err)); } });
    return () => { live = false; };
  }, [share, signedIn]);
  const members = orgs?.find((o) => o.uuid === org)?.members ?? [];
  const send = async () => {
    setError(null);
    setBusy({ done: 0, total: 0 });
    try {
      setSent(await share.sendToOrganization(target, org, chosen, parts, (done, total) => setBusy({ done, total })));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  return (
    <Modal title="Send to organization" onClose={onClose} actions={sent ? <button className="btn primary" onClick={onClose}>Done</button> : <>
      <button className="btn" onClick={onClose}>Cancel</button>
      <button className="btn primary" id="org-share-send" disabled={!signedIn || !!busy || chosen.length === 0} onClick={() => void send()}>Send</button>
    </>}>
      {!signedIn ? <p className="muted">Sign in to Orvanta to share with your organizations.</p>
        : sent ? <p role="status">Sent “{target.title}” to {sent.join(", ")}.</p>
        : orgs === null ? <p className="muted"><span className="spinner" /> Loading your organizations…</p>
        : <div className="share-form">
          {orgs.length > 0 && <label>Organization
            <select value={org} onChange={(e) => { setOrg(e.target.value); setChosen([]); }}>
              {orgs.map((o) => <option key={o.uuid} value={o.uuid}>{o.name}</option>)}
            </select></label>}
          {orgs.length === 0 && !error && <p className="muted">You're not in an organization yet.</p>}
          <fieldset className="share-people"><legend>People</legend>
            {members.map((m) => <label key={m.email}><input type="checkbox" checked={chosen.includes(m.email)}
              onChange={(e) => setChosen((c) => e.target.checked ? [...c, m.email] : c.filter((x) => x !== m.email))} /> {m.name ?? m.email} <span className="muted">{m.email}</span></label>)}
          </fieldset>
          <fieldset><legend>Include</legend>
            {(["notes", "highlights", "tags"] as const).map((k) => <label key={k}><input type="checkbox" checked={parts[k]}
              onChange={(e) => setParts((p) => ({ ...p, [k]: e.target.checked }))} /> {k === "notes" ? "My notes" : k === "highlights" ? "Highlights" : "Tags"}</label>)}
          </fieldset>
          {busy && <p className="muted" role="status"><span className="spinner" /> Uploading {busy.total ? `${busy.done} of ${busy.total} files` : "…"}</p>}
        </div>}
      {error && <p className="error-text" role="alert">{error}</p>}
    </Modal>
  );
}

function WebLinkDialog({ share, target, signedIn, onClose }: { share: ShareStore; target: ShareTarget; signedIn: boolean; onClose: () => void }) {
  const [access, setAccess] = useState<"link" | "password">("link");
  const [password, setPassword] = useState("");
  const [days, setDays] = useState(7);
  const [preview, setPreview] = useState(true);
  const [busy, setBusy] = useState<{ done: number; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [made, setMade] = useState<WebShareRecord | null>(null);
  const cancel = useRef(false);
  const files = useMemo(() => target.path ? [{ id: "f1", name: target.path.slice(target.path.lastIndexOf("/") + 1),
    mime: target.path.toLowerCase().endsWith(".pdf") ? "application/pdf" : target.path.toLowerCase().endsWith(".md") ? "text/markdown" : "application/octet-stream",
    source: { path: target.path } }] : [], [target.path]);
  const tooShort = access === "password" && [...password.normalize("NFC")].length < 8;
  const make = async () => {
    setError(null);
    cancel.current = false;
    setBusy({ done: 0, total: 0 });
    try {
      setMade(await share.createWebLink({ target, access, password, days, preview }, files, (done, total) => setBusy({ done, total }), () => cancel.current));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  const takeDown = async () => {
    if (!made) return;
    try {
      await share.takeDown(made.slug);
      onClose();
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <Modal title="Web link" onClose={() => { cancel.current = true; onClose(); }} actions={made ? <>
      <button className="btn danger" onClick={() => void takeDown()}>Take down</button>
      <button className="btn primary" onClick={onClose}>Done</button>
    </> : <>
      <button className="btn" onClick={() => { if (busy) cancel.current = true; else onClose(); }}>Cancel</button>
      <button className="btn primary" id="web-link-make" disabled={!signedIn || !!busy || tooShort || files.length === 0} onClick={() => void make()}>Create link</button>
    </>}>
      {!signedIn ? <p className="muted">Sign in to Orvanta to make web links.</p> : made ? <div className="share-form">
        <p>Anyone with this link{access === "password" ? " and the password" : ""} can open “{target.title}” until {new Date(made.expiresAt).toLocaleDateString()}.</p>
        <div className="share-link-row"><input readOnly value={made.url} aria-label="Link" id="web-link-url" onFocus={(e) => e.currentTarget.select()} />
          <button className="btn small" onClick={() => void navigator.clipboard?.writeText(made.url)}>Copy</button></div>
      </div> : <div className="share-form">
        <fieldset><legend>Who can open it</legend>
          <label><input type="radio" name="access" checked={access === "link"} onChange={() => setAccess("link")} /> Anyone with the link</label>
          <label><input type="radio" name="access" checked={access === "password"} onChange={() => setAccess("password")} /> Anyone with the link and a password</label>
        </fieldset>
        {access === "password" && <div className="share-link-row">
          <input type="text" aria-label="Password" id="web-link-password" value={password} onChange={(e) => setPassword(e.target.value)} placeholder="At least 8 characters" autoComplete="off" />
          <button className="btn small" type="button" onClick={() => setPassword(generatePassword())}>Generate</button>
        </div>}
        {tooShort && password && <p className="muted small">A password has at least 8 characters.</p>}
        <label>Expires after <input type="number" min={1} max={30} value={days} aria-label="Days"
          onChange={(e) => setDays(Math.min(30, Math.max(1, Number(e.target.value) || 1)))} /> days</label>
        {access === "link" && <label><input type="checkbox" checked={preview} onChange={(e) => setPreview(e.target.checked)} /> Show a preview (title, authors) when the link is posted</label>}
        {files.length === 0 && <p className="muted">There is no file to share.</p>}
        {busy && <p className="muted" role="status"><span className="spinner" /> Encrypting and uploading {busy.total ? `${busy.done} of ${busy.total}` : "…"}</p>}
      </div>}
      {error && <p className="error-text" role="alert">{error}</p>}
    </Modal>
  );
}
