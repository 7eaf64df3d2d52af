"""The Zotero integration in the real application: the Import page's Zotero
section reads a local Zotero data folder (a real zotero.sqlite with a stored PDF,
a note, a tag and a highlight) into the library; the web key test asks the fake
Zotero web API (the stateful fake of the unit tests, as a program of its own);
a two-way sync from Settings → Integrations sends a linked paper's edited title
to it; "Send to Zotero" on a Library selection reaches a fake Zotero connector.
The fakes answer on the loopback interface (called from app_e2e.main, which
starts them before the application)."""
import atexit
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from app_e2e import check, shot, wait_for, in_workspace
from pdf_fixture import text_pdf

ITEM_KEY = "QUOKKA01"
ATTACHMENT_KEY = "QKPDF001"
TITLE = "Burrows of the Rottnest Quokka"
DATE_STORED = "2021-03-00 March 2021"
# Words in angle brackets, escaped in the note's HTML, are words the reader wrote.
NOTE_HTML = "<p>Dig <b>deeper</b> near the lighthouse; compare with &lt;baseline&gt; runs.</p>"


class FakeZotero(BaseHTTPRequestHandler):
    """The web API's item listing for user 55 with the key "good-key", and the desktop connector."""
    saved = []  # the bodies of /connector/saveItems
    web_calls = []  # (path, Zotero-API-Key header)

    def _answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/connector/ping"):
            return self._answer(200, b"Zotero is running", [("Content-Type", "text/plain")])
        if self.path.startswith("/users/"):
            FakeZotero.web_calls.append((self.path, self.headers.get("Authorization"), self.headers.get("Zotero-API-Version")))
            if not self.path.startswith("/users/55/items"):
                return self._answer(403, b"Forbidden")
            if self.headers.get("Authorization") != "Bearer good-key":
                return self._answer(403, b"Invalid key")
            return self._answer(200, b"[]", [("Content-Type", "application/json"), ("Total-Results", "42")])
        return self._answer(404, b"Not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if self.path == "/connector/ping":
            return self._answer(200, b"Zotero is running")
        if self.path == "/connector/saveItems":
            try:
                FakeZotero.saved.append(json.loads(body))
            except ValueError:
                return self._answer(400, b"bad json")
            return self._answer(201, b"")
        return self._answer(404, b"Not found")

    def log_message(self, *args):
        pass


WEB_ITEM = "ECHIDNA1"
WEB_TITLE = "Spines of the Short-beaked Echidna"
WEB_API = {"url": None, "proc": None}


def _stop(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def start_web_fake():
    """The web API: user 55, key "good-key", one article; None when the program is not built."""
    program = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[1]))), "testing",
                           "paperloom_fake_zotero_web")
    if not os.path.exists(program):
        return None
    folder = tempfile.mkdtemp(prefix="paperloom-zotero-web-")
    atexit.register(shutil.rmtree, folder, True)
    library = os.path.join(folder, "library.json")
    with open(library, "w", encoding="utf-8") as f:
        json.dump([{"key": WEB_ITEM, "itemType": "journalArticle", "title": WEB_TITLE, "date": "2019",
                    "publicationTitle": "Monotreme Letters", "abstractNote": "", "url": "", "DOI": "",
                    "creators": [{"creatorType": "author", "firstName": "Tachy", "lastName": "Glossus"}],
                    "tags": [{"tag": "monotremes"}], "collections": []}], f)
    proc = subprocess.Popen([program, "55", "good-key", library], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    atexit.register(_stop, proc)
    WEB_API["url"] = proc.stdout.readline().strip()
    WEB_API["proc"] = proc
    return WEB_API["url"]


def serve(env):
    """Starts the fakes and points the application's Zotero endpoints at them."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), FakeZotero)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}"
    env["PAPERLOOM_ENDPOINT_ZOTERO_API"] = start_web_fake() or url
    env["PAPERLOOM_ENDPOINT_ZOTERO_CONNECTOR"] = url
    return server


def retype(d, css, text):
    """Puts `text` in a field the page holds the value of, by keys the page hears.

    The driver's clear empties a field without an input event, so a redraw before
    the first key puts the old text back and the new text lands after it: the old
    text is taken away with Backspace instead."""
    old = d.execute("const e = document.querySelector(arguments[0]); return e ? e.value : ''", css) or ""
    d.type(css, "\ue003" * len(old) + text, clear=False)


def web_patches():
    if not WEB_API["url"]:
        return []
    with urllib.request.urlopen(WEB_API["url"] + "/__fake/patches", timeout=5) as r:
        return json.loads(r.read())


SCHEMA = """
CREATE TABLE libraries (libraryID INTEGER PRIMARY KEY, type TEXT NOT NULL, editable INT NOT NULL DEFAULT 1);
CREATE TABLE groups (groupID INTEGER PRIMARY KEY, libraryID INT NOT NULL UNIQUE, name TEXT);
CREATE TABLE settings (setting TEXT, key TEXT, value, PRIMARY KEY (setting, key));
CREATE TABLE itemTypes (itemTypeID INTEGER PRIMARY KEY, typeName TEXT);
CREATE TABLE fields (fieldID INTEGER PRIMARY KEY, fieldName TEXT);
CREATE TABLE items (itemID INTEGER PRIMARY KEY, itemTypeID INT NOT NULL, dateAdded TEXT, libraryID INT NOT NULL,
                    key TEXT NOT NULL, version INT);
CREATE TABLE deletedItems (itemID INTEGER PRIMARY KEY, dateDeleted TEXT);
CREATE TABLE itemDataValues (valueID INTEGER PRIMARY KEY, value UNIQUE);
CREATE TABLE itemData (itemID INT, fieldID INT, valueID INT, PRIMARY KEY (itemID, fieldID));
CREATE TABLE creatorTypes (creatorTypeID INTEGER PRIMARY KEY, creatorType TEXT);
CREATE TABLE creators (creatorID INTEGER PRIMARY KEY, firstName TEXT, lastName TEXT, fieldMode INT);
CREATE TABLE itemCreators (itemID INT, creatorID INT, creatorTypeID INT, orderIndex INT);
CREATE TABLE tags (tagID INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE itemTags (itemID INT, tagID INT, type INT);
CREATE TABLE itemAttachments (itemID INTEGER PRIMARY KEY, parentItemID INT, linkMode INT, contentType TEXT, path TEXT);
CREATE TABLE itemNotes (itemID INTEGER PRIMARY KEY, parentItemID INT, note TEXT, title TEXT);
CREATE TABLE collections (collectionID INTEGER PRIMARY KEY, collectionName TEXT NOT NULL, parentCollectionID INT,
                          libraryID INT, key TEXT NOT NULL);
CREATE TABLE collectionItems (collectionID INT, itemID INT, orderIndex INT DEFAULT 0);
CREATE TABLE itemAnnotations (itemID INTEGER PRIMARY KEY, parentItemID INT NOT NULL, type INTEGER NOT NULL,
                              authorName TEXT, text TEXT, comment TEXT, color TEXT, pageLabel TEXT,
                              sortIndex TEXT NOT NULL, position TEXT NOT NULL, isExternal INT NOT NULL);
INSERT INTO libraries (libraryID, type) VALUES (1, 'user');
INSERT INTO creatorTypes VALUES (1, 'author'), (2, 'editor');
INSERT INTO itemTypes VALUES (1, 'journalArticle'), (2, 'attachment'), (3, 'note'), (4, 'annotation');
INSERT INTO fields VALUES (1, 'title'), (2, 'date'), (3, 'DOI'), (4, 'publicationTitle'), (5, 'abstractNote');
"""


def write_data_dir(folder):
    """A Zotero data folder as the desktop program leaves it, with its database in WAL mode."""
    os.makedirs(os.path.join(folder, "storage", ATTACHMENT_KEY), exist_ok=True)
    # The folders Zotero keeps beside its storage.
    for beside in ("styles", "translators", "locate"):
        os.makedirs(os.path.join(folder, beside), exist_ok=True)
    with open(os.path.join(folder, "storage", ATTACHMENT_KEY, "quokka.pdf"), "wb") as f:
        f.write(text_pdf(3, TITLE))
    db = sqlite3.connect(os.path.join(folder, "zotero.sqlite"))
    db.executescript(SCHEMA)
    values = {}

    def item(item_id, type_id, key, fields=()):
        db.execute("INSERT INTO items VALUES (?, ?, '2023-05-01 12:00:00', 1, ?, 1)", (item_id, type_id, key))
        for field_id, value in fields:
            if value not in values:
                values[value] = len(values) + 1
                db.execute("INSERT INTO itemDataValues VALUES (?, ?)", (values[value], value))
            db.execute("INSERT INTO itemData VALUES (?, ?, ?)", (item_id, field_id, values[value]))

    # Zotero stores a date as its sortable head and the text as typed.
    item(1, 1, ITEM_KEY, [(1, TITLE), (2, DATE_STORED), (3, "10.5555/quokka.2021"), (4, "Journal of Marsupials")])
    db.execute("INSERT INTO creators VALUES (1, 'Ada', 'Wombat', 0)")
    db.execute("INSERT INTO itemCreators VALUES (1, 1, 1, 0)")
    db.execute("INSERT INTO tags VALUES (1, 'marsupials')")
    db.execute("INSERT INTO itemTags VALUES (1, 1, 0)")
    item(2, 2, ATTACHMENT_KEY, [(1, "Full Text PDF")])
    db.execute("INSERT INTO itemAttachments VALUES (2, 1, 0, 'application/pdf', 'storage:quokka.pdf')")
    item(3, 3, "QKNOTE01")
    db.execute("INSERT INTO itemNotes VALUES (3, 1, ?, '')", (NOTE_HTML,))
    item(4, 4, "QKANN001")
    position = json.dumps({"pageIndex": 0, "rects": [[72, 690, 330, 712]]})
    db.execute("INSERT INTO itemAnnotations VALUES (4, 2, 1, 'Ada', 'Quokkas dig burrows', 'the key finding',"
               " '#ffd400', '1', '00000|000100|00080', ?, 0)", (position,))
    db.execute("INSERT INTO collections VALUES (1, 'Fieldwork', NULL, 1, 'COLL0001')")
    db.execute("INSERT INTO collectionItems VALUES (1, 1, 0)")
    db.execute("INSERT INTO collections VALUES (2, 'Burrows', 1, 1, 'COLL0002')")
    db.execute("INSERT INTO collectionItems VALUES (2, 1, 0)")
    db.commit()
    db.execute("PRAGMA journal_mode = WAL")
    db.close()


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def zotero(d, home):
    """The local import from the Import page, the web key test, and sending a paper to Zotero desktop."""
    if not in_workspace(d, "the Zotero checks"):
        return
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    if not root:
        check("the open library is known (Zotero)", False, repr(last))
        return
    # Where Zotero keeps its data unless told otherwise: the program finds it
    # there itself and may read it without a dialog.
    data_dir = os.path.join(home, "Zotero")
    write_data_dir(data_dir)
    # A copy in a folder the program never offered nor the researcher picked.
    typed = os.path.join(home, "Zotero copy")
    shutil.copytree(data_dir, typed)
    # Zotero keeps its database open while it runs, here in the middle of a write
    # it has not committed: the import reads a copy and changes nothing.
    keeper = sqlite3.connect(os.path.join(data_dir, "zotero.sqlite"), isolation_level=None)
    keeper.execute("BEGIN IMMEDIATE")
    keeper.execute("UPDATE items SET version = 2 WHERE itemID = 1")

    d.click_found("[...document.querySelectorAll('.nav-item')].find(b => b.textContent.trim() === 'Import')")
    d.find("#import-zotero", timeout=30)
    # Typed, the copy is refused, saying to choose the folder.
    d.type("#zotero-data-dir", typed)
    d.click("#zotero-test-local")
    refused = wait_for(lambda: d.execute(
        "const r = document.getElementById('zotero-test-result'); return r && !/Testing/.test(r.textContent) && r.textContent"), timeout=30)
    check("a typed Zotero folder outside the allowed places is refused with what to do",
          bool(refused) and "Choose\u2026" in refused and typed in refused and "Found" not in refused, repr(refused))
    check("the Zotero pane offers Choose\u2026 beside the data folder",
          d.execute("const b = document.getElementById('zotero-data-dir-choose'); return b && b.textContent") == "Choose\u2026")
    # With the field empty, the detected folder is used.
    retype(d, "#zotero-data-dir", "")
    placeholder = d.execute("return document.querySelector('#zotero-data-dir').placeholder")
    check("the field offers the detected Zotero folder", placeholder == data_dir, repr(placeholder))
    d.click("#zotero-test-local")
    tested = wait_for(lambda: (lambda t: t if t and t != refused else None)(d.execute(
        "const r = document.getElementById('zotero-test-result'); return r && !/Testing/.test(r.textContent) && r.textContent")), timeout=30)
    # Every row of items counts (the paper, its PDF, its note and its highlight), as Zotero's own count does,
    # and the text says so, so that the number is not read as papers.
    check("the data folder test counts its items and attachments",
          tested == "Found 4 Zotero entries (papers, attachments, notes and highlights together), 1 of them an attachment.", repr(tested))

    d.click("#zotero-import-start")
    done = wait_for(lambda: d.execute(
        "const r = document.getElementById('zotero-import-report') || document.getElementById('zotero-import-error');"
        " return r && r.id + ': ' + r.textContent"), timeout=120)
    check("the import from the Import page ends with its report", bool(done) and done.startswith("zotero-import-report"), repr(done))
    keeper.execute("ROLLBACK")
    keeper.close()
    shot(d, "zotero-import")

    # The paper folder: the PDF, the link to the Zotero item, the note and the highlight.
    folder = None
    for name in os.listdir(root):
        link = read_json(os.path.join(root, name, "zotero.json"))
        if link and ITEM_KEY in json.dumps(link):
            folder = os.path.join(root, name)
            break
    check("the Zotero item became a paper folder linked to it", bool(folder), repr(sorted(os.listdir(root))))
    if folder:
        files = sorted(os.listdir(folder))
        check("its stored PDF was copied into the paper folder", any(f.endswith(".pdf") for f in files), repr(files))
        notes = open(os.path.join(folder, "notes.md"), encoding="utf-8").read() if "notes.md" in files else ""
        check("its note is in notes.md", "deeper" in notes and "lighthouse" in notes, repr(notes[:400]))
        tags = open(os.path.join(folder, "tags.yaml"), encoding="utf-8").read() if "tags.yaml" in files else ""
        check("its tag is in tags.yaml", "marsupials" in tags, repr(tags))
        ann = read_json(os.path.join(folder, "annotations.json")) or {}
        hls = ann.get("highlights") or []
        ok = (len(hls) == 1 and hls[0].get("id") == "zotero-QKANN001" and hls[0].get("quote") == "Quokkas dig burrows"
              and hls[0].get("comment") == "the key finding" and (hls[0].get("areas") or [{}])[0].get("pageIndex") == 0)
        check("its highlight is in annotations.json in the stored form", ok, repr(ann)[:500])
        if ok:
            area = hls[0]["areas"][0]
            # 72 pt of 612 is 11.76 %; the top is measured from the page's top: (792 - 712) / 792.
            check("the highlight's area is in percent of the page", abs(area["left"] - 11.76) < 0.1 and abs(area["top"] - 10.1) < 0.1,
                  repr(area))
        meta = open(os.path.join(folder, "metadata.yaml"), encoding="utf-8").read() if "metadata.yaml" in files else ""
        check("its metadata came along", "10.5555/quokka.2021" in meta and "Wombat" in meta, repr(meta[:400]))
        # The date as typed is kept, and the year is read from Zotero's sortable head.
        check("the stored date keeps its text and gives the year",
              bool(re.search(r"(?m)^published: \"?March 2021\"?$", meta)) and bool(re.search(r"(?m)^year: 2021$", meta)), repr(meta[:400]))
        check("the escaped words of the note are stored as written", "compare with <baseline> runs." in notes, repr(notes[:400]))

    # The collections became folders of the notes tree, the sub-collection inside its parent, each with a link to the paper.
    for rel in ("notes/Fieldwork", "notes/Fieldwork/Burrows"):
        place = os.path.join(root, rel)
        links = sorted(f for f in os.listdir(place) if f.endswith(".paperlink")) if os.path.isdir(place) else []
        target = read_json(os.path.join(place, links[0])) if links else None
        check(f"the collection folder {rel} holds a link to the paper",
              len(links) == 1 and bool(folder) and (target or {}).get("paperId") == os.path.basename(folder or ""), repr(links))

    # A second import merges into the same paper instead of making another.
    before = sorted(os.listdir(root))
    d.click("#zotero-import-start")
    again = wait_for(lambda: d.execute(
        "const r = document.querySelector('#zotero-import-report dl'); if (!r) return null;"
        " const m = [...r.querySelectorAll('div')].find(x => x.querySelector('dt').textContent === 'Merged into existing');"
        " return m && m.querySelector('dd').textContent === '1' && 'merged'"), timeout=120)
    check("importing again merges into the linked paper", again == "merged" and sorted(os.listdir(root)) == before,
          repr((again, sorted(set(os.listdir(root)) ^ set(before)))))

    # The web key test asks the web API with the typed user id and key (nothing saved).
    retype(d, "#zotero-user-id", "55")
    retype(d, "#zotero-api-key", "wrong-key")
    d.click("#zotero-test-web")
    refused = wait_for(lambda: d.execute(
        "const r = document.getElementById('zotero-test-result'); return r && !/Testing/.test(r.textContent) && r.textContent"), timeout=30)
    check("a refused web key says so", bool(refused) and "Zotero refused the API key" in refused, repr(refused))
    # The button is clicked once both fields hold exactly what was typed and it is enabled.
    for _ in range(3):
        retype(d, "#zotero-user-id", "55")
        retype(d, "#zotero-api-key", "good-key")
        if wait_for(lambda: d.execute(
                "const u = document.getElementById('zotero-user-id'), k = document.getElementById('zotero-api-key'),"
                " b = document.getElementById('zotero-test-web');"
                " return u && u.value === '55' && k && k.value === 'good-key' && b && !b.disabled"), timeout=5):
            break
    d.click("#zotero-test-web")
    works = wait_for(lambda: d.execute(
        "const r = document.getElementById('zotero-test-result'); return r && /The key works/.test(r.textContent) && r.textContent"), timeout=30)
    if not works:
        works = ("not this answer", d.execute("const r = document.getElementById('zotero-test-result'); return r && r.textContent"))
    if WEB_API["url"]:
        # The fake refuses a request without the key or the API version.
        check("a good web key finds the library's items", works == "The key works: 1 items in the library.", repr(works))
    else:
        check("a good web key finds the library's items", works == "The key works: 42 items in the library.", repr(works))
        check("the test asks the web API with the key and the API version",
              bool(FakeZotero.web_calls) and FakeZotero.web_calls[-1][1:] == ("Bearer good-key", "3"), repr(FakeZotero.web_calls))
    d.click("#zotero-ping")
    running = wait_for(lambda: d.execute(
        "const r = document.getElementById('zotero-test-result'); return r && /running/.test(r.textContent) && r.textContent"), timeout=30)
    check("the connector test finds Zotero desktop", running == "Zotero desktop is running and answers.", repr(running))
    shot(d, "zotero-settings")

    # The imported paper is in the Library; opened, its Zotero highlight is on its page.
    from document_e2e import doc_sel, import_pdf, open_paper_tab
    if folder:
        paper = os.path.basename(folder)
        opened = open_paper_tab(d, paper)
        check("the paper imported from Zotero is listed in the Library", opened is not None)
        if opened is not None:
            drawn = wait_for(lambda: d.execute(
                "return document.querySelectorAll(arguments[0] + \" .page[data-page-number='1'] .pl-hl\").length", doc_sel(paper)), timeout=60)
            check("its Zotero highlight is drawn on its page", bool(drawn), repr(drawn))
            shot(d, "zotero-highlight")
            d.execute("const b = document.querySelector('[role=tab][aria-selected=true] .tab-close'); if (b) b.click();")
        zotero_paper_in_library(d, folder)

    # Sending a paper made here to Zotero desktop: the Library's selection bar.
    paper_id, _, answer = import_pdf(d, root, pages=2, title="Wallaby Travel Diaries")
    check("a paper for sending to Zotero is in the library", bool(paper_id), repr(answer)[:300])
    if not paper_id:
        return
    d.click("#nav-all-documents")
    row = f".paper-row[data-paper-id='{paper_id}'] .c-check input"
    d.find(row, timeout=30)
    d.click(row)
    d.click("#bulk-zotero")
    sent = wait_for(lambda: next((b for b in FakeZotero.saved
                                  if any(i.get("title") == "Wallaby Travel Diaries" for i in b.get("items", []))), None), timeout=30)
    check("Send to Zotero hands the selected paper to the Zotero connector", bool(sent), repr(FakeZotero.saved)[:400])
    notice = wait_for(lambda: d.execute(
        "return [...document.querySelectorAll('body *')].some(e => e.children.length === 0 && e.textContent === 'Sent 1 to Zotero')"), timeout=15)
    check("the application says the paper was sent", bool(notice))
    d.execute("document.querySelector('.paper-row .c-check input:checked')?.click()")
    time.sleep(0.2)
    zotero_sync(d, root)


def zotero_paper_in_library(d, folder):
    """The Library row shows the year of the stored date; the paper's notes read as the note was written."""
    from notes_e2e import CONTEXT_MENU
    paper = os.path.basename(folder)
    row = f".paper-row[data-paper-id='{paper}']"
    d.click("#nav-all-documents")
    year = wait_for(lambda: d.execute("const y = document.querySelector(arguments[0] + ' .c-year'); return y && y.textContent", row), timeout=30)
    check("the Library lists the imported paper with the year of its stored date", year == "2021", repr(year))
    menu = d.execute(CONTEXT_MENU, row, "Open notes")
    notes = os.path.join(folder, "notes.md")
    editor = f'.note-page[data-note-path="{notes}"] .cm-content'
    opened = wait_for(lambda: d.execute("return !!document.querySelector(arguments[0])", editor), timeout=20)
    check("Open notes opens the imported paper's notes", menu == "ok" and bool(opened), repr(menu))
    if not opened:
        return
    d.on(editor, "arguments[0].dispatchEvent(new KeyboardEvent('keydown', {key: 'e', code: 'KeyE', ctrlKey: true, bubbles: true}))")
    shown = wait_for(lambda: d.execute(
        "const r = document.querySelector('.page-slot:not([hidden]) [data-testid=note-reading]') || document.querySelector('[data-testid=note-reading]');"
        " return r && r.textContent.includes('lighthouse') && r.textContent"), timeout=15)
    check("the Read view shows the note's words in angle brackets as written",
          bool(shown) and "compare with <baseline> runs." in shown, repr(shown))
    shot(d, "zotero-note-reading")
    d.execute("const b = document.querySelector('[role=tab][aria-selected=true] .tab-close'); if (b) b.click();")


def zotero_sync(d, root):
    """Settings → Integrations: a two-way web sync links the web item to a paper; the
    paper's title edited in its folder reaches Zotero as a PATCH with "Sync now"."""
    from settings_e2e import open_settings
    check("the fake Zotero web API program runs", bool(WEB_API["url"]))
    if not WEB_API["url"]:
        return
    open_settings(d, "integrations")
    try:
        zotero_sync_steps(d, root)
    finally:
        # Also after a failed step: the dialog open over the page would stop every later file.
        close_settings(d)


def zotero_sync_steps(d, root):
    from settings_e2e import choose
    d.find("#zotero-sync-now", timeout=30)
    # The Import page behind the dialog has a connection form of its own.
    d.click_found("document.querySelectorAll('#settings-dialog input[name^=zotero-source]')[1]")
    retype(d, "#settings-dialog #zotero-user-id", "55")
    retype(d, "#settings-dialog #zotero-api-key", "good-key")
    d.click("#settings-dialog #zotero-save")
    ready = wait_for(lambda: d.execute("const b = document.getElementById('zotero-sync-now'); return b && !b.disabled"), timeout=30)
    check("Sync now is offered once the web library is saved", bool(ready))
    choose(d, "#zotero-sync-mode", "two_way")
    d.click("#zotero-sync-save")
    wait_for(lambda: d.execute("const b = document.getElementById('zotero-sync-save'); return b && b.disabled"), timeout=15)
    report = lambda: d.execute("const r = document.querySelector('.zotero-sync-report');"
                               " const b = document.getElementById('zotero-sync-now');"
                               " return r && b && !b.disabled && r.textContent")
    d.click("#zotero-sync-now")
    first = wait_for(report, timeout=120)
    check("the first sync reports and imports the web item", bool(first) and "1 imported" in first, repr(first))
    folder = None
    for name in os.listdir(root):
        link = read_json(os.path.join(root, name, "zotero.json"))
        if link and link.get("key") == WEB_ITEM:
            folder = os.path.join(root, name)
    check("the web item is a paper linked to it", bool(folder))
    if not folder:
        return
    meta_path = os.path.join(folder, "metadata.yaml")
    meta = open(meta_path, encoding="utf-8").read()
    edited = re.sub(r"(?m)^title: .*$", 'title: "Spines of the Echidna, Revised"', meta, count=1)
    with open(meta_path, "w", encoding="utf-8") as f:
        f.write(edited)
    d.click("#zotero-sync-now")
    second = wait_for(lambda: (lambda t: t if t and t != first else None)(report()), timeout=120)
    check("the second sync reports one item sent", bool(second) and "1 sent to Zotero" in second, repr(second))
    patches = wait_for(lambda: web_patches() or None, timeout=15) or []
    check("the fake Zotero received the PATCH with the new title only",
          patches == [[WEB_ITEM, {"title": "Spines of the Echidna, Revised"}]], repr(patches))
    shot(d, "zotero-sync")


def close_settings(d):
    d.click("#settings-close")
    gone = wait_for(lambda: d.execute("return !document.getElementById('settings-dialog')"), timeout=15)
    check("the settings dialog closes after the sync", bool(gone))