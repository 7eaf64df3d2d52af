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
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "e2e"))
import app_e2e as e  # noqa: E402

LIMIT_MS = 1000


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    home = tempfile.mkdtemp(prefix="paperloom-bench-")
    env = dict(os.environ)
    env.update({"HOME": home, "NO_COLOR": "1"})
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        env.pop(var, None)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    accounts, _ = e.standin.serve(0, {"ana@example.org": "secret"}, "424242")
    port = e.free_port()
    log = open(os.path.join(home, "driver.log"), "w")
    drv = subprocess.Popen([shutil.which("WebKitWebDriver"), f"--port={port}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    d = e.Driver(port)
    times = []
    try:
        e.wait_for(lambda: d.call("GET", "/status", timeout=2)["value"].get("ready"), timeout=15)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        d.session = d.call("POST", "/session", caps, timeout=90)["value"]["sessionId"]
        e.wait_for(lambda: d.mode())
        d.click("#signin-server-toggle")
        d.type("#signin-server", f"http://127.0.0.1:{accounts.server_address[1]}")
        d.click("#signin-server-save")
        d.click("#signin-use-password")
        d.type("#signin-email", "ana@example.org")
        d.type("#signin-password", "secret")
        d.click("#signin-submit")
        d.type("#signin-code", "424242")
        d.click("#signin-verify")
        e.wait_for(lambda: d.mode() == "picker")
        roots = []
        for name in ("Library A", "Library B"):
            root = os.path.join(home, name)
            os.makedirs(root)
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
    finally:
        try:
            if d.session:
                d.call("DELETE", f"/session/{d.session}", timeout=10)
        except Exception:
            pass
        drv.terminate()
        try:
            drv.wait(timeout=10)
        except subprocess.TimeoutExpired:
            drv.kill()
        log.close()
        shutil.rmtree(home, ignore_errors=True)
    if len(times) < runs:
        print(f"library_first_rows papers={e.BIG} runs={runs} measured={len(times)} FAILED (a run showed no rows)")
        return 1
    median = statistics.median(times)
    verdict = "ok" if median <= LIMIT_MS else "over the limit"
    print(f"library_first_rows papers={e.BIG} runs={runs} median_ms={median:.0f} min_ms={min(times):.0f}"
          f" max_ms={max(times):.0f} limit_ms={LIMIT_MS} {verdict}")
    return 0 if median <= LIMIT_MS else 1


if __name__ == "__main__":
    sys.exit(main())
