#!/usr/bin/env python3
"""Time from opening a library of 10,000 papers to the Library tab's first painted rows.

    bench/library_first_rows.sh [PATH/TO/paperloom] [RUNS]

Runs the real program under a virtual display, driven by WebKitWebDriver: signs
in through the stand-in account service, generates two libraries of 10,000
papers each and opens them from the picker in turn. The page itself measures
from the opening of the library's tab to the second frame after its first rows
(the performance entry "library-first-rows"). Then, as a returning user, the
program is quit and started again as many times, each start reopening the
library it had open: those lines time the launch, from asking the driver for its
session (the program's start included) to the same painted frame. The summary
line comes last; the exit status is 1 when the median of the openings is over 1 s.
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "e2e"))
import app_e2e as e  # noqa: E402

LIMIT_MS = 1000
LAUNCH_LIMIT_MS = 1500
# The page's record of its start (ui/src/stores/startHealth.ts).
SETTLED_JS = ("try { const h = JSON.parse(localStorage.getItem('paperloom.page-health.v1') || 'null');"
              " return !!(h && h.settled === true); } catch (err) { return false; }")


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    times = []
    launches = []
    # The keyring keeps the sign-in for the starts of a returning user.
    with e.signed_in_app(binary, "paperloom-bench-", keyring=True) as (d, home):
        roots = []
        for name in ("Library A", "Library B"):
            root = os.path.join(home, name)
            os.makedirs(root)
            # Commands refuse a folder that is not a library the researcher chose: it is made one first.
            os.makedirs(os.path.join(root, ".paperloom"), exist_ok=True)
            e.choose_library(home, root)  # as the folder dialog keeps a pick
            d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 1}})
            e.generate_index(root, e.BIG, binary)
            roots.append(root)
        for i in range(runs):
            ms = e.open_from_picker(d, roots[i % 2])
            # Let the rest of the list arrive before the next opening.
            e.wait_for(lambda: d.execute("const t = document.getElementById('library-count');"
                                         " return t && t.textContent === '10000 documents'"), timeout=120)
            print(f"run {i + 1}: {ms if ms is None else round(ms)} ms")
            if ms is None:
                print("# the page shows: " + repr((d.mode(), d.execute("return document.body.innerText.slice(0, 300)"))))
            if ms is not None:
                times.append(ms)
        for i in range(runs):
            # The user left the program on the Library tab: it comes back on it.
            d.click("#nav-all-documents")
            e.wait_for(lambda: d.execute("return document.querySelectorAll('.paper-row').length > 0"), timeout=30)
            started = e.relaunch(d, binary)
            # The page's clock starts with its own process: the paint is read as wall-clock time.
            painted = e.wait_for(lambda: d.execute(
                "const m = performance.getEntriesByName('library-first-rows')[0];"
                " return m && document.querySelectorAll('.paper-row').length > 0"
                " && performance.timeOrigin + m.startTime + m.duration"), timeout=60)
            ms = None if painted is None else painted - started * 1000
            if ms is None:
                print("# the page shows: " + repr((d.mode(), d.execute("return document.body.innerText.slice(0, 300)"))))
            e.wait_for(lambda: d.execute("const t = document.getElementById('library-count');"
                                         " return t && t.textContent === '10000 documents'"), timeout=120)
            # The page counts its start as settled 15 s after its own start, which on
            # a busy machine comes seconds after the process's; two unsettled starts
            # in a row make the next one a safe start on the dashboard. So the quit
            # waits for the page's own mark, not for a fixed time.
            if not e.wait_for(lambda: d.execute(SETTLED_JS), timeout=60):
                print(f"# launch {i + 1}: the page never marked its start settled")
            print(f"launch {i + 1}: {ms if ms is None else round(ms)} ms")
            if ms is not None:
                launches.append(ms)
    if len(launches) < runs:
        print(f"library_first_rows_launch: papers={e.BIG} runs={runs} measured={len(launches)} FAILED (a start showed no rows)")
    else:
        lm = statistics.median(launches)
        print(f"library_first_rows_launch: papers={e.BIG} runs={runs} median_ms={lm:.0f}"
              f" min_ms={min(launches):.0f} max_ms={max(launches):.0f} limit_ms={LAUNCH_LIMIT_MS}"
              f" {'ok' if lm <= LAUNCH_LIMIT_MS else 'over the limit'}")
    if len(times) < runs:
        print(f"library_first_rows: papers={e.BIG} runs={runs} measured={len(times)} FAILED (a run showed no rows)")
        return 1
    median = statistics.median(times)
    verdict = "ok" if median <= LIMIT_MS else "over the limit"
    print(f"library_first_rows: papers={e.BIG} runs={runs} median_ms={median:.0f} min_ms={min(times):.0f}"
          f" max_ms={max(times):.0f} limit_ms={LIMIT_MS} {verdict}")
    return 0 if median <= LIMIT_MS else 1


if __name__ == "__main__":
    sys.exit(main())
