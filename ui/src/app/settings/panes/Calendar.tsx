import { calendarHours, key, safeGet } from "../../../formats/prefs";
import { useServices } from "../../services";
import { Choice, NumberRow, Row, Section, settingsChanged, usePref } from "../controls";
import type { SettingsPane } from "../registry";

export const REMINDER_OFFSETS = [0, 5, 10, 30, 60, 120, 1440] as const;

export function reminderLabel(m: number): string {
  if (m === 0) return "At time of event";
  if (m < 60) return `${m} min before`;
  if (m < 1440) return `${m / 60} hour${m === 60 ? "" : "s"} before`;
  return `${m / 1440} day${m === 1440 ? "" : "s"} before`;
}

// Whole numbers of at least 0, unique and sorted.
export function readReminders(raw: string | null): number[] {
  try {
    const v = JSON.parse(raw ?? "[]") as unknown;
    if (!Array.isArray(v)) return [];
    return [...new Set(v.filter((x): x is number => Number.isInteger(x) && x >= 0))].sort((a, b) => a - b);
  } catch {
    return [];
  }
}

function Calendar() {
  const s = useServices();
  const [week, setWeek] = usePref("calendarWeekStart");
  const [duration, setDuration] = usePref("calendarDefaultDuration");
  const hours = calendarHours(s.kv);
  const reminders = readReminders(safeGet(s.kv, key("calendar-default-reminders.v1")));
  const write = (name: string, value: string | null) => {
    try {
      if (value === null) s.kv.removeItem(key(name));
      else s.kv.setItem(key(name), value);
    } catch {
      // Kept for this run only.
    }
    settingsChanged(s);
  };
  const setHour = (which: "start" | "end", n: number) => {
    const h = Math.round(n);
    if (which === "start") write("calendar-day-start-hour.v1", h <= 0 ? null : String(Math.min(23, h)));
    else write("calendar-day-end-hour.v1", h >= 24 ? null : String(Math.max(hours.start + 1, h)));
  };
  const toggleReminder = (m: number, on: boolean) => {
    const next = on ? [...reminders, m].sort((a, b) => a - b) : reminders.filter((x) => x !== m);
    write("calendar-default-reminders.v1", next.length ? JSON.stringify(next) : null);
  };
  return (
    <>
      <Section title="Calendar view">
        <Choice id="settings-week-start" label="First day of the week" value={week} onChange={setWeek} options={[["1", "Monday"], ["0", "Sunday"], ["6", "Saturday"]]} />
        <NumberRow id="settings-day-start" label="Day starts at" value={hours.start} min={0} max={23} unit=":00" onChange={(n) => setHour("start", n)} />
        <NumberRow id="settings-day-end" label="Day ends at" value={hours.end} min={hours.start + 1} max={24} unit=":00" onChange={(n) => setHour("end", n)} />
      </Section>
      <Section title="New events">
        <NumberRow id="settings-event-duration" label="Length" value={duration} min={5} max={1440} unit="minutes" onChange={setDuration} />
        <Row label="Reminders" hint="Given to every new event; each event can change its own.">
          <span className="settings-chips">
            {REMINDER_OFFSETS.map((m) => (
              <label key={m} className="chip-check">
                <input type="checkbox" checked={reminders.includes(m)} onChange={(e) => toggleReminder(m, e.target.checked)} /> {reminderLabel(m)}
              </label>
            ))}
          </span>
        </Row>
      </Section>
      <Section title="Reminders">
        <PrefToggleRow />
      </Section>
    </>
  );
}

function PrefToggleRow() {
  const [on, set] = usePref("eventReminders");
  return (
    <Row label="Remind me of events" hint="While a library is open, its events' reminders show as notifications." htmlFor="settings-event-reminders">
      <input id="settings-event-reminders" type="checkbox" role="switch" className="toggle" checked={on} onChange={(e) => set(e.target.checked)} />
    </Row>
  );
}

export const pane: SettingsPane = { id: "calendar", title: "Calendar", group: "Application", keywords: "week start hours day event duration reminders", commands: [], Pane: Calendar };
