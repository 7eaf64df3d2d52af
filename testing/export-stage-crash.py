#!/usr/bin/env python3
"""Exports killed with SIGKILL while Pandoc works on their stage folder. A kill
counts only when it landed mid-operation: Pandoc was seen running for the
export, the export had not answered, and its stage folder was there. After the
kills, the next process that stages an export removes every dead export's stage
folder and keeps the one of an export that still runs.

    testing/export-stage-crash.py <paperloom-invoke>
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

INVOKE = sys.argv[1]
TRIALS = int(os.environ.get("PL_CRASH_TRIALS", "3"))
failures = []


def fail(text):
    print("FAIL:", text, flush=True)
    failures.append(text)


work = tempfile.mkdtemp(prefix="pl-export-crash-")
home = os.path.join(work, "home")
tmp = os.path.join(work, "tmp")
bin_dir = os.path.join(work, "bin")
lib = os.path.join(home, "lib")
for d in (home, tmp, bin_dir, os.path.join(lib, ".paperloom")):
    os.makedirs(d)
# The library was chosen in an earlier session: the program's own record says so.
os.makedirs(os.path.join(home, ".local", "share", "paperloom"))
with open(os.path.join(home, ".local", "share", "paperloom", "chosen-roots.json"), "w") as f:
    json.dump({"version": 1, "roots": [os.path.realpath(lib)]}, f)
# A Pandoc that says its version, then, asked to convert, notes its process id
# and waits: the export is caught with its stage folder in use. The note goes
# into its temporary folder, the stage, the one place a confined Pandoc may write.
pandoc = os.path.join(bin_dir, "pandoc")
with open(pandoc, "w") as f:
    f.write('#!/bin/sh\n'
            'if [ "$1" = --version ]; then echo "pandoc 3.2.0"; exit 0; fi\n'
            'echo $$ > "$TMPDIR/pandoc-mark.tmp" && mv "$TMPDIR/pandoc-mark.tmp" "$TMPDIR/pandoc-mark"\n'
            'exec sleep 60\n')
os.chmod(pandoc, 0o755)
env = dict(os.environ)
env.update({
    "HOME": home,
    "XDG_CONFIG_HOME": os.path.join(home, ".config"),
    "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
    "XDG_CACHE_HOME": os.path.join(home, ".cache"),
    "TMPDIR": tmp,
    "PATH": bin_dir + ":/usr/bin:/bin",
    "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
})
area = os.path.join(tmp, f"orvanta-export-{os.geteuid()}")


def stage_folders(pid=None):
    try:
        names = os.listdir(area)
    except FileNotFoundError:
        return []
    return sorted(n for n in names if pid is None or n.startswith(f"{pid}-"))


def start_export():
    args = {"args": {"source": {"kind": "markdown", "markdown": "# Note\n\nText."}, "format": "html",
                     "output": os.path.join(lib, "note.html")}}
    return subprocess.Popen([INVOKE, "export_document", json.dumps(args)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def mark_of(proc):
    """Where the Pandoc of this export notes its process id: in the export's stage."""
    for name in stage_folders(proc.pid):
        path = os.path.join(area, name, "pandoc-mark")
        if os.path.exists(path):
            return path
    return None


def wait_for_pandoc(proc, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        mark = mark_of(proc)
        if mark:
            return mark
        if proc.poll() is not None:
            return None
        time.sleep(0.02)
    return None


def kill_pandoc(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except (OSError, ValueError, TypeError):
        pass


def pandoc_pid(mark):
    try:
        return int(open(mark).read().strip())
    except (OSError, ValueError, TypeError):
        return None


try:
    dead = []
    for trial in range(TRIALS):
        proc = start_export()
        mark = wait_for_pandoc(proc)
        child = pandoc_pid(mark) if mark else None
        # Frozen first, so the check and the kill see one moment of the export.
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGSTOP)
        landed = child is not None and proc.poll() is None and len(stage_folders(proc.pid)) == 1
        proc.kill()
        proc.wait()
        kill_pandoc(child)
        if not landed:
            fail(f"trial {trial}: the kill did not land mid-export: {proc.stderr.read()[-400:]}")
            continue
        # What the kill left: the folder stays until the next process stages an export.
        if not stage_folders(proc.pid):
            fail(f"trial {trial}: the killed export left no stage folder to sweep")
        dead.append(proc.pid)

    # An export that still runs while the next process stages one.
    live = start_export()
    live_mark = wait_for_pandoc(live)
    live_child = pandoc_pid(live_mark) if live_mark else None
    if live_child is None:
        fail("the running export did not reach Pandoc")
    r = subprocess.run([INVOKE, "export_stage_dir", "{}"], env=env, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        fail(f"export_stage_dir failed: {r.stderr[-400:]}")
    for pid in dead:
        if stage_folders(pid):
            fail(f"the stage folder of killed export {pid} is still there: {stage_folders(pid)}")
    if len(stage_folders(live.pid)) != 1:
        fail(f"the running export's stage folder was not kept: {stage_folders()}")
    live.kill()
    live.wait()
    kill_pandoc(live_child)
    print(f"{len(dead)} of {TRIALS} kills landed mid-export", flush=True)
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("ok")
