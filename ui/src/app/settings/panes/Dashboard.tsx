import { arrangeBlocks, blockTitle, moveBlock, type DashboardBlockId } from "../../../formats/dashboard";
import { Section, usePref } from "../controls";
import type { SettingsPane } from "../registry";

export function DashboardBlocks() {
  const [layout, setLayout] = usePref("dashboardLayout");
  const [hidden, setHidden] = usePref("dashboardHiddenSections");
  const cols = arrangeBlocks(layout);
  const toggle = (id: string, shown: boolean) => setHidden(shown ? hidden.filter((h) => h !== id) : [...hidden, id]);
  const move = (id: DashboardBlockId, m: "up" | "down" | "other") => setLayout(moveBlock(layout, id, m));
  return (
    <div className="dashboard-blocks" id="dashboard-blocks">
      {(["main", "side"] as const).map((col) => (
        <div key={col}>
          <div className="muted small">{col === "main" ? "Main column" : "Side column"}</div>
          <ul className="settings-list">
            {cols[col].map((id, i) => (
              <li key={id} data-block={id}>
                <label className="chip-check"><input type="checkbox" checked={!hidden.includes(id)} onChange={(e) => toggle(id, e.target.checked)} /> {blockTitle(id)}</label>
                <span className="row">
                  <button className="icon-btn" aria-label={`Move ${blockTitle(id)} up`} disabled={i === 0} onClick={() => move(id, "up")}>↑</button>
                  <button className="icon-btn" aria-label={`Move ${blockTitle(id)} down`} disabled={i === cols[col].length - 1} onClick={() => move(id, "down")}>↓</button>
                  <button className="btn link small" onClick={() => move(id, "other")}>{col === "main" ? "To side" : "To main"}</button>
                </span>
              </li>
            ))}
          </ul>
        </div>
      ))}
      <button className="btn small" onClick={() => { setLayout({ main: [], side: [] }); setHidden([]); }}>Reset to the default</button>
    </div>
  );
}

function Dashboard() {
  return (
    <Section title="Blocks" description="Choose what the dashboard shows, and where.">
      <DashboardBlocks />
    </Section>
  );
}

export const pane: SettingsPane = { id: "dashboard", title: "Dashboard", group: "Application", keywords: "dashboard blocks layout customize sections hide", commands: [], Pane: Dashboard };
