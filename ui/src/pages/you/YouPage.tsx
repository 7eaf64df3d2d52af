// You: the signed-in account and this device, what you have been reading and
// making lately, and the ways to your settings, the guide and feedback.
import { useServices } from "../../app/services";
import { openSettings } from "../../app/shortcuts";
import { Icon } from "../../components/Icon";
import { useStore } from "../../lib/store";
import { addedInLastWeek } from "../../stores/papers";
import { readRecentPapers } from "../../stores/recentPapers";
import { mostOpened } from "../../stores/accessCounts";
import { sentFeedbackCount } from "../../stores/startHealth";
import { MILESTONES, useMilestoneFacts } from "../../app/guidance";
import type { PageProps } from "../registry";
import "./you.css";

const DAY = 86_400_000;

export default function YouPage({ active }: PageProps) {
  const s = useServices();
  const session = useStore(s.account.store).session;
  const presence = useStore(s.presence.store);
  const facts = useMilestoneFacts(active);
  const email = session?.user.email ?? "";
  const name = session?.user.name || email.split("@")[0];
  const recent = readRecentPapers(s.kv);
  const now = Date.now();
  const openedWeek = Object.values(recent.opens).filter((t) => now - t < 7 * DAY).length;
  // The papers added to the library this week, counted as the Dashboard counts
  // them (from each paper's own date), not from this window's import history.
  const rows = useStore(s.papers.store).rows;
  const importedWeek = addedInLastWeek(rows, now);
  const done = MILESTONES.filter((m) => m.done(facts)).length;
  const feedback = sentFeedbackCount(s.kv);
  const stats: [string, number][] = [
    ["Opened this week", openedWeek], ["Imported this week", importedWeek], ["Documents", facts.documents],
    ["Notes", facts.files.note ?? 0], ["Boards and graphs", (facts.files.board ?? 0) + (facts.files.graph ?? 0)], ["Feedback sent", feedback],
  ];
  const devices = presence.devices?.length ?? 0;
  const top = mostOpened(s.kv, 5);
  return (
    <div className="page page-you" data-active={active}>
      <div className="you-body">
        <header className="you-head">
          <span className="you-avatar" aria-hidden>{(name[0] ?? "?").toUpperCase()}</span>
          <div>
            <h1>{name || "You"}</h1>
            <p className="muted">{email}{session ? ` · signed in until ${new Date(session.expiresAt).toLocaleDateString()}` : ""}</p>
          </div>
        </header>
        <dl className="you-stats" aria-label="Your week">
          {stats.map(([label, n]) => <div key={label}><dt>{label}</dt><dd>{n.toLocaleString()}</dd></div>)}
        </dl>
        {top.length > 0 && (
          <section aria-label="Opened most">
            <h2 className="you-subhead">Opened most</h2>
            <ul className="you-links" id="you-most-opened">
              {top.map((e) => (
                <li key={`${e.kind}:${e.key}`}><button className="you-item" onClick={() => s.tabs.open(e.kind, e.key)}>
                  <span className="ellipsis">{s.tabs.titleOf({ kind: e.kind, entityKey: e.key })}</span> <span className="muted small">{e.count === 1 ? "once" : `${e.count} times`}</span>
                </button></li>
              ))}
            </ul>
          </section>
        )}
        <ul className="you-links">
          <li><button className="you-item" onClick={() => openSettings(s, "account")}><Icon name="user" size={14} /> Account <span className="muted small">plan, session, sign out</span></button></li>
          <li><button className="you-item" onClick={() => openSettings(s, "devices")}><Icon name="command" size={14} /> Devices <span className="muted small">{devices ? `${devices} seen` : "this device and your others"}</span></button></li>
          <li><button className="you-item" onClick={() => s.tabs.open("setup-guidance", "main")}><Icon name="flag" size={14} /> Orvanta Zero to Hero <span className="muted small">{done} of {MILESTONES.length} done</span></button></li>
          <li><button className="you-item" onClick={() => s.ui.set((u) => ({ ...u, feedback: { open: true, errorId: null } }))}><Icon name="note" size={14} /> Give feedback <span className="muted small">tell us what to improve</span></button></li>
          <li><button className="you-item" onClick={() => openSettings(s)}><Icon name="settings" size={14} /> All settings</button></li>
        </ul>
      </div>
    </div>
  );
}
