"""The PDF view's floating page preview in the real application: resting the
pointer on an internal link shows the page it leads to; the page's image is
stored by the native preview cache as a PNG under the key its first lookup
gave, and the next opening of the document takes the image from there."""
import os
import re
import time

from app_e2e import check, shot, wait_for, in_workspace
from document_e2e import doc_sel, import_pdf, open_paper_tab
from pdf_fixture import linked_pdf

LINK = " .annotationLayer [data-internal-link] > a"
SHOWN = ("const p = document.querySelector(arguments[0] + ' .pdf-peek');"
         " return p && p.dataset.state === 'shown' && p.dataset.page === '3' && !!p.querySelector('img')")


def rest_on_link(d, sel):
    """Moves the pointer onto the first page's link and leaves it there."""
    at = wait_for(lambda: d.execute(
        "const a = document.querySelector(arguments[0]); if (!a) return null;"
        " const r = a.getBoundingClientRect(); return r.width > 0 && [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]",
        sel + LINK), timeout=30)
    if not at:
        return False
    d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
        {"type": "pointerMove", "origin": "viewport", "x": 5, "y": 5, "duration": 0},
        {"type": "pointerMove", "origin": "viewport", "x": at[0], "y": at[1], "duration": 100}]}]})
    d.s("DELETE", "/actions")
    return True


def close_tab(d, sel):
    d.execute("const b = document.querySelector('[role=tab][aria-selected=true] .tab-close'); if (b) b.click();")
    wait_for(lambda: not d.execute("return !!document.querySelector(arguments[0])", sel), timeout=10)


def page_preview(d, home):
    if not in_workspace(d, "the page preview"):
        return
    root = (d.invoke("app_get_last_root") or {}).get("value")
    paper_id, folder, answer = import_pdf(d, root, title="Quokka graphs", data=linked_pdf())
    check("a PDF with an internal link is imported", bool(paper_id), repr(answer))
    if not paper_id:
        return
    cache = os.path.join(home, ".cache", "com.paperloom", "page-previews")

    def listed():
        return set(os.listdir(cache)) if os.path.isdir(cache) else set()
    before = listed()
    sel = doc_sel(paper_id)
    try:
        open_paper_tab(d, paper_id)
        rest_on_link(d, sel)
        shown = wait_for(lambda: d.execute(SHOWN, sel), timeout=30)
        check("resting on the link shows the page it leads to", bool(shown),
              repr(d.execute("const p = document.querySelector(arguments[0] + ' .pdf-peek'); return p && p.outerHTML.slice(0, 400)", sel)))
        shot(d, "page-preview")
        added = wait_for(lambda: listed() - before, timeout=15) or set()
        stored = sorted(added)
        image = open(os.path.join(cache, stored[0]), "rb").read() if len(stored) == 1 else b""
        check("the page's image is stored in the preview cache as a PNG under its key",
              len(stored) == 1 and re.fullmatch(r"[0-9a-f]{64}", stored[0]) is not None and image.startswith(b"\x89PNG\r\n\x1a\n"),
              repr((stored, image[:8])))
        notice = d.execute("const n = document.querySelector(arguments[0] + ' .pdf-peek-notice'); return n && n.textContent", sel)
        check("a preview stored without trouble shows no notice", notice is None, repr(notice))
        if len(stored) != 1:
            return
        entry = os.path.join(cache, stored[0])

        # Opened again, the document's page comes from the cache: the lookup's
        # hit marks the entry as used now, and nothing new is stored. A store
        # puts a fresh file in the entry's place, so the entry keeps its inode
        # only when the page was not drawn and stored again under the same key.
        close_tab(d, sel)
        os.utime(entry, (1_000_000_000, 1_000_000_000))
        inode = os.stat(entry).st_ino
        open_paper_tab(d, paper_id)
        rest_on_link(d, sel)
        again = wait_for(lambda: d.execute(SHOWN, sel), timeout=30)
        used = wait_for(lambda: os.path.getmtime(entry) > time.time() - 600, timeout=10)
        # A store that would follow the page's showing has had its moment.
        time.sleep(1)
        after = os.stat(entry).st_ino if os.path.exists(entry) else None
        check("the next opening shows the page from the cache without storing it again",
              bool(again) and bool(used) and listed() - before == added and after == inode,
              repr((again, os.path.getmtime(entry), sorted(listed() - before), inode, after)))
    finally:
        close_tab(d, sel)
        d.invoke("paper_delete", {"args": {"rootPath": root, "paperId": paper_id}}, retry=False)
