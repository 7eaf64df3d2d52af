// The battery saver: on at 5 % or less while not charging, off on the charger
// or at 8 % or more. While on, only the active tab stays mounted. The battery
// is asked once a minute; a failed or empty answer stops asking.
import type { NoticeInput } from "./notices";

export interface BatteryStatus {
  percent: number;
  charging: boolean;
}

// The saver's next state for an answer, between the two thresholds unchanged.
export function nextSaver(on: boolean, b: BatteryStatus): boolean {
  if (b.charging || b.percent >= 8) return false;
  if (b.percent <= 5) return true;
  return on;
}

export function saverNotice(on: boolean, b: BatteryStatus, tabLimit: number): NoticeInput {
  return on
    ? { level: "warning", source: "Battery saver", key: "battery-saver", title: `Battery low (${b.percent}%) - battery saver is on`, body: `Keeping only the active tab in memory. Dictation, read-aloud and AI suggestions in the LaTeX editor are off. Everything comes back automatically once the battery recovers or the charger is plugged in.` }
    : { level: "info", source: "Battery saver", key: "battery-saver", title: "Battery OK, battery saver is off", body: `Tab limit is back to ${tabLimit}. Dictation and read-aloud are available again.` };
}

export interface SaverDeps {
  read: () => Promise<BatteryStatus | null>;
  isOn: () => boolean;
  set: (on: boolean) => void;
  notice: (n: NoticeInput) => void;
  tabLimit: () => number;
  every?: number;
}

export function startBatterySaver(d: SaverDeps): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;
  const poll = async () => {
    let b: BatteryStatus | null = null;
    try {
      b = await d.read();
    } catch {
      b = null;
    }
    if (stopped || !b || typeof b.percent !== "number") return;
    const was = d.isOn();
    const now = nextSaver(was, b);
    if (now !== was) {
      d.set(now);
      d.notice(saverNotice(now, b, d.tabLimit()));
    }
    timer = setTimeout(() => void poll(), d.every ?? 60_000);
  };
  void poll();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
