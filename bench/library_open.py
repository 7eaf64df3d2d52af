#!/usr/bin/env python3
"""The open of a generated library of 10,000 papers (each folder with its
metadata.yaml, tags.yaml, notes.md and a source tree three folders deep) and a
notes vault of 900 notes: `universe_lock_acquire`, which ends with the sweep of
what killed writers left, timed against `app_platform` (a command that answers
at once) in the same run.

    taskset -c 0,1 bench/library_open.py [PATH/TO/paperloom-invoke] [RUNS]

Ends with one line:  library_open: open_ms=O baseline_ms=B sweep_ms=O-B
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

INVOKE = sys.argv[1] if len(sys.argv) > 1 else "build/release/tools/paperloom-invoke"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 9
PAPERS = 10_000

work = tempfile.mkdtemp(prefix="pl-open-bench-")
home = os.path.join(work, "home")
os.makedirs(home)
env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
           XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"


def run(name, args):
    t0 = time.monotonic()
    r = subprocess.run([INVOKE, name, json.dumps(args)], env=env, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{name}: {r.stderr}")
    return (time.monotonic() - t0) * 1000


try:
    lib = os.path.join(work, "lib")
    os.makedirs(os.path.join(lib, ".paperloom"))
    for i in range(PAPERS):
        folder = os.path.join(lib, f"paper-{i:05d}")
        os.makedirs(os.path.join(folder, "source", "figures", "plots"))
        for name, text in (("metadata.yaml", f'title: "Paper {i}"\n'), ("tags.yaml", "tags:\n  - \"ml\"\n"),
                           ("notes.md", f"Notes on paper {i}\n"), ("source/main.tex", "\\documentclass{article}\n"),
                           ("source/figures/plots/fig.tex", "% figure\n")):
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
    for i in range(900):
        folder = os.path.join(lib, "notes", "Vault", "Daily", str(2020 + i % 5), f"{i % 12 + 1:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"Note {i}.md"), "w") as f:
            f.write(f"Note {i}\n")
    run("universe_lock_acquire", {"rootPath": lib, "force": True})  # warm the page cache
    opens, bases = [], []
    for _ in range(RUNS):
        bases.append(run("app_platform", {}))
        opens.append(run("universe_lock_acquire", {"rootPath": lib, "force": True}))
    o, b = statistics.median(opens), statistics.median(bases)
    print(f"library_open: open_ms={o:.0f} baseline_ms={b:.0f} sweep_ms={o - b:.0f}")
finally:
    shutil.rmtree(work, ignore_errors=True)
