"""The terminal widget of a space in the real application: the user's shell in a
pseudo-terminal, typed into through the page, its answer shown."""
import json
import os

from app_e2e import check, shot, wait_for, in_workspace


def terminal(d, home):
    if not in_workspace(d, "spaces"):
        return
    notes = os.path.join(home, "Main Road", "notes")
    os.makedirs(notes, exist_ok=True)
    path = os.path.join(notes, "Shell.space")
    with open(path, "w") as f:
        json.dump({"type": "paperloom/space", "version": 1, "id": "e2e-shell", "name": "Shell",
                   "widgets": [{"id": "t1", "type": "terminal", "title": "Terminal", "config": {"fontSize": 13}, "createdAt": 1}],
                   "layout": None, "createdAt": 1}, f)
    # Away and back: the Notes page, open since an earlier step, reads its folder again.
    d.click("#nav-dashboard")
    opened = d.execute("const b = [...document.querySelectorAll('.sidebar .nav-item')].find(x => x.textContent.trim() === 'Notes');"
                       " if (!b) return false; b.click(); return true;")
    entry = opened and wait_for(lambda: d.execute(
        "const e = [...document.querySelectorAll('.page-slot:not([hidden]) .folder-entry')].find(x => x.textContent.includes('Shell.space'));"
        " if (!e) return false; e.click(); return true;"), timeout=20)
    shown = entry and wait_for(lambda: d.execute("return !!document.querySelector('.page-slot:not([hidden]) .terminal-box .xterm')"), timeout=30)
    check("a space's terminal widget shows a terminal", bool(shown), repr((opened, entry, d.execute(
        "return [...document.querySelectorAll('.page-slot:not([hidden])')].map(x => x.className + ': ' + x.textContent.slice(0, 300))"))))
    if not shown:
        return
    started = wait_for(lambda: (lambda v: v if v and isinstance(v["widgets"][0]["config"].get("ptyId"), int) else None)(
        json.load(open(path))), timeout=20)
    check("the widget starts a shell and keeps its terminal in the space", bool(started), open(path).read()[:300])
    d.type(".page-slot:not([hidden]) .terminal-box .xterm-helper-textarea", "echo e2e-$((6*7))\ue007", clear=False)
    echoed = wait_for(lambda: d.execute(
        "const r = document.querySelector('.page-slot:not([hidden]) .terminal-box .xterm-rows');"
        " return r && r.textContent.includes('e2e-42')"), timeout=20)
    check("typing echo into the terminal shows the shell's answer", bool(echoed),
          repr(d.execute("const r = document.querySelector('.page-slot:not([hidden]) .terminal-box .xterm-rows'); return r && r.textContent.slice(-300)")))
    shot(d, "space-terminal")
    d.execute("const b = document.querySelector('[role=tab][aria-selected=true] .tab-close'); if (b) b.click();")
