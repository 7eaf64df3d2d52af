import { useStore } from "../../../lib/store";
import { libraryName } from "../../../stores/library";
import { mountLimit, useServices } from "../../services";
import { NumberRow, PrefToggle, Row, Section, usePref } from "../controls";
import type { SettingsPane } from "../registry";

function General() {
  const s = useServices();
  const lib = useStore(s.library.store);
  const [maxTabs, setMaxTabs] = usePref("maxMountedTabs");
  return (
    <>
      <Section title="Library">
        <Row label={lib.root ? libraryName(lib.root) : "No library open"} hint={lib.root ?? "Open or create one in the library picker."}>
          <button className="btn small" id="settings-switch-library" onClick={() => { s.ui.set((u) => ({ ...u, settings: { ...u.settings, open: false } })); s.library.showPicker(true); }}>Switch library…</button>
        </Row>
      </Section>
      <Section title="Tabs">
        <NumberRow id="settings-max-tabs" label="Tabs kept in memory" hint="Other tabs keep their place and load again when you go back to them."
          value={maxTabs} min={1} max={50} onChange={(n) => { setMaxTabs(n); s.tabs.store.set((t) => ({ ...t, maxMounted: mountLimit(s.kv) })); }} />
      </Section>
      <Section title="Notifications">
        <PrefToggle id="settings-desktop-notifications" name="desktopNotifications" label="Desktop notifications"
          hint="Reminders and finished work show as system notifications while Orvanta is in the background." />
      </Section>
    </>
  );
}

export const pane: SettingsPane = { id: "general", title: "General", group: "Application", keywords: "library tabs memory notifications", commands: [], Pane: General };
