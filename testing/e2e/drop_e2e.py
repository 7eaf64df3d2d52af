"""Files dropped from another program, through the display: a window of the
test's own offers two PDFs as a file manager does ("text/uri-list" and
"text/plain"), and the display's pointer drags them onto the library list, as
a researcher drags from the file manager. The papers are imported; the same
file dropped again is warned of as a duplicate; a drop of only a folder says
that nothing could be read; a right-click on the empty part of the list shows
no menu of the web engine's.

Called from app_e2e.main() in a program of its own."""
import json
import os
import shutil
import subprocess
import time

from app_e2e import check, shot, signed_in_app, tiny_pdf, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))


def xdo(*args, timeout=30):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout)


def gtk_python():
    """A Python 3 with GTK's bindings (Debian's python3-gi), or None."""
    for py in ("/usr/bin/python3", shutil.which("python3")):
        if py and subprocess.run([py, "-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"],
                                 capture_output=True, timeout=30).returncode == 0:
            return py
    return None


def notices(d):
    raw = d.execute("return localStorage.getItem('paperloom.notifications.v1')")
    try:
        return [(n.get("title"), n.get("body") or "") for n in json.loads(raw)["items"]]
    except Exception:
        return []


class Desk:
    """The program's window on the display, and the pointer over it."""

    def __init__(self, d):
        self.d = d
        d.invoke("plugin:window|set_title", {"value": "Orvanta drop target"})
        found = wait_for(lambda: xdo("search", "--name", "Orvanta drop target").stdout.split()[:1], timeout=10)
        if not found:
            raise RuntimeError("no window of the program on the display")
        self.wid = found[0]
        geo = dict(line.split("=", 1) for line in xdo("getwindowgeometry", "--shell", self.wid).stdout.split())
        self.x, self.y = int(geo["X"]), int(geo["Y"])
        # The page lies below the window's menu bar.
        self.top = int(geo["HEIGHT"]) - d.execute("return window.innerHeight")

    def point(self, css, dy=0.5):
        """The display's point inside the element (`dy`: how far down it, 0 to 1)."""
        x, y = self.d.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                              " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height * arguments[1])]", css, dy)
        return self.x + x, self.y + self.top + y

    def drag(self, source, files, to):
        """Drags `files` from a window of another program onto the point `to`
        with the display's pointer; gives what the source said of the drag's end."""
        proc = subprocess.Popen([source, os.path.join(HERE, "drag_source.py"), "1460", "40", *files],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            if proc.stdout.readline().strip() != "ready":
                return "the drag source did not start"
            time.sleep(0.3)
            sx, sy = 1520, 80
            xdo("mousemove", str(sx), str(sy))
            time.sleep(0.2)
            xdo("mousedown", "1")
            # Past the toolkit's drag threshold, then across to the target in
            # steps, as a hand moves, so that both sides follow the drag.
            steps = 24
            for i in range(1, steps + 1):
                xdo("mousemove", str(round(sx + (to[0] - sx) * i / steps)), str(round(sy + (to[1] - sy) * i / steps)))
                time.sleep(0.04)
            for wiggle in (3, -3, 0):
                xdo("mousemove", str(to[0] + wiggle), str(to[1]))
                time.sleep(0.25)
            xdo("mouseup", "1")
            line = proc.stdout.readline().strip()
            if not line:
                proc.wait(timeout=10)
                return f"the drag source ended without a word (status {proc.returncode})"
            return line
        finally:
            proc.kill()
            proc.wait(timeout=10)


def shown_windows():
    """The windows shown on the display (a menu is one of them while it is open)."""
    return set(xdo("search", "--onlyvisible", "--maxdepth", "1", ".").stdout.split())


def by_drag(binary):
    source = gtk_python()
    check("a Python with GTK's bindings is here to offer a drag (python3-gi)", bool(source))
    if not source:
        return
    # An unlocked keyring of this home keeps the sign-in without the desktop's
    # password prompt, which would take the pointer from the drag.
    with signed_in_app(binary, "pl-drop-", keyring=True, own_bus=True) as (d, home):
        offered = os.path.join(home, ".local", "share", "com.paperloom")
        d.click("#picker-create")
        name = d.execute("return document.getElementById('create-name').value")
        d.click("#create-submit")
        wait_for(lambda: d.mode() == "onboarding", timeout=30)
        d.click("#onboarding-next")
        d.click("#onboarding-finish")
        if not wait_for(lambda: d.mode() == "workspace", timeout=20):
            check("the new library opens", False, repr(d.mode()))
            return
        root = os.path.join(offered, name)
        d.find(".library-body")
        desk = Desk(d)
        downloads = os.path.join(home, "Downloads")
        os.makedirs(os.path.join(downloads, "a folder"))
        papers = [os.path.join(downloads, n) for n in ("Quokka Drop.pdf", "Wombat Drop.pdf")]
        for p in papers:
            with open(p, "wb") as f:
                f.write(tiny_pdf())

        def listed():
            got = d.invoke("papers_list", {"args": {"rootPath": root}})
            return got.get("value") if got.get("ok") else None

        # What the page hears of the drag, for a failure to show.
        d.execute("window.__drag = []; for (const t of ['dragenter', 'dragover', 'dragleave', 'drop'])"
                  " document.addEventListener(t, (e) => { if (window.__drag.length < 40) window.__drag.push("
                  "[t, e.target && (e.target.className || e.target.tagName), [...(e.dataTransfer?.types || [])].join(' '), e.defaultPrevented]); }, true);")
        to = desk.point(".library-body", 0.6)
        ended = desk.drag(source, papers, to)
        try:
            heard = d.execute("return window.__drag")
        except RuntimeError as e:
            # The page or the program is gone: its log says why.
            heard = f"{e}\n{open(os.path.join(home, 'driver.log'), errors='replace').read()[-5000:]}"
        check("a drag of two PDFs from another program ends in a drop the window accepts", ended == "dropped True",
              repr((ended, to, (desk.x, desk.y, desk.top), heard)))
        if isinstance(heard, str):
            print(heard)
            return
        rows = wait_for(lambda: (lambda v: v if v and len(v) == 2 else None)(listed()), timeout=60) or listed()
        check("both dropped PDFs are imported into the library", bool(rows) and len(rows) == 2,
              repr((rows, notices(d))))
        shown = wait_for(lambda: d.execute("return document.querySelectorAll('.library-body [data-paper-id]').length >= 2"), timeout=20)
        check("the imported papers show in the list", bool(shown))
        shot(d, "drop-imported")

        ended = desk.drag(source, papers[:1], desk.point(".library-body", 0.6))
        warned = wait_for(lambda: [n for n in notices(d) if "already" in (n[0] + n[1]).lower()], timeout=30)
        check("the same PDF dropped again is warned of as already in the library",
              ended == "dropped True" and bool(warned), repr((ended, notices(d))))
        check("the duplicate is not imported a second time", len(listed() or []) == 2, repr(listed()))

        ended = desk.drag(source, [os.path.join(downloads, "a folder")], desk.point(".library-body", 0.6))
        said = wait_for(lambda: [n for n in notices(d) if n[0] == "Nothing to import"], timeout=20)
        check("a drop that brings nothing readable says so",
              bool(said) and "a folder" in said[0][1], repr((ended, notices(d))))

        # A right-click on the list's empty part: the page's own menu or none, never the engine's.
        before = shown_windows()
        x, y = desk.point(".library-body", 0.92)
        xdo("mousemove", str(x), str(y))
        xdo("click", "3")
        time.sleep(1.0)
        after = shown_windows()
        check("a right-click on the empty part of the list opens no menu of the web engine's",
              bool(before) and not (after - before), repr(sorted(after - before)))
        xdo("key", "Escape")
