import { LibraryView } from "./LibraryPage";

// A space's knowledge-base widget: the library's documents with the widget's own
// tag filters, kept in its config so the space opens as it was left.
export default function KnowledgeBaseWidget({ active, config, onConfig }: {
  active: boolean;
  config: Record<string, unknown>;
  onConfig?: (patch: Record<string, unknown>) => void;
}) {
  const tags = Array.isArray(config.tagFilters) ? config.tagFilters.filter((t): t is string => typeof t === "string") : [];
  return <LibraryView active={active} widget={{ tagFilters: tags, onTagFilters: onConfig ? (tagFilters) => onConfig({ tagFilters }) : undefined }} />;
}
