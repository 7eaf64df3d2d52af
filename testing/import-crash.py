#!/usr/bin/env python3
"""The Zotero import of a local Zotero library and the Obsidian import of a vault,
killed with SIGKILL while they work. Each run is held at a pause point of its
work (a file it writes or copies into the library, chosen at random among
those a whole run passes), so every kill lands mid-operation; a kill counts
only when, frozen, the import was seen started and not finished (a paper or
the vault being built in the staging folder, not all papers in). After every
kill:

- every paper folder is whole: metadata.yaml, attachments.json, zotero.json,
  tags.yaml, annotations.json, notes.md and its PDF; no vault folder is among
  the notes unless it holds every note;
and after the next open a second import, run to its end, leaves each paper
once, with every file, tag and highlight, and the vault once in its own folder.

    testing/import-crash.py <paperloom-invoke>
"""
import json
import re
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

import yaml

INVOKE = sys.argv[1]
TRIALS = int(os.environ.get("PL_CRASH_TRIALS", "4"))
rng = random.Random(int(os.environ.get("PL_CRASH_SEED", "20261219")))
failures = []

ITEMS = 24          # Zotero items with a PDF, a table, a note, a tag and a highlight
TWINS = 4           # further items with the DOI of one of them (merged into it)
NOTES = 300         # notes of the vault


def fail(text):
    print("FAIL:", text, flush=True)
    failures.append(text)


work = tempfile.mkdtemp(prefix="pl-import-crash-")
home = os.path.join(work, "home")
os.makedirs(home)
env = dict(os.environ)
env.update({
    "HOME": home,
    "XDG_CONFIG_HOME": os.path.join(home, ".config"),
    "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
    "XDG_CACHE_HOME": os.path.join(home, ".cache"),
    "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
})


def invoke(name, args, timeout=120):
    r = subprocess.run([INVOKE, name, json.dumps(args)], env=env, capture_output=True, text=True, timeout=timeout)
    lines = r.stdout.strip().splitlines()
    return r.returncode, (json.loads(lines[-1]) if r.returncode == 0 and lines else None), r.stderr


def open_library(lib, when):
    code, answer, err = invoke("universe_lock_acquire", {"rootPath": lib, "force": True})
    if code != 0 or not (answer or {}).get("acquired"):
        fail(f"{when}: the library does not open: {err}")


def staged(lib, pid=None):
    """Entries of the staging folder, those of one writer when `pid` is given."""
    d = os.path.join(lib, ".paperloom", "staging")
    try:
        names = os.listdir(d)
    except FileNotFoundError:
        return []
    return [n for n in names if pid is None or n.startswith(f"{pid}-")]


def temporaries(lib):
    """Temporary files outside the staging folder (a killed note import's
    folder there waits, whole, for the next import of its source)."""
    found = []
    for dirpath, dirnames, filenames in os.walk(lib):
        if os.path.relpath(dirpath, lib) == ".paperloom" and "staging" in dirnames:
            dirnames.remove("staging")
        found += [os.path.join(dirpath, f) for f in filenames if ".tmp." in f]
    return found


def timed_run(name, args, started, finished):
    """Runs the command to its end; gives its answer, its whole time and the
    time from the moment `started(pid)` first held to the moment `finished()`
    first held (its working span)."""
    t0 = time.monotonic()
    proc = subprocess.Popen([INVOKE, name, json.dumps(args)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    begun = done = None
    while proc.poll() is None:
        if begun is None and started(proc.pid):
            begun = time.monotonic()
        if begun is not None and done is None and finished():
            done = time.monotonic()
        time.sleep(0.002)
    out, err = proc.communicate()
    end = time.monotonic()
    lines = out.strip().splitlines()
    answer = json.loads(lines[-1]) if proc.returncode == 0 and lines else None
    if answer is None:
        fail(f"{name}: {err.strip()}")
    return answer or {}, end - t0, (done or end) - (begun or t0)


PAUSE_REPORT = os.path.join(work, "pause-report")
PAUSE_TRACE = os.path.join(work, "pause-trace")


def traced_points(name, args, within):
    """The pause points a whole run of the command passes in the folder
    `within`, in order, each as "NAME#N" (its Nth arrival at NAME)."""
    if os.path.exists(PAUSE_TRACE):
        os.remove(PAUSE_TRACE)
    r = subprocess.run([INVOKE, name, json.dumps(args)], env=dict(env, PAPERLOOM_PAUSE_TRACE=PAUSE_TRACE),
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        fail(f"{name} (traced): {r.stderr.strip()}")
    counts, found = {}, []
    if os.path.exists(PAUSE_TRACE):
        for line in open(PAUSE_TRACE):
            point, _, where = line.rstrip("\n").partition("\t")
            counts[point] = counts.get(point, 0) + 1
            if point.startswith("atomic:") and (where == within or where.startswith(within + os.sep)):
                found.append(f"{point}#{counts[point]}")
        os.remove(PAUSE_TRACE)
    if not found:
        fail(f"{name}: a whole run passed no pause point in {within}")
    return found


def run_killed(name, args, point, in_progress):
    """Runs the command held at the pause point `point` (it reports its arrival
    there and waits), freezes it and kills it. True when the kill landed
    mid-operation (`in_progress(pid)` held, frozen); None when the run ended
    without reaching the point."""
    if os.path.exists(PAUSE_REPORT):
        os.remove(PAUSE_REPORT)
    held = dict(env, PAPERLOOM_PAUSE_AT=point, PAPERLOOM_PAUSE_REPORT=PAUSE_REPORT)
    proc = subprocess.Popen([INVOKE, name, json.dumps(args)], env=held, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while not (os.path.exists(PAUSE_REPORT) and open(PAUSE_REPORT).read().endswith("\n")):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            return None
        time.sleep(0.005)
    try:
        os.kill(proc.pid, signal.SIGSTOP)
    except ProcessLookupError:
        pass
    landed = proc.poll() is None and in_progress(proc.pid)
    proc.kill()
    proc.wait()
    return landed


# ---------------------------------------------------------------- the sources

def make_pdf(path, kilobytes):
    """A valid one-page PDF with an uncompressed stream, so that its copy takes a moment."""
    blob = bytes(rng.getrandbits(8) for _ in range(1024)) * kilobytes
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
        b"<< /Length 44 >>\nstream\nBT /F1 12 Tf 72 720 Td (Crash test) Tj ET\nendstream",
        b"<< /Length %d >>\nstream\n" % len(blob) + blob + b"\nendstream",
    ]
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
    with open(path, "wb") as f:
        f.write(out)


ZOTERO_SCHEMA = """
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
INSERT INTO settings VALUES ('account', 'userID', 42);
"""


def make_zotero(data):
    """A Zotero data folder: ITEMS papers, each with a PDF, a table, a note, a
    tag and a highlight; TWINS items sharing a paper's DOI, each with a tag."""
    os.makedirs(os.path.join(data, "storage"))
    db = sqlite3.connect(os.path.join(data, "zotero.sqlite"))
    db.executescript(ZOTERO_SCHEMA)
    next_id = [1]

    def type_id(name):
        row = db.execute("SELECT itemTypeID FROM itemTypes WHERE typeName = ?", (name,)).fetchone()
        if row:
            return row[0]
        return db.execute("INSERT INTO itemTypes (typeName) VALUES (?)", (name,)).lastrowid

    def field_id(name):
        row = db.execute("SELECT fieldID FROM fields WHERE fieldName = ?", (name,)).fetchone()
        if row:
            return row[0]
        return db.execute("INSERT INTO fields (fieldName) VALUES (?)", (name,)).lastrowid

    def item(kind, key, fields=()):
        iid = next_id[0]
        next_id[0] += 1
        db.execute("INSERT INTO items VALUES (?, ?, '2023-05-01 12:00:00', 1, ?, 1)", (iid, type_id(kind), key))
        for name, value in fields:
            db.execute("INSERT OR IGNORE INTO itemDataValues (value) VALUES (?)", (value,))
            vid = db.execute("SELECT valueID FROM itemDataValues WHERE value = ?", (value,)).fetchone()[0]
            db.execute("INSERT INTO itemData VALUES (?, ?, ?)", (iid, field_id(name), vid))
        return iid

    def tag(iid, name):
        db.execute("INSERT OR IGNORE INTO tags (name) VALUES (?)", (name,))
        tid = db.execute("SELECT tagID FROM tags WHERE name = ?", (name,)).fetchone()[0]
        db.execute("INSERT INTO itemTags VALUES (?, ?, 0)", (iid, tid))

    def stored(key, name):
        os.makedirs(os.path.join(data, "storage", key))
        return os.path.join(data, "storage", key, name)

    for i in range(ITEMS):
        p = item("journalArticle", f"PAPER{i:03d}", [("title", f"Crash paper {i}"), ("DOI", f"10.1/crash.{i}"),
                                                      ("date", "2021")])
        tag(p, f"topic-{i}")
        n = item("note", f"NOTE0{i:03d}")
        db.execute("INSERT INTO itemNotes VALUES (?, ?, ?, '')", (n, p, f"<p>Read paper {i}</p>"))
        make_pdf(stored(f"PDF00{i:03d}", "paper.pdf"), 768)
        a = item("attachment", f"PDF00{i:03d}")
        db.execute("INSERT INTO itemAttachments VALUES (?, ?, 0, 'application/pdf', 'storage:paper.pdf')", (a, p))
        h = item("annotation", f"ANNOT{i:03d}")
        db.execute("INSERT INTO itemAnnotations (itemID, parentItemID, type, text, comment, color, pageLabel, sortIndex,"
                   " position, isExternal) VALUES (?, ?, 1, ?, 'why', '#FFD400', '1', '00001', ?, 0)",
                   (h, a, f"highlight {i}", '{"pageIndex":0,"rects":[[72,700,144,720]]}'))
        with open(stored(f"DATA0{i:03d}", "results.csv"), "w") as f:
            f.write("".join(f"{i},{j}\n" for j in range(20000)))
        c = item("attachment", f"DATA0{i:03d}")
        db.execute("INSERT INTO itemAttachments VALUES (?, ?, 0, 'text/csv', 'storage:results.csv')", (c, p))
    for t in range(TWINS):
        i = t * (ITEMS // TWINS) + 1
        tw = item("journalArticle", f"TWIN0{t:03d}", [("title", f"Twin of {i}"), ("DOI", f"https://doi.org/10.1/CRASH.{i}")])
        tag(tw, f"twin-{t}")
    db.commit()
    db.close()


def paper_folders(lib):
    return sorted(e for e in os.listdir(lib) if not e.startswith(".") and e != "notes"
                  and os.path.isdir(os.path.join(lib, e)))


ZOTERO_FILES = ("metadata.yaml", "attachments.json", "zotero.json", "tags.yaml", "annotations.json", "notes.md")


def check_papers(lib, when, killed=False):
    """Every paper folder whole; gives {title: folder}. Right after a kill, a
    killed writer's temporary file may sit beside a whole file it was replacing
    (a twin's tags merged into a paper already in): the next open sweeps it,
    which the caller checks."""
    titles = {}
    for name in paper_folders(lib):
        folder = os.path.join(lib, name)
        missing = [f for f in ZOTERO_FILES + (f"{name}.pdf", "results.csv") if not os.path.isfile(os.path.join(folder, f))]
        if missing:
            fail(f"{when}: paper {name} lacks {missing}: it holds {sorted(os.listdir(folder))}")
            continue
        try:
            meta = yaml.safe_load(open(os.path.join(folder, "metadata.yaml")))
            att = json.load(open(os.path.join(folder, "attachments.json")))
            json.load(open(os.path.join(folder, "zotero.json")))
            json.load(open(os.path.join(folder, "annotations.json")))
        except (ValueError, yaml.YAMLError) as e:
            fail(f"{when}: paper {name} has a file that does not parse: {e}")
            continue
        title = meta.get("title")
        if title in titles:
            fail(f"{when}: {title!r} is in the library twice ({titles[title]}, {name})")
        titles[title] = name
        paths = sorted(a.get("path") for a in att.get("items", att if isinstance(att, list) else []) if a.get("path"))
        if paths != sorted([f"{name}.pdf", "results.csv"]):
            fail(f"{when}: paper {name} lists {paths}")
        extra = [f for f in os.listdir(folder) if f not in ZOTERO_FILES + (f"{name}.pdf", "results.csv", "fulltext.txt")
                 and not (killed and re.search(r"\.tmp\.\d+\.\d+$", f))]
        if extra:
            fail(f"{when}: paper {name} holds files twice or strays: {extra}")
    return titles


def check_complete(lib, when):
    titles = check_papers(lib, when)
    want = {f"Crash paper {i}" for i in range(ITEMS)}
    if set(titles) != want:
        fail(f"{when}: papers {sorted(set(titles) ^ want)} missing or unexpected")
    for t in range(TWINS):
        i = t * (ITEMS // TWINS) + 1
        folder = titles.get(f"Crash paper {i}")
        if folder is None:
            continue
        tags = yaml.safe_load(open(os.path.join(lib, folder, "tags.yaml"))).get("tags", [])
        if f"twin-{t}" not in tags or f"topic-{i}" not in tags:
            fail(f"{when}: paper {i} has the tags {tags}")
    for title, folder in titles.items():
        annotations = open(os.path.join(lib, folder, "annotations.json")).read()
        i = int(title.rsplit(" ", 1)[1])
        if f"zotero-ANNOT{i:03d}" not in annotations:
            fail(f"{when}: paper {i} lacks its highlight")
        if f"Read paper {i}" not in open(os.path.join(lib, folder, "notes.md")).read():
            fail(f"{when}: paper {i} lacks its note")


def zotero_runs(data):
    """Kill runs of the Zotero import; gives (kills that landed, trials)."""
    lib = os.path.join(work, "zotero-lib")

    def fresh():
        shutil.rmtree(lib, ignore_errors=True)
        os.makedirs(lib)
        open_library(lib, "zotero: first open")

    def args():
        return {"channel": "__CHANNEL__:1", "args": {"rootPath": lib, "source": "local", "dataDir": data}}

    def started(pid):
        return bool(staged(lib, pid)) or bool(paper_folders(lib))

    def in_progress(pid):
        # A paper being built, or not all of them in yet.
        return bool(staged(lib, pid)) or len(paper_folders(lib)) < ITEMS

    fresh()
    report, full, span = timed_run("zotero_import", args(), started,
                                   lambda: len(paper_folders(lib)) >= ITEMS and not staged(lib))
    if not report.get("ok") or report.get("imported") != ITEMS or report.get("skippedExisting") != TWINS:
        fail(f"zotero: a whole import: {report}")
    check_complete(lib, "zotero: a whole import")
    print(f"zotero: a whole import {full:.2f} s, its papers made in {span:.2f} s", flush=True)

    # Held at a file written or copied into the library, any but the last
    # fifth of them: the import is killed with part of its papers in.
    fresh()
    points = traced_points("zotero_import", args(), lib)
    points = points[:max(1, len(points) * 4 // 5)]
    print(f"zotero: held at one of {len(points)} points", flush=True)
    landed = 0
    for trial in range(TRIALS):
        when = f"zotero kill {trial}"
        fresh()
        point = rng.choice(points)
        killed = run_killed("zotero_import", args(), point, in_progress)
        if not killed:
            fail(f"{when}: held at {point}, the import was " + ("never there" if killed is None else "done"))
        before = check_papers(lib, when, killed=True)
        if killed:
            landed += 1
            print(f"{when}: killed at {point} with {len(before)} of {ITEMS} papers in", flush=True)
        open_library(lib, when)
        left = staged(lib) + temporaries(lib)
        if left:
            fail(f"{when}: left after the next open: {left}")
        code, report, err = invoke("zotero_import", args())
        if code != 0 or not report.get("ok") or report.get("failed"):
            fail(f"{when}: the next import: {report} {err}")
        elif report.get("imported") != ITEMS - len(before):
            fail(f"{when}: the next import made {report.get('imported')} papers, {len(before)} were in")
        check_complete(lib, f"{when}, after the next import")
    return landed, full


# ---------------------------------------------------------------- Obsidian

def make_vault(vault):
    for i in range(NOTES):
        folder = os.path.join(vault, "Daily", str(2020 + i % 5), f"{i % 12 + 1:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"Note {i}.md"), "w") as f:
            f.write(f"# Note {i}\n\nSee [[Note {(i + 1) % NOTES}]] and ![[pic {i % 10}.png]].\n" + "text " * 200)
    os.makedirs(os.path.join(vault, "assets"))
    for j in range(10):
        with open(os.path.join(vault, "assets", f"pic {j}.png"), "wb") as f:
            f.write(b"\x89PNG" + bytes(rng.getrandbits(8) for _ in range(20000)))
    os.makedirs(os.path.join(vault, ".obsidian"))
    with open(os.path.join(vault, ".obsidian", "app.json"), "w") as f:
        f.write("{}")


def notes_below(folder):
    return sum(1 for _, _, files in os.walk(folder) for f in files if f.endswith(".md"))


def obsidian_runs(vault):
    lib = os.path.join(work, "obsidian-lib")
    notes = os.path.join(lib, "notes")
    dest = os.path.join(notes, "Vault")
    options = {"convertWikilinks": True, "copyAttachments": True, "convertCalloutsAndMath": True,
               "stripComments": True, "mergeIntoPapers": False}
    args = {"channel": "__CHANNEL__:1", "args": {"vaultPath": vault, "rootPath": lib, "options": options}}

    def fresh():
        shutil.rmtree(lib, ignore_errors=True)
        os.makedirs(lib)
        open_library(lib, "obsidian: first open")

    def started(pid):
        return bool([n for n in staged(lib, pid) if "-import-" in n])

    def in_progress(pid):
        # The vault being built in the staging folder, not yet among the notes.
        return started(pid) and not os.path.exists(dest)

    fresh()
    answer, full, span = timed_run("obsidian_import", args, started, lambda: os.path.exists(dest))
    if answer.get("importedNotes") != NOTES or answer.get("destPath") != dest:
        fail(f"obsidian: a whole import: {answer}")
    print(f"obsidian: a whole import {full:.2f} s, its notes written in {span:.2f} s", flush=True)

    # Held at a note or attachment written into the staging folder, so the
    # vault is killed half built.
    fresh()
    points = traced_points("obsidian_import", args, os.path.join(lib, ".paperloom", "staging"))
    print(f"obsidian: held at one of {len(points)} points", flush=True)
    landed = 0
    for trial in range(TRIALS):
        when = f"obsidian kill {trial}"
        fresh()
        point = rng.choice(points)
        killed = run_killed("obsidian_import", args, point, in_progress)
        if not killed:
            fail(f"{when}: held at {point}, the import was " + ("never there" if killed is None else "done"))
        elif killed:
            landed += 1
            mine = [n for n in staged(lib) if "-import-" in n]
            written = sum(notes_below(os.path.join(lib, ".paperloom", "staging", n)) for n in mine)
            print(f"{when}: killed at {point} with {written} of {NOTES} notes written", flush=True)
        if os.path.isdir(notes):
            for name in os.listdir(notes):
                count = notes_below(os.path.join(notes, name))
                if count != NOTES:
                    fail(f"{when}: notes/{name} holds {count} of {NOTES} notes")
        open_library(lib, when)
        if temporaries(lib):
            fail(f"{when}: temporaries left after the next open: {temporaries(lib)}")
        code, answer, err = invoke("obsidian_import", args)
        if code != 0:
            fail(f"{when}: the next import: {err}")
            continue
        if killed:
            if answer.get("destPath") != dest or answer.get("replacedUnfinished") != 1:
                fail(f"{when}: the next import went to {answer.get('destPath')}, "
                     f"replacing {answer.get('replacedUnfinished')} unfinished")
        if answer.get("importedNotes") != NOTES or notes_below(answer.get("destPath", "")) != NOTES:
            fail(f"{when}: the next import holds {notes_below(answer.get('destPath', ''))} of {NOTES} notes")
        left = sorted(set(os.listdir(notes)) - {"Vault"}) if killed else []
        if left:
            fail(f"{when}: beside the vault's folder: {left}")
        if staged(lib):
            fail(f"{when}: staging left after the next import: {staged(lib)}")
    return landed, full


try:
    # Zotero's data lies where the program finds it itself: a typed data folder
    # is read only in the places a vault is (below).
    data = os.path.join(home, "Zotero")
    make_zotero(data)
    # The vault lies in a second library: a typed vault is read only inside a
    # library, the program's folders or a place picked in a dialog.
    shelf = os.path.join(work, "Shelf")
    os.makedirs(shelf, exist_ok=True)
    open_library(shelf, "the second library")
    vault = os.path.join(shelf, "Vault")
    make_vault(vault)
    z_landed, z_full = zotero_runs(data)
    o_landed, o_full = obsidian_runs(vault)
    print(f"{TRIALS} trials each; kills that landed mid-operation: Zotero import {z_landed} of {TRIALS}, "
          f"Obsidian import {o_landed} of {TRIALS}; whole runs {z_full:.2f} s and {o_full:.2f} s", flush=True)
    if z_landed != TRIALS or o_landed != TRIALS:
        fail("a kill did not land mid-operation in one of the imports")
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("ok")
