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
from workspace_e2e import CTRL, SHIFT, keys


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


def window_key(key, label):
    return key if label == "main" else f"{key}::{label}"


def stored(home, key):
    raw = page_storage(home).get(key)
    try:
        return json.loads(raw) if raw else None
    except ValueError:
        return raw


def active_tab(home, label="main"):
    """(kind, id) of the active tab of a window, as its page keeps it."""
    state = stored(home, window_key("paperloom.library-tabs.v1", label)) or {}
    tab = next((t for t in state.get("tabs", []) if t.get("id") == state.get("activeTabId")), None)
    return tab and (tab.get("kind"), tab.get("id"))


def notice_titles(home):
    return [n.get("title") for n in (stored(home, "paperloom.notifications.v1") or {}).get("items", [])]


def tab_kinds(home, label="main"):
    return [t.get("kind") for t in (stored(home, window_key("paperloom.library-tabs.v1", label)) or {}).get("tabs", [])]


def newest_crash_entry(home, label="main"):
    entries = (stored(home, "pl.errorLog.v1") or {}).get("entries", [])
    return next((e for e in entries if e.get("errorName") == "NativeCrash"
                 and f"Page: window {label} of Orvanta" in (e.get("details") or "")), None)


def page_started(home, after, label="main"):
    """The time the page of a window last started, once it is later than `after`."""
    health = stored(home, window_key("paperloom.page-health.v1", label)) or {}
    at = health.get("startedAt") or 0
    return at if at > after and health.get("settled") is False else None


def log_text(home):
    return "".join(open(f, errors="replace").read()
                   for f in glob.glob(os.path.join(home, ".local", "share", "paperloom", "logs", "paperloom.log.*")))


def kill_page(app_pids, spare=frozenset()):
    """Kills the page processes of the program but those in `spare`; gives the ids killed."""
    pids = wait_for(lambda: page_processes(app_pids) - spare, timeout=20) or set()
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return pids


def page_recovery(binary):
    before = own_processes(binary)
    # A keyring of its own on a bus of its own: a keyring an earlier run left on
    # the shared bus asks for a new keyring's password when the sign-in is
    # saved, and that prompt takes the keys meant for the window's question.
    with signed_in_app(binary, "paperloom-page-e2e-", keyring=True, own_bus=True) as (d, home):
        try:
            steps(d, home, binary, before)
        finally:
            # The program this file started ends with it.
            for pid in own_processes(binary) - before:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def as_many_page_processes(app, layout, killed):
    """Waits until the program runs as many page processes as in `layout`, none
    of them one of `killed`, and a moment longer (a process made late would
    show then); gives what it runs."""
    counted = wait_for(lambda: (lambda now: now if len(now) == len(layout) and not (now & killed) else None)(page_processes(app)),
                       timeout=30)
    time.sleep(2)
    return page_processes(app) if counted else None


def second_window(d, home, app, at_start):
    """A second window (Shift+Ctrl+N) with a tab of its own open, and only its
    page process killed: it comes back with its tabs, and its report says so."""
    main = d.s("GET", "/window")
    keys(d, CTRL, SHIFT, "n")
    other = wait_for(lambda: next((h for h in d.s("GET", "/window/handles") if h != main and label_of(d, h, main) == "main-2"), None),
                     timeout=30)
    check("page recovery: Shift+Ctrl+N opens a second window", bool(other), repr(d.s("GET", "/window/handles")))
    if not other:
        return set()
    own = wait_for(lambda: page_processes(app) - at_start, timeout=20) or set()
    check("page recovery: the second window's page has a process of its own", len(own) == 1, repr((own, at_start)))
    d.s("POST", "/window", {"handle": other})
    wait_for(lambda: d.mode() == "workspace", timeout=30)
    d.click("#nav-all-documents")
    d.s("POST", "/window", {"handle": main})
    tab = wait_for(lambda: (lambda t: t if t and t[0] == "home" else None)(active_tab(home, "main-2")), timeout=20)
    kinds = tab_kinds(home, "main-2")
    check("page recovery: the second window shows its own tab", bool(tab) and kinds == ["dashboard", "home"], repr((tab, kinds)))
    settled = wait_for(lambda: (stored(home, "paperloom.page-health.v1::main-2") or {}).get("settled") is True, timeout=40)
    check("page recovery: the second window's page has settled", bool(settled))
    screen = stored(home, "paperloom.last-screen.v1::main-2")
    started = (stored(home, "paperloom.page-health.v1::main-2") or {}).get("startedAt") or 0
    for pid in own:
        os.kill(pid, signal.SIGKILL)
    again = wait_for(lambda: page_started(home, started, "main-2"), timeout=60)
    check("a second window's killed page process: its page starts again", bool(again),
          repr(stored(home, "paperloom.page-health.v1::main-2")))
    check("a second window's killed page process: the main window's page process runs on", at_start <= page_processes(app),
          repr((page_processes(app), at_start)))
    entry = wait_for(lambda: newest_crash_entry(home, "main-2"), timeout=30) or {}
    details = entry.get("details", "")
    check("a second window's killed page process: it reopens with its tabs, on the same tab",
          active_tab(home, "main-2") == tab and tab_kinds(home, "main-2") == kinds, repr((active_tab(home, "main-2"), tab_kinds(home, "main-2"))))
    check("a second window's killed page process: the report names the window, what it showed and where it reopened",
          entry.get("op") == "webcontent" and f"Showing when it ended: {screen}" in details and "Reopened on: the same tab" in details,
          repr(entry)[:800])
    back = wait_for(lambda: (lambda n: n if len(n) == len(at_start) + 1 and not (n & own) else None)(page_processes(app)), timeout=20)
    check("a second window's killed page process: one new page process serves it", bool(back), repr((page_processes(app), at_start, own)))
    return (back or set()) - at_start


def label_of(d, handle, back):
    try:
        d.s("POST", "/window", {"handle": handle})
        return d.execute("return window.__plWindow && window.__plWindow.label")
    except Exception:
        return None
    finally:
        d.s("POST", "/window", {"handle": back})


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
    # The main window's page and the quick-entry window's page share one process.
    at_start = page_processes(app)
    check("page recovery: one page process serves the main window and the quick-entry window", len(at_start) == 1,
          repr(at_start))
    spare = second_window(d, home, app, at_start)
    screen = stored(home, "paperloom.last-screen.v1")
    started = (stored(home, "paperloom.page-health.v1") or {}).get("startedAt") or 0
    layout = page_processes(app)

    # From here on the driver has no page to drive: the web engine's driver ends
    # its session with the page's process. What the page does shows in what it
    # keeps on disk and in the program's log.
    killed = kill_page(app, spare)
    check("page recovery: the page's process of this program is found and killed", bool(killed), repr(killed))
    again = wait_for(lambda: page_started(home, started), timeout=60)
    check("a killed page process: the page starts again", bool(again), repr(stored(home, "paperloom.page-health.v1")))
    check("a killed page process: the program itself runs on", (own_processes(binary) - before) == app)
    check("a killed page process: a new page process serves the page",
          bool(page_processes(app)) and not (page_processes(app) & killed), repr((page_processes(app), killed)))
    # The quick-entry window's page comes back in the main window's new page
    # process: as many page processes as before the end.
    now = as_many_page_processes(app, layout, killed)
    check("a killed page process: the program runs as many page processes as before, not one more",
          now is not None and len(now) == len(layout), repr((page_processes(app), layout, killed)))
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
        killed = kill_page(app, spare)
        check(f"a page process killed right after it came back ({turn}): it is found and killed", bool(killed), repr(killed))
        started, again = again, wait_for(lambda: page_started(home, again), timeout=60)
        check(f"a page process killed right after it came back ({turn}): the page starts again", bool(again),
              repr(stored(home, "paperloom.page-health.v1")))
        if not again:
            return
    kept = "Orvanta's page kept stopping, so it reopened on the dashboard. Report it?"
    check("a page that kept stopping says so in its prompt", bool(wait_for(lambda: kept in notice_titles(home), timeout=30)),
          repr(notice_titles(home)))
    # Checked only now: a wait after the second end would let that page settle.
    now = as_many_page_processes(app, layout, killed)
    check("page processes killed three times: the program runs as many page processes as at its start",
          now is not None and len(now) == len(layout), repr((page_processes(app), layout, killed)))
    on_dashboard = wait_for(lambda: (lambda t: t if t and t[0] == "dashboard" else None)(active_tab(home)), timeout=30)
    check("a page that kept stopping reopens on the dashboard", bool(on_dashboard), repr(active_tab(home)))
    entry = newest_crash_entry(home) or {}
    check("a page that kept stopping: the report counts the ends and names the dashboard",
          entry.get("message") == "Orvanta's page process crashed (3 times within 10 minutes)"
          and "Reopened on: the dashboard (reload-loop guard)" in entry.get("details", ""), repr(entry)[:800])
    tabs = [t.get("id") for t in (stored(home, "paperloom.library-tabs.v1") or {}).get("tabs", [])]
    check("a page that kept stopping keeps the tabs it had open", tab[1] in tabs, repr((tabs, tab)))
