import { useState } from "react";
import { errorText, type Api } from "../../../bridge/api";
import { useStore } from "../../../lib/store";
import { useServices } from "../../services";
import { Section } from "../controls";
import type { SettingsSection } from "../registry";

type Groups = Awaited<ReturnType<Api["findDuplicates"]>>;

// Papers that look like the same work entered more than once, largest groups first.
function Duplicates() {
  const s = useServices();
  const root = useStore(s.library.store).root!;
  const [groups, setGroups] = useState<Groups | null>(null);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const find = async () => {
    setBusy(true);
    setProblem(null);
    try {
      setGroups(await s.api.findDuplicates(root));
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const open = (id: string) => {
    s.ui.set((u) => ({ ...u, settings: { ...u.settings, open: false } }));
    s.tabs.open("paper", id, { preview: false });
  };
  return (
    <Section title="Duplicates" description="Documents that look like the same work entered more than once. The oldest entry of each group comes first.">
      <div className="row"><button className="btn small" id="settings-find-duplicates" disabled={busy} onClick={() => void find()}>{busy ? "Looking…" : groups ? "Look again" : "Find duplicates"}</button>
        {groups && <span className="muted small" role="status">{groups.length === 0 ? "No duplicates found." : `${groups.length} group${groups.length === 1 ? "" : "s"}`}</span>}</div>
      {problem && <p className="form-error small" role="alert">{problem}</p>}
      {groups && groups.length > 0 && (
        <ul className="settings-list" id="duplicate-groups">
          {groups.map((g) => (
            <li key={g.papers.map((p) => p.id).join(",")} className="git-account">
              {g.papers.map((p, i) => (
                <div key={p.id} className="row between">
                  <span className="ellipsis">{i === 0 ? <b>{p.title}</b> : p.title} <span className="muted small">{[p.firstAuthor, p.year].filter(Boolean).join(" · ")}</span></span>
                  <button className="btn link small" onClick={() => open(p.id)}>Open</button>
                </div>
              ))}
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

export const section: SettingsSection = {
  id: "duplicates", pane: "maintenance", title: "Duplicates", keywords: "duplicate same paper twice merge",
  commands: ["library_find_duplicates"], Section: Duplicates,
};
