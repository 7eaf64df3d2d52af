import ExportToolsSection from "../../../features/export/ExportToolsSection";
import type { SettingsSection } from "../registry";

// Pandoc and Typst for document export: status, the pinned download, removal.
export const section: SettingsSection = {
  id: "export-tools", pane: "integrations", title: "Export tools",
  keywords: "export pandoc typst pdf word docx download tools",
  commands: ["export_tools_status", "export_tool_download", "export_tool_download_cancel", "export_tool_remove"],
  Section: ExportToolsSection,
};
