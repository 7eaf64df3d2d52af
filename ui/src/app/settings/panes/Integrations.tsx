import { useMemo } from "react";
import { ObsidianExportSection } from "../../../features/share/ObsidianExport";
import { ZoteroSettingsSection } from "../../../features/zotero/ZoteroSettingsSection";
import { useStore } from "../../../lib/store";
import { ZoteroStore } from "../../../stores/zotero";
import { ZoteroSyncStore } from "../../../stores/zoteroSync";
import { useServices } from "../../services";
import type { SettingsPane } from "../registry";

// Other programs and services the library works with: Zotero's source, account and
// connection tests, and the export of papers into an Obsidian vault.
function Integrations() {
  const { host, api, notices, tasks, library } = useServices();
  const root = useStore(library.store).root!;
  const zotero = useMemo(() => new ZoteroStore(host, api, notices, tasks), [host, api, notices, tasks]);
  const sync = useMemo(() => new ZoteroSyncStore(host, api, notices), [host, api, notices]);
  return <>
    <ZoteroSettingsSection zotero={zotero} root={root} sync={sync} />
    <ObsidianExportSection root={root} />
  </>;
}

export const pane: SettingsPane = {
  id: "integrations", title: "Integrations", group: "Universe", keywords: "zotero api key user data folder connector web library sync obsidian vault export",
  needsLibrary: true,
  commands: ["zotero_default_data_dir", "zotero_test_local", "zotero_test_web", "zotero_local_connector_ping"],
  Pane: Integrations,
};
