#!/usr/bin/env python3
"""scripts/build-cost on made-up logs: runs split where Ninja started again, a step
with two outputs counted once, --after, --all-runs, the JUnit report, the
unity cost table and CTest's cost table. Prints "ok" lines; exits non-zero on the first wrong figure."""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
tool = os.path.join(here, "..", "scripts", "build-cost")


def run(*args):
    r = subprocess.run([sys.executable, tool, *args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"build-cost {' '.join(args)} failed:\n{r.stderr}")
    return r.stdout


def expect(text, want, what):
    if want not in text:
        sys.exit(f"FAIL - {what}: no {want!r} in\n{text}")
    print(f"ok - {what}")


def refuse(text, unwanted, what):
    if unwanted in text:
        sys.exit(f"FAIL - {what}: {unwanted!r} in\n{text}")
    print(f"ok - {what}")


with tempfile.TemporaryDirectory() as tmp:
    build = os.path.join(tmp, "build")
    src = os.path.join(tmp, "src")
    os.makedirs(os.path.join(build, "core", "unity"))
    os.makedirs(os.path.join(src, "core"))
    with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
        f.write(f"CMAKE_HOME_DIRECTORY:INTERNAL={src}\n")
    first_run = ("# ninja log v5\n"
                 "0\t60000\t1\tcore/CMakeFiles/old.dir/a.cc.o\th1\n"
                 "0\t90000\t1\tcore/libold.a\th2\n")
    second_run = ("5\t17\t0\t" + build + "/CMakeFiles/cmake.verify_globs\th3\n"
                  "20\t4020\t1\tcore/CMakeFiles/pl_core.dir/unity/pl_core_0.cc.o\th4\n"
                  "4020\t6020\t1\tui/assets.cc\th5\n"
                  "4020\t6020\t1\t" + build + "/ui/assets.cc\th5\n"
                  "6020\t6520\t1\tcore/libpl_core.a\th6\n")
    log = os.path.join(build, ".ninja_log")
    with open(log, "w") as f:
        f.write(first_run)
    after = os.path.getsize(log)
    with open(log, "a") as f:
        f.write(second_run)

    last = run(build)
    expect(last, "3 steps, 0.1 CPU-minutes", "only the last Ninja run counts, a two-output step once")
    refuse(last, "old", "the earlier run is left out")
    expect(last, "4.0  core/CMakeFiles/pl_core.dir/unity/pl_core_0.cc.o", "the slowest step comes first")
    expect(last, "pl_core  (2, 4.0)", "steps are counted by target")
    expect(run("--after", str(after), build), "3 steps", "--after takes what was logged since")
    expect(run("--after", str(os.path.getsize(log)), build), "nothing was out of date", "--after at the end: no steps")
    expect(run("--all-runs", build), "5 steps", "--all-runs takes every output once")

    with open(os.path.join(build, "core", "unity", "pl_core_0.cc"), "w") as f:
        f.write('// Generated\n#include "core/a.cc"\n#include "core/b_test.cc"\n')
    with open(os.path.join(src, "core", "a.cc"), "w") as f:
        f.write("x" * 1024)
    with open(os.path.join(src, "core", "b_test.cc"), "w") as f:
        f.write("y" * 3072)
    table = run("--unity-costs", build)
    expect(table, "1000 core/a.cc", "a batch's time is shared by the bytes of its files")
    expect(table, "3000 core/b_test.cc", "the larger file takes the larger share")
    expect(table, "rate test core 1000", "the time per KiB of each folder and kind")

    junit = os.path.join(tmp, "ctest.xml")
    with open(junit, "w") as f:
        f.write('<testsuite><testcase name="Quick" time="0.5" status="run"/>'
                '<testcase name="Slow" time="12.25" status="run"/>'
                '<testcase name="Broken" time="3" status="fail"/></testsuite>')
    report = run("--junit", junit, "--top", "2")
    expect(report, "3 entries", "every CTest entry is counted")
    expect(report, "12.2 s  Slow\n", "the slowest entry comes first")
    expect(report, "3.0 s  Broken  (fail)", "a failed entry is marked")
    refuse(report, "Quick", "--top leaves out the rest")

    costs = run("--ctest-costs", junit)
    expect(costs, "Slow 1 12.250\nQuick 1 0.500\n---\n", "the cost table lists each entry's time, longest first")
    refuse(costs, "Broken", "a failed entry's time is not its cost")
