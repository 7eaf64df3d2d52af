import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { errorText, type PaperRow } from "../../bridge/api";
import { useServices } from "../../app/services";
import { Icon } from "../../components/Icon";
import { Modal } from "../../components/Modal";
import {
  addEvent, calendarFormat, calendarPath, COLORS, floating, formatWallClock, fromFloating, parseWallClock, removeEvent, updateEvent,
  type CalendarDoc, type CalendarEvent, type Color, type ItemRef, type LinkKind,
} from "../../formats/calendar";
import { calendarHours, key, readPref, safeGet } from "../../formats/prefs";
import { importInto, parseIcs, serializeIcs, ICS_DEFAULT_NAME } from "../../features/calendar/ics";
import { deleteOccurrence, isRecurring, listOccurrences, type Occurrence } from "../../features/calendar/recurrence";
import { offsetLabel, REMINDER_OFFSETS } from "../../features/calendar/reminders";
import {
  addDays, addMonths, choiceOf, dayKey, describeRule, monthGrid, REPEAT_LABELS, ruleOf, sameDay, startOfDay, weekDays, type RepeatChoice, type RepeatEnd,
} from "../../features/calendar/views";
import "../../features/calendar/calendar.css";
import { useStore } from "../../lib/store";
import { openCalendarLink, writeIcsFile } from "../../stores/calendar";
import { fileDocumentStore, useFileDocument } from "../../stores/fileDocuments";
import type { PageProps } from "../registry";

type View = "month" | "week" | "agenda";
const AGENDA_DAYS = 60;
const HOUR_PX = 44;

// One way of writing a time everywhere on the page, the locale's: the grid,
// the agenda and the event form's time fields.
const timeText = (d: Date) => d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });

// "HH:MM" in the locale's words.
export function timeLabel(hhmm: string): string {
  const [h, m] = hhmm.split(":").map(Number);
  const d = new Date(2000, 0, 1, h || 0, m || 0);
  return timeText(d);
}

// The times a form offers: every quarter hour, and the one it holds.
function timeChoices(current: string): string[] {
  const all: string[] = [];
  for (let q = 0; q < 96; q++) all.push(`${String(Math.floor(q / 4)).padStart(2, "0")}:${String((q % 4) * 15).padStart(2, "0")}`);
  if (current && !all.includes(current)) all.push(current);
  return all.sort();
}

function TimeField({ id, value, onChange, label }: { id: string; value: string; onChange: (v: string) => void; label: string }) {
  return (
    <select id={id} className="input small time-field" aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {timeChoices(value).map((t) => <option key={t} value={t}>{timeLabel(t)}</option>)}
    </select>
  );
}
const dateInput = (d: Date) => dayKey(d);
const timeInput = (d: Date) => `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;

// A new start keeps the event's length: the end moves with it (by whole days
// for an all-day event). An end before the start counts as no length.
export function movedStart(d: Pick<Draft, "allDay" | "startDate" | "startTime" | "endDate" | "endTime">,
  patch: { startDate?: string; startTime?: string }): { startDate: string; startTime: string; endDate: string; endTime: string } {
  const at = (date: string, time: string) => {
    const [y, m, day] = date.split("-").map(Number);
    const [h, min] = (d.allDay ? "00:00" : time || "00:00").split(":").map(Number);
    const t = new Date(y!, (m ?? 1) - 1, day ?? 1, h ?? 0, min ?? 0);
    return Number.isNaN(t.getTime()) ? null : t;
  };
  const startDate = patch.startDate ?? d.startDate, startTime = patch.startTime ?? d.startTime;
  const from = at(d.startDate, d.startTime), to = at(d.endDate || d.startDate, d.endTime || d.startTime), next = at(startDate, startTime);
  if (!from || !to || !next) return { startDate, startTime, endDate: d.endDate, endTime: d.endTime };
  const length = Math.max(0, to.getTime() - from.getTime());
  // Calendar days for an all-day event, so that a change of the clocks moves no day.
  const end = d.allDay ? new Date(next.getFullYear(), next.getMonth(), next.getDate() + Math.round(length / 86_400_000))
    : new Date(next.getTime() + length);
  return { startDate, startTime, endDate: dateInput(end), endTime: d.allDay ? d.endTime : timeInput(end) };
}

// The library's calendar. The file is made by the first event; one that does
// not parse is shown as an error and left alone.
export default function CalendarPage({ active }: PageProps) {
  const s = useServices();
  const root = useStore(s.library.store).root!;
  return <CalendarView path={calendarPath(root)} root={root} active={active} />;
}

function PageError({ text }: { text: string }) {
  return (
    <div className="page page-error" role="alert">
      <h2>The calendar can't be shown</h2>
      <p className="error-text">{text}</p>
    </div>
  );
}

interface Draft {
  title: string;
  allDay: boolean;
  startDate: string;
  startTime: string;
  endDate: string;
  endTime: string;
  repeat: RepeatChoice;
  repeatEnd: RepeatEnd;
  custom: string;
  reminders: number[];
  color: Color | "";
  location: string;
  description: string;
  countdown: boolean;
  links: ItemRef[];
  // The rule the event had: kept as written while the editor's choice still means it.
  rule0?: string;
}

function draftRule(d: Draft, start: string): string | undefined {
  if (d.rule0 && d.repeat !== "custom" && JSON.stringify(choiceOf(d.rule0, start)) === JSON.stringify({ choice: d.repeat, end: d.repeatEnd })) return d.rule0;
  return ruleOf(d.repeat, start, d.repeatEnd, d.custom);
}

type Editing =
  | { mode: "new"; draft: Draft }
  | { mode: "edit"; eventId: string; occurrence: string; draft: Draft; recurring: boolean };

function defaultReminders(kv: ReturnType<typeof useServices>["kv"]): number[] {
  try {
    const v = JSON.parse(safeGet(kv, key("calendar-default-reminders.v1")) ?? "[]") as unknown;
    if (!Array.isArray(v)) return [];
    return [...new Set(v.filter((n): n is number => Number.isInteger(n) && n >= 0))].sort((a, b) => a - b);
  } catch {
    return [];
  }
}

function newDraft(day: Date, hour: number | null, kv: ReturnType<typeof useServices>["kv"]): Draft {
  const minutes = readPref(kv, "calendarDefaultDuration");
  const now = new Date();
  const h = hour ?? (sameDay(day, now) ? Math.min(23, now.getHours() + 1) : 9);
  const start = new Date(day.getFullYear(), day.getMonth(), day.getDate(), h, 0);
  const end = new Date(start.getTime() + minutes * 60_000);
  return {
    title: "", allDay: false, startDate: dateInput(start), startTime: timeInput(start), endDate: dateInput(end), endTime: timeInput(end),
    repeat: "none", repeatEnd: { kind: "never" }, custom: "", reminders: defaultReminders(kv), color: "", location: "", description: "", countdown: false, links: [],
  };
}

function draftOf(o: Occurrence): Draft {
  const e = o.event;
  const lastDay = o.allDay ? addDays(o.end, -1) : o.end;
  const { choice, end } = choiceOf(e.rrule, e.start);
  return {
    title: e.title, allDay: o.allDay, startDate: dateInput(o.start), startTime: o.allDay ? "09:00" : timeInput(o.start),
    endDate: dateInput(lastDay), endTime: o.allDay ? "10:00" : timeInput(o.end), repeat: choice, repeatEnd: end, custom: choice === "custom" ? e.rrule ?? "" : "",
    reminders: (e.reminders ?? []).map((r) => r.offsetMinutes), color: e.color ?? "", location: e.location ?? "", description: e.description ?? "",
    countdown: e.countdown === true, links: e.links, rule0: e.rrule,
  };
}

// The draft's own start and end, and the fields it sets.
function fieldsOf(d: Draft): { start: string; end: string; rest: Partial<CalendarEvent> } | string {
  const start = d.allDay ? d.startDate : `${d.startDate}T${d.startTime}`;
  let end = d.allDay ? d.endDate || d.startDate : `${d.endDate || d.startDate}T${d.endTime || d.startTime}`;
  const s = parseWallClock(start);
  const e = parseWallClock(end);
  if (!s) return "Give the event a start date.";
  if (!e || floating(e) < floating(s)) end = start;
  const rrule = draftRule(d, start);
  return {
    start, end,
    rest: {
      title: d.title.trim(), allDay: d.allDay || undefined, countdown: d.countdown || undefined, description: d.description.trim() || undefined,
      location: d.location.trim() || undefined, color: d.color || undefined, rrule,
      reminders: d.reminders.length ? [...new Set(d.reminders)].sort((a, b) => a - b).map((offsetMinutes) => ({ offsetMinutes })) : undefined,
      links: d.links,
    },
  };
}

function CalendarView({ path, root, active }: { path: string; root: string; active: boolean }) {
  const s = useServices();
  const { doc, error, edit, saving, saveError } = useFileDocument(calendarFormat, path);
  const [view, setView] = useState<View>("month");
  const [cursor, setCursor] = useState(() => startOfDay(new Date()));
  const [editing, setEditing] = useState<Editing | null>(null);
  const [asking, setAsking] = useState<{ kind: "delete" | "save"; eventId: string; occurrence: string; draft?: Draft } | null>(null);
  const [exporting, setExporting] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const weekStart = Number(readPref(s.kv, "calendarWeekStart"));
  const hours = calendarHours(s.kv);

  // Read again when the window comes back: the store does so on focus, and here
  // also when the page becomes visible.
  useEffect(() => {
    const store = fileDocumentStore(s, calendarFormat);
    const again = () => { if (document.visibilityState === "visible") void store.reconcile(path); };
    document.addEventListener("visibilitychange", again);
    return () => document.removeEventListener("visibilitychange", again);
  }, [s, path]);
  useEffect(() => { if (active) void fileDocumentStore(s, calendarFormat).reconcile(path); }, [s, path, active]);
  // The keys work as soon as the tab shows, unless something else has the focus.
  const loaded = doc !== null;
  useEffect(() => {
    const focused = document.activeElement;
    if (active && loaded && (!focused || focused === document.body)) body.current?.focus({ preventScroll: true });
  }, [active, loaded]);

  const range = useMemo((): [Date, Date] => {
    if (view === "month") {
      const g = monthGrid(cursor, weekStart);
      return [g[0]!, addDays(g[41]!, 1)];
    }
    if (view === "week") {
      const w = weekDays(cursor, weekStart);
      return [w[0]!, addDays(w[6]!, 1)];
    }
    return [cursor, addDays(cursor, AGENDA_DAYS)];
  }, [view, cursor, weekStart]);
  const occ = useMemo(() => (doc ? listOccurrences(doc.events, range[0], range[1]) : []), [doc, range]);

  const change = useCallback((fn: (d: CalendarDoc) => CalendarDoc) => edit(fn), [edit]);

  const openNew = (day: Date, hour: number | null = null) => setEditing({ mode: "new", draft: newDraft(day, hour, s.kv) });
  // "New calendar event" from the palette asks for the form; it opens once the file is read.
  const asked = useStore(s.ui).calendarNewEvent;
  useEffect(() => {
    if (!asked || !doc || !active) return;
    s.ui.set((u) => ({ ...u, calendarNewEvent: 0 }));
    openNew(startOfDay(new Date()));
  }, [asked, doc, active]); // eslint-disable-line react-hooks/exhaustive-deps
  const openEdit = (o: Occurrence) => setEditing({ mode: "edit", eventId: o.event.id, occurrence: o.startText, draft: draftOf(o), recurring: isRecurring(o.event) });

  const save = (e: Editing, scope: "all" | "one" = "all") => {
    const f = fieldsOf(e.draft);
    if (typeof f === "string") return f;
    if (e.mode === "new") {
      change((d) => addEvent(d, { ...f.rest, start: f.start, end: f.end }));
    } else if (scope === "one") {
      // This occurrence becomes an event of its own, left out of the series.
      change((d) => addEvent(deleteOccurrence(d, e.eventId, e.occurrence), { ...f.rest, rrule: undefined, start: f.start, end: f.end }));
    } else {
      change((d) => {
        const ev = d.events.find((x) => x.id === e.eventId);
        if (!ev) return d;
        let { start, end } = f;
        let exdates = ev.exdates;
        // Editing the series from a later occurrence shifts the series by the
        // same amount instead of moving it to this occurrence's date.
        const series = parseWallClock(ev.start);
        const was = parseWallClock(e.occurrence);
        const now = parseWallClock(f.start);
        const endNow = parseWallClock(f.end);
        if (ev.rrule && series && was && now && endNow) {
          const shift = floating(now) - floating({ ...was, hour: e.draft.allDay ? 0 : was.hour, minute: e.draft.allDay ? 0 : was.minute });
          const length = floating(endNow) - floating(now);
          const s0 = fromFloating(floating({ ...series, hour: e.draft.allDay ? 0 : series.hour, minute: e.draft.allDay ? 0 : series.minute }) + shift, e.draft.allDay);
          start = formatWallClock(s0);
          end = formatWallClock(fromFloating(floating(s0) + length, e.draft.allDay));
          // Left-out occurrences move with the series, or they would come back.
          exdates = ev.exdates?.flatMap((x) => {
            const w = parseWallClock(x);
            return w ? [formatWallClock(fromFloating(floating(w) + shift, e.draft.allDay || w.dateOnly))] : [];
          });
        }
        return updateEvent(d, e.eventId, { ...f.rest, start, end, exdates, rrule: draftRule(e.draft, start) });
      });
    }
    setEditing(null);
    return null;
  };

  const remove = (eventId: string, occurrence: string, scope: "all" | "one") => {
    change((d) => (scope === "one" ? deleteOccurrence(d, eventId, occurrence) : removeEvent(d, eventId)));
    setAsking(null);
    setEditing(null);
  };

  const importFile = async (file: File) => {
    try {
      const imported = parseIcs(await file.text());
      let counts = { added: 0, updated: 0 };
      change((d) => {
        const r = importInto(d.events, imported);
        counts = { added: r.added, updated: r.updated };
        return { ...d, events: r.events, updatedAt: Date.now() };
      });
      s.notices.push({ level: "success", source: "Calendar", title: `Imported ${imported.length} event${imported.length === 1 ? "" : "s"} from ${file.name}`,
        body: counts.updated ? `${counts.added} new, ${counts.updated} updated.` : undefined });
    } catch (err) {
      s.notices.push({ level: "error", source: "Calendar", title: `Couldn't import ${file.name}`, body: errorText(err) });
    }
  };

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (editing || asking || exporting) return;
    const t = e.target as HTMLElement;
    if (t.closest("input, textarea, select, [contenteditable]") || e.ctrlKey || e.metaKey || e.altKey) return;
    const step = view === "agenda" ? 1 : 7;
    const moves: Record<string, () => Date> = {
      ArrowLeft: () => addDays(cursor, -1),
      ArrowRight: () => addDays(cursor, 1),
      ArrowUp: () => addDays(cursor, -step),
      ArrowDown: () => addDays(cursor, step),
      PageUp: () => (view === "month" ? addMonths(cursor, -1) : addDays(cursor, view === "week" ? -7 : -AGENDA_DAYS)),
      PageDown: () => (view === "month" ? addMonths(cursor, 1) : addDays(cursor, view === "week" ? 7 : AGENDA_DAYS)),
      t: () => startOfDay(new Date()),
      T: () => startOfDay(new Date()),
    };
    const move = moves[e.key];
    if (move) {
      e.preventDefault();
      setCursor(move());
      return;
    }
    const views: Record<string, View> = { m: "month", w: "week", a: "agenda" };
    if (e.key.toLowerCase() === "n") {
      e.preventDefault();
      openNew(cursor);
    } else if (views[e.key.toLowerCase()]) {
      e.preventDefault();
      setView(views[e.key.toLowerCase()]!);
    } else if (e.key === "Enter" && t === body.current) {
      e.preventDefault();
      openNew(cursor);
    }
  };

  const period = view === "month"
    ? cursor.toLocaleDateString(undefined, { month: "long", year: "numeric" })
    : view === "week"
      ? `${range[0].toLocaleDateString(undefined, { day: "numeric", month: "short" })} – ${addDays(range[1], -1).toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" })}`
      : `From ${cursor.toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "long" })}`;
  const shift = (n: number) => setCursor(view === "month" ? addMonths(cursor, n) : addDays(cursor, n * (view === "week" ? 7 : AGENDA_DAYS)));

  if (error) return <PageError text={error} />;
  if (!doc) return <div className="page loading"><span className="spinner" /></div>;

  return (
    <div className="page calendar-page">
      <header className="page-header">
        <div className="title-row">
          <h1>Calendar</h1>
          <button className="btn small" onClick={() => setCursor(startOfDay(new Date()))} title="Today (T)">Today</button>
          <button className="icon-btn" aria-label="Previous" onClick={() => shift(-1)}><Icon name="chevron" className="rot180" /></button>
          <button className="icon-btn" aria-label="Next" onClick={() => shift(1)}><Icon name="chevron" /></button>
          <span className="cal-period" aria-live="polite">{period}</span>
          <div className="spacer" />
          {saving && <span className="muted small">Saving…</span>}
          {saveError && <span className="error-text small" title={saveError}>Not saved</span>}
          <div className="segmented small" role="group" aria-label="View">
            {(["month", "week", "agenda"] as View[]).map((v) => (
              <button key={v} id={`calendar-view-${v}`} className={view === v ? "on" : ""} aria-pressed={view === v} onClick={() => setView(v)} title={`${v[0]!.toUpperCase()}${v.slice(1)} (${v[0]!.toUpperCase()})`}>
                {v[0]!.toUpperCase() + v.slice(1)}
              </button>
            ))}
          </div>
          <button id="calendar-import" className="btn small" onClick={() => fileInput.current?.click()}>Import .ics</button>
          <button id="calendar-export" className="btn small" onClick={() => setExporting(true)}>Export .ics</button>
          <button id="calendar-new-event" className="btn small primary" onClick={() => openNew(cursor)} title="New event (N)"><Icon name="plus" size={14} /> New event</button>
          <input ref={fileInput} type="file" accept=".ics,text/calendar" hidden onChange={(e) => {
            const f = e.target.files?.[0];
            e.target.value = "";
            if (f) void importFile(f);
          }} />
        </div>
      </header>
      <div ref={body} className={`cal-body cal-view-${view}`} tabIndex={0} onKeyDown={onKey} aria-label="Calendar, arrows move the day, T today, N new event">
        {view === "month" && <MonthView cursor={cursor} weekStart={weekStart} occ={occ} onPick={setCursor} onNew={openNew} onOpen={openEdit} />}
        {view === "week" && <WeekView cursor={cursor} weekStart={weekStart} occ={occ} hours={hours} onPick={setCursor} onNew={openNew} onOpen={openEdit} />}
        {view === "agenda" && <AgendaView cursor={cursor} occ={occ} onOpen={openEdit} onNew={openNew} />}
      </div>
      {editing && (
        <EventEditor
          editing={editing}
          onChange={(draft) => setEditing({ ...editing, draft })}
          onCancel={() => setEditing(null)}
          onSave={() => {
            if (editing.mode === "edit" && editing.recurring) {
              const f = fieldsOf(editing.draft);
              if (typeof f === "string") return f;
              setAsking({ kind: "save", eventId: editing.eventId, occurrence: editing.occurrence, draft: editing.draft });
              return null;
            }
            return save(editing);
          }}
          onDelete={editing.mode === "edit" ? () => {
            if (editing.recurring) setAsking({ kind: "delete", eventId: editing.eventId, occurrence: editing.occurrence });
            else remove(editing.eventId, editing.occurrence, "all");
          } : undefined}
          onOpenLink={(ref) => openCalendarLink(s, ref)}
        />
      )}
      {asking && (
        <Modal title={asking.kind === "delete" ? "Delete a repeating event" : "Change a repeating event"} onClose={() => setAsking(null)}
          actions={<>
            <button className="btn" onClick={() => setAsking(null)}>Cancel</button>
            <button id="calendar-scope-one" className={`btn ${asking.kind === "delete" ? "danger" : ""}`} onClick={() => {
              if (asking.kind === "delete") remove(asking.eventId, asking.occurrence, "one");
              else if (editing) { save({ ...editing, draft: asking.draft! }, "one"); setAsking(null); }
            }}>This occurrence</button>
            <button id="calendar-scope-all" className={`btn ${asking.kind === "delete" ? "danger" : "primary"}`} onClick={() => {
              if (asking.kind === "delete") remove(asking.eventId, asking.occurrence, "all");
              else if (editing) { save({ ...editing, draft: asking.draft! }, "all"); setAsking(null); }
            }}>All occurrences</button>
          </>}>
          <p>{asking.kind === "delete" ? "Delete only this occurrence, or the whole series?" : "Apply the change to this occurrence only, or to every occurrence?"}</p>
        </Modal>
      )}
      {exporting && <ExportDialog root={root} doc={doc} onClose={() => setExporting(false)} />}
    </div>
  );
}

function Chip({ o, onOpen, showTime = true }: { o: Occurrence; onOpen: (o: Occurrence) => void; showTime?: boolean }) {
  return (
    <button className={`cal-chip ${o.allDay ? "all-day" : ""}`} data-color={o.event.color ?? "blue"} data-event-id={o.event.id}
      onClick={(e) => { e.stopPropagation(); onOpen(o); }} title={o.event.title || "Untitled event"}>
      {showTime && !o.allDay && <span className="cal-time">{timeText(o.start)}</span>}
      <span className="ellipsis">{o.event.title || "Untitled event"}</span>
      {isRecurring(o.event) && <span className="cal-repeat" aria-label="repeats">↻</span>}
    </button>
  );
}

const onDay = (o: Occurrence, day: Date) => o.start < addDays(day, 1) && (o.end > day || (o.end.getTime() === o.start.getTime() && o.start >= day));

interface GridProps {
  cursor: Date;
  weekStart: number;
  occ: Occurrence[];
  onPick(d: Date): void;
  onNew(d: Date, hour?: number | null): void;
  onOpen(o: Occurrence): void;
}

function MonthView({ cursor, weekStart, occ, onPick, onNew, onOpen }: GridProps) {
  const days = monthGrid(cursor, weekStart);
  const today = startOfDay(new Date());
  return (
    <div className="cal-month" role="grid" aria-label="Month">
      <div className="cal-weekdays" role="row">
        {days.slice(0, 7).map((d) => <div key={d.getDay()} role="columnheader">{d.toLocaleDateString(undefined, { weekday: "short" })}</div>)}
      </div>
      <div className="cal-weeks">
        {days.map((d) => {
          const here = occ.filter((o) => onDay(o, d));
          return (
            <div key={dayKey(d)} role="gridcell" data-day={dayKey(d)} aria-selected={sameDay(d, cursor)}
              className={`cal-day ${d.getMonth() !== cursor.getMonth() ? "other" : ""} ${sameDay(d, cursor) ? "selected" : ""} ${sameDay(d, today) ? "today" : ""}`}
              onClick={() => onPick(d)} onDoubleClick={() => onNew(d)}>
              <span className="cal-daynum">{d.getDate()}</span>
              {here.slice(0, 4).map((o) => <Chip key={`${o.event.id}:${o.startText}`} o={o} onOpen={onOpen} />)}
              {here.length > 4 && <button className="cal-more btn link muted" onClick={(e) => { e.stopPropagation(); onPick(d); }}>+{here.length - 4} more</button>}
            </div>
          );
        })}
      </div>
    </div>
  );
}

function WeekView({ cursor, weekStart, occ, hours, onPick, onNew, onOpen }: GridProps & { hours: { start: number; end: number } }) {
  const days = weekDays(cursor, weekStart);
  const today = startOfDay(new Date());
  const span = hours.end - hours.start;
  const grid = useRef<HTMLDivElement>(null);
  // Opens on the working morning rather than at midnight.
  useEffect(() => {
    const scroller = grid.current?.closest(".cal-body");
    if (scroller) scroller.scrollTop = Math.max(0, (Math.min(8, hours.end - 1) - hours.start) * HOUR_PX);
  }, [hours.start, hours.end]);
  return (
    <div className="cal-week" role="grid" aria-label="Week" ref={grid}>
      <div className="cal-week-top">
      <div className="cal-week-head" role="row">
        <div className="cal-gutter" />
        {days.map((d) => (
          <button key={dayKey(d)} className={`cal-week-day ${sameDay(d, cursor) ? "selected" : ""} ${sameDay(d, today) ? "today" : ""}`} onClick={() => onPick(d)}>
            {d.toLocaleDateString(undefined, { weekday: "short", day: "numeric" })}
          </button>
        ))}
      </div>
      <div className="cal-week-allday" role="row">
        <div className="cal-gutter muted small">all day</div>
        {days.map((d) => (
          <div key={dayKey(d)} className="cal-allday-cell" data-day={dayKey(d)}>
            {occ.filter((o) => (o.allDay || o.end.getTime() - o.start.getTime() >= 86_400_000) && onDay(o, d)).map((o) => <Chip key={`${o.event.id}:${o.startText}`} o={o} onOpen={onOpen} showTime={false} />)}
          </div>
        ))}
      </div>
      </div>
      <div className="cal-week-grid" style={{ height: span * HOUR_PX }}>
        <div className="cal-gutter">
          {Array.from({ length: span }, (_, i) => <div key={i} className="cal-hour-label" style={{ top: i * HOUR_PX }}>{String(hours.start + i).padStart(2, "0")}:00</div>)}
        </div>
        {days.map((d) => {
          const timed = occ.filter((o) => !o.allDay && o.end.getTime() - o.start.getTime() < 86_400_000 && onDay(o, d));
          return (
            <div key={dayKey(d)} className={`cal-week-col ${sameDay(d, cursor) ? "selected" : ""}`} data-day={dayKey(d)}
              onDoubleClick={(e) => {
                const y = e.clientY - e.currentTarget.getBoundingClientRect().top;
                onNew(d, Math.min(23, hours.start + Math.floor(y / HOUR_PX)));
              }}>
              {Array.from({ length: span }, (_, i) => <div key={i} className="cal-hour-line" style={{ top: i * HOUR_PX }} />)}
              {timed.map((o) => {
                const from = Math.max(hours.start * 60, o.start < d ? 0 : o.start.getHours() * 60 + o.start.getMinutes());
                const endMin = o.end >= addDays(d, 1) ? 24 * 60 : o.end.getHours() * 60 + o.end.getMinutes();
                const to = Math.min(hours.end * 60, Math.max(endMin, from + 20));
                if (to <= hours.start * 60 || from >= hours.end * 60) return null;
                return (
                  <div key={`${o.event.id}:${o.startText}`} className="cal-block" style={{ top: ((from - hours.start * 60) / 60) * HOUR_PX, height: Math.max(18, ((to - from) / 60) * HOUR_PX - 2) }}>
                    <Chip o={o} onOpen={onOpen} />
                  </div>
                );
              })}
            </div>
          );
        })}
      </div>
    </div>
  );
}

function AgendaView({ cursor, occ, onOpen, onNew }: { cursor: Date; occ: Occurrence[]; onOpen(o: Occurrence): void; onNew(d: Date): void }) {
  const byDay = new Map<string, Occurrence[]>();
  for (const o of occ) {
    const k = dayKey(o.start < cursor ? cursor : o.start);
    byDay.set(k, [...(byDay.get(k) ?? []), o]);
  }
  const today = startOfDay(new Date());
  if (byDay.size === 0) {
    return (
      <div className="empty">
        <h2>Nothing in the next {AGENDA_DAYS} days</h2>
        <button className="btn primary" onClick={() => onNew(cursor)}>New event</button>
      </div>
    );
  }
  return (
    <ol className="cal-agenda" aria-label="Agenda">
      {[...byDay.entries()].map(([k, list]) => {
        const d = new Date(`${k}T00:00`);
        return (
          <li key={k} className="cal-agenda-day" data-day={k}>
            <h4>{d.toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" })}</h4>
            <ul>
              {list.map((o) => {
                const days = Math.round((startOfDay(o.start).getTime() - today.getTime()) / 86_400_000);
                return (
                  <li key={`${o.event.id}:${o.startText}`} className="cal-agenda-row">
                    <span className="cal-agenda-time mono">{o.allDay
                      ? o.end.getTime() - o.start.getTime() > 86_400_000 ? `all day, until ${addDays(o.end, -1).toLocaleDateString(undefined, { day: "numeric", month: "short" })}` : "all day"
                      : `${timeText(o.start)}–${timeText(o.end)}`}</span>
                    <Chip o={o} onOpen={onOpen} showTime={false} />
                    {o.event.location && <span className="muted small ellipsis">{o.event.location}</span>}
                    {o.event.countdown && days >= 0 && <span className="tag">{days === 0 ? "today" : `in ${days} day${days === 1 ? "" : "s"}`}</span>}
                  </li>
                );
              })}
            </ul>
          </li>
        );
      })}
    </ol>
  );
}

const LINK_LABELS: Record<LinkKind, string> = { paper: "Find a document by title or author", note: "Note path", canvas: "Canvas path", space: "Space path", board: "Board path", url: "Web address" };

function EventEditor({ editing, onChange, onCancel, onSave, onDelete, onOpenLink }: {
  editing: Editing;
  onChange(d: Draft): void;
  onCancel(): void;
  onSave(): string | null;
  onDelete?: () => void;
  onOpenLink(ref: ItemRef): void;
}) {
  const { papers } = useServices();
  const rows = useStore(papers.store).rows;
  const d = editing.draft;
  const [problem, setProblem] = useState<string | null>(null);
  const [linkKind, setLinkKind] = useState<LinkKind>("paper");
  const [linkKey, setLinkKey] = useState("");
  const set = (patch: Partial<Draft>) => onChange({ ...d, ...patch });
  const toggleReminder = (m: number) => set({ reminders: d.reminders.includes(m) ? d.reminders.filter((x) => x !== m) : [...d.reminders, m] });
  // Papers are found by their title or authors, as the user knows them.
  const found = useMemo(() => {
    const q = linkKey.trim().toLowerCase();
    if (linkKind !== "paper" || q.length < 2) return [];
    const words = q.split(/\s+/);
    const out: PaperRow[] = [];
    for (const r of rows) {
      const text = `${r.title ?? ""} ${r.authors.join(" ")} ${r.year ?? ""}`.toLowerCase();
      if (words.every((w) => text.includes(w))) out.push(r);
      if (out.length >= 8) break;
    }
    return out;
  }, [linkKey, linkKind, rows]);
  const linkPaper = (paper: PaperRow) => {
    if (!d.links.some((l) => l.kind === "paper" && l.paperId === paper.id))
      set({ links: [...d.links, { kind: "paper", paperId: paper.id, ...(paper.title ? { label: paper.title } : {}) }] });
    setProblem(null);
    setLinkKey("");
  };
  const addRef = () => {
    const k = linkKey.trim();
    if (!k) return;
    if (linkKind === "paper" && found[0] && !rows.some((r) => r.id === k)) return linkPaper(found[0]);
    const field = linkKind === "paper" ? "paperId" : linkKind === "url" ? "url" : "absPath";
    const paper = linkKind === "paper" ? rows.find((r) => r.id === k || r.title === k) : undefined;
    // A paper link names a document of the library, never the words typed.
    if (linkKind === "paper" && !paper) return setProblem(`No document of this library matches “${k}”.`);
    setProblem(null);
    const ref: ItemRef = { kind: linkKind, [field]: paper ? paper.id : k, ...(paper?.title ? { label: paper.title } : {}) };
    if (!d.links.some((l) => l.kind === ref.kind && (l.paperId ?? l.absPath ?? l.url) === (ref.paperId ?? ref.absPath ?? ref.url))) {
      set({ links: [...d.links, ref] });
    }
    setLinkKey("");
  };
  const submit = () => setProblem(onSave());
  return (
    <Modal wide className="cal-event-modal" title={editing.mode === "new" ? "New event" : "Edit event"} onClose={onCancel}
      actions={<>
        {onDelete && <button id="calendar-delete-event" className="btn danger" onClick={onDelete}>Delete</button>}
        <div className="spacer" />
        <button className="btn" onClick={onCancel}>Cancel</button>
        <button id="calendar-save-event" className="btn primary" onClick={submit}>Save</button>
      </>}>
      <form className="cal-form" onSubmit={(e) => { e.preventDefault(); submit(); }}>
        <label className="field">Title
          <input id="calendar-event-title" className="input" autoFocus value={d.title} onChange={(e) => set({ title: e.target.value })} placeholder="Untitled event" />
        </label>
        <label className="check"><input id="calendar-event-allday" type="checkbox" checked={d.allDay} onChange={(e) => set({ allDay: e.target.checked })} /> All day</label>
        <div className="cal-form-row">
          <label className="field">Starts
            <input id="calendar-event-start-date" className="input small" type="date" value={d.startDate} onChange={(e) => { if (e.target.value) set(movedStart(d, { startDate: e.target.value })); }} />
          </label>
          {!d.allDay && <label className="field">at<TimeField id="calendar-event-start-time" label="Start time" value={d.startTime} onChange={(v) => set(movedStart(d, { startTime: v }))} /></label>}
          <label className="field">Ends
            <input id="calendar-event-end-date" className="input small" type="date" value={d.endDate} onChange={(e) => set({ endDate: e.target.value })} />
          </label>
          {!d.allDay && <label className="field">at<TimeField id="calendar-event-end-time" label="End time" value={d.endTime} onChange={(v) => set({ endTime: v })} /></label>}
        </div>
        <div className="cal-form-row">
          <label className="field">Repeats
            <select id="calendar-event-repeat" value={d.repeat} onChange={(e) => set({ repeat: e.target.value as RepeatChoice })}>
              {(Object.keys(REPEAT_LABELS) as RepeatChoice[]).map((c) => <option key={c} value={c}>{REPEAT_LABELS[c]}</option>)}
            </select>
          </label>
          {d.repeat !== "none" && d.repeat !== "custom" && (
            <label className="field">Until
              <select id="calendar-event-repeat-end" value={d.repeatEnd.kind} onChange={(e) => {
                const k = e.target.value;
                set({ repeatEnd: k === "count" ? { kind: "count", count: 10 } : k === "until" ? { kind: "until", date: d.startDate } : { kind: "never" } });
              }}>
                <option value="never">Forever</option>
                <option value="until">A date</option>
                <option value="count">A number of times</option>
              </select>
            </label>
          )}
          {d.repeat !== "none" && d.repeat !== "custom" && d.repeatEnd.kind === "until" && (
            <label className="field">Last day<input className="input small" type="date" value={d.repeatEnd.date} onChange={(e) => set({ repeatEnd: { kind: "until", date: e.target.value } })} /></label>
          )}
          {d.repeat !== "none" && d.repeat !== "custom" && d.repeatEnd.kind === "count" && (
            <label className="field">Times<input className="input small" type="number" min={1} value={d.repeatEnd.count} onChange={(e) => set({ repeatEnd: { kind: "count", count: Math.max(1, Number(e.target.value) || 1) } })} /></label>
          )}
          {d.repeat === "custom" && (
            <label className="field grow">Rule (RFC 5545)<input className="input small mono" value={d.custom} placeholder="FREQ=MONTHLY;BYDAY=1MO" onChange={(e) => set({ custom: e.target.value })} /></label>
          )}
        </div>
        {d.repeat !== "none" && <p className="muted small">{describeRule(ruleOf(d.repeat, d.allDay ? d.startDate : `${d.startDate}T${d.startTime}`, d.repeatEnd, d.custom), d.startDate)}</p>}
        <fieldset className="cal-reminders">
          <legend>Reminders</legend>
          {REMINDER_OFFSETS.map((m) => (
            <label key={m} className="check small"><input type="checkbox" data-offset={m} checked={d.reminders.includes(m)} onChange={() => toggleReminder(m)} /> {offsetLabel(m)}</label>
          ))}
          {d.reminders.filter((m) => !(REMINDER_OFFSETS as readonly number[]).includes(m)).map((m) => (
            <label key={m} className="check small"><input type="checkbox" checked onChange={() => toggleReminder(m)} /> {offsetLabel(m)}</label>
          ))}
        </fieldset>
        <div className="cal-form-row">
          <label className="field">Colour
            <select value={d.color} onChange={(e) => set({ color: e.target.value as Color | "" })}>
              <option value="">Default</option>
              {COLORS.map((c) => <option key={c} value={c}>{c}</option>)}
            </select>
          </label>
          <label className="field grow">Location<input id="calendar-event-location" className="input small" value={d.location} onChange={(e) => set({ location: e.target.value })} /></label>
          <label className="check small"><input type="checkbox" checked={d.countdown} onChange={(e) => set({ countdown: e.target.checked })} /> Count down</label>
        </div>
        <label className="field">Notes<textarea className="input area" value={d.description} onChange={(e) => set({ description: e.target.value })} /></label>
        <fieldset className="cal-links">
          <legend>Links</legend>
          {d.links.length === 0 && <span className="muted small">No linked items</span>}
          {d.links.map((l) => (
            <span key={`${l.kind}:${l.paperId ?? l.absPath ?? l.url}`} className="cal-link">
              <button type="button" className="btn link" onClick={() => onOpenLink(l)}>{l.label ?? l.paperId ?? l.absPath?.split("/").pop() ?? l.url}</button>
              <button type="button" className="icon-btn" aria-label="Remove link" onClick={() => set({ links: d.links.filter((x) => x !== l) })}><Icon name="close" size={12} /></button>
            </span>
          ))}
          <div className="cal-form-row">
            <select aria-label="Kind of item" value={linkKind} onChange={(e) => setLinkKind(e.target.value as LinkKind)}>
              {(Object.keys(LINK_LABELS) as LinkKind[]).map((k) => <option key={k} value={k}>{k}</option>)}
            </select>
            <input id="calendar-link-input" className="input small grow" placeholder={LINK_LABELS[linkKind]} value={linkKey}
              onChange={(e) => setLinkKey(e.target.value)} onKeyDown={(e) => { if (e.key === "Enter") { e.preventDefault(); addRef(); } }} />
            <button type="button" className="btn small" onClick={addRef}>Link</button>
          </div>
          {linkKind === "paper" && found.length > 0 && (
            <ul className="cal-paper-picker" role="listbox" aria-label="Matching documents" id="calendar-paper-picker"
              ref={(el) => el?.scrollIntoView?.({ block: "nearest" })}>
              {found.map((r) => (
                <li key={r.id}>
                  <button type="button" role="option" aria-selected={false} onClick={() => linkPaper(r)}>
                    <span className="ellipsis">{r.title || "Untitled document"}</span>
                    <span className="muted small ellipsis">{[r.authors[0], r.year].filter(Boolean).join(" · ")}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </fieldset>
        {problem && <p className="form-error" role="alert">{problem}</p>}
      </form>
    </Modal>
  );
}

function ExportDialog({ root, doc, onClose }: { root: string; doc: CalendarDoc; onClose(): void }) {
  const s = useServices();
  const [folder, setFolder] = useState(root);
  const [name, setName] = useState(ICS_DEFAULT_NAME);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const choose = async () => {
    try {
      const picked = await s.api.selectFolder();
      if (picked) setFolder(picked);
    } catch (err) {
      setProblem(`The folder dialog did not open: ${errorText(err)}`);
    }
  };
  const run = async () => {
    setBusy(true);
    try {
      const written = await writeIcsFile(s, root, folder, name, serializeIcs(doc.events));
      s.notices.push({ level: "success", source: "Calendar", title: `Exported ${doc.events.length} event${doc.events.length === 1 ? "" : "s"}`, body: `Written to ${written}` });
      onClose();
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title="Export the calendar" onClose={onClose}
      actions={<><button className="btn" onClick={onClose}>Cancel</button><button id="calendar-export-run" className="btn primary" disabled={busy} onClick={() => void run()}>{busy ? "Exporting…" : "Export"}</button></>}>
      <div className="field">Folder
        <div className="row">
          <span id="calendar-export-folder" className="mono small ellipsis" title={folder}>{folder === root ? "The library's folder" : folder}</span>
          <button id="calendar-export-choose" type="button" className="btn small" disabled={busy} onClick={() => void choose()}>Choose…</button>
        </div>
      </div>
      <label className="field">File name<input id="calendar-export-name" className="input small" value={name} onChange={(e) => setName(e.target.value)} /></label>
      {problem && <p className="form-error" role="alert">{problem}</p>}
    </Modal>
  );
}

