// Anomalies: what looks wrong among the library's author profiles, with the fix
// each kind allows: merging profiles that share a name into the first, deleting
// an identified profile that has no paper, opening a document whose authors mix
// identified and name-only profiles.
import { useEffect, useState } from "react";
import { errorText, type Api } from "../../../bridge/api";
import { useStore } from "../../../lib/store";
import { useServices } from "../../services";
import { Section } from "../controls";
import type { SettingsPane } from "../registry";

type Anomaly = Awaited<ReturnType<Api["authorAnomalies"]>>[number];

export const ANOMALY_KINDS: Record<string, { title: string; description: string }> = {
  "ambiguous-name": { title: "Ambiguous names", description: "A name held both by a name-only profile and by one with an ORCID or OpenAlex identity; usually the same person." },
  "multiple-orcids-same-name": { title: "Several ORCIDs, one name", description: "Profiles with different ORCIDs share a name; they may be different people, or one person with two records." },
  "orphan-orcid": { title: "Identified profiles without papers", description: "A profile with an ORCID or OpenAlex identity that no document names any more." },
  "mixed-sources": { title: "Documents with mixed authors", description: "A document whose authors mix identified and name-only profiles." },
};

function Anomalies() {
  const s = useServices();
  const root = useStore(s.library.store).root!;
  const [items, setItems] = useState<Anomaly[] | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const load = async () => {
    setProblem(null);
    try {
      setItems(await s.api.authorAnomalies(root));
    } catch (err) {
      setProblem(errorText(err));
    }
  };
  useEffect(() => { void load(); }, [root]); // eslint-disable-line react-hooks/exhaustive-deps
  const fix = async (key: string, work: () => Promise<unknown>) => {
    setBusy(key);
    setProblem(null);
    try {
      await work();
      await load();
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  const merge = (a: Anomaly, key: string) => fix(key, async () => {
    const [keep, ...rest] = a.authorIds;
    for (const id of rest) await s.api.authorMerge(root, keep, id);
  });
  const remove = (a: Anomaly, key: string) => fix(key, async () => { for (const id of a.authorIds) await s.api.authorDelete(root, id); });
  const open = (id: string) => {
    s.ui.set((u) => ({ ...u, settings: { ...u.settings, open: false } }));
    s.tabs.open("paper", id, { preview: false });
  };
  if (problem && !items) return <p className="form-error" role="alert">{problem}</p>;
  if (!items) return <span className="spinner" />;
  const kinds = Object.keys(ANOMALY_KINDS).filter((k) => items.some((a) => a.kind === k));
  return (
    <>
      {problem && <p className="form-error small" role="alert">{problem}</p>}
      {items.length === 0 && <p className="muted" id="anomalies-none">No anomalies among the authors of this library.</p>}
      {kinds.map((k) => (
        <Section key={k} title={ANOMALY_KINDS[k].title} description={ANOMALY_KINDS[k].description}>
          <ul className="settings-list" data-anomaly-kind={k}>
            {items.filter((a) => a.kind === k).map((a) => {
              const key = `${a.kind}:${a.authorIds.join(",")}`;
              return (
                <li key={key} className="row between">
                  <span className="ellipsis"><b>{a.displayName || "Unnamed"}</b> <span className="muted small">{a.detail}</span></span>
                  {(k === "ambiguous-name" || k === "multiple-orcids-same-name") && a.authorIds.length > 1 && (
                    <button className="btn small" disabled={!!busy} onClick={() => void merge(a, key)}>{busy === key ? "Merging…" : `Merge ${a.authorIds.length} profiles`}</button>
                  )}
                  {k === "orphan-orcid" && <button className="btn small" disabled={!!busy} onClick={() => void remove(a, key)}>{busy === key ? "Deleting…" : "Delete profile"}</button>}
                  {k === "mixed-sources" && a.authorIds[0] && <button className="btn link small" onClick={() => open(a.authorIds[0])}>Open</button>}
                </li>
              );
            })}
          </ul>
        </Section>
      ))}
      <div className="row"><button className="btn small" onClick={() => void load()}>Look again</button></div>
    </>
  );
}

export const pane: SettingsPane = {
  id: "anomalies", title: "Anomalies", group: "Universe", keywords: "authors orcid openalex names merge profiles identity",
  needsLibrary: true,
  commands: ["author_anomalies", "author_merge", "author_delete"],
  Pane: Anomalies,
};
