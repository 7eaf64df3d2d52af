"""End-to-end checks of the main road as a researcher walks it: the default
library offered on a first start, import lines that end (a failed import and a
DOI that nothing knows among them), an edited note that the next open keeps,
a library switch that leaves no tab of the other library, and two quick quits
that the next start does not take for a page that keeps stopping, and an edit
typed just before a quit that the file keeps (called from
app_e2e.main and main_road)."""
import json
import os

from app_e2e import check, choose_library, shot, wait_for

UNKNOWN_ARXIV = "2401.99999"
UNKNOWN_DOI = "10.9999/no-such-doi"
FINAL = "['done', 'warning', 'failed'].includes(j.dataset.status)"


def default_library_offered(d, home):
    """On the picker of a first start: the library the program made is offered."""
    library = os.path.join(home, ".local", "share", "com.paperloom", "library")
    listed = wait_for(lambda: d.execute(
        "const l = document.getElementById('recent-libraries'); return l && l.textContent"), timeout=15)
    check("a first start offers the default library in the picker", bool(listed) and library in listed and os.path.isdir(library),
          repr((listed, d.execute("return document.querySelector('.picker-main') && document.querySelector('.picker-main').innerText"))))


def import_line(d, text):
    """The import bar's line for `text` once it is final: (status, message)."""
    d.type("#import-input", text)
    d.click("#import-submit")
    return wait_for(lambda: d.execute(
        "const j = [...document.querySelectorAll('.job')].find(j => j.textContent.includes(arguments[0]));"
        f" return j && {FINAL} && [j.dataset.status, j.textContent]", text), timeout=120)


def failing_imports(d, root):
    """An arXiv id the service does not know fails; a DOI that no catalogue knows is imported with a warning naming it."""
    failed = import_line(d, UNKNOWN_ARXIV)
    check("an import that fails ends its line as failed, with the reason", bool(failed) and failed[0] == "failed" and len(failed[1]) > len(UNKNOWN_ARXIV),
          repr(failed))
    warned = import_line(d, UNKNOWN_DOI)
    check("a DOI that nothing knows ends its line with a warning naming the DOI",
          bool(warned) and warned[0] == "warning" and f"doi:{UNKNOWN_DOI}" in warned[1], repr(warned))
    row = wait_for(lambda: d.execute(
        "const r = [...document.querySelectorAll('.paper-row')].find(r => r.textContent.includes(arguments[0])); if (r) r.click(); return !!r",
        UNKNOWN_DOI), timeout=60)
    said = row and wait_for(lambda: d.execute(
        "const w = document.getElementById('details-doi-warning'); return w && w.textContent"), timeout=15)
    check("the paper of that DOI says that nothing was found for it", bool(said) and f"doi:{UNKNOWN_DOI}" in said, repr(said))
    shot(d, "import-lines")
    # The junk entry goes again, as its user would remove it.
    d.act("const r = [...document.querySelectorAll('.paper-row')].find(r => r.textContent.includes(arguments[0]));"
          " if (!r) return false; r.querySelector('.c-check input').click(); return true;", UNKNOWN_DOI, what="the junk entry's row")
    d.click("#bulk-delete")
    d.click("#confirm-delete")
    wait_for(lambda: d.execute("return document.querySelectorAll('.paper-row').length === 0"), timeout=30)
    for _ in range(2):
        d.execute("const b = document.querySelector('.job [aria-label=Dismiss]'); b && b.click()")


def edited_note_kept(d, root):
    """A note opened from the tree is a temporary tab; typing into it keeps it when the next note opens."""
    notes = os.path.join(root, "notes")
    first, second = os.path.join(notes, "Kept.md"), os.path.join(notes, "Next.md")
    for path in (first, second):
        with open(path, "w", encoding="utf-8") as f:
            f.write("# " + os.path.basename(path)[:-3] + "\n")
    row = "const r = document.querySelector(`.tree-row[data-path=\"${arguments[0]}\"]`); if (r) r.click(); return !!r"
    wait_for(lambda: d.execute(row, first), timeout=20)
    temporary = wait_for(lambda: d.execute(
        "const t = [...document.querySelectorAll('[role=tab]')].find(t => t.textContent.includes('Kept'));"
        " return t && t.className"), timeout=15)
    from notes_e2e import type_into_editor, read
    type_into_editor(d, first, " Edited.")
    wait_for(lambda: "Edited." in (read(first) or ""), timeout=15)
    wait_for(lambda: d.execute(row, second), timeout=20)
    opened = wait_for(lambda: d.execute(
        "return [...document.querySelectorAll('[role=tab]')].some(t => t.textContent.includes('Next'))"), timeout=15)
    kept = d.execute("return [...document.querySelectorAll('[role=tab]')].some(t => t.textContent.includes('Kept'))")
    check("an edited note's tab survives the next note opened", bool(opened) and kept, repr((temporary, opened, kept, read(first))))
    d.execute("for (const t of [...document.querySelectorAll('[role=tab]')])"
              " if (/Kept|Next/.test(t.textContent)) t.querySelector('.tab-close')?.click();")


def tabs_of(d):
    text = d.execute("return localStorage.getItem('paperloom.library-tabs.v1')")
    try:
        return [t["entityKey"] for t in json.loads(text)["tabs"]]
    except Exception:
        return None


def before_switch(d, root):
    """A tab of the library's own, to see it go with the switch."""
    d.click_found("[...document.querySelectorAll('.sidebar .nav-item')].find(b => b.textContent.trim() === 'Notes')")
    return wait_for(lambda: (lambda keys: keys if keys and any(k.startswith(root) for k in keys) else None)(tabs_of(d)), timeout=10)


def switch_library(d, home):
    """Opens a second library of its own through the picker, for a run where the
    big library (whose opening is the switch otherwise) is not made. Gives its folder."""
    root = os.path.join(home, "Second Library")
    os.makedirs(os.path.join(root, ".paperloom"), exist_ok=True)
    # The Library tab is made the active one first, as a researcher switching would.
    d.click("#nav-all-documents")
    d.click(".library-switch")
    d.click("#picker-open")
    d.type("#open-path", root)
    d.click("#open-submit")
    # Typed into "Open a folder" before it was ever chosen, it does not open.
    said = wait_for(lambda: d.execute("const e = document.getElementById('picker-error'); return e && e.textContent"))
    check("a typed folder never chosen is refused with how to open it",
          bool(said) and "was not chosen as a library" in said and '"Open a folder"' in said
          and not os.path.exists(os.path.join(root, ".paperloom", "index.db")), repr(said))
    # Picked in the folder dialog, it opens.
    choose_library(home, root)
    d.click("#open-submit")
    last = lambda: (lambda r: r.get("value") if r.get("ok") else r)(d.invoke("app_get_last_root"))
    opened = wait_for(lambda: d.mode() == "workspace" and last() == root, timeout=60)
    check("a second library opens from the picker", bool(opened), repr((d.mode(), last())))
    return root


def after_switch(d, old_root, new_root, before):
    keys = wait_for(lambda: (lambda k: k if k is not None and not any(x.startswith(old_root) for x in k) else None)(tabs_of(d)), timeout=15)
    pages = d.execute("return [...document.querySelectorAll('[data-note-path]')].map(e => e.dataset.notePath)")
    check("after a library switch no tab of the other library is left",
          bool(before) and keys is not None and not any((p or "").startswith(old_root) for p in pages or []),
          repr((before, keys, pages, old_root, new_root)))


REOPENED = "Reopened on the dashboard"


def start_session(d, binary):
    """A new driver session, which starts the program; true once the workspace shows."""
    from app_e2e import MAIN
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
    d.session = d.call("POST", "/session", caps, timeout=90)["value"]["sessionId"]
    # The windows of the last session open again beside "main", whose page
    # alone reports the previous run.
    def main_window():
        for handle in d.s("GET", "/window/handles"):
            d.s("POST", "/window", {"handle": handle})
            if d.execute("return window.__plWindow && window.__plWindow.label") == "main":
                return handle
        return None
    MAIN["handle"] = wait_for(main_window, timeout=30) or d.s("GET", "/window")
    return bool(wait_for(lambda: d.mode() == "workspace", timeout=30))


def quit_program(d, binary, before):
    """Quits the running program with app_quit, waits until it and its web
    processes have gone and drops the driver's session."""
    from app_e2e import own_processes
    ours = own_processes(binary) - before
    # Its web and network processes, which may outlive it for a moment.
    children = set()
    for pid in ours:
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    children |= {int(c) for c in f.read().split()}
        except OSError:
            pass
    d.invoke("app_quit", retry=False)
    # A next start beside a network process still writing the web storage of the
    # last run would see that run's writes land after its own.
    gone = wait_for(lambda: not (own_processes(binary) & ours) and not any(os.path.exists(f"/proc/{c}") for c in children),
                    timeout=60)
    try:
        d.call("DELETE", f"/session/{d.session}", timeout=10)
    except Exception:
        pass  # the browser is gone already
    d.session = None
    return bool(gone)


def page_health(d):
    try:
        return json.loads(d.execute("return localStorage.getItem('paperloom.page-health.v1')") or "null")
    except Exception:
        return None


def active_tab(d):
    return d.execute("const t = document.querySelector('[role=tab][aria-selected=true]'); return t && [t.dataset.kind, t.dataset.tabId]")


def reopened_notices(d):
    return d.execute("const v = JSON.parse(localStorage.getItem('paperloom.notifications.v1') || '{}');"
                     " return (v.items || []).filter(n => n.title === arguments[0]).length", REOPENED)


def quit_twice_soon(d, binary, before):
    """Quits the program twice, each time soon after its start (before
    the page settles by itself), then starts it a third time. Gives the page's
    start-up health as each of the three starts saw it."""
    seen = []
    for round in range(3):
        if not start_session(d, binary):
            raise RuntimeError(f"the program did not reach the workspace: {d.mode()!r}")
        seen.append(page_health(d))
        print(f"# start {round + 1}: the page's start-up health {seen[-1]}")
        if round < 2 and not quit_program(d, binary, before):
            raise RuntimeError("the program did not end after app_quit")
    return seen


def unsettled_when_ended(seen):
    return [bool(h) and h.get("settled") is False for h in seen[:2]]


def settled_first(d, what):
    """The run before the steps `what` has settled, so that only their own starts count."""
    health = wait_for(lambda: (lambda h: h if h and h.get("settled") else None)(page_health(d)), timeout=30)
    check(f"the start before {what} has settled", bool(health), repr(page_health(d)))


def quick_quits(d, binary, before):
    """Two ordinary quits, each within seconds of a start, are no page that keeps
    stopping: the next start opens the last tab, with no notice that it reopened
    on the dashboard."""
    settled_first(d, "the quick quits")
    d.click_found("[...document.querySelectorAll('.sidebar .nav-item')].find(b => b.textContent.trim() === 'Notes')")
    last = wait_for(lambda: (lambda t: t if t and t[0] != "dashboard" else None)(active_tab(d)), timeout=15)
    notices = reopened_notices(d)
    if not quit_program(d, binary, before):
        raise RuntimeError("the program did not end after app_quit")
    seen = quit_twice_soon(d, binary, before)
    check("both quits came soon after their start, before the page settled by itself", unsettled_when_ended(seen) == [True, True],
          repr(seen))
    runs = [h and h.get("unsettledRun") for h in seen[1:]]
    check("the starts after the quick quits count no page that stopped", runs == [0, 0], repr(seen))
    # The notice would come with the answer about the previous run's crash, a moment after the workspace shows.
    more = wait_for(lambda: reopened_notices(d) > notices, timeout=6)
    check("after two quick quits the next start shows no notice that it reopened on the dashboard", not more,
          repr((notices, reopened_notices(d))))
    now = active_tab(d)
    check("after two quick quits the next start opens the last tab", bool(last) and now == last, repr((last, now)))


def edit_saved_at_quit(d, binary, before):
    """Text typed into a note and quit at once, well within the save delay, is in
    the file once the program has ended, and the next start shows it."""
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    check("a library is open for the edit at the quit", bool(root), repr(last))
    if not root:
        return
    path = os.path.join(root, "notes", "Quit.md")
    with open(path, "w", encoding="utf-8") as f:
        f.write("# Quit\n")
    d.click_found("[...document.querySelectorAll('.sidebar .nav-item')].find(b => b.textContent.trim() === 'Notes')")
    row = "const r = document.querySelector(`.tree-row[data-path=\"${arguments[0]}\"]`); if (r) r.click(); return !!r"
    wait_for(lambda: d.execute(row, path), timeout=20)
    from notes_e2e import type_into_editor, read
    type_into_editor(d, path, " Typed at the quit.")
    if not quit_program(d, binary, before):
        raise RuntimeError("the program did not end after app_quit")
    on_disk = read(path) or ""
    check("an edit typed just before app_quit is in the file once the program ended", "Typed at the quit." in on_disk, repr(on_disk))
    if not start_session(d, binary):
        raise RuntimeError(f"the program did not reach the workspace: {d.mode()!r}")
    wait_for(lambda: d.execute(row, path), timeout=20)
    shown = wait_for(lambda: d.execute(
        "const c = document.querySelector(`.note-page[data-note-path=\"${arguments[0]}\"] .cm-content`);"
        " return c && c.textContent.includes('Typed at the quit.')", path), timeout=20)
    check("the next start shows the edit typed just before the quit", bool(shown), repr(read(path)))
