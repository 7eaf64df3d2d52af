// The dashboard: a greeting with the day's briefing, the library at a glance,
// reading to continue and queued, recent additions, the agenda and the
// knowledge graph, in the blocks and columns the user arranged.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import type { PaperRow } from "../../bridge/api";
import { MILESTONES, useMilestoneFacts } from "../../app/guidance";
import { useServices } from "../../app/services";
import { openSettings } from "../../app/shortcuts";
import { Icon } from "../../components/Icon";
import { calendarPath, parseCalendar } from "../../formats/calendar";
import { arrangeBlocks, blockTitle, type DashboardBlockId } from "../../formats/dashboard";
import { readPref } from "../../formats/prefs";
import { listOccurrences, type Occurrence } from "../../features/calendar/recurrence";
import { apiError, averageScore, type SubmissionEntry } from "../../features/openreview/openreview";
import { useStore } from "../../lib/store";
import type { NoteEntry } from "../../stores/notes";
import { addedInLastWeek } from "../../stores/papers";
import { recentlyOpened } from "../../stores/recentPapers";
import { lastDays, seedActivity } from "../../stores/activityLog";
import type { PageProps } from "../registry";
import "./dashboard.css";

const QUEUE_TAGS = new Set(["to-read", "toread", "to read", "reading", "queue"]);

export function greeting(now: Date): string {
  const h = now.getHours();
  return h < 5 ? "Good night" : h < 12 ? "Good morning" : h < 18 ? "Good afternoon" : "Good evening";
}

function countFiles(entries: readonly NoteEntry[] | null): Record<string, number> {
  const out: Record<string, number> = {};
  const walk = (list: readonly NoteEntry[]) => {
    for (const e of list) {
      out[e.kind] = (out[e.kind] ?? 0) + 1;
      if (e.children) walk(e.children);
    }
  };
  walk(entries ?? []);
  return out;
}

function useAgenda(root: string, days: number): Occurrence[] | null {
  const { api } = useServices();
  const [occ, setOcc] = useState<Occurrence[] | null>(null);
  useEffect(() => {
    let live = true;
    const load = async () => {
      const path = calendarPath(root);
      try {
        const events = (await api.exists(path)) ? parseCalendar(await api.readText(path), path).events : [];
        const from = new Date();
        const to = new Date(from.getTime() + days * 86_400_000);
        if (live) setOcc(listOccurrences(events, from, to, 50));
      } catch {
        if (live) setOcc([]);
      }
    };
    void load();
    window.addEventListener("focus", load);
    return () => { live = false; window.removeEventListener("focus", load); };
  }, [api, root, days]);
  return occ;
}

// One cell per day, darker the more was opened that day.
function ActivityStrip({ days }: { days: { day: string; count: number }[] }) {
  const most = Math.max(1, ...days.map((d) => d.count));
  const total = days.reduce((n, d) => n + d.count, 0);
  return (
    <div className="dash-activity" id="dash-activity" role="img" aria-label={`${total} opened in the last ${days.length} days`}>
      {days.map((d) => (
        <span key={d.day} className="dash-activity-day" data-count={d.count} title={`${d.day}: ${d.count === 0 ? "nothing opened" : `${d.count} opened`}`}
          style={{ opacity: d.count === 0 ? 0.15 : 0.3 + (0.7 * d.count) / most }} />
      ))}
      <span className="muted small dash-activity-total">{total} opened in {days.length} days</span>
    </div>
  );
}

function Block({ id, children, action }: { id: DashboardBlockId; children: ReactNode; action?: ReactNode }) {
  return (
    <section className="dash-block" data-block={id} aria-label={blockTitle(id)}>
      <header className="row between"><h3>{blockTitle(id)}</h3>{action}</header>
      {children}
    </section>
  );
}

function PaperList({ rows, empty }: { rows: PaperRow[]; empty: string }) {
  const { tabs } = useServices();
  if (rows.length === 0) return <p className="muted small">{empty}</p>;
  return (
    <ul className="dash-list">
      {rows.map((r) => (
        <li key={r.id}>
          <button className="dash-item" onClick={() => tabs.open("paper", r.id)}>
            <Icon name="doc" size={14} /><span className="ellipsis">{r.title || "Untitled document"}</span>
            <span className="muted small ellipsis">{[r.authors[0], r.year].filter(Boolean).join(" · ")}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}

// The signed-in account's OpenReview submissions: status, average score and
// what is new; signed out, a way to the settings pane.
type OpenReviewState = { state: "loading" } | { state: "signed-out" } | { state: "error"; message: string } | { state: "rows"; rows: SubmissionEntry[] };

function OpenReviewBlock({ active }: { active: boolean }) {
  const s = useServices();
  const [data, setData] = useState<OpenReviewState>({ state: "loading" });
  const [round, setRound] = useState(0);
  useEffect(() => {
    if (!active) return;
    let live = true;
    void (async () => {
      try {
        const account = await s.host.invoke<unknown>("openreview_account", {});
        if (!account) { if (live) setData({ state: "signed-out" }); return; }
        const rows = (await s.host.invoke<unknown>("openreview_list_submissions", {})) as SubmissionEntry[];
        if (live) setData({ state: "rows", rows });
      } catch (e) {
        const err = apiError(e);
        const wait = err.retryAfterSecs ? ` Try again in ${err.retryAfterSecs} s.` : "";
        if (live) setData(err.code === "signin-required" ? { state: "signed-out" } : { state: "error", message: err.message + wait });
      }
    })();
    return () => { live = false; };
  }, [s, active, round]);
  const all = <button className="btn link small" onClick={() => s.tabs.open("openreview", "main", { preview: false })}>All submissions</button>;
  return (
    <Block id="openreview" action={data.state === "rows" ? all : undefined}>
      {data.state === "loading" && <p className="muted small">Loading your submissions…</p>}
      {data.state === "signed-out" && (
        <>
          <p className="muted small">Sign in to OpenReview to follow your submissions' reviews and scores here.</p>
          <button className="btn small" onClick={() => openSettings(s, "openreview")}>Open OpenReview settings</button>
        </>
      )}
      {data.state === "error" && (
        <>
          <p className="form-error small" role="alert">{data.message}</p>
          <button className="btn small" onClick={() => { setData({ state: "loading" }); setRound((r) => r + 1); }}>Try again</button>
        </>
      )}
      {data.state === "rows" && data.rows.length === 0 && <p className="muted small">You have no submissions on OpenReview.</p>}
      {data.state === "rows" && data.rows.length > 0 && (
        <ul className="dash-list">
          {data.rows.slice(0, 6).map((r) => {
            const avg = averageScore(r.digest as Parameters<typeof averageScore>[0]);
            const unseen = r.digest?.unseen ?? 0;
            return (
              <li key={r.summary.forumId}>
                <button className="dash-item dash-or-item" onClick={() => s.tabs.open("openreview-forum", r.summary.forumId, { preview: false })}>
                  <span className="dash-or-text">
                    <span className="ellipsis">{r.summary.title || r.summary.forumId}</span>
                    <span className="muted small ellipsis">{[r.summary.status.label, avg ? `avg ${avg}` : null].filter(Boolean).join(" · ")}</span>
                  </span>
                  {unseen > 0 && <span className="dash-count" aria-label={`${unseen} new`}>{unseen}</span>}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </Block>
  );
}

export default function DashboardPage({ active }: PageProps) {
  const s = useServices();
  const root = useStore(s.library.store).root!;
  const lib = useStore(s.library.store);
  const papers = useStore(s.papers.store);
  const rows = papers.rows;
  // Until the library's list has come, its count is not known: an opening (or
  // upgrading) library is never told to import its first paper.
  const listing = !papers.complete && (papers.loading || rows.length === 0);
  const tree = useStore(s.notes.store).tree;
  const spaceFiles = useStore(s.spaces.store).files;
  const email = useStore(s.account.store).session?.user.email ?? "";
  useStore(s.ui).settingsVersion;
  const agenda = useAgenda(root, 7);
  const [now, setNow] = useState(() => new Date());
  useEffect(() => { if (active) setNow(new Date()); }, [active]);
  const byId = useMemo(() => new Map(rows.map((r) => [r.id, r])), [rows]);
  const cont = recentlyOpened(s.kv).map((id) => byId.get(id)).filter((r): r is PaperRow => !!r).slice(0, 6);
  const queue = rows.filter((r) => r.tags.some((t) => QUEUE_TAGS.has(t.toLowerCase())));
  // The activity log of the last two weeks; past document opens count from the start.
  const activity = useMemo(() => { seedActivity(s.kv); return lastDays(s.kv, 14, now.getTime()); }, [s.kv, now, active]); // eslint-disable-line react-hooks/exhaustive-deps
  const recent = useMemo(() => [...rows].sort((a, b) => (b.addedAt ?? 0) - (a.addedAt ?? 0)).slice(0, 6), [rows]);
  const addedThisWeek = addedInLastWeek(rows, now.getTime());
  const files = countFiles(tree);
  const today = (agenda ?? []).filter((o) => o.start.toDateString() === now.toDateString());
  const layout = arrangeBlocks(readPref(s.kv, "dashboardLayout"), readPref(s.kv, "dashboardHiddenSections"));
  const name = email.split("@")[0];
  // The setup guidance is offered here while it is on and unfinished.
  const offerGuide = readPref(s.kv, "showSetupGuidance");
  const facts = useMilestoneFacts(active && offerGuide);
  const guideDone = MILESTONES.filter((m) => m.done(facts)).length;

  const blocks: Record<DashboardBlockId, () => ReactNode> = {
    greeting: () => (
      <section className="dash-block dash-greeting" data-block="greeting" aria-label="Greeting">
        <h2>{greeting(now)}{name ? `, ${name}` : ""}</h2>
        <p className="muted">
          {now.toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" })} ·{" "}
          {addedThisWeek ? `${addedThisWeek} document${addedThisWeek === 1 ? "" : "s"} added this week` : "nothing added this week"} ·{" "}
          {today.length ? `${today.length} event${today.length === 1 ? "" : "s"} today` : "no events today"}
        </p>
        {offerGuide && guideDone < MILESTONES.length && (
          <button id="dash-guide" className="dash-guide" onClick={() => s.tabs.open("setup-guidance", "main")}>
            <Icon name="flag" size={14} /> Getting started: {guideDone} of {MILESTONES.length} done <span className="muted">· Orvanta Zero to Hero</span>
          </button>
        )}
      </section>
    ),
    continue: () => <Block id="continue"><PaperList rows={cont} empty="Documents you open show here." /></Block>,
    queue: () => (
      <Block id="queue" action={queue.length > 6 ? <span className="muted small">{queue.length} queued</span> : undefined}>
        <PaperList rows={queue.slice(0, 6)} empty="Tag a document “to-read” to queue it here." />
      </Block>
    ),
    activity: () => (
      <Block id="activity">
        <ActivityStrip days={activity} />
        <PaperList rows={recent} empty={listing ? "Loading this library's documents…" : "Import a paper to start your library."} />
      </Block>
    ),
    glance: () => (
      <Block id="glance">
        <dl className="dash-glance">
          <div><dt>Documents</dt><dd>{listing ? "…" : rows.length.toLocaleString()}</dd></div>
          <div><dt>Notes</dt><dd>{(files.note ?? 0).toLocaleString()}</dd></div>
          <div><dt>Boards</dt><dd>{(files.board ?? 0).toLocaleString()}</dd></div>
          <div><dt>Graphs</dt><dd>{(files.graph ?? 0).toLocaleString()}</dd></div>
          <div><dt>Spaces</dt><dd>{spaceFiles.length.toLocaleString()}</dd></div>
          <div><dt>Lists</dt><dd>{(lib.workspace?.lists.length ?? 0).toLocaleString()}</dd></div>
        </dl>
      </Block>
    ),
    agenda: () => (
      <Block id="agenda" action={<button className="btn link small" onClick={() => s.tabs.open("calendar", "main")}>Calendar</button>}>
        {agenda === null ? <p className="muted small">…</p> : agenda.length === 0 ? <p className="muted small">Nothing in the next 7 days.</p> : (
          <ul className="dash-list">
            {agenda.slice(0, 8).map((o) => (
              <li key={`${o.event.id}:${o.startText}`}>
                <button className="dash-item" onClick={() => s.tabs.open("calendar", "main")}>
                  <span className="dash-when small">{o.start.toLocaleDateString(undefined, { weekday: "short", day: "numeric" })}{o.event.allDay ? "" : ` ${o.start.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" })}`}</span>
                  <span className="ellipsis">{o.event.title || "Event"}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </Block>
    ),
    openreview: () => <OpenReviewBlock active={active} />,
    graph: () => (
      <Block id="graph">
        <p className="muted small">How your documents and notes cite and link to each other.</p>
        <button className="btn small" onClick={() => s.tabs.open("home", "notes-graph")}><Icon name="graph" size={14} /> Open the network graph</button>
      </Block>
    ),
  };
  return (
    <div className="page page-dashboard">
      <div className="dash-top row between">
        <span />
        <button className="btn small ghost" id="dashboard-customize" onClick={() => openSettings(s, "dashboard")}>Customize…</button>
      </div>
      <div className="dash-columns">
        <div className="dash-col main">{layout.main.map((id) => <div key={id}>{blocks[id]()}</div>)}</div>
        <div className="dash-col side">{layout.side.map((id) => <div key={id}>{blocks[id]()}</div>)}</div>
      </div>
    </div>
  );
}
