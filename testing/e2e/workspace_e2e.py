"""End-to-end checks of the workspace window: desktop notifications are allowed
for the application's own page, the tab switcher and the side pane work from
the keyboard, and the other main windows follow a sign-in and a sign-out made
in window main.

Called from app_e2e.main() with the driver and the run's home folder, signed in
on the main road's library.
"""
import time

from app_e2e import check, shot, wait_for, in_workspace

STAND_IN_CODE = "424242"


def keys(d, *chord):
    """Presses a chord (modifiers first) in the page through the driver's key actions."""
    down = [{"type": "keyDown", "value": k} for k in chord]
    up = [{"type": "keyUp", "value": k} for k in reversed(chord)]
    d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
    d.s("DELETE", "/actions")


CTRL, SHIFT, ENTER, ESCAPE, DOWN = "\ue009", "\ue008", "\ue007", "\ue00c", "\ue015"


def notifications(d):
    # Granted before the page asks; a request itself would be answered by the
    # automation session here, not by the application's guard.
    permission = d.execute("return typeof Notification === 'undefined' ? 'unsupported' : Notification.permission")
    check("the application's page may show desktop notifications", permission == "granted", repr(permission))
    blocked = d.execute(
        "const n = JSON.parse(localStorage.getItem('paperloom.notifications.v1') || '{}');"
        " return JSON.stringify(n).includes('Desktop notifications are blocked');")
    check("no notice says desktop notifications are blocked", blocked is False, repr(blocked))


def tab_switcher_and_side_pane(d):
    active_id = lambda: d.execute("const t = document.querySelector('[role=tab][data-tab-id][aria-selected=true]'); return t && t.dataset.tabId")
    titles = lambda: d.execute("return [...document.querySelectorAll('[role=tab]')].map(t => (t.dataset.tabId || '-').slice(0, 4) + ':' + t.textContent)")
    d.script_click("#nav-all-documents")
    wait_for(lambda: d.execute("const t = document.querySelector('[role=tab][data-tab-id][aria-selected=true]'); return !!t && t.textContent.includes('All documents')"), timeout=10)
    # Kept open: a preview tab is replaced by the next page shown.
    d.on("[role=tab][data-tab-id][aria-selected=true]", "arguments[0].dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))")
    previous = active_id()
    d.click_found("[...document.querySelectorAll('.nav-item')].find(b => b.textContent.trim() === 'Notes')")
    wait_for(lambda: (lambda a: a if a and a != previous else None)(active_id()), timeout=10)
    notes_id = active_id()
    d.execute("document.activeElement && document.activeElement.blur && document.activeElement.blur()")
    keys(d, CTRL, SHIFT, "a")
    opened = wait_for(lambda: d.execute("return !!document.getElementById('tab-search')"), timeout=10)
    check("Ctrl+Shift+A opens the tab switcher", bool(opened))
    shot(d, "tab-search")
    # Enter goes to the switcher's own field, which takes the focus a moment after it opens.
    wait_for(lambda: d.execute("return document.activeElement && document.activeElement.getAttribute('aria-label') === 'Search tabs'"), timeout=10)
    rows = d.execute("return [...document.querySelectorAll('#tab-search [role=option]')].map(o => (o.getAttribute('aria-selected') === 'true' ? '>' : '') + o.textContent)")
    keys(d, ENTER)
    after = wait_for(lambda: (lambda a: a if a and a != notes_id else None)(active_id()), timeout=10)
    check("Enter in the switcher goes back to the previous tab", bool(after) and after == previous,
          repr((previous, notes_id, after, titles(), rows)))

    # The Notes tab moves to the side pane and comes back.
    d.execute("const t = document.querySelector(`[role=tab][data-tab-id=\"${arguments[0]}\"]`);"
              " t.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 40, clientY: 40}));"
              " [...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent.startsWith('Move to side pane')).click();", notes_id)
    pane = wait_for(lambda: d.execute("const p = document.getElementById('side-pane'); return p && p.getAttribute('aria-label')"), timeout=10)
    gone = d.execute("return !document.querySelector(`[role=tab][data-tab-id=\"${arguments[0]}\"]`)", notes_id)
    check("a tab moves to the side pane", (pane or "").lower() == "side pane: notes" and gone, repr((pane, gone, titles())))
    shot(d, "side-pane")
    d.execute("document.activeElement && document.activeElement.blur && document.activeElement.blur()")
    keys(d, CTRL, SHIFT, "b")
    hidden = wait_for(lambda: d.execute("return !document.getElementById('side-pane')"), timeout=10)
    keys(d, CTRL, SHIFT, "b")
    shown = wait_for(lambda: d.execute("return !!document.getElementById('side-pane')"), timeout=10)
    check("Ctrl+Shift+B hides and shows the side pane", bool(hidden) and bool(shown))
    d.click("#side-pane-to-tabs")
    back = wait_for(lambda: d.execute("return [...document.querySelectorAll('[role=tab]')].some(t => t.textContent.toLowerCase().includes('notes'))"
                                      " && !document.getElementById('side-pane')"), timeout=10)
    check("the side pane's page goes back to the tabs", bool(back))


def label_of(d, handle, here):
    d.s("POST", "/window", {"handle": handle})
    try:
        return d.execute("return window.__plWindow && window.__plWindow.label")
    finally:
        d.s("POST", "/window", {"handle": here})


def other_windows(d):
    """The handles of the main windows other than the one being driven (the
    hidden quick-entry panel is a web view of the program too, but no main window)."""
    here = d.s("GET", "/window")
    return here, [h for h in d.s("GET", "/window/handles") if h != here and label_of(d, h, here) != "quick-entry"]


def mode_in(d, handle, here):
    d.s("POST", "/window", {"handle": handle})
    try:
        return d.mode()
    finally:
        d.s("POST", "/window", {"handle": here})


def modes_of_others(d):
    here, others = other_windows(d)
    return [mode_in(d, h, here) for h in others]


def sign_in_again(d):
    if d.execute("return !!document.getElementById('signin-use-password')"):
        d.click("#signin-use-password")
    d.type("#signin-email", "ana@example.org")
    d.type("#signin-password", "secret")
    d.click("#signin-submit")
    d.type("#signin-code", STAND_IN_CODE)
    d.click("#signin-verify")


def session_across_windows(d):
    here, others = other_windows(d)
    if not others:
        print("# skipped: the driver sees no other main window")
        return
    # main-2 and main-3 were opened on the sign-in screen, before the main road signed in.
    followed = wait_for(lambda: (lambda ms: ms if all(m in ("picker", "workspace") for m in ms) else None)(modes_of_others(d)), timeout=30)
    check("windows opened before the sign-in leave the sign-in screen", bool(followed) and len(followed) == len(others),
          repr(followed or modes_of_others(d)))

    d.execute("document.activeElement && document.activeElement.blur && document.activeElement.blur()")
    keys(d, CTRL, SHIFT, "p")
    d.type("#command-palette input", "Sign out")
    d.find("#command-palette [role=option]")
    keys(d, ENTER)
    out_here = wait_for(lambda: (lambda m: m if m == "signedOut" else None)(d.mode()), timeout=20)
    out_there = wait_for(lambda: (lambda ms: ms if all(m == "signedOut" for m in ms) else None)(modes_of_others(d)), timeout=30)
    check("signing out in window main signs out every window", out_here == "signedOut" and bool(out_there),
          repr((out_here, out_there or modes_of_others(d))))
    shot(d, "signed-out")

    sign_in_again(d)
    back = wait_for(lambda: (lambda m: m if m in ("picker", "workspace") else None)(d.mode()), timeout=30)
    if back == "picker":
        # The picker opens the last library by itself.
        back = wait_for(lambda: (lambda m: m if m == "workspace" else None)(d.mode()), timeout=30)
    there = wait_for(lambda: (lambda ms: ms if all(m in ("picker", "workspace") for m in ms) else None)(modes_of_others(d)), timeout=30)
    check("signing in again in window main reaches every window", back == "workspace" and bool(there),
          repr((back, there or modes_of_others(d))))


def workspace_window(d, home):
    if not in_workspace(d, "the workspace checks"):
        return
    notifications(d)
    tab_switcher_and_side_pane(d)
    session_across_windows(d)
    time.sleep(0.2)
