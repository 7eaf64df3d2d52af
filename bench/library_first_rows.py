#!/usr/bin/env python3
"""Time from opening a library of 10,000 papers to the Library tab's first painted rows.

    bench/library_first_rows.sh [PATH/TO/paperloom] [RUNS]

Runs the real program under a virtual display, driven by WebKitWebDriver: signs
in through the stand-in account service, generates two libraries of 10,000
papers each and opens them from the picker in turn. The page itself measures
from the opening of the library's tab to the second frame after its first rows
(the performance entry "library-first-rows"). The summary line comes last; the
exit status is 1 when the median is over 1 s.
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "e2e"))
import app_e2e as e  # noqa: E402

LIMIT_MS = 1000


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    times = []
    with e.signed_in_app(binary, "paperloom-bench-") as (d, home):
        roots = []
        for name in ("Library A", "Library B"):
            root = os.path.join(home, name)
            os.makedirs(root)
            # Commands refuse a folder that is not a library: it is made one first.
            os.makedirs(os.path.join(root, ".paperloom"), exist_ok=True)
            d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 1}})
            e.generate_index(root, e.BIG)
            roots.append(root)
        for i in range(runs):
            ms = e.open_from_picker(d, roots[i % 2])
            # Let the rest of the list arrive before the next opening.
            e.wait_for(lambda: d.execute("const t = document.getElementById('library-count');"
                                         " return t && t.textContent === '10000 documents'"), timeout=120)
            print(f"run {i + 1}: {ms if ms is None else round(ms)} ms")
            if ms is not None:
                times.append(ms)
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
