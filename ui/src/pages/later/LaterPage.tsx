import { useServices } from "../../app/services";
import { TAB_KINDS } from "../../formats/tabs";
import type { PageProps } from "../registry";

// A tab kept from elsewhere (another version, a moved tab) whose page this
// version does not have. No control of this version opens one.
export default function LaterPage({ tabId }: PageProps) {
  const { tabs } = useServices();
  const tab = tabs.store.get().tabs.find((t) => t.id === tabId);
  const label = tab ? TAB_KINDS[tab.kind].label : "This page";
  // A space's pane is no tab: the space keeps it, and its own header closes it.
  return (
    <div className="page page-later">
      <div className="empty">
        <h2>{label} isn't part of this version</h2>
        {tab ? (
          <>
            <p className="muted">The tab keeps its place; close it if you don't need it.</p>
            <button className="btn" onClick={() => tabs.close(tabId)}>Close tab</button>
          </>
        ) : <p className="muted">The space keeps this pane; close it from its header if you don't need it.</p>}
      </div>
    </div>
  );
}
