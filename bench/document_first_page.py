#!/usr/bin/env python3
"""Time from opening a 20-page PDF's Document tab to its first painted page.

    bench/document_first_page.sh [PATH/TO/paperloom] [RUNS]

Runs the real program under a virtual display, driven by WebKitWebDriver: signs
in through the stand-in account service, imports a generated 20-page PDF into
a new library, then opens the paper's tab from its Library row RUNS times
(closing it in between). Each run is measured in the page, from the moment the
row is double-clicked to the frame after pdf.js finished drawing the first
page (the end of the performance entry "document-first-page"); the canvas is
then read back to see that it is not blank. The summary line comes last; the
exit status is 1 when the median is over 1 s.
"""
import os
import statistics
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "testing", "e2e"))
import app_e2e as e  # noqa: E402
import document_e2e as doc  # noqa: E402

LIMIT_MS = 1000
PAGES = 20


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    times = []
    blank = 0
    with e.signed_in_app(binary, "paperloom-bench-") as (d, home):
        root = os.path.join(home, "Reading Library")
        os.makedirs(root)
        # Commands refuse a folder that is not a library the researcher chose: it is made one first.
        os.makedirs(os.path.join(root, ".paperloom"), exist_ok=True)
        e.choose_library(home, root)  # as the folder dialog keeps a pick
        d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 1}})
        paper_id, _, answer = doc.import_pdf(d, root, PAGES)
        if not paper_id:
            raise RuntimeError(f"the PDF was not imported: {answer!r}")
        e.open_from_picker(d, root)
        sel = doc.doc_sel(paper_id)
        for i in range(runs):
            d.execute("performance.clearMeasures('document-first-page')")
            t0 = doc.open_paper_tab(d, paper_id)
            end = e.wait_for(lambda: d.execute(
                "const m = performance.getEntriesByName('document-first-page').at(-1); return m && m.startTime + m.duration"), timeout=60)
            ms = end - t0 if end is not None and t0 is not None else None
            painted = e.wait_for(lambda: d.execute(doc.PAINTED, sel), timeout=10)
            if not painted:
                blank += 1
            print(f"run {i + 1}: {ms if ms is None else round(ms)} ms{'' if painted else ' (blank canvas)'} ({doc.opening_steps(d, sel)})")
            d.execute("performance.clearMarks()")
            if ms is not None and painted:
                times.append(ms)
            d.execute("const b = document.querySelector('[role=tab][aria-selected=true] .tab-close'); if (b) b.click();")
            e.wait_for(lambda: not d.execute("return !!document.querySelector(arguments[0])", sel), timeout=10)
    if len(times) < runs:
        print(f"document_first_page: pages={PAGES} runs={runs} measured={len(times)} blank={blank} FAILED (a run painted no page)")
        return 1
    median = statistics.median(times)
    verdict = "ok" if median <= LIMIT_MS else "over the limit"
    print(f"document_first_page: pages={PAGES} runs={runs} median_ms={median:.0f} min_ms={min(times):.0f}"
          f" max_ms={max(times):.0f} limit_ms={LIMIT_MS} {verdict}")
    return 0 if median <= LIMIT_MS else 1


if __name__ == "__main__":
    sys.exit(main())
