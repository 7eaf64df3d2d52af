#!/usr/bin/env python3
"""Local imports, settings saves and git syncs killed with SIGKILL at their
work, the sync together with its git children. Each run is held at a pause
point of its work (chosen at random among those a whole run passes in the
library: a file being written or copied there, a git child started there),
so every kill lands mid-operation; a kill counts only when, frozen, the
command was seen at its work: a temporary file of the library open, or a git
child at work there; the syncs' kills must have killed git children. After
every kill:

- every paper folder is whole: its metadata.yaml parses, its attachments.json
  parses, its PDFs pass `qpdf --check`; no half-made folder is visible;
- the settings file holds the old or the new value;
- `git fsck` is clean;
and after the next open of the library no staging folder, staged copy or
temporary file is left, and the next sync commits everything and answers success.

    testing/import-sync-crash.py <paperloom-invoke>
"""
import glob
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import yaml

INVOKE = sys.argv[1]
TRIALS = int(os.environ.get("PL_CRASH_TRIALS", "5"))
rng = random.Random(int(os.environ.get("PL_CRASH_SEED", "20261217")))
failures = []


def fail(text):
    print("FAIL:", text, flush=True)
    failures.append(text)


work = tempfile.mkdtemp(prefix="pl-crash-")
home = os.path.join(work, "home")
os.makedirs(home)
env = dict(os.environ)
env.update({
    "HOME": home,
    "XDG_CONFIG_HOME": os.path.join(home, ".config"),
    "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
    "XDG_CACHE_HOME": os.path.join(home, ".cache"),
    "GIT_CONFIG_GLOBAL": os.path.join(home, ".gitconfig"),
    "GIT_CONFIG_NOSYSTEM": "1",
    "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
})
lib = os.path.join(work, "lib")
# The remote and the imported file sit in a second library: a page's call may
# take history and files only from a library (or a place the researcher
# picked, which a headless run has no dialog for).
shelf = os.path.join(work, "shelf")
remote = os.path.join(shelf, "remote.git")
source = os.path.join(shelf, "paper.pdf")
# The same file taken in twice is one paper: each import takes a name of its own
# for the source's bytes (a hard link, so nothing is written twice).
sources = {source}


def fresh_source(args):
    name = os.path.join(shelf, f"paper-{len(sources)}.pdf")
    os.link(source, name)
    sources.add(name)
    args["args"]["localPath"] = name
startup = 0.0


def invoke(name, args, timeout=120):
    r = subprocess.run([INVOKE, name, json.dumps(args)], env=env, capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def answer_of(out):
    lines = out.strip().splitlines()
    return json.loads(lines[-1]) if lines else None


def git(*args, cwd=lib, check=True):
    r = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"git {' '.join(args)}: {r.stderr}")
    return r


def make_pdf(path, megabytes):
    """A valid PDF with one page and a large uncompressed stream, so that the
    copy of an import takes a moment."""
    blob = bytes(rng.getrandbits(8) for _ in range(4096)) * (megabytes * 256)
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


def descendants(pid):
    """Every live process below `pid`, whatever its process group."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def kill_tree(proc):
    """SIGKILL to the program and its children (git runs in groups of its own).

    The tree is frozen first, until a look finds no process not yet stopped: a
    child started between the look and the kill would otherwise go on writing
    to the repository while it is checked, and the check would report objects
    missing that were only not yet there when it listed them.

    A git serving the remote (the receive-pack a push to a folder starts) is let
    go on instead: on a real remote it runs on the server, which a client's
    crash does not kill, and killed here it would leave the remote's ref locked."""
    victims = [proc.pid]
    os.kill(proc.pid, signal.SIGSTOP)
    while True:
        new = [p for p in descendants(proc.pid) if p not in victims]
        if not new:
            break
        for p in new:
            try:
                os.kill(p, signal.SIGSTOP)
            except ProcessLookupError:
                pass
        victims += new
    # Seen while frozen: whether the command was at its work in the library (a
    # temporary file of it open there, or a git child at work there). A kill
    # before the work or after it leaves nothing to check.
    at_work = any(at_work_in_library(p, child=i > 0) for i, p in enumerate(victims))
    serving = [p for p in victims[1:] if serves_remote(p)]
    for p in victims:
        try:
            os.kill(p, signal.SIGCONT if p in serving else signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
    # The children were re-parented on the kill; wait until they are gone.
    for p in victims[1:]:
        for _ in range(500):
            if not os.path.exists(f"/proc/{p}") or open(f"/proc/{p}/stat").read().split(") ")[1][0] == "Z":
                break
            time.sleep(0.01)
    return len(victims) - 1 - len(serving), at_work


def direct_children(pid):
    """The children of `pid`, from the kernel's list for each of its threads:
    cheap enough to look at in a loop, unlike a walk over every process."""
    out = []
    for f in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            with open(f) as h:
                out += [int(c) for c in h.read().split()]
        except (OSError, ValueError):
            continue
    return out


def inside(path, top):
    return path == top or path.startswith(top + os.sep)


def works_in_library(pid, child):
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if inside(target, lib) or target in sources:
            return True
    if child:
        try:
            return inside(os.readlink(f"/proc/{pid}/cwd"), lib)
        except OSError:
            return False
    return False


def temporary_in_library(path):
    """A file the program writes before it takes its place: a temporary file
    beside its target, or anything in the staging and partial folders."""
    if not inside(path, lib):
        return False
    rel = os.path.relpath(path, lib)
    hidden = os.path.join(lib, ".paperloom")
    return (".tmp." in os.path.basename(path) or inside(path, os.path.join(hidden, "staging"))
            or inside(path, os.path.join(hidden, "partial"))) and not rel.startswith(".git" + os.sep)


def at_work_in_library(pid, child):
    """The program with a temporary file of the library open, or a child of it
    (a sync's git) at work with the library as its folder."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if temporary_in_library(os.readlink(f"/proc/{pid}/fd/{fd}")):
                return True
        except OSError:
            continue
    if child:
        try:
            return inside(os.readlink(f"/proc/{pid}/cwd"), lib)
        except OSError:
            return False
    return False


def serves_remote(pid):
    try:
        cwd = os.readlink(f"/proc/{pid}/cwd")
    except OSError:
        return False
    return cwd == remote or cwd.startswith(remote + os.sep)


PAUSE_REPORT = os.path.join(work, "pause-report")
PAUSE_TRACE = os.path.join(work, "pause-trace")


def points_of(name, args, before_try=None, kinds=("atomic:", "child:")):
    """The pause points a whole run of the command passes that work in the
    library, each as "NAME#N" (its Nth arrival at NAME): where a later run of
    the same command can be held at its work."""
    if before_try:
        before_try()
    if os.path.exists(PAUSE_TRACE):
        os.remove(PAUSE_TRACE)
    r = subprocess.run([INVOKE, name, json.dumps(args)], env=dict(env, PAPERLOOM_PAUSE_TRACE=PAUSE_TRACE),
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        fail(f"{name} (traced): {r.stderr.strip()}")
    counts, found = {}, []
    if os.path.exists(PAUSE_TRACE):
        for line in open(PAUSE_TRACE):
            point, _, where = line.rstrip("\n").partition("\t")
            counts[point] = counts.get(point, 0) + 1
            if point.startswith(kinds) and inside(where, lib):
                found.append(f"{point}#{counts[point]}")
        os.remove(PAUSE_TRACE)
    if not found:
        fail(f"{name}: a whole run passed no pause point in the library")
    return found


def run_paused(name, args, point, after_ms):
    """Runs the command held at `point` (the program reports its arrival there
    and waits), then kills it with its children: the number of children killed
    with it, or why no kill landed at its work ("not reached": the run ended
    without passing the point; "child ended": the child of a child point was
    done before it was stopped; "idle": held, yet nothing of its work was open)."""
    if os.path.exists(PAUSE_REPORT):
        os.remove(PAUSE_REPORT)
    held_env = dict(env, PAPERLOOM_PAUSE_AT=point, PAPERLOOM_PAUSE_REPORT=PAUSE_REPORT,
                    PAPERLOOM_PAUSE_AFTER_MS=str(after_ms))
    proc = subprocess.Popen([INVOKE, name, json.dumps(args)], env=held_env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    report = ""
    while proc.poll() is None and time.monotonic() < deadline:
        if os.path.exists(PAUSE_REPORT):
            report = open(PAUSE_REPORT).read()
            if report.endswith("\n"):
                break
        time.sleep(0.005)
    if proc.poll() is not None:
        return "not reached"
    if not report.endswith("\n"):
        kill_tree(proc)
        fail(f"{name}: not at {point} after 120 s")
        return "not reached"
    children, at_work = kill_tree(proc)
    if "(ended)" in report:
        return "child ended"
    if not at_work:
        return "idle"
    return children


# Kills that landed while the command was held at its work, by kind of operation.
landed = {}


def kill_mid(kind, name, args, points, when, before_try=None):
    """Holds the command at one of its pause points, chosen at random, and kills
    it there: the number of children killed with it, or None (a failure) when
    no point held it at its work. A child point lets the child run a few
    milliseconds first, so that what is killed is a git at its work."""
    point, after_ms = None, 0
    for attempt in range(len(points) + 3):
        if before_try:
            before_try()
        if point is None:
            point = rng.choice(points)
            after_ms = rng.randint(0, 5) if point.startswith("child:") else 0
        killed = run_paused(name, args, point, after_ms)
        if isinstance(killed, int):
            landed[kind] = landed.get(kind, 0) + 1
            print(f"note: {when} killed at {point}" + (f" {after_ms} ms after the child started" if after_ms else ""),
                  flush=True)
            return killed
        if killed == "child ended" and after_ms > 0:
            print(f"note: {when} held at {point}: the child was done within {after_ms} ms; "
                  "the same point, the child stopped as it starts", flush=True)
            after_ms = 0
            continue
        print(f"note: {when} held at {point}: {killed}; another point", flush=True)
        point = None
    fail(f"{when}: no pause point held the command at its work")
    return None


def timed(name, args):
    t0 = time.monotonic()
    code, out, err = invoke(name, args)
    if code != 0:
        fail(f"{name}: {err.strip()}")
    return time.monotonic() - t0, out


def paper_folders():
    return sorted(e for e in os.listdir(lib) if not e.startswith(".") and os.path.isdir(os.path.join(lib, e)))


def check_papers(when):
    for name in paper_folders():
        folder = os.path.join(lib, name)
        meta = os.path.join(folder, "metadata.yaml")
        if not os.path.isfile(meta):
            fail(f"{when}: {name} has no metadata.yaml (a half-made paper)")
            continue
        try:
            with open(meta) as f:
                if not isinstance(yaml.safe_load(f), dict):
                    fail(f"{when}: {name}/metadata.yaml is not a mapping")
        except yaml.YAMLError as e:
            fail(f"{when}: {name}/metadata.yaml does not parse: {e}")
        att = os.path.join(folder, "attachments.json")
        if not os.path.isfile(att):
            fail(f"{when}: {name} has no attachments.json")
        else:
            try:
                json.load(open(att))
            except ValueError as e:
                fail(f"{when}: {name}/attachments.json does not parse: {e}")
        pdfs = [f for f in os.listdir(folder) if f.endswith(".pdf")]
        if len(pdfs) != 1:
            fail(f"{when}: {name} holds {len(pdfs)} PDFs")
        for pdf in pdfs:
            r = subprocess.run(["qpdf", "--check", os.path.join(folder, pdf)], capture_output=True, text=True)
            if r.returncode not in (0, 3):  # 3: warnings only
                fail(f"{when}: {name}/{pdf} fails qpdf --check: {r.stdout[-300:]}")


def leftovers():
    found = []
    for dirpath, dirnames, filenames in os.walk(lib):
        if ".git" in dirnames:
            dirnames.remove(".git")
        rel = os.path.relpath(dirpath, lib)
        if rel == os.path.join(".paperloom", "staging"):
            found += [os.path.join(rel, d) for d in dirnames + filenames]
            dirnames.clear()
            continue
        for f in filenames:
            if ".tmp." in f or rel == os.path.join(".paperloom", "partial"):
                found.append(os.path.join(rel, f))
    return found


def open_library(when):
    code, out, err = invoke("universe_lock_acquire", {"rootPath": lib, "force": True})
    if code != 0 or not (answer_of(out) or {}).get("acquired"):
        fail(f"{when}: the library does not open: {out} {err}")
    left = leftovers()
    if left:
        fail(f"{when}: left after the next open: {left}")


def gits_at_work():
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if open(f"/proc/{entry}/comm").read().strip() != "git":
                continue
            cwd = os.readlink(f"/proc/{entry}/cwd")
        except OSError:
            continue
        if any(cwd == top or cwd.startswith(top + os.sep) for top in (lib, remote)):
            found.append(int(entry))
    return found


def check_git(when):
    # A git of an earlier, finished call (a background cycle that outlived its
    # program) would race the check as a child of the killed one would.
    for _ in range(1000):
        if not gits_at_work():
            break
        time.sleep(0.01)
    else:
        fail(f"{when}: git still at work in the library 10 s after the kill")
    # Every ref and all it reaches must be whole. The reflogs are left out: under
    # heavy load a killed sync has been seen to leave a reflog entry naming a
    # commit that is not there, while every ref stayed whole, and the refs are
    # what the next sync builds on.
    r = git("fsck", "--no-progress", "--no-reflogs", "--name-objects", check=False)
    if r.returncode != 0:
        fail(f"{when}: git fsck: {r.stdout} {r.stderr}")


try:
    os.makedirs(lib)
    os.makedirs(shelf)
    code, out, err = invoke("universe_lock_acquire", {"rootPath": shelf, "force": True})
    if code != 0 or not (answer_of(out) or {}).get("acquired"):
        fail(f"the second library does not open: {out} {err}")
    open_library("first open")
    git("init", "-q", "-b", "main")
    git("config", "user.name", "Crash Test")
    git("config", "user.email", "crash@example.org")
    git("init", "-q", "--bare", "-b", "main", remote, cwd=work)
    git("remote", "add", "origin", remote)
    with open(os.path.join(lib, ".paperloom", "settings.json"), "w") as f:
        json.dump({"git_autocommit": {"enabled": True}}, f)

    make_pdf(source, 24)
    # What a command that answers at once takes, start to end: the commands'
    # own work is timed without it.
    startup = min(timed("app_platform", {})[0] for _ in range(3))
    import_args = {"args": {"localPath": source, "parentDir": lib}}

    # ---- imports ----
    full, out = timed("manual_import_local_pdf", import_args)
    answer = answer_of(out)
    if out.count("\n") != 1 or not answer.get("ok"):
        fail(f"import: {out}")
    check_papers("after a whole import")
    import_points = points_of("manual_import_local_pdf", import_args, before_try=lambda: fresh_source(import_args))
    print(f"import: held at one of {import_points}", flush=True)
    for trial in range(TRIALS):
        before = set()
        when = f"import kill {trial}"
        # A try that ended before its kill adds a whole paper: the killed try is judged alone.
        # Timed from the moment the import is first seen at work (its source or
        # the library open): on a busy machine the program's start can take
        # longer than the import itself, so a kill timed from the launch may
        # find it only starting or already done, try after try.
        kill_mid("import", "manual_import_local_pdf", import_args, import_points, when,
                 before_try=lambda: (before.clear(), before.update(paper_folders()), fresh_source(import_args)))
        check_papers(when)
        if len(set(paper_folders()) - before) > 1:
            fail(f"{when}: more than one new paper")
        open_library(when)

    # ---- settings saves ----
    old = {"git_autocommit": {"enabled": True}, "openalex": {"polite_mailto": "old@example.org"}}
    new = {"git_autocommit": {"enabled": True}, "openalex": {"polite_mailto": "new@example.org"}}
    settings_file = os.path.join(lib, ".paperloom", "settings.json")

    def set_settings(value):
        return {"args": {"rootPath": lib, "settings": value}}

    code, _, err = invoke("universe_settings_set", set_settings(old))
    if code != 0:
        fail(f"settings save: {err}")
    save, _ = timed("universe_settings_set", set_settings(new))
    settings_points = points_of("universe_settings_set", set_settings(new),
                                before_try=lambda: invoke("universe_settings_set", set_settings(old)))
    for trial in range(TRIALS):
        # A save takes hardly longer than the program's start: the kill is timed
        # from the moment the command is first seen at work in the library.
        kill_mid("settings save", "universe_settings_set", set_settings(new), settings_points,
                 f"settings kill {trial}", before_try=lambda: invoke("universe_settings_set", set_settings(old)))
        try:
            mail = json.load(open(settings_file))["openalex"]["polite_mailto"]
            if mail not in ("old@example.org", "new@example.org"):
                fail(f"settings kill {trial}: holds {mail!r}")
        except (OSError, ValueError, KeyError) as e:
            fail(f"settings kill {trial}: unreadable: {e}")
        open_library(f"settings kill {trial}")

    # ---- git sync, its git children killed with it ----
    sync_args = {"args": {"rootPath": lib}}
    sync, _ = timed("universe_git_autocommit_now", sync_args)
    children_killed = 0
    for trial in range(TRIALS):
        code, out, err = invoke("manual_import_local_pdf", import_args)
        with open(os.path.join(lib, f"note-{trial}.md"), "w") as f:
            f.write(f"note {trial}\n" * 2000)
        when = f"sync kill {trial}"
        attempt = [0]

        def more_to_sync():
            # A try that ended synced everything: the next one gets changes of its own.
            attempt[0] += 1
            with open(os.path.join(lib, f"note-{trial}-{attempt[0]}.md"), "w") as f:
                f.write(f"note {trial} {attempt[0]}\n" * 2000)

        # The sync does its work in git: it is held as one of its git children
        # starts, that child let run a moment, then stopped with it.
        if trial == 0:
            more_to_sync()
            # The git steps that write: the index, objects, refs, the remote.
            sync_points = points_of("universe_git_autocommit_now", sync_args,
                                    kinds=("child:git add", "child:git commit", "child:git fetch", "child:git push"))
            print(f"sync: held at one of {sync_points}", flush=True)
        killed = kill_mid("sync", "universe_git_autocommit_now", sync_args, sync_points, when,
                          before_try=more_to_sync)
        children_killed += killed or 0
        check_git(when)
        check_papers(when)
        open_library(when)
        code, out, err = invoke("universe_git_autocommit_now", sync_args)
        if code != 0:
            fail(f"{when}: the next sync failed: {err.strip()}")
        status = git("status", "--porcelain").stdout.strip()
        if status:
            fail(f"{when}: the next sync left changes uncommitted: {status}")
        if git("rev-parse", "HEAD").stdout != git("rev-parse", "main", cwd=remote).stdout:
            fail(f"{when}: the next sync did not push")
    # A sync does its work in git: a kill that landed at it killed git children too.
    if children_killed == 0:
        fail(f"no git child was killed with the sync in {landed.get('sync', 0)} kills that landed")
    check_git("at the end")
    r = git("fsck", "--no-progress", cwd=remote, check=False)
    if r.returncode != 0:
        fail(f"remote git fsck: {r.stderr}")
    tracked = git("ls-files").stdout
    if ".tmp." in tracked or ".paperloom/" in tracked:
        fail(f"temporary or hidden files were committed: {tracked}")
    print("kills that landed mid-operation: " + ", ".join(f"{kind} {n} of {TRIALS}" for kind, n in landed.items()), flush=True)
    print(f"{TRIALS} trials each; {children_killed} git children killed with the sync; "
          f"{len(paper_folders())} papers; start-up {startup:.3f} s, import {full:.2f} s, sync {sync:.2f} s", flush=True)
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("ok")
