"""The page's own process ends under the window (killed with SIGKILL, as a
crash of the web engine ends it): the page comes back on the same tab and
offers the report of what happened, with what it was showing; a page that
keeps stopping right after it comes back reopens on the dashboard and says so.
Only the web engine's page processes of the program this file started are
killed, found as that program's descendants. The web engine's driver ends its
session when the page's process ends, so what the page does after that is
read where the engine keeps the page's local storage on disk, and in the
program's log."""
import contextlib
import glob
import json
import os
import signal
import sqlite3
import time

from app_e2e import _proc_stat, check, own_processes, signed_in_app, wait_for


def page_processes(app_pids):
    """The web engine's page processes below the programs `app_pids` (their
    descendants whose program file is WebKitWebProcess)."""
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        if os.path.basename(argv0) != "WebKitWebProcess":
            continue
        stat = _proc_stat(pid)
        if not stat or stat[0] == "Z":
            continue
        up, seen = stat[1], set()
        while up > 1 and up not in seen:
            if up in app_pids:
                found.add(pid)
                break
            seen.add(up)
            above = _proc_stat(up)
            if not above:
                break
            up = above[1]
    return found


def page_storage(home):
    """The page's local storage as the web engine keeps it on disk: read from
    there, since the driver's session ends with the page's process."""
    files = [os.path.join(r, n) for r, _, names in os.walk(os.path.join(home, ".local", "share", "com.paperloom", "webkit"))
             for n in names if n.endswith(".localstorage")]
    out = {}
    for f in files:
        try:
            with contextlib.closing(sqlite3.connect(f"file:{f}?mode=ro", uri=True, timeout=5)) as db:
                for k, v in db.execute("SELECT key, value FROM ItemTable"):
                    out[k] = v.decode("utf-16-le", errors="replace") if isinstance(v, bytes) else v
        except sqlite3.Error:
            pass  # written meanwhile: the next look reads it
    return out


def stored(home, key):
    raw = page_storage(home).get(key)
    try:
        return json.loads(raw) if raw else None
    except ValueError:
        return raw


def active_tab(home):
    """(kind, id) of the active tab, as the page keeps it."""
    state = stored(home, "paperloom.library-tabs.v1") or {}
    tab = next((t for t in state.get("tabs", []) if t.get("id") == state.get("activeTabId")), None)
    return tab and (tab.get("kind"), tab.get("id"))


def notice_titles(home):
    return [n.get("title") for n in (stored(home, "paperloom.notifications.v1") or {}).get("items", [])]


def newest_crash_entry(home):
    entries = (stored(home, "pl.errorLog.v1") or {}).get("entries", [])
    return next((e for e in entries if e.get("errorName") == "NativeCrash"), None)


def page_started(home, after):
    """The time the page last started, once it is later than `after`."""
    health = stored(home, "paperloom.page-health.v1") or {}
    at = health.get("startedAt") or 0
    return at if at > after and health.get("settled") is False else None


def log_text(home):
    return "".join(open(f, errors="replace").read()
                   for f in glob.glob(os.path.join(home, ".local", "share", "paperloom", "logs", "paperloom.log.*")))


def kill_page(app_pids):
    """Kills the page processes of the program; gives the ids killed."""
    pids = wait_for(lambda: page_processes(app_pids), timeout=20) or set()
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return pids


def page_recovery(binary):
    before = own_processes(binary)
    with signed_in_app(binary, "paperloom-page-e2e-") as (d, home):
        try:
            steps(d, home, binary, before)
        finally:
            # The program this file started ends with it.
            for pid in own_processes(binary) - before:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def steps(d, home, binary, before):
    d.click("#picker-create")
    d.type("#create-name", "Recovery Library")
    d.type("#create-parent", home)
    __import__("app_e2e").create_in_typed_place(d)
    wait_for(lambda: d.mode() == "onboarding", timeout=30)
    d.click("#onboarding-next")
    d.click("#onboarding-finish")
    check("page recovery: a new library opens in the workspace", bool(wait_for(lambda: d.mode() == "workspace", timeout=30)),
          repr(d.mode()))
    d.click("#nav-all-documents")
    # The page has settled (it ran for a while without stopping), and keeps its
    # tabs and screen where the web engine writes them to disk.
    settled = wait_for(lambda: (stored(home, "paperloom.page-health.v1") or {}).get("settled") is True, timeout=40)
    check("page recovery: the page has settled", bool(settled), repr(stored(home, "paperloom.page-health.v1")))
    tab = wait_for(lambda: (lambda t: t if t and t[0] != "dashboard" else None)(active_tab(home)), timeout=20)
    check("page recovery: a tab other than the dashboard is open", bool(tab), repr(active_tab(home)))
    screen = stored(home, "paperloom.last-screen.v1")
    started = (stored(home, "paperloom.page-health.v1") or {}).get("startedAt") or 0
    app = own_processes(binary) - before
    check("page recovery: the program of this file runs", len(app) == 1, repr(app))

    # From here on the driver has no page to drive: the web engine's driver ends
    # its session with the page's process. What the page does shows in what it
    # keeps on disk and in the program's log.
    killed = kill_page(app)
    check("page recovery: the page's process of this program is found and killed", bool(killed), repr(killed))
    again = wait_for(lambda: page_started(home, started), timeout=60)
    check("a killed page process: the page starts again", bool(again), repr(stored(home, "paperloom.page-health.v1")))
    check("a killed page process: the program itself runs on", (own_processes(binary) - before) == app)
    check("a killed page process: a new page process serves the page",
          bool(page_processes(app)) and not (page_processes(app) & killed), repr((page_processes(app), killed)))
    prompt = "Orvanta's page stopped and had to reload. Report it?"
    told = wait_for(lambda: prompt in notice_titles(home), timeout=30)
    check("a killed page process: the page offers the report of its end", bool(told), repr(notice_titles(home)))
    check("a killed page process: the page reopens on the same tab", active_tab(home) == tab, repr((active_tab(home), tab)))
    entry = newest_crash_entry(home) or {}
    details = entry.get("details", "")
    check("a killed page process: the report is of the page's own process, with what it showed and where it reopened",
          entry.get("op") == "webcontent" and entry.get("message") == "Orvanta's page process crashed"
          and "Page: window main of Orvanta" in details and f"Showing when it ended: {screen}" in details
          and "Reopened on: the same tab" in details, repr(entry)[:800])
    logs = log_text(home)
    check("a killed page process: the log tells of the end, for the main window and the quick-entry window beside it",
          "a window's page process ended; loading the page again label=main reason=crashed" in logs
          and "a window's page process ended; loading the page again label=quick-entry" in logs
          and "crash watch: a page's process ended; its page loads again label=main cause=webcontent" in logs
          and "crash watch: reporting a page's end label=main cause=webcontent" in logs, logs[-1500:])

    # Twice more, each right after the page came back: the third start is a
    # safe one, on the dashboard, and says why.
    for turn in (2, 3):
        # The start has noted itself (unsettled) before its process ends.
        time.sleep(0.5)
        killed = kill_page(app)
        check(f"a page process killed right after it came back ({turn}): it is found and killed", bool(killed), repr(killed))
        started, again = again, wait_for(lambda: page_started(home, again), timeout=60)
        check(f"a page process killed right after it came back ({turn}): the page starts again", bool(again),
              repr(stored(home, "paperloom.page-health.v1")))
        if not again:
            return
    kept = "Orvanta's page kept stopping, so it reopened on the dashboard. Report it?"
    check("a page that kept stopping says so in its prompt", bool(wait_for(lambda: kept in notice_titles(home), timeout=30)),
          repr(notice_titles(home)))
    on_dashboard = wait_for(lambda: (lambda t: t if t and t[0] == "dashboard" else None)(active_tab(home)), timeout=30)
    check("a page that kept stopping reopens on the dashboard", bool(on_dashboard), repr(active_tab(home)))
    entry = newest_crash_entry(home) or {}
    check("a page that kept stopping: the report counts the ends and names the dashboard",
          entry.get("message") == "Orvanta's page process crashed (3 times within 10 minutes)"
          and "Reopened on: the dashboard (reload-loop guard)" in entry.get("details", ""), repr(entry)[:800])
    tabs = [t.get("id") for t in (stored(home, "paperloom.library-tabs.v1") or {}).get("tabs", [])]
    check("a page that kept stopping keeps the tabs it had open", tab[1] in tabs, repr((tabs, tab)))
