// Orvanta Zero to Hero: the milestones of first use (app/guidance.ts), each
// with the control that does it.
import { useEffect, useState } from "react";
import { MILESTONES, useMilestoneFacts } from "../../app/guidance";
import { useServices } from "../../app/services";
import { Icon } from "../../components/Icon";
import { readPref, writePref } from "../../formats/prefs";
import type { PageProps } from "../registry";
import { useStore } from "../../lib/store";
import { markGuidanceShown } from "../../stores/guidanceOffer";
import "./guidance.css";

export default function ZeroToHeroPage({ active }: PageProps) {
  const s = useServices();
  const facts = useMilestoneFacts(active);
  const [show, setShow] = useState(() => readPref(s.kv, "showSetupGuidance"));
  const root = useStore(s.library.store).root;
  // Shown in this library: the offer at start is not made again here.
  useEffect(() => { if (active && root) markGuidanceShown(s.kv, root); }, [s, active, root]);
  const done = MILESTONES.filter((m) => m.done(facts)).length;
  const next = MILESTONES.find((m) => !m.done(facts));
  return (
    <div className="page page-guidance" data-active={active}>
      <div className="guidance-body">
        <header className="guidance-head">
          <h1>Orvanta Zero to Hero</h1>
          <p className="muted">{done === MILESTONES.length ? "You have done everything here. Well done!" : `${done} of ${MILESTONES.length} done. Next: ${next!.title.toLowerCase()}.`}</p>
          <div className="guidance-progress" role="progressbar" aria-label="Milestones done" aria-valuemin={0} aria-valuemax={MILESTONES.length} aria-valuenow={done}>
            <span style={{ width: `${(100 * done) / MILESTONES.length}%` }} />
          </div>
        </header>
        <ol className="guidance-list" id="guidance-milestones">
          {MILESTONES.map((m) => {
            const ok = m.done(facts);
            return (
              <li key={m.id} data-milestone={m.id} data-done={ok} className={`guidance-item ${ok ? "done" : ""}`}>
                <span className="guidance-mark" aria-hidden>{ok ? <Icon name="check" size={14} /> : null}</span>
                <div className="guidance-text">
                  <b>{m.title}</b>
                  <span className="muted small">{m.hint}</span>
                </div>
                {ok ? <span className="muted small">Done</span> : <button className="btn small" onClick={() => m.run(s)}>{m.action}</button>}
              </li>
            );
          })}
        </ol>
        <label className="row small guidance-show">
          <input id="guidance-show" type="checkbox" checked={show}
            onChange={(e) => { writePref(s.kv, "showSetupGuidance", e.target.checked); setShow(e.target.checked); s.ui.set((u) => ({ ...u, settingsVersion: u.settingsVersion + 1 })); }} />
          Offer this guide on the dashboard
        </label>
      </div>
    </div>
  );
}
