import MaintenancePane from "../../../features/settings/MaintenancePane";
import type { SettingsSection } from "../registry";

// The open library's index: rebuild from the paper folders, reconcile, the one-shot migrations.
export const section: SettingsSection = {
  id: "index-upkeep", pane: "maintenance", title: "Search index and migrations",
  keywords: "index rebuild reconcile migration metadata comment notes schema",
  commands: ["migrate_sidecars_to_index", "reconcile_index", "migrate_metadata_yaml_v1", "migrate_comment_to_notes_v1", "db_migration_status"],
  Section: MaintenancePane,
};
