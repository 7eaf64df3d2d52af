import { useMemo } from "react";
import { ZoteroSettingsSection } from "../../../features/zotero/ZoteroSettingsSection";
import { useStore } from "../../../lib/store";
import { ZoteroStore } from "../../../stores/zotero";
import { ZoteroSyncStore } from "../../../stores/zoteroSync";
import { useServices } from "../../services";
import type { SettingsPane } from "../registry";

// Other programs and services the library works with: Zotero's source, account and connection tests.
function Integrations() {
  const { host, api, notices, tasks, library } = useServices();
  const root = useStore(library.store).root!;
  const zotero = useMemo(() => new ZoteroStore(host, api, notices, tasks), [host, api, notices, tasks]);
  const sync = useMemo(() => new ZoteroSyncStore(host, api, notices), [host, api, notices]);
  return <ZoteroSettingsSection zotero={zotero} root={root} sync={sync} />;
}

export const pane: SettingsPane = {
  id: "integrations", title: "Integrations", group: "Universe", keywords: "zotero api key user data folder connector web library sync",
  needsLibrary: true,
  commands: ["zotero_default_data_dir", "zotero_test_local", "zotero_test_web", "zotero_local_connector_ping"],
  Pane: Integrations,
};
