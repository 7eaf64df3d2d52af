#!/usr/bin/env python3
"""End-to-end test of the real application, driven by WebKitWebDriver.

Run under a display and a private session bus, as CI does:

    xvfb-run -a dbus-run-session -- python3 testing/e2e/app_e2e.py BUILD/app/paperloom

It starts the program with automation allowed, in fresh per-user folders, and
checks that the embedded front end loads from memory, that commands go through
the bridge and answer (results and error texts), that events reach the page
(a file watcher event and a page-to-page event), and that a second start hands
over to the running process.
"""
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "account_service"))
import standin  # noqa: E402  (the stand-in account service)

PASSED = 0
FAILED = 0
# The area modules import check, wait_for and shot from app_e2e: run as a
# script, this file is __main__, and without this they would count their checks
# in a second copy of it that the summary never reads.
sys.modules.setdefault("app_e2e", sys.modules[__name__])

ARXIV_ID = "2401.01234"
ARXIV_FEED = """<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <id>http://arxiv.org/api/feedid</id><title>ArXiv Query</title>
  <entry>
    <id>http://arxiv.org/abs/2401.01234v1</id>
    <updated>2024-01-03T00:00:00Z</updated><published>2024-01-02T00:00:00Z</published>
    <title>Quokka Graphs for Citation Retrieval</title>
    <summary>We study quokka graphs.</summary>
    <author><name>Ada Lovelace</name></author><author><name>Alan Turing</name></author>
    <arxiv:primary_category term="cs.IR" scheme="http://arxiv.org/schemas/atom"/>
    <category term="cs.IR" scheme="http://arxiv.org/schemas/atom"/>
  </entry>
</feed>
"""


def tiny_pdf():
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
            None, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    stream = b"BT /F1 12 Tf 20 100 Td (Quokka Graphs) Tj ET"
    objs[3] = b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream"
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return bytes(out)


class FakeArxiv(BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/api/query") and "2401.99999" in self.path:
            # An id the service does not know: a feed without entries.
            body, kind = ARXIV_FEED[:ARXIV_FEED.index("<entry>")].encode() + b"</feed>\n", "application/atom+xml"
        elif self.path.startswith("/api/query"):
            body, kind = ARXIV_FEED.encode(), "application/atom+xml"
        elif self.path.startswith("/pdf/"):
            body, kind = tiny_pdf(), "application/pdf"
        else:
            body, kind = b"not here", "text/plain"
            self.send_response(404)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main_road(d, home, stand_in_url, arxiv_url):
    """Sign in through the stand-in, create a library, import from arXiv, find, filter and delete."""
    sign_in(d, stand_in_url, password="wrong")
    err = wait_for(lambda: d.execute("const e = document.getElementById('signin-error'); return e && e.textContent"))
    check("a wrong password shows the service's message", err == "These credentials do not match our records.", repr(err))
    d.type("#signin-password", "secret")
    d.click("#signin-submit")
    enter_code(d)
    mode = wait_for(lambda: (lambda m: m if m == "picker" else None)(d.mode()))
    check("the e-mailed code signs in and the picker shows", mode == "picker", repr(mode))
    __import__("road_e2e").default_library_offered(d, home)

    d.click("#picker-create")
    d.type("#create-name", "Main Road")
    d.type("#create-parent", home)
    asked = create_in_typed_place(d)
    check("the window asks before a library is made at a typed place, and Make library answers it",
          asked[0] == 0, repr(asked))
    mode = wait_for(lambda: (lambda m: m if m == "onboarding" else None)(d.mode()), timeout=30)
    root = os.path.join(home, "Main Road")
    check("creating a library in the picker opens it with onboarding", mode == "onboarding" and os.path.isdir(os.path.join(root, ".git")),
          repr((mode, os.listdir(home))))
    d.click("#onboarding-next")
    d.click("#onboarding-finish")
    mode = wait_for(lambda: (lambda m: m if m == "workspace" else None)(d.mode()), timeout=15)
    check("finishing onboarding opens the workspace", mode == "workspace", repr(mode))
    check("the Library page is the first tab", bool(d.find("#library-search")))

    # A tag of the library's registry whose words are in the abstract is given
    # to the paper by its processing.
    os.makedirs(os.path.join(root, ".paperloom"), exist_ok=True)
    with open(os.path.join(root, ".paperloom", "tag-registry.json"), "w") as f:
        json.dump({"tags": ["quokka-graphs"]}, f)
    d.execute("window.__progress = []; window.pl.listen('pipeline:progress', p => window.__progress.push(p));")
    d.type("#import-input", ARXIV_ID)
    d.click("#import-submit")
    # The line ends once the paper's processing has run.
    status = wait_for(lambda: d.execute("const j = document.querySelector('.job');"
                                        " return j && ['done', 'warning', 'failed'].includes(j.dataset.status) && j.dataset.status"), timeout=120)
    check("the import bar imports the arXiv id and its line ends", status == "done",
          repr((status, d.execute("const j = document.querySelector('.job'); return j && j.textContent"))))
    done = wait_for(lambda: d.execute("return window.__progress.find(p => p.phase === 'done' && p.completed >= p.total)"), timeout=120)
    check("the paper's processing reports its progress to the end", bool(done),
          repr(d.execute("return window.__progress.map(p => p.phase)")))
    row = wait_for(lambda: d.execute(
        "const r = [...document.querySelectorAll('.paper-row')].find(r => r.textContent.includes('Quokka Graphs'));"
        " return r && r.textContent"), timeout=120)
    check("the imported paper is listed with its title and authors", bool(row) and "Ada Lovelace" in row and "Alan Turing" in row,
          repr((row, d.execute("return [...document.querySelectorAll('.notice')].map(n => n.textContent)"))))
    d.type("#library-search", "Qu")
    found = wait_for(lambda: d.execute("return document.querySelectorAll('.paper-row').length === 1 &&"
                                       " document.querySelector('.paper-row').textContent.includes('Quokka')"), timeout=15)
    check("a two-letter prefix finds it", bool(found))
    d.type("#library-search", "zzzz")
    none = wait_for(lambda: d.execute("return document.getElementById('library-search').value === 'zzzz'"
                                      " && document.querySelectorAll('.paper-row').length === 0"), timeout=15)
    check("a word it does not hold finds nothing", bool(none),
          repr(d.execute("return [document.getElementById('library-search').value, document.querySelectorAll('.paper-row').length]")))
    d.click("button[aria-label='Clear search']")
    listed = wait_for(lambda: d.execute("return document.querySelectorAll('.paper-row').length === 1"), timeout=10)
    check("clearing the search lists it again", bool(listed),
          repr(d.execute("return [document.getElementById('library-search').value,"
                         " document.getElementById('library-count').textContent, document.querySelectorAll('.paper-row').length]")))
    # The tags may reach the row after it is listed, with the list's next refresh.
    row_tags = "return [...document.querySelectorAll('.paper-row .c-tags .tag:not(.muted-tag)')].map(t => t.textContent).join(',')"
    tags = wait_for(lambda: d.execute(row_tags) == "quokka-graphs", timeout=15) and d.execute(row_tags)
    if tags != "quokka-graphs":
        # What the folder and the index held, to tell a tag never written from
        # one the list did not show.
        folders = [e for e in os.listdir(root) if os.path.isfile(os.path.join(root, e, "metadata.yaml"))]
        on_disk = [open(os.path.join(root, e, "tags.yaml")).read() if os.path.isfile(os.path.join(root, e, "tags.yaml")) else None
                   for e in folders]
        indexed = d.invoke("papers_list", {"args": {"rootPath": root}})
        tags = (d.execute(row_tags), on_disk, [p.get("tags") for p in indexed.get("value") or []] if isinstance(indexed, dict) else indexed)
    check("the processing tagged it from the registry", tags == "quokka-graphs", repr(tags))
    d.click("#filter-tag")
    d.click(".facet-menu .facet-item input")
    tagged = wait_for(lambda: d.execute(
        "return document.getElementById('filter-tag').textContent.includes('quokka-graphs')"
        " && document.querySelectorAll('.paper-row').length === 1"), timeout=10)
    check("filtering by its tag keeps it", bool(tagged))
    # Tags chosen together are any-of; the typed tag alone is asked after the chip is cleared.
    d.click(".filter-row .btn.link")
    d.type("#library-search", "tag:no-such-tag")
    untagged = wait_for(lambda: d.execute("return document.querySelectorAll('.paper-row').length === 0"), timeout=10)
    check("filtering by another tag leaves it out", bool(untagged))
    d.click("button[aria-label='Clear search']")
    wait_for(lambda: d.execute("return document.querySelectorAll('.paper-row').length === 1"), timeout=10)
    listing = d.invoke("papers_list", {"args": {"rootPath": root}})
    folder = listing.get("ok") and len(listing["value"]) == 1 and listing["value"][0]["folderPath"]
    check("the index holds the paper's folder", bool(folder) and os.path.isdir(os.path.join(root, folder)), repr(listing))
    d.click(".paper-row .c-check input")
    d.click("#bulk-delete")
    d.click("#confirm-delete")
    gone = wait_for(lambda: d.execute("return document.querySelectorAll('.paper-row').length === 0"), timeout=30)
    trash = os.path.join(home, ".local", "share", "Trash", "files")
    trashed = os.listdir(trash) if os.path.isdir(trash) else []
    check("deleting moves it to the trash", bool(gone) and len(trashed) == 1 and not os.path.exists(os.path.join(root, folder or "-")),
          repr((folder, trashed)))
    __import__("road_e2e").failing_imports(d, root)
    return root


BIG = 10_000


def invoke_beside(binary):
    """The paperloom-invoke of the build that made the program `binary`."""
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(binary))), "tools", "paperloom-invoke")


def generate_index(root, n, binary, abstract_bytes=0, fulltext_bytes=0, holders=None):
    """Fills the library index the program made with n invented papers; with
    sizes given, each paper has an abstract and a full text of about that many
    bytes, and the papers' titles, texts and authors are written in the words
    and names of an invented vocabulary that behaves like a real one (corpus.py).
    It writes the papers' rows alone: their search rows need the
    program's own tokenizer, so the program (the paperloom-invoke of the build
    of `binary`) writes them, as it does for any index it opens whose search
    table lacks papers. Gives the papers' titles; `holders` (corpus.Holders)
    counts the papers that hold its words."""
    import random
    import sqlite3
    rng = random.Random(7)
    words = ["graph", "neural", "sparse", "quantum", "retrieval", "citation", "kernel", "bayesian", "latent",
             "protein", "causal", "robust", "federated", "language", "vision", "diffusion", "manifold", "spectral"]
    given = ["Ada", "Alan", "Grace", "Edsger", "Barbara", "Donald", "Frances", "John", "Radia", "Leslie"]
    family = ["Lovelace", "Turing", "Hopper", "Dijkstra", "Liskov", "Knuth", "Allen", "Backus", "Perlman", "Lamport"]
    # Every row has its paper folder, and the rows are newer than the folders'
    # files: the catch-up at open finds the library as it is, with nothing to do.
    corpus = __import__("corpus").Corpus() if abstract_bytes or fulltext_bytes else None
    if corpus:
        titles = [corpus.title() for _ in range(n)]
    else:
        titles = [" ".join(rng.choice(words) for _ in range(6)).capitalize() for _ in range(n)]
    for i, title in enumerate(titles):
        folder = os.path.join(root, f"paper-{i:05d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "metadata.yaml"), "w") as f:
            f.write(f'title: "{title}"\n')
    written_at = int(time.time() * 1000) + 60_000
    db = sqlite3.connect(os.path.join(root, ".paperloom", "index.db"), timeout=30)
    with db:
        db.execute("INSERT OR REPLACE INTO schema_meta (key, value) VALUES ('connections_rebuilt_at', ?)", (str(written_at),))
        for i in range(n):
            pid = f"paper-{i:05d}"
            title = titles[i]
            abstract = corpus.text(abstract_bytes) if corpus and abstract_bytes else None
            body = corpus.text(fulltext_bytes) if corpus and fulltext_bytes else None
            db.execute("INSERT INTO papers (id, folder_path, title, year, venue, primary_category, abstract, imported_at, updated_at)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       (pid, os.path.join(root, pid), title, 1990 + i % 35, rng.choice(["NeurIPS", "ICML", "SIGIR", None]),
                        "cs.LG", abstract, 1_700_000_000_000 + i, written_at))
            names = corpus.authors(3) if corpus else [f"{rng.choice(given)} {rng.choice(family)}" for _ in range(3)]
            for pos, name in enumerate(names):
                db.execute("INSERT INTO authors (paper_id, position, name) VALUES (?, ?, ?)", (pid, pos, name))
            if holders is not None:
                holders.add(title, abstract, body, " ".join(names))
            for tag in sorted({rng.choice(words), rng.choice(words)}):
                db.execute("INSERT INTO tags (paper_id, tag) VALUES (?, ?)", (pid, tag))
            if body is not None:
                db.execute("INSERT INTO fulltext (paper_id, text, extracted_at) VALUES (?, ?, ?)", (pid, body, written_at))
    db.close()
    write_search_rows(root, binary)
    return titles


def write_search_rows(root, binary):
    """Has the program open the library's index, which writes the search rows
    its papers lack."""
    home = tempfile.mkdtemp(prefix="paperloom-invoke-")
    try:
        answer = subprocess.run([invoke_beside(binary), "papers_list",
                                 json.dumps({"args": {"rootPath": root, "page": 0, "pageSize": 1}})],
                                env=fresh_env(home), capture_output=True, text=True, timeout=3600)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if answer.returncode != 0:
        raise RuntimeError(f"paperloom-invoke papers_list {root}: {answer.stderr[-2000:]}")


def choose_library(home, root):
    """Keeps ROOT as a library the researcher chose, as the program does itself
    when its folder dialog picks one: in its own record, written whole. A page
    has no way to do this; the test stands for the researcher at the dialog."""
    record = os.path.join(home, ".local", "share", "paperloom", "chosen-roots.json")
    try:
        with open(record) as f:
            roots = json.load(f).get("roots", [])
    except (OSError, ValueError):
        roots = []
    real = os.path.realpath(root)
    if real not in roots:
        roots.append(real)
    os.makedirs(os.path.dirname(record), exist_ok=True)
    staged = record + ".e2e-staged"
    with open(staged, "w") as f:
        json.dump({"version": 1, "roots": roots}, f)
    os.replace(staged, record)


def open_from_picker(d, root):
    """Opens a library through the picker's "Open a folder"; its Library tab shows first."""
    d.execute("performance.clearMeasures('library-first-rows')")
    if d.mode() == "workspace":
        # The Library tab is made the active one first; the switch brings the
        # other library's tabs (or its Library tab alone).
        d.click("#nav-all-documents")
        d.click(".library-switch")
    d.click("#picker-open")
    d.type("#open-path", root)
    d.click("#open-submit")
    return wait_for(lambda: d.execute(
        "const m = performance.getEntriesByName('library-first-rows')[0];"
        " return m && document.querySelectorAll('.paper-row').length > 0 && m.duration"), timeout=60)


def big_library(d, home, binary, name="Big Library"):
    """A library of 10,000 papers: the Library page lists them through a window of rows."""
    root = os.path.join(home, name)
    # Only opening a library makes its data folder; a plain folder is refused.
    refused = d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 1}})
    check("a folder that is not a library is refused", refused.get("ok") is False and not os.path.exists(root), repr(refused))
    os.makedirs(os.path.join(root, ".paperloom"))
    # A data folder alone makes no library: the researcher chooses the folder.
    planted = d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 1}})
    check("a data folder in a folder never chosen makes no library",
          planted.get("ok") is False and "was not chosen as a library" in str(planted.get("error"))
          and not os.path.exists(os.path.join(root, ".paperloom", "index.db")), repr(planted))
    choose_library(home, root)
    made = d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 1}})
    check("the program makes the index of a new library", made == {"ok": True, "value": []}, repr(made))
    started = time.monotonic()
    titles = generate_index(root, BIG, binary)
    print(f"# generated an index of {BIG} papers in {time.monotonic() - started:.1f}s")
    measured = open_from_picker(d, root)
    loaded = wait_for(lambda: d.execute(
        "const t = document.getElementById('library-count'); return t && t.textContent === '10000 documents' && t.textContent"), timeout=120)
    rows = d.execute("return document.querySelectorAll('.paper-row').length")
    page_ms = d.execute("const o = performance.getEntriesByName('library-open').at(-1),"
                        " p = performance.getEntriesByName('library-first-page').at(-1); return o && p && p.startTime - o.startTime")
    print(f"# of which the first page of the index took {page_ms if page_ms is None else round(page_ms)} ms to arrive")
    if not loaded:
        print("# the page shows: " + repr((d.mode(), d.execute("return document.body.innerText.slice(0, 600)"))))
    print(f"# library of {BIG} papers: first rows painted {measured if measured is None else round(measured)} ms after the tab opened;"
          f" {rows} rows in the page")
    check("the Library page shows the 10,000 papers through a window of rows", bool(loaded) and 0 < rows < 200, repr((loaded, rows)))
    # The time itself is judged by bench/library_first_rows.py; here it is
    # checked that the page measures it.
    check("the Library page measures the time to its first painted rows", measured is not None and measured > 0, repr(measured))
    # Scrolling to the end paints the last rows.
    d.execute("const l = document.getElementById('library-list'); l.scrollTop = l.scrollHeight;")
    last = wait_for(lambda: d.execute(
        "return [...document.querySelectorAll('.paper-row')].some(r => r.dataset.paperId === 'paper-00000')"), timeout=10)
    check("scrolling to the end shows the oldest paper", bool(last))
    big_search(d, titles)
    return measured


def big_search(d, titles):
    """A search with more matches than one page of hits shows their true count
    and pages through them; a prefix that the stemmer would change finds the
    words it begins. The counts are the generated titles' own (the papers have
    no other text that these words begin)."""
    holding = lambda word: sum(1 for t in titles if word in t.lower().split())
    # "bayesian" is indexed beside its stem "bayesian", but "bay" asked as a
    # stemmed prefix would be "bai".
    want = f"{holding('bayesian')} of {BIG} documents"
    d.type("#library-search", "bay")
    shown = wait_for(lambda: d.execute("const t = document.getElementById('library-count'); return t && t.textContent"
                                       " === arguments[0] && t.textContent", want), timeout=30)
    check("a prefix finds the papers whose words it begins", shown == want,
          repr((shown, d.execute("return document.getElementById('library-count').textContent"))))
    expected = holding("graph")
    d.type("#library-search", "graph")
    want = f"{expected} of {BIG} documents"
    shown = wait_for(lambda: d.execute("const t = document.getElementById('library-count'); return t && t.textContent"
                                       " === arguments[0] && t.textContent", want), timeout=30)
    check("a search past 1,000 matches shows their true number", expected > 1000 and shown == want,
          repr((shown, d.execute("return document.getElementById('library-count').textContent"), expected)))
    rows = lambda: int(d.execute("return document.getElementById('library-list').getAttribute('aria-rowcount')") or 0)
    started = time.monotonic()
    while rows() < expected and time.monotonic() - started < 60:
        d.execute("const l = document.getElementById('library-list'); l.scrollTop = l.scrollHeight;")
        time.sleep(0.2)
    check("scrolling pages through every match of the search", rows() == expected,
          repr((rows(), expected, d.execute("return [...document.querySelectorAll('.notice')].map(n => n.textContent)"),
                d.execute("const l = document.getElementById('library-list'); return [l.scrollTop, l.scrollHeight, l.clientHeight,"
                          " document.querySelectorAll('#library-list').length]"))))
    d.click("button[aria-label='Clear search']")


def shot(d, name):
    """Saves the screen when PAPERLOOM_E2E_SHOTS names a folder, for looking at the pages."""
    folder = os.environ.get("PAPERLOOM_E2E_SHOTS")
    if not folder:
        return
    time.sleep(0.4)  # the last click's repaint
    path = os.path.join(folder, f"{name}.png")
    # The window itself through the driver; the driver now and then does not
    # answer, and then the whole screen.
    try:  # a picture is a help for looking, never a check
        import base64
        data = base64.b64decode(d.s("GET", "/screenshot", timeout=15))
        with open(path, "wb") as f:
            f.write(data)
        return
    except Exception:
        pass
    try:
        subprocess.run(["import", "-window", "root", path], timeout=30, check=True, capture_output=True)
    except Exception as e:
        print(f"# no screenshot {name}: {e}")


def tabs_and_devices(d, accounts):
    """Splits the page area, makes and collapses a tab group, and shows this device to the stand-in."""
    if not in_workspace(d, "tab groups and devices"):
        return
    menu = ("const [tab, label] = arguments;"
            " const t = [...document.querySelectorAll('[role=tab]')].find(x => x.textContent.includes(tab));"
            " if (!t) return 'no tab ' + tab;"
            " t.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 40, clientY: 40}));"
            " const item = [...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent.startsWith(label));"
            " if (!item) return 'no item ' + label; item.click(); return 'ok';")
    d.script_click("#nav-all-documents")
    done = d.execute(menu, "All documents", "Split with")
    d.type("#split-picker input", "Notes\ue007")
    panes = wait_for(lambda: d.execute("return document.querySelectorAll('.page-slot:not([hidden]) .pane').length === 2"), timeout=15)
    check("a tab splits the page area with another page", done == "ok" and bool(panes), repr(done))
    shot(d, "split")
    d.click("#split-separate")
    # Tabs opened by earlier steps (an assistant's, say) stay where they were:
    # the split's two pages come back as tabs of their own, side by side.
    tabs_now = ("return (JSON.parse(localStorage.getItem('paperloom.library-tabs.v1') || '{}').tabs || []).map(x => x.kind).join(',')"
                " + (document.querySelectorAll('.page-slot:not([hidden]) .pane').length ? ' / split' : '')")
    kinds = wait_for(lambda: (lambda k: "home,folder" in k and "/ split" not in k and k)(d.execute(tabs_now)), timeout=10)
    if not kinds:
        kinds = d.execute(tabs_now)
    check("the split separates into tabs again", bool(kinds) and "home,folder" in kinds and "/ split" not in kinds, repr(kinds))

    done = d.execute(menu, "All documents", "Add tab to new group")
    d.type("#group-name", "Reading")
    d.click("#group-save")
    chip = wait_for(lambda: d.execute("const c = document.querySelector('.group-chip'); return c && c.textContent"), timeout=10)
    stored = wait_for(lambda: d.execute(
        "const g = JSON.parse(localStorage.getItem('paperloom.library-tabs.v1') || '{}').groups || [];"
        " return g.length === 1 && g[0].name"), timeout=10)
    check("a named tab group shows in the bar and is kept with the tabs", done == "ok" and chip == "Reading" and stored == "Reading",
          repr((done, chip, stored)))
    d.click(".group-chip")
    hidden = wait_for(lambda: d.execute(
        "const c = document.querySelector('.group-chip'); return c.getAttribute('aria-expanded') === 'false'"
        " && ![...document.querySelectorAll('[role=tab]')].some(t => t.textContent.includes('All documents'))"), timeout=10)
    check("collapsing the group hides its tab", bool(hidden))
    shot(d, "group-collapsed")
    d.click(".group-chip")
    shot(d, "group-open")

    dbs = d.execute_async("const done = arguments[arguments.length - 1];"
                          " indexedDB.databases().then(l => done(l.map(x => [x.name, x.version])), e => done(String(e)));")
    check("the page keeps its browser database", ["pl-graph-cache", 1] in (dbs or []), repr(dbs))

    d.click("#devices-button")
    d.click("#device-awareness")
    reported = wait_for(lambda: accounts.device_puts > 0 and accounts.devices.get("ana@example.org"), timeout=20)
    record = next(iter(reported.values()), {}) if reported else {}
    check("turning device awareness on reports this device to the account service",
          bool(record) and record.get("platform") == "linux" and record.get("capabilities", {}).get("form") == "computer",
          repr(record))
    listed = wait_for(lambda: d.execute("return document.querySelector('.device-list') && document.querySelector('.device-list').textContent"), timeout=10)
    check("the device list shows this device", bool(listed) and "this device" in listed, repr(listed))
    d.execute("document.documentElement.classList.add('dark'); document.documentElement.style.colorScheme = 'dark'")
    shot(d, "devices-dark")
    d.execute("document.documentElement.classList.remove('dark'); document.documentElement.style.colorScheme = 'light'")
    d.click("#device-awareness")
    gone = wait_for(lambda: not accounts.devices.get("ana@example.org"), timeout=10)
    check("turning it off removes the device from the service", bool(gone))


def answer_question(title, keys):
    """A question of the program's own window (a message dialog of the desktop,
    found by its title) answered as a person would, from another process: the
    dialog given the focus, `keys` (a shell line of xdotool calls) pressed until
    it has gone. Returns the driver; `settle` waits for it."""
    gone = f"! xdotool search --onlyvisible --name '^{title}$' >/dev/null"
    line = (f"id=$(timeout 30 xdotool search --sync --onlyvisible --name '^{title}$' | head -n 1); [ -n \"$id\" ] || exit 1;"
            f" for try in 1 2 3 4; do xdotool windowfocus --sync \"$id\"; sleep 0.3; {keys};"
            f" for wait in $(seq 16); do sleep 0.25; if {gone}; then exit 0; fi; done; done; exit 1")
    return subprocess.Popen(["bash", "-c", line], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def settle(driver):
    """The driver's exit status and what it printed."""
    try:
        out = driver.communicate(timeout=60)[0].decode(errors="replace")
    except Exception:
        driver.kill()
        out = "the driver did not finish"
    return driver.returncode, out


def create_in_typed_place(d):
    """Submits the picker's New library for a place typed in its form, saying
    yes ("Make library") to the window's question about the typed place."""
    driver = answer_question("New library", "xdotool key alt+m")
    d.click("#create-submit")
    return settle(driver)


def open_workspace(d, home, stand_in_url):
    """Signs in and opens a new library, as the main road's first steps do; gives its folder."""
    sign_in(d, stand_in_url)
    enter_code(d)
    check("signed in, the picker shows", bool(wait_for(lambda: d.mode() == "picker", timeout=30)), repr(d.mode()))
    root = os.path.join(home, "Main Road")
    d.click("#picker-create")
    d.type("#create-name", "Main Road")
    d.type("#create-parent", home)
    create_in_typed_place(d)
    wait_for(lambda: d.mode() == "onboarding", timeout=30)
    d.click("#onboarding-next")
    d.click("#onboarding-finish")
    check("a new library opens in the workspace", bool(wait_for(lambda: d.mode() == "workspace", timeout=30)), repr(d.mode()))
    return root


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The key of an element reference in a script's arguments (WebDriver's).
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def s(self, method, path, body=None, timeout=60):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)["value"]

    def execute(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def find(self, css, timeout=20.0):
        found = wait_for(lambda: self._find(css), timeout=timeout)
        if not found:
            raise RuntimeError(f"no element {css}")
        return found

    def ref(self, css, timeout=20.0):
        """The element of `css` as a script's argument, once it is there (waiting as find does)."""
        return {ELEMENT: self.find(css, timeout=timeout)}

    def on(self, css, script, *args, timeout=20.0):
        """Runs `script` with the element of `css` as arguments[0] (and `args` after
        it), once the element is there: a control the page renders a moment after
        the step before is waited for, not looked for once."""
        return self.execute(script, self.ref(css, timeout), *args)

    def script_click(self, css, timeout=20.0):
        """The element's click() through the page's script, once it is there."""
        self.on(css, "arguments[0].click()", timeout=timeout)

    def act(self, script, *args, timeout=20.0, what="the control"):
        """Runs `script` until it answers true: a script that finds a control by its
        text, acts on it and answers true, or answers false while it is not there
        yet. Raises when it never is, so the step says what it did not find."""
        if not wait_for(lambda: self.execute(script, *args), timeout=timeout):
            raise RuntimeError(f"no {what} to act on after {timeout:.0f} s")

    def click_found(self, expr, *args, timeout=20.0):
        """Clicks the element the script expression `expr` finds (a button by its
        text, say), once it finds one: waited for, not looked for once."""
        self.act(f"const el = {expr}; if (!el) return false; el.click(); return true;", *args, timeout=timeout,
                 what=f"element for {expr}")

    def _find(self, css):
        try:
            el = self.s("POST", "/element", {"using": "css selector", "value": css})
        except RuntimeError:
            return None
        return next(iter(el.values()))

    # Brings the element where a pointer reaches it. The driver scrolls only
    # the document, not a page's own scroll area, so a control low in a pane
    # may lie under the status bar or below the pane's edge: then the control
    # is scrolled to the middle of every scroller it is in. A control already
    # reachable stays where it is.
    REACH = """
        const el = arguments[0];
        const r = el.getBoundingClientRect();
        const x = r.left + r.width / 2, y = r.top + r.height / 2;
        const top = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight ? document.elementFromPoint(x, y) : null;
        if (top && (el === top || el.contains(top) || top.contains(el))) return false;
        el.scrollIntoView({block: 'center', inline: 'nearest'});
        return true;"""

    def reach(self, element):
        try:
            self.execute(self.REACH, {ELEMENT: element})
        except RuntimeError:
            pass  # the element went away meanwhile: the step itself says so

    def click(self, css):
        # A tooltip or a notice fading out may lie over the control for a moment.
        for _ in range(10):
            try:
                el = self.find(css)
                self.reach(el)
                self.s("POST", f"/element/{el}/click", {})
                return
            except RuntimeError as e:
                if "element click intercepted" not in str(e):
                    raise
                last = e
                # A lasting notice in the corner may cover a control low in a pane:
                # bring the control to the top of its scroller and try again.
                self.execute("document.querySelector(arguments[0])?.scrollIntoView({block: 'start'})", css)
                time.sleep(0.3)
        # Name what lies over the control, so that the failure says what to mend.
        over = self.execute("""
            const el = document.querySelector(arguments[0]);
            if (!el) return "nothing: the control has gone";
            const r = el.getBoundingClientRect();
            const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return top ? top.outerHTML.slice(0, 300) : "nothing at its centre";""", css)
        raise RuntimeError(f"{last}; over {css} lies {over}") from None

    # Empties a field as the page's own input would (the value's setter of its
    # kind, then an input event), so a field the page controls sees it too.
    EMPTY = ("const el = arguments[0];"
             " const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype"
             " : el instanceof HTMLInputElement ? HTMLInputElement.prototype : null;"
             " if (!proto) return null;"
             " if (el.value !== '') { Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, '');"
             " el.dispatchEvent(new Event('input', {bubbles: true})); }"
             " return el.value;")

    def type(self, css, text, clear=True):
        el = self.find(css)
        self.reach(el)
        if clear:
            self.s("POST", f"/element/{el}/clear", {})
            # The driver's clear is not always seen by a field the page
            # controls before the keys arrive on a busy machine: the page then
            # puts the old value back and the keys land after it. The field is
            # emptied the page's way and the keys wait until it reads empty
            # twice in a row (a render between the two would have shown the old value).
            ref = {ELEMENT: el}
            quiet = 0
            deadline = time.monotonic() + 10
            while quiet < 2:
                value = self.execute(self.EMPTY, ref)
                if value is None:
                    break  # no text field: the driver's clear is all there is
                quiet = quiet + 1 if value == "" else 0
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{css} still holds {value!r} after it was cleared")
                time.sleep(0.05)
        if text:  # the driver refuses an empty text; clearing is all that is asked
            self.s("POST", f"/element/{el}/value", {"text": text})

    def mode(self):
        return self.execute("const r = document.querySelector('[data-root-mode]'); return r && r.dataset.rootMode")

    # The reload a script asks for begins a moment after the script has
    # answered, and on a busy machine the next commands are still answered by
    # the old page, in the state it had: a wait for that state ends at once and
    # the step after it acts on a page about to go. The old page is marked, and
    # the reload counts as done once a page without the mark answers.
    def reload(self, timeout=60.0):
        """Starts the page again; true once the new page answers."""
        self.execute("window.__plReloading = true; location.reload()")
        return bool(wait_for(lambda: self.execute("return window.__plReloading !== true"), timeout=timeout))

    def invoke(self, command, args=None, retry=True):
        try:
            return self._invoke(command, args)
        except RuntimeError as e:
            # WebKitWebDriver now and then answers a script with a bare "unknown
            # error" on a loaded machine; a call without side effects is tried again.
            if not retry or '"unknown error"' not in str(e):
                raise
            print(f"# {command}: driver hiccup, trying once more")
            time.sleep(0.5)
            return self._invoke(command, args)

    def _invoke(self, command, args=None):
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.pl.invoke(arguments[0], arguments[1]).then("
            "  v => done({ok: true, value: v}), e => done({ok: false, error: e}));",
            command, args or {})


def check(name, cond, detail=""):
    global PASSED, FAILED
    counts = PER_FILE.setdefault(CURRENT[0], [0, 0])
    if cond:
        PASSED += 1
        counts[0] += 1
        print(f"ok - {name}")
    else:
        FAILED += 1
        counts[1] += 1
        print(f"FAILED - {name} {detail}")


# The file whose steps run now, and each file's counts (passed, failed).
CURRENT = ["app_e2e"]
PER_FILE = {}
# The files whose steps ran.
RAN = set()


def unknown_only_names():
    """The names in PAPERLOOM_E2E_ONLY that name no file of steps here: a run
    asked for a file that does not exist must fail, not pass having run nothing."""
    only = [n for n in os.environ.get("PAPERLOOM_E2E_ONLY", "").split(",") if n]
    here = os.path.dirname(os.path.abspath(__file__))
    return [n for n in only if not n.endswith("_e2e") or not os.path.isfile(os.path.join(here, n + ".py"))]


# The main window of the driver's session, where each file's steps start.
MAIN = {"handle": None}
APP_PAGE = "paperloom-app://localhost/index.html"


def in_workspace(d, what):
    """Whether the window is in workspace mode, as the steps of `what` need. It
    is brought back there before every file: when it is not, an earlier step
    left it wrong, and the steps that cannot run count as failed, not skipped."""
    try:
        mode = d.mode()
    except Exception as e:  # the page or the driver is gone
        mode = f"unknown ({e})"
    check(f"{what}: the window is in workspace mode", mode == "workspace", f"it is in {mode!r} mode")
    return mode == "workspace"


def only_names():
    return [n for n in os.environ.get("PAPERLOOM_E2E_ONLY", "").split(",") if n]


def area(d, name, fn, *args, expect="workspace", always=False):
    """Runs one file's steps: their checks count under its name; an error ends
    that file only (a failure); afterwards the main window must be in the
    `expect` mode, and when it is not, that is this file's failure and the window
    is brought back to the workspace for the next file."""
    # PAPERLOOM_E2E_ONLY=road_e2e,zotero_e2e runs those files' steps alone
    # (with the start's own), for chasing one file's failure.
    # The start's own first steps always run; the rest of app_e2e's only when named.
    only = only_names()
    if only and not always and name not in only:
        return None
    RAN.add(name)
    CURRENT[0] = name
    print(f"# ---- {name}", flush=True)
    began = time.monotonic()
    result = None
    try:
        result = fn(*args)
    except Exception:
        import traceback
        check(f"{name} runs its steps to the end", False, "\n" + traceback.format_exc())
    if d is not None and expect is not None:
        where = main_window_mode(d)
        check(f"{name} leaves the main window in {expect} mode", where == expect, repr(where))
        if where != expect and expect == "workspace":
            back = back_to_workspace(d)
            print(f"# the main window is {'back in' if back else 'still not in'} workspace mode")
    passed, failed = PER_FILE.get(name, [0, 0])
    print(f"# {name}: {passed} passed, {failed} failed so far ({time.monotonic() - began:.1f} s)", flush=True)
    CURRENT[0] = "app_e2e"
    return result


def main_window_mode(d):
    try:
        if MAIN["handle"] and d.s("GET", "/window") != MAIN["handle"]:
            return "another window"
        return d.mode()
    except Exception as e:
        return f"unknown ({e})"


def back_to_workspace(d):
    """The main window, on the application's page, with the last library open."""
    try:
        if MAIN["handle"]:
            d.s("POST", "/window", {"handle": MAIN["handle"]})
        if not d.s("GET", "/url").startswith("paperloom-app://localhost/"):
            d.s("POST", "/url", {"url": APP_PAGE})
        mode = wait_for(lambda: d.mode(), timeout=20)
        if mode != "workspace":
            # A dialog or page state of its own: the page starts afresh.
            d.s("POST", "/url", {"url": APP_PAGE})
            mode = wait_for(lambda: d.mode(), timeout=20)
        if mode == "picker":
            last = (d.invoke("app_get_last_root") or {}).get("value")
            if last:
                d.click("#picker-open")
                d.type("#open-path", last)
                d.click("#open-submit")
        return bool(wait_for(lambda: d.mode() == "workspace", timeout=30))
    except Exception as e:
        print(f"# could not bring the window back to the workspace: {e}")
        return False


def step(name, fn, *args, after_failure=None):
    """Runs one step of a file: an error in it fails that step alone, and the
    file's next steps still run (after `after_failure` has put the page right)."""
    try:
        return fn(*args)
    except Exception:
        import traceback
        check(f"{name} runs to its end", False, "\n" + traceback.format_exc())
        if after_failure:
            try:
                after_failure()
            except Exception as e:
                print(f"# after the failed step {name!r}: {e}")
        return None


def wait_for(fn, timeout=20.0, step=0.1):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # the page may still be loading
            last = e
        time.sleep(step)
    return None


# The sessions of the drivers this run started: the programs a driver starts
# stay in its session, wherever their parents go.
OWN_SESSIONS = set()


def start_driver(port, env, log):
    """WebKitWebDriver in a session of its own, which the programs it starts share."""
    drv = subprocess.Popen([shutil.which("WebKitWebDriver"), f"--port={port}"], env=env, stdout=log,
                           stderr=subprocess.STDOUT, start_new_session=True)
    OWN_SESSIONS.add(drv.pid)
    return drv


def _proc_stat(pid):
    """(state, parent, session) of a process, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return fields[0], int(fields[1]), int(fields[3])


def _started_here(pid, stat):
    """Whether this run started the process: it lives in a driver's session of
    this run, or this runner is among its ancestors."""
    if stat[2] in OWN_SESSIONS:
        return True
    me, seen = os.getpid(), set()
    parent = stat[1]
    while parent > 1 and parent not in seen:
        if parent == me:
            return True
        seen.add(parent)
        up = _proc_stat(parent)
        if not up:
            return False
        parent = up[1]
    return False


def own_processes(binary):
    """The ids of the running programs this run started from this binary (and
    never another run's, or a researcher's own window of the same build)."""
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        # The program itself, not paperloom_app_tests, say, beside it in the build folder.
        if not argv or argv[0].decode(errors="replace") != binary:
            continue
        stat = _proc_stat(pid)
        if stat and stat[0] != "Z" and _started_here(pid, stat):
            found.add(pid)
    return found


def start_bystander(binary):
    """A program that looks like one of this build's but that this run did not
    start (as another run's, or a researcher's own window): a sleep named as
    the binary, in a session of its own, handed to the system once its parent
    has gone. Gives its id."""
    out = subprocess.run(["bash", "-c", 'setsid bash -c \'exec -a "$0" sleep 900\' "$0" </dev/null >/dev/null 2>&1 & echo $!',
                          binary], capture_output=True, text=True, timeout=10).stdout.strip()
    pid = int(out)
    wait_for(lambda: (lambda s: s and s[1] != os.getpid())(_proc_stat(pid)) and
             open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0].decode() == binary, timeout=10)
    return pid


def start_keyring(env, home):
    """gnome-keyring's secret service on this run's session bus, its login keyring
    made and unlocked with a test password. It ends with the bus."""
    run = os.path.join(home, "run")
    os.makedirs(run, mode=0o700, exist_ok=True)
    env["XDG_RUNTIME_DIR"] = run
    try:
        out = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], env=env, input="paperloom-test-password",
                             capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired) as e:
        print(f"# no keyring: {e}")
        return
    for line in out.splitlines():
        name, _, value = line.partition("=")
        if name == "GNOME_KEYRING_CONTROL":
            env[name] = value


def fresh_env(home):
    """The environment of a program run in its own per-user folders under HOME."""
    env = dict(os.environ)
    env.update({"HOME": home, "NO_COLOR": "1"})
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        env.pop(var, None)
    # Leak reports of the toolkit at exit say nothing about this program.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def sign_in(d, stand_in_url, password="secret"):
    """Signs in through the stand-in account service from the sign-in screen."""
    d.click("#signin-server-toggle")
    d.type("#signin-server", stand_in_url)
    d.click("#signin-server-save")
    d.click("#signin-use-password")
    d.type("#signin-email", "ana@example.org")
    d.type("#signin-password", password)
    d.click("#signin-submit")


def enter_code(d):
    d.type("#signin-code", "424242")
    d.click("#signin-verify")


@contextlib.contextmanager
def signed_in_app(binary, prefix, keyring=False, sign_in_first=True, own_bus=False, env_extra=None):
    """The program in a fresh home under WebKitWebDriver, signed in and on the
    picker; yields (driver, home) and leaves nothing behind. With a keyring the
    sign-in outlives the process, so that relaunch() starts a returning user.
    Without sign_in_first it stays on the sign-in screen; the stand-in account
    service's address is the driver's stand_in_url either way. With own_bus the
    program gets a session bus of its own, so that the keyring serving it is
    this home's and not one an earlier run left on the shared bus; `env_extra`
    adds to the program's environment."""
    home = tempfile.mkdtemp(prefix=prefix)
    env = fresh_env(home)
    env.update(env_extra or {})
    bus = None
    if own_bus:
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                               stdout=subprocess.PIPE, text=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    if keyring:
        start_keyring(env, home)
    accounts, _ = standin.serve(0, {"ana@example.org": "secret"}, "424242")
    port = free_port()
    log = open(os.path.join(home, "driver.log"), "w")
    drv = start_driver(port, env, log)
    d = Driver(port)
    try:
        wait_for(lambda: d.call("GET", "/status", timeout=2)["value"].get("ready"), timeout=15)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        d.session = d.call("POST", "/session", caps, timeout=90)["value"]["sessionId"]
        wait_for(lambda: d.mode())
        d.stand_in_url = f"http://127.0.0.1:{accounts.server_address[1]}"
        if sign_in_first:
            sign_in(d, d.stand_in_url)
            enter_code(d)
            wait_for(lambda: d.mode() == "picker")
        yield d, home
    finally:
        end_session(d, drv)
        accounts.shutdown()
        log.close()
        if bus:
            bus.terminate()
            bus.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)


def relaunch(d, binary):
    """Quits the program and starts it again under a new driver session; gives the
    wall-clock time (seconds since the epoch) just before the session was asked for."""
    before = own_processes(binary)
    d.invoke("app_quit", retry=False)
    wait_for(lambda: not (own_processes(binary) & before), timeout=60)
    try:
        d.call("DELETE", f"/session/{d.session}", timeout=10)
    except Exception:
        pass  # the browser is gone already
    d.session = None
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
    started = time.time()
    d.session = d.call("POST", "/session", caps, timeout=90)["value"]["sessionId"]
    return started


def end_session(d, drv):
    try:
        if d.session:
            d.call("DELETE", f"/session/{d.session}", timeout=10)
    except Exception:
        pass  # the browser may be gone already
    d.session = None
    drv.terminate()
    try:
        drv.wait(timeout=10)
    except subprocess.TimeoutExpired:
        drv.kill()


def main():
    if len(sys.argv) != 2:
        print("usage: app_e2e.py PATH/TO/paperloom", file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    unknown = unknown_only_names()
    if unknown:
        print(f"PAPERLOOM_E2E_ONLY names no file of end-to-end steps: {', '.join(unknown)}"
              f" (the files are testing/e2e/*_e2e.py, named without .py)", file=sys.stderr)
        return 2
    # Programs of this binary that were running before this run (another run's
    # leftovers) are not the ones this run starts, quits and waits for.
    before = own_processes(binary)
    driver_bin = shutil.which("WebKitWebDriver")
    if not driver_bin:
        print("WebKitWebDriver is missing (Debian package webkit2gtk-driver)", file=sys.stderr)
        return 1
    home = tempfile.mkdtemp(prefix="paperloom-e2e-")
    env = fresh_env(home)
    library = os.path.join(home, ".local", "share", "com.paperloom", "library")

    accounts, account_state = standin.serve(0, {"ana@example.org": "secret"}, "424242")
    stand_in_url = f"http://127.0.0.1:{accounts.server_address[1]}"
    arxiv = ThreadingHTTPServer(("127.0.0.1", 0), FakeArxiv)
    threading.Thread(target=arxiv.serve_forever, daemon=True).start()
    arxiv_url = f"http://127.0.0.1:{arxiv.server_address[1]}"
    env["PAPERLOOM_ENDPOINT_ARXIV_API"] = arxiv_url
    env["PAPERLOOM_ENDPOINT_ARXIV"] = arxiv_url
    # The processing after an import asks these too; the fake server answers
    # them "not here", and nothing leaves the machine.
    for name in ("CROSSREF", "OPENALEX", "DOI", "SEMANTIC_SCHOLAR"):
        env[f"PAPERLOOM_ENDPOINT_{name}"] = arxiv_url
    # A git https remote of its own, whose certificate git (and the token test) trust.
    import git_https
    git_server = git_https.GitHttps(os.path.join(home, "git-https"), "ana", "s3cret-token")
    env["GIT_SSL_CAINFO"] = git_server.ca_file
    # The keychain: an unlocked login keyring on this run's session bus, as a
    # signed-in desktop has; git tokens and the session are kept there.
    start_keyring(env, home)
    # Zotero's web API and its desktop connector, faked on the loopback interface.
    __import__("zotero_e2e").serve(env)
    __import__("export_e2e").serve(env)
    __import__("openreview_e2e").serve(env)
    __import__("alphaxiv_e2e").serve(env)
    __import__("servers_e2e").configure(env)
    __import__("mcp_e2e").configure(env)
    __import__("discover_e2e").configure(env)
    __import__("routines_e2e").configure(env)
    __import__("voice_e2e").serve(env)

    port = free_port()
    log = open(os.path.join(home, "driver.log"), "w")
    drv_proc = start_driver(port, env, log)
    # A program of the same build that this run did not start: it must outlive the run.
    bystander = start_bystander(binary)
    d = Driver(port)
    first_rows_ms = None
    try:
        if not wait_for(lambda: d.call("GET", "/status", timeout=2)["value"].get("ready"), timeout=15):
            print("WebKitWebDriver did not come up", file=sys.stderr)
            return 1
        started = time.monotonic()
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation"]}}}}
        d.session = d.call("POST", "/session", caps, timeout=90)["value"]["sessionId"]

        MAIN["handle"] = d.s("GET", "/window")
        session_file = os.path.join(home, ".local", "share", "paperloom", "windows.json")

        def first_start():
            first = wait_for(lambda: d.mode())
            check("an empty profile starts on the sign-in screen", first == "signedOut", repr(first))
            platform = d.invoke("app_platform")
            check("the start page loads and its first command answers", platform == {"ok": True, "value": "linux"}, repr(platform))
            print(f"# shown and answering after {time.monotonic() - started:.2f}s (session start included)")

            url = d.s("GET", "/url")
            check("the page comes from the embedded front end", url.startswith("paperloom-app://localhost/"), url)
            check("the window knows its label", d.execute("return window.__plWindow && window.__plWindow.label") == "main")
            scripts = d.execute("return [...document.scripts].map(s => s.src)")
            check("module scripts load from the application's scheme",
                  scripts and all(s.startswith("paperloom-app://localhost/") for s in scripts), repr(scripts))

            caps_answer = d.invoke("app_capabilities")
            check("app_capabilities answers through the bridge",
                  caps_answer.get("ok") and caps_answer["value"].get("platform") == "linux"
                  and len(caps_answer["value"]) == 23, repr(caps_answer))
            bad = d.invoke("window_set_mica")
            check("a missing argument is refused with the invalid-args text",
                  bad == {"ok": False, "error": "invalid args `enabled` for command `window_set_mica`: "
                                                "command window_set_mica missing required key enabled"}, repr(bad))
            unknown = d.invoke("no_such_command")
            check("an unknown command is answered as not found",
                  unknown == {"ok": False, "error": "Command no_such_command not found"}, repr(unknown))
            direct = d.execute("return typeof (window.webkit && window.webkit.messageHandlers"
                               " && window.webkit.messageHandlers.paperloom)")
            check("page scripts cannot post to the native handler themselves", direct == "undefined", repr(direct))

            # A file the page may read: one in the program's library folder
            # (a file elsewhere in the home is no page's to read).
            os.makedirs(library, exist_ok=True)
            blob = os.path.join(library, "bytes.bin")
            with open(blob, "wb") as f:
                f.write(bytes([65, 0, 255, 10]))
            read = d.execute_async(
                "const done = arguments[arguments.length - 1];"
                "window.pl.invoke('fs_read_binary', {filePath: arguments[0]}).then("
                "  v => done({bytes: v instanceof Uint8Array, value: Array.from(v)}), e => done({error: e}));", blob)
            check("a command's raw bytes reach the page as a Uint8Array",
                  read == {"bytes": True, "value": [65, 0, 255, 10]}, repr(read))
            os.remove(blob)

            fresh = d.invoke("window_take_fresh")
            check("the first window is not fresh", fresh == {"ok": True, "value": False}, repr(fresh))

            # An event pushed by the native side: the page watches the default library.
            os.makedirs(library, exist_ok=True)
            d.execute("window.__seen = []; for (const n of ['workspace:changed', 'app:new-window'])"
                      " window.pl.listen(n, (p) => window.__seen.push([n, JSON.stringify(p)]));")
            watching = d.invoke("workspace_watch", {"rootPath": library})
            check("the page watches the default library", watching.get("ok"), repr(watching))
            os.makedirs(os.path.join(library, "Paper-1"), exist_ok=True)
            time.sleep(0.6)
            with open(os.path.join(library, "Paper-1", "notes.md"), "w") as f:
                f.write("changed\n")
            seen = wait_for(lambda: d.execute(
                "return window.__seen.filter(e => e[0] === 'workspace:changed').map(e => e[1]).find(t => t.includes('\"Paper-1\"'))"), timeout=10)
            check("a watcher event reaches the page", bool(seen), repr(seen))

            # A page-to-page message goes out through the shell's event service and comes back.
            got = d.execute_async(
                "const done = arguments[arguments.length - 1];"
                "const off = window.pl.listen('pl:settings-changed', p => { off(); done(p); });"
                "window.pl.bridge.emit('pl:settings-changed', {from: 'main'});")
            check("an event emitted by the page reaches every window", got == {"from": "main"}, repr(got))

            # A second start hands its arguments to the running process.
            second = subprocess.run([binary, "--new-window"], env=env, capture_output=True, timeout=30)
            check("a second start exits at once", second.returncode == 0, second.stderr.decode(errors="replace")[-500:])
            handed = wait_for(lambda: d.execute(
                "return window.__seen.filter(e => e[0] === 'app:new-window').map(e => e[1])[0]"), timeout=10)
            check("the running window is asked to open a new window", handed == '"main"', repr(handed))
            saved = wait_for(lambda: open(session_file).read() if os.path.exists(session_file) else None, timeout=10)
            check("the page opened the new window and the session lists it", saved == '["main-2"]', repr(saved))

            opened = d.invoke("app_open_new_window", retry=False)
            check("a further main window opens", opened == {"ok": True, "value": None}, repr(opened))
            saved = wait_for(lambda: (lambda t: t if t == '["main-2","main-3"]' else None)(open(session_file).read()),
                             timeout=5)
            check("the window session lists both new windows", saved == '["main-2","main-3"]', repr(saved))

            # A local web server is an internal address for navigation, but its pages
            # get no application commands.
            class Page(BaseHTTPRequestHandler):
                def do_GET(self):
                    body = b"<!doctype html><title>local</title><p>a local server"
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)

                def log_message(self, *args):
                    pass

            server = ThreadingHTTPServer(("127.0.0.1", 0), Page)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            local = f"http://127.0.0.1:{server.server_address[1]}/"
            d.s("POST", "/url", {"url": local})
            check("a main window may show a local server's page", d.s("GET", "/url") == local)
            refused = d.execute_async(
                "const done = arguments[arguments.length - 1];"
                "document.addEventListener('pl:bridge-reply', e => done(JSON.parse(e.detail)));"
                "document.dispatchEvent(new CustomEvent('pl:bridge-call',"
                " {detail: JSON.stringify({id: 1, cmd: 'app_platform', args: {}})}));"
                "setTimeout(() => done('no answer'), 5000);")
            check("a local server's page is refused every command",
                  refused == {"id": 1, "ok": False, "error": "app commands aren't available in embedded webviews"},
                  repr(refused))
            server.shutdown()
            d.s("POST", "/url", {"url": "paperloom-app://localhost/index.html"})
            back = wait_for(lambda: d.mode())
            check("the window comes back to the application's page", bool(back), repr(back))

        # It ends on the sign-in screen, where the main road begins.
        area(d, "app_e2e", first_start, expect="signedOut", always=True)

        # Each file of steps runs on its own: an error ends only that file, and
        # the window is brought back to the workspace before the next one.
        root = area(d, "road_e2e", main_road, d, home, stand_in_url, arxiv_url)
        if only_names() and "road_e2e" not in only_names():
            # Files named alone start where the road leaves the window: signed
            # in, in a library of their own.
            root = area(d, "app_e2e", open_workspace, d, home, stand_in_url, always=True)
        area(d, "mcp_e2e", lambda: __import__("mcp_e2e").local_server(d, "Numbat"))
        area(d, "assistant_e2e", lambda: __import__("assistant_e2e").assistant(d, "Wombat"))
        area(d, "menus_e2e", lambda: __import__("menus_e2e").menus(d, home))
        area(d, "servers_e2e", lambda: __import__("servers_e2e").local_doors(d, env, root, binary))
        area(d, "app_e2e", tabs_and_devices, d, account_state)
        area(d, "document_e2e", lambda: __import__("document_e2e").highlight_drags(d))
        area(d, "document_e2e", lambda: __import__("document_e2e").document_page(d, home))
        area(d, "page_preview_e2e", lambda: __import__("page_preview_e2e").page_preview(d, home))
        area(d, "board_e2e", lambda: __import__("board_e2e").boards(d, home))
        area(d, "graph_e2e", lambda: __import__("graph_e2e").network_and_maps(d, home))
        area(d, "calendar_e2e", lambda: __import__("calendar_e2e").calendar(d, home))
        area(d, "routines_e2e", lambda: __import__("routines_e2e").routines(d, home))
        area(d, "terminal_e2e", lambda: __import__("terminal_e2e").terminal(d, home))
        area(d, "web_e2e", lambda: __import__("web_e2e").web_widget(d, home))
        area(d, "knowledge_base_e2e", lambda: __import__("knowledge_base_e2e").knowledge_base(d, home))
        area(d, "workspace_e2e", lambda: __import__("workspace_e2e").workspace_window(d, home))
        area(d, "notes_e2e", lambda: __import__("notes_e2e").notes_pages(d, home))
        area(d, "settings_e2e", lambda: __import__("settings_e2e").settings(d, home, git_server))
        area(d, "voice_e2e", lambda: __import__("voice_e2e").models(d, home))
        area(d, "voice_mode_e2e", lambda: __import__("voice_mode_e2e").voice_mode(d, home))
        area(d, "zotero_e2e", lambda: __import__("zotero_e2e").zotero(d, home))
        area(d, "note_import_e2e", lambda: __import__("note_import_e2e").note_import(d, home))
        area(d, "link_import_e2e", lambda: __import__("link_import_e2e").link_imports(d, home))
        area(d, "export_e2e", lambda: __import__("export_e2e").export(d, home))
        area(d, "share_e2e", lambda: __import__("share_e2e").share(d, home, account_state, stand_in_url))
        area(d, "openreview_e2e", lambda: __import__("openreview_e2e").forums(d))
        area(d, "alphaxiv_e2e", lambda: __import__("alphaxiv_e2e").account(d))
        area(d, "quick_entry_e2e", lambda: __import__("quick_entry_e2e").panel(d))
        area(d, "discover_e2e", lambda: __import__("discover_e2e").discover(d, home))

        def quit_and_start_again():
            quit_answer = d.invoke("app_quit", retry=False)
            check("app_quit answers before the process ends", quit_answer == {"ok": True, "value": None},
                  repr(quit_answer))
            quit_at = time.monotonic()
            gone = wait_for(lambda: not (own_processes(binary) - before), timeout=60)
            print(f"# the process ended {time.monotonic() - quit_at:.1f}s after app_quit")
            check("the process ends after app_quit", bool(gone))
            check("quitting keeps the window session", open(session_file).read() == '["main-2","main-3"]')
            try:
                d.call("DELETE", f"/session/{d.session}", timeout=10)
            except Exception:
                pass  # the browser is gone already
            d.session = None

            # The next start reopens the windows of the session.
            d.session = d.call("POST", "/session", caps, timeout=90)["value"]["sessionId"]
            MAIN["handle"] = d.s("GET", "/window")
            ready = wait_for(lambda: (lambda m: m if m == "workspace" else None)(d.mode()), timeout=30)
            check("the application starts again, still signed in, on its library", ready == "workspace", repr(d.mode()))
            labels = d.invoke("plugin:window|get_all_windows")
            # The quick-entry panel is built hidden at every start, beside them.
            check("the windows of the last session are open again",
                  labels.get("ok") and sorted(labels["value"]) == ["main", "main-2", "main-3", "quick-entry"], repr(labels))

        area(d, "app_e2e", quit_and_start_again)
        area(d, "openreview_e2e", lambda: __import__("openreview_e2e").after_restart(d))
        area(d, "assistant_e2e", lambda: __import__("assistant_e2e").after_restart(d))
        area(d, "settings_e2e", lambda: __import__("settings_e2e").after_restart(d))
        road = __import__("road_e2e")
        switch = {}

        def before_the_switch():
            last = d.invoke("app_get_last_root")
            switch["old_root"] = last.get("value") if last.get("ok") else None
            road.edited_note_kept(d, switch["old_root"])
            switch["tabs"] = road.before_switch(d, switch["old_root"])

        area(d, "road_e2e", before_the_switch)
        first_rows_ms = area(d, "app_e2e", big_library, d, home, binary)
        new_root = os.path.join(home, "Big Library")
        if only_names() and "app_e2e" not in only_names():
            # Without the big library's steps, the road switches to a library of its own.
            new_root = area(d, "road_e2e", road.switch_library, d, home)
        area(d, "road_e2e", lambda: road.after_switch(d, switch.get("old_root"), new_root, switch.get("tabs")))
        area(d, "road_e2e", road.quick_quits, d, binary, before)
        area(d, "road_e2e", road.edit_saved_at_quit, d, binary, before)
    except Exception:
        # Only the set-up outside every file's steps (the driver's session) ends here.
        import traceback
        check("the driver's session starts and the steps run", False, traceback.format_exc())
    finally:
        end_session(d, drv_proc)
        git_server.shutdown()
        # A run that stopped half-way leaves no program of its own behind.
        for pid in own_processes(binary) - before:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        alive = _proc_stat(bystander)
        check("a program of the same build that this run did not start is neither counted as its own nor ended by it",
              bool(alive) and alive[0] != "Z" and bystander not in own_processes(binary), repr(alive))
        try:
            os.kill(bystander, signal.SIGKILL)
        except ProcessLookupError:
            pass
        log.close()
        if FAILED:
            print(open(os.path.join(home, "driver.log")).read()[-4000:])
        shutil.rmtree(home, ignore_errors=True)
    # A crashed session's report and an update, in a home of their own, once this
    # run's program has ended: a second start beside it would join it.
    area(None, "diagnostics_e2e", lambda: __import__("diagnostics_e2e").diagnostics(binary), expect=None)
    # The page's own process killed under the window, in a program of its own
    # (a second start beside this run's would join it).
    area(None, "page_recovery_e2e", lambda: __import__("page_recovery_e2e").page_recovery(binary), expect=None)
    # A first library made with what the picker offers, in a fresh home.
    area(None, "first_library_e2e", lambda: __import__("first_library_e2e").first_library(binary), expect=None)
    # A repository on this computer picked as a clone's source and as a remote,
    # in a fresh home.
    area(None, "local_repository_e2e", lambda: __import__("local_repository_e2e").local_repository(binary), expect=None)
    # Forms typed into and clicked through the display's keyboard and pointer,
    # in a program of their own.
    area(None, "input_order_e2e", lambda: __import__("input_order_e2e").by_hand(binary), expect=None)
    # Files dragged from a window of another program with the display's pointer.
    area(None, "drop_e2e", lambda: __import__("drop_e2e").by_drag(binary), expect=None)
    if first_rows_ms is not None:
        print(f"# library of {BIG} papers: first rows painted in {first_rows_ms:.0f} ms")
    print("# per file (passed/failed): " + ", ".join(f"{name} {p}/{f}" for name, (p, f) in PER_FILE.items()))
    # A named file whose steps never ran (one that no run calls) fails the run.
    for name in os.environ.get("PAPERLOOM_E2E_ONLY", "").split(","):
        if name and name not in RAN:
            check(f"{name}, named in PAPERLOOM_E2E_ONLY, runs its steps", False, "no step of it ran")
    failing = [name for name, (_, f) in PER_FILE.items() if f]
    print(f"end-to-end: {PASSED} passed, {FAILED} failed" + (f" (failing files: {', '.join(failing)})" if failing else ""))
    return 0 if FAILED == 0 else 1


if __name__ == "__main__":
    # The area modules import their helpers from here: they share this run's counts.
    sys.modules.setdefault("app_e2e", sys.modules[__name__])
    sys.exit(main())
