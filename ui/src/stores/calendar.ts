// The calendar's commands: the export, opening a linked item, and the event
// reminders of the open library while they are on. The reminders' timer reads
// the calendar file itself, follows edits made in this window through the
// calendar's document store, and reads the file again when the window comes
// back to the front.
import { useEffect } from "react";
import { useServices, type Services } from "../app/services";
import { errorText } from "../bridge/api";
import { linkFailureNotice } from "../bridge/linkGuard";
import { calendarFormat, calendarPath, parseCalendar, type ItemRef } from "../formats/calendar";
import { readPref, safeGet } from "../formats/prefs";
import { ReminderScheduler } from "../features/calendar/reminders";
import { useStore } from "../lib/store";
import { fileDocumentStore } from "./fileDocuments";

// Each reminder fires once for the life of the window.
const firedInThisWindow = new Set<string>();

export function useEventReminders(): void {
  const s = useServices();
  const lib = useStore(s.library.store);
  // Read again at every change of the shared settings.
  useStore(s.ui);
  const root = lib.status === "open" ? lib.root : null;
  const on = readPref(s.kv, "eventReminders");
  useEffect(() => {
    if (!root || !on) return;
    const path = calendarPath(root);
    const scheduler = new ReminderScheduler(root, {
      events: async () => ((await s.api.exists(path)) ? parseCalendar(await s.api.readText(path), path).events : []),
      notify: (title, body) => s.notices.push({ level: "info", source: "Calendar", title, body, system: true }),
      getItem: (k) => safeGet(s.kv, k),
      setItem: (k, v) => s.kv.setItem(k, v),
      fired: firedInThisWindow,
    });
    void scheduler.start();
    const st = fileDocumentStore(s, calendarFormat).state(path);
    const off = st.subscribe(() => {
      const doc = st.get().doc;
      if (doc) scheduler.setEvents(doc.events);
    });
    const again = () => {
      if (document.visibilityState === "visible") void scheduler.reload();
    };
    window.addEventListener("focus", again);
    document.addEventListener("visibilitychange", again);
    return () => {
      scheduler.stop();
      off();
      window.removeEventListener("focus", again);
      document.removeEventListener("visibilitychange", again);
    };
  }, [s, root, on]);
}

// Writes an exported calendar into a folder, the library root when none is
// given and relative to it when the folder is not a full path, and answers the
// path written.
export async function writeIcsFile(s: Services, root: string, folder: string, fileName: string, text: string): Promise<string> {
  const typed = folder.trim().replace(/\/+$/, "");
  const dir = !typed ? root : typed.startsWith("/") ? typed : `${root.replace(/\/+$/, "")}/${typed}`;
  const name = fileName.trim() || "calendar.ics";
  if (/[/\\]/.test(name) || name.startsWith(".")) throw new Error(`Not a file name: ${name}`);
  const path = `${dir}/${name.toLowerCase().endsWith(".ics") ? name : `${name}.ics`}`;
  await s.api.ensureDir(dir);
  await s.api.writeText(path, text);
  return path;
}

// Opens what an event links to: a web address outside, anything else in a tab.
export function openCalendarLink(s: Services, ref: ItemRef): void {
  if (ref.kind === "url" && ref.url) {
    const url = ref.url;
    void s.api.openExternal(url).catch((err: unknown) => s.notices.push(linkFailureNotice(url, errorText(err))));
  } else if (ref.kind === "paper" && ref.paperId) s.tabs.open("paper", ref.paperId);
  else if (ref.kind === "board" && ref.absPath) s.tabs.open("kanban", ref.absPath);
  else if (ref.kind === "space" && ref.absPath) s.tabs.open("space", ref.absPath);
  else if (ref.absPath) s.tabs.open("note", ref.absPath);
}
