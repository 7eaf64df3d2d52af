// The Share menu of a paper or a note: save a copy, e-mail, print, show in
// folder, send to colleagues of an organisation, and an encrypted web link.
import { useCallback, useEffect, useRef, useState } from "react";
import { useServices, type Services } from "../../app/services";
import { errorText } from "../../bridge/api";
import { nativeBuilt } from "../../bridge/pendingCommands";
import { Menu, type MenuEntry } from "../../components/Menu";
import { Modal } from "../../components/Modal";
import { useStore } from "../../lib/store";
import { generatePassword, ShareStore, type LiveWebLink, type Organization, type ShareTarget, type WebShareRecord } from "../../stores/share";
import "./share.css";

const shareStores = new WeakMap<Services, ShareStore>();
export function shareStoreOf(s: Services): ShareStore {
  let store = shareStores.get(s);
  if (!store) {
    store = new ShareStore({
      host: s.host, kv: s.kv, notify: (n) => s.notices.push(n), client: s.account.client,
      siteUrl: () => s.account.store.get().siteUrl, token: () => s.account.store.get().session?.token ?? null,
      userName: () => s.account.store.get().session?.user.name ?? null,
      renderCanvas: async (scene) => (await import("../canvas/render")).renderCanvas(scene),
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
  const [dialog, setDialog] = useState<"org" | "web" | "links" | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const path = target.path;
  const entries: MenuEntry[] = [
    { label: "Save a copy…", disabled: !path || !nativeBuilt("share_save_copy"), run: () => void share.saveCopy(target) },
    { label: "E-mail…", disabled: !nativeBuilt("share_email"), run: () => void share.email(target) },
    target.kind === "note"
      ? { label: "Print…", disabled: !nativeBuilt("shell_open_html_for_print"), run: () => void share.printNote(target) }
      : { label: "Print…", disabled: !path || !nativeBuilt("share_print"), run: () => void share.print(path!) },
    { label: "Show in folder", disabled: !path || !nativeBuilt("share_reveal"), run: () => void share.reveal(path!) },
    { separator: true },
    { label: "Send to organization…", disabled: (target.kind === "paper" ? !target.paperFolder : !path) || !nativeBuilt("org_share_upload_blob"), run: () => setDialog("org") },
    { label: "Web link…", disabled: !path || !nativeBuilt("web_share_upload_file"), run: () => setDialog("web") },
    { label: "Your web links…", disabled: !nativeBuilt("web_share_upload_file"), run: () => setDialog("links") },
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
      {dialog === "links" && <WebLinksDialog share={share} signedIn={signedIn} onClose={() => setDialog(null)} />}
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
          {target.kind === "paper" && <fieldset><legend>Include</legend>
            {(["notes", "highlights", "tags"] as const).map((k) => <label key={k}><input type="checkbox" checked={parts[k]}
              onChange={(e) => setParts((p) => ({ ...p, [k]: e.target.checked }))} /> {k === "notes" ? "My notes" : k === "highlights" ? "Highlights" : "Tags"}</label>)}
          </fieldset>}
          {target.kind === "note" && <p className="muted small">The note goes with the pictures of its assets folder.</p>}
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
  const tooShort = access === "password" && [...password.normalize("NFC")].length < 8;
  const make = async () => {
    setError(null);
    cancel.current = false;
    setBusy({ done: 0, total: 0 });
    try {
      // Drawn and rendered first: an empty note or canvas asks nothing of the service.
      const content = await share.webLinkContent(target);
      if (cancel.current) return;
      setMade(await share.createWebLink({ target, access, password, days, preview, kind: content.kind, docs: content.docs }, content.files,
        (done, total) => setBusy({ done, total }), () => cancel.current));
    } catch (err) {
      setError(errorText(err) || "Couldn't make the link.");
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
      <button className="btn primary" id="web-link-make" disabled={!signedIn || !!busy || tooShort || !target.path} onClick={() => void make()}>Create link</button>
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
        {!target.path && <p className="muted">There is no file to share.</p>}
        {busy && <p className="muted" role="status"><span className="spinner" /> {busy.total ? `Encrypting and uploading ${busy.done} of ${busy.total}` : "Preparing…"}</p>}
      </div>}
      {error && <p className="error-text" role="alert">{error}</p>}
    </Modal>
  );
}

// The web links live on the service: those made on this device with their
// titles and keys, the others by their address; each can be taken down.
export function WebLinksDialog({ share, signedIn, onClose }: { share: ShareStore; signedIn: boolean; onClose: () => void }) {
  const [links, setLinks] = useState<LiveWebLink[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const load = useCallback(async () => {
    try {
      setLinks(await share.liveWebLinks());
      setError(null);
    } catch (err) {
      setLinks((l) => l ?? []);
      setError(errorText(err));
    }
  }, [share]);
  useEffect(() => { if (signedIn) void load(); }, [signedIn, load]);
  const takeDown = async (slug: string) => {
    setBusy(slug);
    try {
      await share.takeDown(slug);
      setLinks((l) => l?.filter((x) => x.slug !== slug) ?? null);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  const copy = async (l: LiveWebLink) => {
    try {
      await navigator.clipboard.writeText(l.url);
      setCopied(l.slug);
    } catch (err) {
      setError(`Couldn't copy the link: ${errorText(err)}`);
    }
  };
  return (
    <Modal title="Your web links" onClose={onClose} wide actions={<>
      <button className="btn" disabled={!signedIn || links === null} onClick={() => { setLinks(null); void load(); }}>Refresh</button>
      <button className="btn primary" onClick={onClose}>Close</button>
    </>}>
      {!signedIn ? <p className="muted">Sign in to Orvanta to see your web links.</p>
        : links === null ? <p className="muted"><span className="spinner" /> Loading your web links…</p>
        : links.length === 0 && !error ? <p className="muted">You have no live web links.</p>
        : <div className="received-list web-links" role="list">
          {links.map((l) => (
            <div key={l.slug} role="listitem" className="received-item" data-slug={l.slug}>
              <div className="web-link-about">
                <b>{l.title || (l.kind ? `A ${l.kind} link` : "A web link")}</b>
                <div className="muted small">
                  {l.access === "password" ? "Link and password" : l.access === "link" ? "Anyone with the link" : ""}
                  {l.expiresAt ? ` · until ${new Date(l.expiresAt).toLocaleDateString()}` : ""}
                  {l.here ? "" : " · made on another device"}
                </div>
                <div className="muted small mono ellipsis" title={l.url}>{l.url}</div>
              </div>
              <div className="web-link-actions">
                <button className="btn small" disabled={!l.url || (l.access === "link" && !l.here)}
                  title={l.access === "link" && !l.here ? "The key of this link is kept on the device that made it." : undefined}
                  onClick={() => void copy(l)}>{copied === l.slug ? "Copied" : "Copy"}</button>
                <button className="btn small danger" disabled={busy !== null} onClick={() => void takeDown(l.slug)}>
                  {busy === l.slug ? "Taking down…" : "Take down"}</button>
              </div>
            </div>
          ))}
        </div>}
      {error && <p className="error-text" role="alert">{error}</p>}
    </Modal>
  );
}
