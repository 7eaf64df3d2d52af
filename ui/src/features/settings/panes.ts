// The panes of the Settings dialog, in order. A pane is a self-contained file
// that joins here; the dialog shows the list and the chosen pane.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";

export interface SettingsPane {
  id: string;
  title: string;
  component: LazyExoticComponent<ComponentType>;
}

export const SETTINGS_PANES: SettingsPane[] = [
  { id: "universe-maintenance", title: "Universe and Maintenance", component: lazy(() => import("./MaintenancePane")) },
];
