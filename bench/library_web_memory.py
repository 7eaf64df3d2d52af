#!/usr/bin/env python3
"""The memory of the web process once the Library tab has listed a whole library.

    bench/library_web_memory.sh [PATH/TO/paperloom] [PAPERS...]

Runs the real program under a virtual display, driven by WebKitWebDriver, opens
a library of each size (default 1,000, 10,000 and 50,000 papers) from the
picker, waits until the list has every paper, and reads the resident memory of
the program's web processes (those started under this run's home). The summary
line, at the largest size, comes last; the exit status is 1 when it is over
400 MiB.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "e2e"))
import app_e2e as e  # noqa: E402

LIMIT_MIB = 400


def web_rss_mib(home):
    """The resident memory of the web processes whose HOME is this run's."""
    total_kib = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total_kib += int(line.split()[1])
        except OSError:
            continue
    return total_kib / 1024


def main():
    binary = os.path.abspath(sys.argv[1])
    sizes = [int(n) for n in sys.argv[2:]] or [1_000, 10_000, 50_000]
    figures = []
    with e.signed_in_app(binary, "paperloom-bench-") as (d, home):
        for n in sizes:
            root = os.path.join(home, f"Library {n}")
            os.makedirs(os.path.join(root, ".paperloom"))
            d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 1}})
            e.generate_index(root, n)
            started = time.monotonic()
            e.open_from_picker(d, root)
            e.wait_for(lambda: d.execute("const t = document.getElementById('library-count');"
                                         f" return t && t.textContent === '{n} documents'"), timeout=300)
            listed_s = time.monotonic() - started
            time.sleep(2)  # let the page settle after the last rows
            mib = web_rss_mib(home)
            figures.append((n, mib))
            print(f"papers={n} whole list in {listed_s:.1f} s, web process rss_mib={mib:.0f}")
    n, mib = figures[-1]
    verdict = "ok" if mib <= LIMIT_MIB else "over the limit"
    print(f"library_web_memory: papers={n} web_rss_mib={mib:.0f} limit_mib={LIMIT_MIB} {verdict}")
    return 0 if mib <= LIMIT_MIB else 1


if __name__ == "__main__":
    sys.exit(main())
