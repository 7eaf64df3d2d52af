import { TAB_KINDS } from "../../formats/tabs";
import type { PageProps } from "../registry";

// Tabs of kinds whose pages are not part of this version still open and close.
export default function LaterPage({ entityKey, tabId }: PageProps) {
  void tabId;
  return (
    <div className="page page-later">
      <div className="empty">
        <h2>Not in this version yet</h2>
        <p className="muted">This tab ({entityKey || "page"}) keeps its place; its page arrives with a later update.</p>
      </div>
    </div>
  );
}
export { TAB_KINDS };
