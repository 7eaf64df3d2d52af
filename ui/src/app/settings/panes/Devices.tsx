import { useEffect, useState } from "react";
import { useStore } from "../../../lib/store";
import { useServices } from "../../services";
import { Row, Section, Toggle, usePref } from "../controls";
import type { SettingsPane } from "../registry";

function Devices() {
  const { presence, api } = useServices();
  const p = useStore(presence.store);
  const [on, setOn] = useState(() => presence.enabled());
  const [name, setName] = usePref("deviceName");
  const [draft, setDraft] = useState<string | null>(null);
  const [host, setHost] = useState<string | null>(null);
  useEffect(() => {
    void api.deviceHostName().then((h) => setHost(typeof h === "string" ? h : null)).catch(() => setHost(null));
  }, [api]);
  const others = p.devices.filter((d) => d.id !== presence.deviceId);
  return (
    <>
      <Section title="This device">
        <Row label="Name" hint={host ? `Shown to your other devices; empty uses the computer's name, ${host}.` : "Shown to your other devices."} htmlFor="settings-device-name">
          <input id="settings-device-name" className="input small" maxLength={64} placeholder={host ?? "This device"} value={draft ?? name}
            onChange={(e) => setDraft(e.target.value)} onBlur={() => { if (draft !== null) { setName(draft); setDraft(null); } }}
            onKeyDown={(e) => { if (e.key === "Enter") (e.target as HTMLInputElement).blur(); }} />
        </Row>
        <Toggle id="settings-device-awareness" label="Show this device to my other devices" hint="They see its open library and can send it papers to open."
          checked={on} onChange={(v) => { setOn(v); void presence.setEnabled(v); }} />
        {on && p.lastError && <p className="form-error small" role="alert">Couldn't reach your devices: {p.lastError}</p>}
      </Section>
      {on && (
        <Section title="Your other devices">
          {others.length === 0 && <p className="muted small">No other device has reported yet.</p>}
          <ul className="settings-list">
            {others.map((d) => (
              <li key={d.id}>
                <span className={`dot ${d.online ? "done" : ""}`} aria-label={d.online ? "online" : "offline"} />
                <b className="ellipsis">{d.name}</b>
                <span className="muted small ellipsis">{[d.platform, d.sync[0]?.workspace, d.sync[0]?.state].filter(Boolean).join(" · ")}</span>
              </li>
            ))}
          </ul>
        </Section>
      )}
    </>
  );
}

export const pane: SettingsPane = {
  id: "devices", title: "Devices", group: "Application", keywords: "device name awareness presence computers sync",
  commands: ["universe_git_sync_status", "device_host_name"], Pane: Devices,
};
