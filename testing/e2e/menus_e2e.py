"""The menu bar of the real application as the desktop sees it (the actions on the
session bus), kept true to the window's library, and its keys typed on the real
display: each reaches the page once."""
import ast
import json
import os
import re
import subprocess
import time

from app_e2e import check, shot, wait_for, in_workspace


def describe_actions(app_id="com.paperloom"):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", app_id, "--object-path", "/" + app_id.replace(".", "/"),
                          "--method", "org.gtk.Actions.DescribeAll"], capture_output=True, text=True, timeout=20)
    # ({'name': (enabled, signature '', @av [...]), ...},): only names and the enabled flag are read.
    return {m.group(1): m.group(2) == "true" for m in re.finditer(r"'([^']+)': \((true|false),", out.stdout)}


def activate_action(name, app_id="com.paperloom"):
    """What a click on the menu bar's item does: the desktop activates its action on the bus."""
    return subprocess.run(["gdbus", "call", "--session", "--dest", app_id, "--object-path", "/" + app_id.replace(".", "/"),
                           "--method", "org.gtk.Actions.Activate", name, "[]", "{}"], capture_output=True, text=True, timeout=20)


def new_project(d, actions):
    """File ▸ New Project makes a LaTeX project in the notes folder, one entry of the tree, opened in its space."""
    check("File ▸ New Project is enabled with a library open", bool(actions) and actions.get("menu.new-latex") is True,
          repr(actions and actions.get("menu.new-latex")))
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    if not root:
        check("a library is open for the new project", False, repr(last))
        return
    project = os.path.join(root, "notes", "Untitled project")
    if os.path.exists(project):
        check("no project of the untitled name is there yet", False, project)
        return
    ran = activate_action("menu.new-latex")
    space = os.path.join(project, ".workspace.space")
    made = wait_for(lambda: os.path.exists(space), timeout=20)
    check("New Project makes the project's folder with its space", bool(made), ran.stderr[-300:])
    if not made:
        return
    try:
        main = open(os.path.join(project, "main.tex")).read() if os.path.exists(os.path.join(project, "main.tex")) else ""
        check("and a main file to start from", "\\title{Untitled project}" in main and "\\end{document}" in main, main[:200])
        doc = json.loads(open(space).read())
        widgets = doc.get("widgets", [])
        check("the space is one documents widget on the project folder, stored relative to it",
              doc.get("solo") is True and [w["type"] for w in widgets] == ["documents"]
              and widgets[0]["config"].get("rootPath") == "." and widgets[0]["config"].get("activeFile") == "./main.tex", repr(doc)[:400])
        opened = wait_for(lambda: d.execute("const t = document.querySelector('[role=tab][aria-selected=true]'); return t && t.textContent.includes('Untitled project')"), timeout=20)
        check("the project opens in its space", bool(opened),
              d.execute("const t = document.querySelector('[role=tab][aria-selected=true]'); return t && t.textContent"))
        row = wait_for(lambda: d.execute("const r = document.querySelector(`.notes-tree [data-path=\"${arguments[0]}\"]`);"
                                         " return r && [r.getAttribute('aria-expanded'), r.textContent]", project), timeout=20)
        check("the notes tree lists the project as one entry, not a folder", bool(row) and row[0] is None and "Untitled project" in row[1], repr(row))
        shot(d, "new-project")
        d.execute("const b = document.querySelector('[role=tab][aria-selected=true] .tab-close'); if (b) b.click();")
    finally:
        d.invoke("fs_trash", {"targetPath": project})


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)


def menus(d, home):
    if not in_workspace(d, "the menu checks"):
        return
    # The menu follows the focused window: the main one is found by a title of its
    # own and given the focus on the real display.
    d.invoke("plugin:window|set_title", {"value": "Orvanta menus e2e"})
    wid = wait_for(lambda: xdo("search", "--name", "Orvanta menus e2e").stdout.split()[:1], timeout=10)
    check("the main window is found on the display", bool(wid))
    if not wid:
        return
    xdo("windowactivate", "--sync", wid[0])
    xdo("windowfocus", "--sync", wid[0])
    actions = wait_for(lambda: (lambda a: a if a.get("menu.new-tab") else None)(describe_actions()), timeout=20)
    check("with a library open, the menu bar's library items are enabled on the bus",
          bool(actions) and actions.get("menu.new-tab") and actions.get("menu.close-universe"), repr(actions)[:400])
    # Go > Routines opens the page the sidebar's Routines opens, so it is as enabled as the other pages.
    for item in ("menu.go.routines", "menu.go.openreview"):
        check(f"{item} is enabled with a library open", actions and actions.get(item) is True,
              repr(actions and actions.get(item)))

    snap = d.invoke("menu_snapshot")
    tops = [n["label"] for n in snap.get("value", [])]
    check("the snapshot has the seven top menus", tops == ["File", "Edit", "View", "Go", "Tools", "Window", "Help"], repr(tops))
    recent = next((n for n in snap["value"][0]["items"] if n.get("id") == "menu:open-recent"), None) if tops else None
    ids = [n.get("id", "") for n in (recent or {}).get("items", [])]
    check("Open Recent lists the library just opened", any(i.endswith("/Main Road") for i in ids), repr(ids))

    d.execute("window.__menuSeen = []; for (const n of ['app:zoom-level-changed', 'menu:action'])"
              " window.pl.listen(n, (p) => window.__menuSeen.push([n, p]));")
    tabs_before = d.execute("return document.querySelectorAll('[role=tab]').length")
    ids_before = d.execute("return [...document.querySelectorAll('[role=tab]')].map(t => t.dataset.tabId)")
    xdo("key", "--window", wid[0], "ctrl+t")
    grew = wait_for(lambda: d.execute("return document.querySelectorAll('[role=tab]').length") == tabs_before + 1, timeout=10)
    check("Ctrl+T typed on the display opens one tab", bool(grew),
          repr((tabs_before, d.execute("return document.querySelectorAll('[role=tab]').length"))))
    # Ctrl+W is the menu's Close Tab: the native side tells this window, which closes
    # its active tab, the one Ctrl+T opened, and only that one.
    xdo("key", "--window", wid[0], "ctrl+w")
    shrank = wait_for(lambda: d.execute("return document.querySelectorAll('[role=tab]').length") == tabs_before, timeout=10)
    time.sleep(0.5)
    left = d.execute("return [...document.querySelectorAll('[role=tab]')].map(t => t.dataset.tabId)")
    check("Ctrl+W typed on the display closes the tab Ctrl+T opened", bool(shrank) and left == ids_before, repr((ids_before, left)))
    xdo("key", "--window", wid[0], "ctrl+shift+equal")
    zoomed = wait_for(lambda: d.execute("return window.__menuSeen.filter(e => e[0] === 'app:zoom-level-changed').length") >= 1, timeout=10)
    seen = d.execute("return window.__menuSeen")
    check("Ctrl+Shift+= zooms the app one step, once", bool(zoomed) and seen == [["app:zoom-level-changed", 0.5]], repr(seen))
    # A second layout group: the same physical keys still reach the menu.
    subprocess.run(["setxkbmap", "-layout", "us,ru"], timeout=20)
    xdo("key", "--window", wid[0], "ISO_Next_Group")
    xdo("key", "--window", wid[0], "ctrl+shift+0")
    back = wait_for(lambda: d.execute("return window.__menuSeen.filter(e => e[0] === 'app:zoom-level-changed').length") >= 2, timeout=10)
    seen = d.execute("return window.__menuSeen")
    check("on the second layout group Ctrl+Shift+0 still resets the app zoom",
          bool(back) and seen[-1] == ["app:zoom-level-changed", 0.0], repr(seen))
    xdo("key", "--window", wid[0], "ISO_First_Group")
    subprocess.run(["setxkbmap", "-layout", "us"], timeout=20)
    d.invoke("zoom_set_level", {"level": 0})
    new_project(d, actions)
    d.invoke("plugin:window|set_title", {"value": "Orvanta"})
    # The tab Ctrl+T opened is closed by its id, whichever tab is selected now.
    d.execute("for (const t of document.querySelectorAll('[role=tab]')) {"
              " if (!arguments[0].includes(t.dataset.tabId)) { const b = t.querySelector('.tab-close'); if (b) b.click(); } }",
              ids_before or [])
    wait_for(lambda: d.execute("return document.querySelectorAll('[role=tab]').length") == tabs_before, timeout=10)
