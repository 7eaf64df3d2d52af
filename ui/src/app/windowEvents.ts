// Events the native side sends a window about itself: close its active tab (the
// menu's Close Tab, Ctrl+W caught natively), show a place a widget link asked for,
// and the Word add-in's renewed certificate.
import { errorText } from "../bridge/api";
import type { TabKind } from "../formats/tabs";
import type { Services } from "./services";

export interface WidgetRoute { route: string; id: string | null; path: string | null }

// The pages a widget link may name, by the route's word.
const PAGE_ROUTES: Record<string, TabKind> = {
  dashboard: "dashboard", calendar: "calendar", routines: "routines", import: "import", discover: "search", search: "search",
  recommendations: "recommendations", assistant: "research-assistant", library: "home", openreview: "openreview", you: "you",
};

// Opens the place of a widget route; false when the route names nothing this window shows.
export function openWidgetRoute(s: Services, r: WidgetRoute): boolean {
  if (s.library.store.get().status !== "open") return false;
  if (r.route === "paper" && r.id) s.tabs.open("paper", r.id, { preview: false });
  else if (r.route === "note" && r.path) s.tabs.open("note", r.path, { preview: false });
  else if (r.route in PAGE_ROUTES) s.tabs.open(PAGE_ROUTES[r.route], r.route === "library" ? "papers" : "main");
  else return false;
  return true;
}

export function installWindowEvents(s: Services): () => void {
  const offs: (() => void)[] = [];
  offs.push(s.host.listen<string>("app:close-tab", (label) => {
    if (label === s.host.meta.label) s.tabs.closeActive();
  }));

  let taking = false;
  const takeRoute = async () => {
    if (taking) return;
    taking = true;
    try {
      const r = await s.host.commands.widgetTakePendingRoute<WidgetRoute | null>();
      if (r && typeof r.route === "string" && !openWidgetRoute(s, r)) {
        const open = s.library.store.get().status === "open";
        s.notices.push({ level: "warning", source: "Orvanta", key: "widget-route", title: "Couldn't open the link",
          body: open ? `The link asks for “${r.route}”, which Orvanta has no page for.` : "Open a library first; the link's place is in a library." });
      }
    } catch (err) {
      s.notices.push({ level: "error", source: "Orvanta", key: "widget-route", title: "Couldn't open the link", body: errorText(err) });
    } finally {
      taking = false;
    }
  };
  offs.push(s.host.listen("widget:route-pending", () => void takeRoute()));
  // A route parked while this page was hidden (or before it listened) is taken when it shows.
  const onVisible = () => { if (document.visibilityState === "visible") void takeRoute(); };
  document.addEventListener("visibilitychange", onVisible);
  offs.push(() => document.removeEventListener("visibilitychange", onVisible));

  offs.push(s.host.listen("word-addin:certificate-renewed", () => {
    s.notices.push({ level: "info", source: "Microsoft Word", key: "word-addin-certificate", title: "The Word add-in's certificate was renewed",
      body: "Word may ask you to trust the add-in again. The add-in's settings show its state.", action: { type: "open-settings", category: "integrations" } });
  }));
  return () => offs.forEach((off) => off());
}
