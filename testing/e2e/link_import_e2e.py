"""The Import page's links, identifiers and files in the real application: a
PDF on disk chosen with Browse file and imported with its title, then a list of
two DOIs that the Crossref stand-in of discover_e2e knows, resolved and imported
together; the hint, the progress and the "Imported N documents" notices are
checked (called from app_e2e.main). The native file chooser is a GTK dialog that
WebDriver cannot reach: its answer is given to the page in its place."""
import json
import os
import shutil
import time

from app_e2e import check, shot, tiny_pdf, wait_for, in_workspace

EMPTY_HINT = "Paste a URL, DOI, arXiv ID, OpenReview, NeurIPS, or PMLR URL, or click Browse file."
# The works the Crossref stand-in answers for (its `/works/<doi>` look-up).
WORKS = {
    "10.5555/import.one": ("Wombat Warrens Revisited", "Mary Anning"),
    "10.5555/import.two": ("Numbat Nests at Dusk", "Grace Hopper"),
}
LOCAL_TITLE = "Burrow Field Notes"


def crossref_work(doi):
    title, author = WORKS[doi]
    given, family = author.split(" ", 1)
    return {"status": "ok", "message-type": "work", "message": {
        "DOI": doi, "title": [title], "author": [{"given": given, "family": family}],
        "issued": {"date-parts": [[2022, 5, 1]]}, "type": "journal-article"}}


def notices(d):
    raw = d.execute("return localStorage.getItem('paperloom.notifications.v1')")
    try:
        return [(n.get("title"), n.get("body")) for n in json.loads(raw)["items"]]
    except Exception:
        return []


def hint(d):
    return d.execute("const h = document.getElementById('link-import-hint'); return h && h.textContent")


def wait_notice(d, title, before):
    return wait_for(lambda: next((n for n in notices(d)[:max(0, len(notices(d)) - before)] if n[0] == title), None), timeout=120)


def rows_titled(d, root, titles):
    listing = d.invoke("papers_list", {"args": {"rootPath": root}})
    have = {r.get("title"): r for r in listing.get("value") or []} if listing.get("ok") else {}
    return [have[t] for t in titles if t in have]


def link_imports(d, home):
    if not in_workspace(d, "the link import"):
        return
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    if not root:
        check("the open library is known", False, repr(last))
        return
    # The page's stand-in for the file dialog below picks nothing on the native
    # side, so the file lies where a page may read: in the open library.
    inbox = os.path.join(root, "inbox")
    os.makedirs(inbox, exist_ok=True)
    pdf = os.path.join(inbox, "Field notes scan.pdf")
    with open(pdf, "wb") as f:
        f.write(tiny_pdf())

    d.click_found("[...document.querySelectorAll('.nav-item')].find(b => b.textContent.trim() === 'Import')")
    d.find("#link-import-input", timeout=30)
    check("the empty input tells what it takes", hint(d) == EMPTY_HINT, repr(hint(d)))

    # The local file, through Browse file.
    d.execute("const b = window.pl.bridge; window.__plInvoke = b.invoke;"
              " b.invoke = (c, a) => c === 'dialog_select_file' ? Promise.resolve(arguments[0]) : window.__plInvoke.call(b, c, a);", pdf)
    try:
        d.click("#link-import-browse")
        chosen = wait_for(lambda: d.execute("const f = document.querySelector('[data-testid=link-import-file]'); return f && f.textContent"), timeout=10)
    finally:
        d.execute("if (window.__plInvoke) { window.pl.bridge.invoke = window.__plInvoke; delete window.__plInvoke; }")
    check("Browse file shows the chosen file", bool(chosen) and pdf in chosen, repr(chosen))
    d.on(".import-extras", "arguments[0].open = true")
    d.type("#link-import-title", LOCAL_TITLE)
    before = len(notices(d))
    d.click("#link-import-start")
    said = wait_notice(d, "Imported 1 document", before)
    check("the PDF on disk is imported and the notice names it", said == ("Imported 1 document", LOCAL_TITLE),
          repr((said, notices(d)[:4])))
    local = wait_for(lambda: rows_titled(d, root, [LOCAL_TITLE]) or None, timeout=30) or []
    copied = bool(local) and local[0].get("pdfPath") and os.path.isfile(os.path.join(root, local[0]["pdfPath"]))
    check("the library holds the document with its own copy of the PDF", bool(copied), repr(local))
    stage = wait_for(lambda: d.execute("const p = document.getElementById('link-import-progress'); return p && p.dataset.stage === 'done' && p.textContent"), timeout=30)
    check("the progress ends on Done", stage == "Done", repr(stage))

    # A list of DOIs.
    dois = list(WORKS)
    # One a line, as a list is pasted: the driver's Enter key makes the line break.
    d.type("#link-import-input", "\ue007".join(dois))
    check("the hint counts the DOIs", hint(d) == "2 DOIs queued", repr(hint(d)))
    before = len(notices(d))
    d.click("#link-import-start")
    said = wait_notice(d, "Imported 2 documents", before)
    check("the DOI list is imported and the notice counts both", bool(said), repr(notices(d)[:4]))
    titles = [t for t, _ in WORKS.values()]
    found = wait_for(lambda: (lambda r: r if len(r) == 2 else None)(rows_titled(d, root, titles)), timeout=60) or []
    check("each DOI's paper took its title and author from Crossref",
          len(found) == 2 and all(WORKS[r["doi"]][1] in (r.get("authors") or []) for r in found if r.get("doi") in WORKS),
          repr(found))
    shot(d, "link-import")

    # Again: everything is there already, and nothing is added.
    d.type("#link-import-input", "\ue007".join(dois))
    before = len(notices(d))
    d.click("#link-import-start")
    again = wait_notice(d, "Already in your library", before)
    listing = d.invoke("papers_list", {"args": {"rootPath": root}})
    count = len([r for r in listing.get("value") or [] if r.get("doi") in WORKS])
    check("a second import of the same DOIs says they are there and adds none", bool(again) and count == 2, repr((again, count)))

    # A file's address typed into the field, of a file outside the places the
    # program reads: said under the field as soon as it is one, with what works
    # instead; the typed text stays, nothing is offered, no other notice comes,
    # and the last run's "Done" is gone.
    private = os.path.join(home, "Private")
    os.makedirs(private, exist_ok=True)
    outside = os.path.join(private, "Wombat.pdf")
    with open(outside, "wb") as f:
        f.write(tiny_pdf())
    try:
        before = len(notices(d))
        d.type("#link-import-input", "file://" + outside)
        said = wait_for(lambda: d.execute("return [...document.querySelectorAll('#link-import-hint [role=alert]')].map(a => a.textContent)"
                                          ".find(t => t.includes('typed address')) || null"), timeout=10)
        state = d.execute("return {chip: !!document.querySelector('[data-testid=link-import-file]'),"
                          " field: document.getElementById('link-import-input').value,"
                          " start: document.getElementById('link-import-start').disabled,"
                          " line: document.getElementById('link-import-progress')?.textContent ?? null}")
        check("a typed address of a file outside the library is refused under the field before anything is offered",
              said == "Orvanta can't read Wombat.pdf from a typed address: use Browse file… or drop the file here."
              and state == {"chip": False, "field": "file://" + outside, "start": True, "line": None}, repr((said, state)))
        shot(d, "link-import-refused")
        d.click("#link-import-start")
        time.sleep(1)
        alerts = d.execute("return [...document.querySelectorAll('form [role=alert]')].map(a => a.textContent).filter(Boolean)")
        check("a refused typed address gives one notice only, and Import does nothing",
              alerts == [said] and len(notices(d)) == before
              and d.execute("return document.getElementById('link-import-input').value") == "file://" + outside,
              repr((alerts, notices(d)[before:])))
    finally:
        shutil.rmtree(private, ignore_errors=True)

    # The papers go again, so that the later steps find the library as it was.
    for r in local + found:
        d.invoke("paper_delete", {"args": {"rootPath": root, "paperId": r["id"]}}, retry=False)
