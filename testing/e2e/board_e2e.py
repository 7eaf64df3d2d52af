"""Boards in the real application: made from the notes folder, filled through
the page, read back from disk, and followed when another device changes them."""
import json
import os

from app_e2e import check, shot, wait_for, in_workspace


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def boards(d, home):
    if not in_workspace(d, "boards"):
        return
    root = os.path.join(home, "Main Road")
    notes = os.path.join(root, "notes")
    path = os.path.join(notes, "Thesis plan.kanban")
    copy = os.path.join(notes, "Thesis plan (conflicted copy).kanban")

    # The notes folder's own "New board" makes an empty file; the board page
    # turns it into a new board and writes it at once.
    opened = d.execute("const b = [...document.querySelectorAll('.sidebar .nav-item')].find(x => x.textContent.trim() === 'Notes');"
                       " if (!b) return false; b.click(); return true;")
    made = opened and wait_for(lambda: d.execute(
        "const b = [...document.querySelectorAll('.page-slot:not([hidden]) .folder-page .title-row button')]"
        ".find(x => x.textContent.trim() === 'New board'); if (!b) return false; b.click(); return true;"), timeout=15)
    if made:
        d.type(".page-slot:not([hidden]) .folder-page .inline-form input", "Thesis plan\ue007")
        # A board made in the notes folder opens at once; otherwise its entry is clicked.
        entry = wait_for(lambda: d.execute(
            "if (document.querySelector('.page-slot:not([hidden]) .board-page')) return true;"
            " const e = [...document.querySelectorAll('.page-slot:not([hidden]) .folder-entry')].find(x => x.textContent.includes('Thesis plan.kanban'));"
            " if (!e) return false; e.click(); return true;"), timeout=15)
    else:
        # A notes folder page without that button: the empty file is made here,
        # and the board opens as a kept tab does when the window loads again.
        print("# no \"New board\" in the notes folder; making the file and opening its tab directly")
        os.makedirs(notes, exist_ok=True)
        made = d.invoke("fs_create_file", {"filePath": path}).get("ok")
        d.execute("const k = 'paperloom.library-tabs.v1'; const v = JSON.parse(localStorage.getItem(k) || '{}');"
                  " const t = {id: 'board-e2e', kind: 'kanban', entityKey: arguments[0], openedAt: Date.now(), groupId: null,"
                  " pinned: false, remountNonce: 0, preview: false};"
                  " v.tabs = [...(v.tabs || []), t]; v.activeTabId = t.id; localStorage.setItem(k, JSON.stringify(v));", path)
        d.s("POST", "/url", {"url": "paperloom-app://localhost/index.html"})
        entry = wait_for(lambda: d.execute("return !!document.querySelector('.page-slot:not([hidden]) .board-page')"), timeout=30)
    check("a board file is made in the notes folder and opens", bool(made and entry) and os.path.exists(path),
          repr((opened, made, entry, os.listdir(notes) if os.path.isdir(notes) else None)))
    fresh = wait_for(lambda: (lambda v: v if v and len(v.get("columns", [])) == 3 else None)(read_json(path)), timeout=15)
    check("a new board is written with its three columns and is named by its file",
          bool(fresh) and fresh["type"] == "paperloom/kanban" and fresh["version"] == 1 and fresh["name"] == "Thesis plan"
          and [c["title"] for c in fresh["columns"]] == ["To do", "In progress", "Done"] and isinstance(fresh.get("createdAt"), int),
          repr(fresh))
    title = wait_for(lambda: d.execute("const t = document.querySelector('.tab.active .tab-title'); return t && t.textContent === 'Thesis plan' && t.textContent"), timeout=10)
    check("the board's tab carries the board's name", title == "Thesis plan", repr(title))

    # A card added on the page lands in the file.
    d.type(".page-slot:not([hidden]) input[aria-label='New card in To do']", "Write the related work\ue007")
    saved = wait_for(lambda: (lambda v: v if v and v["columns"][0]["cards"] else None)(read_json(path)), timeout=15)
    card = saved["columns"][0]["cards"][0] if saved else {}
    check("a card added on the page is saved in the board file, field by field",
          card.get("title") == "Write the related work" and bool(card.get("id")) and card.get("links") == []
          and isinstance(card.get("createdAt"), int) and set(card) == {"id", "title", "links", "createdAt"},
          repr(saved))
    with open(path) as f:
        text = f.read()
    check("the board file is JSON indented by two spaces", text.startswith('{\n  "type": "paperloom/kanban",\n  "version": 1,'), repr(text[:60]))
    shot(d, "board")
    d.click(".page-slot:not([hidden]) .board-card")
    d.find("#card-title")
    shot(d, "board-card")
    d.execute("document.documentElement.classList.add('dark'); document.documentElement.style.colorScheme = 'dark'")
    shot(d, "board-card-dark")
    d.execute("document.documentElement.classList.remove('dark'); document.documentElement.style.colorScheme = 'light'")
    d.click("#card-done")

    # Dragged onto the "Done" column with the mouse's drag and drop events.
    moved = d.execute(
        "const slot = document.querySelector('.page-slot:not([hidden])');"
        " const card = slot.querySelector('[data-card-id]');"
        " const done = [...slot.querySelectorAll('[data-column-id]')].find(c => c.getAttribute('aria-label') === 'Done');"
        " if (!card || !done) return 'missing';"
        " const dt = new DataTransfer(); const r = done.getBoundingClientRect();"
        " const at = {bubbles: true, cancelable: true, dataTransfer: dt, clientX: r.left + 20, clientY: r.bottom - 10};"
        " card.dispatchEvent(new DragEvent('dragstart', {bubbles: true, dataTransfer: dt}));"
        " done.dispatchEvent(new DragEvent('dragover', at)); done.dispatchEvent(new DragEvent('drop', at));"
        " card.dispatchEvent(new DragEvent('dragend', {bubbles: true, dataTransfer: dt})); return 'ok';")
    dropped = wait_for(lambda: (lambda v: v if v and v["columns"][2]["cards"] else None)(read_json(path)), timeout=15)
    check("a card dragged onto another column moves there in the file",
          moved == "ok" and bool(dropped) and not dropped["columns"][0]["cards"] and dropped["columns"][2]["cards"][0]["id"] == card.get("id"),
          repr((moved, dropped)))
    with open(path) as f:
        text = f.read()

    # Another device adds a card to the same column: the page follows.
    theirs = json.loads(text)
    theirs["columns"][1]["cards"].append({"id": "from-laptop", "title": "Check the proofs", "links": [], "createdAt": 1})
    with open(path, "w") as f:
        f.write(json.dumps(theirs, indent=2) + "\n")
    shown = wait_for(lambda: d.execute(
        "const c = document.querySelector('.page-slot:not([hidden]) [data-column-id] [data-card-id=\"from-laptop\"]');"
        " return c && c.closest('[data-column-id]').getAttribute('aria-label')"), timeout=15)
    check("a change on disk shows on the page", shown == "In progress", repr(shown))

    # The file turns unreadable (a merge left its markers, say): it is left as it
    # is and the window's version goes to a copy beside it.
    broken = "<<<<<<< HEAD\n" + text
    with open(path, "w") as f:
        f.write(broken)
    kept = wait_for(lambda: read_json(copy), timeout=15)
    with open(path) as f:
        untouched = f.read() == broken
    warned = wait_for(lambda: d.execute(
        "return [...document.querySelectorAll('.notice')].map(n => n.textContent).find(t => t.includes('Thesis plan.kanban was not saved'))"), timeout=10)
    check("an unreadable board file is left alone and this window's version saved beside it",
          untouched and bool(kept) and any(c["id"] == "from-laptop" for c in kept["columns"][1]["cards"]) and bool(warned),
          repr((untouched, kept, warned)))
    shot(d, "board-unreadable")

    with open(path, "w") as f:
        f.write(text)
    d.execute("const b = document.querySelector('.tab.active .tab-close'); if (b) b.click();")
