import { useEffect, useState } from "react";
import { useStore } from "../../../lib/store";
import { memoryBand } from "../../../stores/usage";
import { useServices } from "../../services";
import { Row, Section } from "../controls";
import type { SettingsPane } from "../registry";

interface Profile {
  os: string;
  osVersion: string | null;
  arch: string;
  totalMemoryBytes: number;
}

function About() {
  const s = useServices();
  const u = useStore(s.updates.store);
  const [profile, setProfile] = useState<Profile | null>(null);
  const [memory, setMemory] = useState<number | null>(null);
  useEffect(() => {
    void s.api.systemProfile().then((p) => setProfile(p as Profile)).catch(() => {});
    void s.api.appMemoryUsage().then((m) => setMemory(typeof m === "number" ? m : null)).catch(() => {});
  }, [s]);
  return (
    <>
      <Section title="Orvanta">
        <Row label={`Version ${s.host.meta.version || "-"}`} hint={profile ? `${profile.osVersion ?? profile.os} · ${profile.arch}` : undefined}>
          <button className="btn small" id="settings-about-updates" onClick={() => s.ui.set((x) => ({ ...x, settings: { open: true, pane: "updates" } }))}>
            {u.info ? `Version ${u.info.version} available…` : "Check for Updates…"}
          </button>
        </Row>
        <Row label="Memory in use" hint="Orvanta and the processes it started.">
          <span id="settings-about-memory">{memory === null ? "…" : memoryBand(memory)}</span>
        </Row>
        <Row label="Feedback" hint="Tell us what works and what does not.">
          <button className="btn small" id="settings-about-feedback" onClick={() => s.ui.set((x) => ({ ...x, settings: { ...x.settings, open: false }, feedback: { open: true, errorId: null } }))}>Send feedback…</button>
        </Row>
      </Section>
    </>
  );
}

export const pane: SettingsPane = {
  id: "about", title: "About", group: "Application", keywords: "about version feedback memory system",
  commands: ["system_profile", "app_memory_usage", "submit_feedback", "updater_check"], Pane: About,
};
