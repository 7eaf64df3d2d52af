import { useEffect, useState } from "react";
import { safeGet } from "../../../formats/prefs";
import { useStore } from "../../../lib/store";
import { autoCheck, UPDATE_SERVER_KEY, type UpdateStep } from "../../../stores/updates";
import { useServices } from "../../services";
import { ErrorLine, Row, Section, settingsChanged, Toggle } from "../controls";
import type { SettingsPane } from "../registry";

const FAILED: Record<UpdateStep, string> = {
  check: "The update check failed.",
  download: "The download failed.",
  install: "The installation failed.",
};

function mib(n: number): string {
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

export function Updates() {
  const s = useServices();
  const u = useStore(s.updates.store);
  const [fallback, setFallback] = useState<string>("");
  const [address, setAddress] = useState(() => safeGet(s.kv, UPDATE_SERVER_KEY) ?? "");
  const [confirming, setConfirming] = useState(false);
  const [auto, setAuto] = useState(() => autoCheck(s.kv));
  useEffect(() => {
    void s.updates.endpoint().then((e) => { if (!safeGet(s.kv, UPDATE_SERVER_KEY)) setFallback(e ?? ""); }).catch(() => {});
  }, [s]);
  const save = () => {
    const v = address.trim();
    try {
      if (v) s.kv.setItem(UPDATE_SERVER_KEY, v);
      else s.kv.removeItem(UPDATE_SERVER_KEY);
    } catch { /* storage refused: the old value stays in force */ }
    settingsChanged(s);
  };
  const info = u.info;
  const busy = u.status === "checking" || u.status === "downloading" || u.status === "installing";
  const status = u.status === "checking" ? "Checking…"
    : u.status === "none" ? "Orvanta is up to date."
    : u.status === "available" && info ? `Version ${info.version} is available (you have ${info.currentVersion}).`
    : u.status === "ready" && info ? `Version ${info.version} is downloaded and ready to install.`
    : u.status === "downloading" ? `Downloading… ${u.progress ? mib(u.progress.downloaded) + (u.progress.total ? ` of ${mib(u.progress.total)}` : "") : ""}`
    : u.status === "installing" ? "Installing… Orvanta restarts when it is done."
    : u.status === "failed" ? FAILED[u.failedStep ?? "check"]
    : "Not checked yet.";
  // This copy cannot replace itself: say so before anything is downloaded.
  const installable = info?.installable !== false;
  const pct = u.progress?.total ? Math.min(100, Math.round((u.progress.downloaded / u.progress.total) * 100)) : null;
  return (
    <>
      <Section title="Update server" description="Where Orvanta looks for new versions. Leave it empty for the built-in server.">
        <Row label="Address" htmlFor="settings-update-server">
          <input id="settings-update-server" className="input" placeholder={fallback || "https://…"} value={address}
            onChange={(e) => setAddress(e.target.value)} onBlur={save} onKeyDown={(e) => { if (e.key === "Enter") save(); }} />
        </Row>
      </Section>
      <Section title="Version">
        <Row label={status} hint={info?.notes}>
          <span className="row">
            <button className="btn small" id="settings-update-check" disabled={busy} onClick={() => { save(); void s.updates.run(false); }}>Check now</button>
            {info && !info.downloaded && u.status === "available" && (
              <button className="btn small primary" id="settings-update-download" onClick={() => void s.updates.download()}>Download</button>
            )}
            {info && u.status === "available" && (s.updates.skippedVersion() === info.version
              ? <button className="btn small ghost" id="settings-update-unskip" onClick={() => s.updates.skip(null)}>Offer this version again</button>
              : <button className="btn small ghost" id="settings-update-skip" onClick={() => s.updates.skip(info.version)}>Skip this version</button>)}
            {info && installable && (info.downloaded || u.status === "ready") && u.status !== "installing" && (
              <button className="btn small primary" id="settings-update-install" onClick={() => setConfirming(true)}>Install and restart…</button>
            )}
          </span>
        </Row>
        {info && !installable && (
          <p className="banner info small" id="settings-update-not-installable" role="status">
            This copy of Orvanta was not started from an AppImage, so it cannot install version {info.version} itself
            (a download is only verified and kept). Install the new version the way this one was installed.
          </p>
        )}
        {u.status === "downloading" && <progress id="settings-update-progress" max={100} value={pct ?? undefined} aria-label="Download progress" />}
        {confirming && (
          <div className="settings-inline-form" role="alertdialog" aria-label="Install the update">
            <span>Orvanta closes, installs version {info?.version} and starts again. Your open work is saved first.</span>
            <button className="btn small primary" id="settings-update-install-confirm" onClick={() => { setConfirming(false); void s.updates.install(); }}>Install now</button>
            <button className="btn small ghost" onClick={() => setConfirming(false)}>Cancel</button>
          </div>
        )}
        <ErrorLine text={u.error} />
        <Toggle id="settings-update-auto" label="Check for updates automatically" hint="Every 30 minutes while Orvanta runs, counted across restarts."
          checked={auto} onChange={(v) => { setAuto(v); s.updates.setAutoCheck(v); }} />
        <Toggle id="settings-update-auto-download" label="Download updates automatically" hint="An update that a check finds is downloaded at once; it is installed only when you say so."
          checked={s.updates.autoDownload()} onChange={(v) => { s.updates.setAutoDownload(v); settingsChanged(s); }} />
        <Row label="Downloaded installers" hint="Removes the installers kept for a later install.">
          <button className="btn small" id="settings-update-clear" disabled={busy} onClick={() => void s.updates.clearCache()}>Clear cache</button>
        </Row>
      </Section>
    </>
  );
}

export const pane: SettingsPane = {
  id: "updates", title: "Updates", group: "Application", keywords: "update version download install server release",
  commands: ["updater_check", "updater_download", "updater_install", "updater_clear_cache", "update_server_default_url"], Pane: Updates,
};
