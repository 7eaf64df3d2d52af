#!/usr/bin/env python3
"""The memory of the web process once the Library tab has listed a whole library.

    bench/library_web_memory.sh [PATH/TO/paperloom] [PAPERS...]

Runs the real program under a virtual display, driven by WebKitWebDriver, opens
a library of each size (default 1,000, 10,000 and 50,000 papers) from the
picker, waits until the list has every paper, and reads the resident memory of
the program's web processes (those started under this run's home), split into
what is mapped from files (the toolkit's libraries, fonts) and what the process
made itself (script heap, caches, layers). The same is read on the picker,
before any library, and for a bare WebKitGTK window showing 40 plain rows
(bench/bare_webview.c, built here) in the same run: the toolkit's own floor.
The summary line, at the largest size, comes last; the exit status is 1 when it
is over 400 MiB.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "e2e"))
import app_e2e as e  # noqa: E402

LIMIT_MIB = 400


def web_memory(home):
    """The resident memory of the web processes whose HOME is this run's, in MiB:
    (all, mapped from files, made by the process, how many processes)."""
    rss = files = anon = count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() not in f.read().split(b"\0"):
                    continue
            count += 1
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key == "Rss":
                        rss += int(rest.split()[0])
                    elif key == "Anonymous":
                        anon += int(rest.split()[0])
        except OSError:
            continue
    files = rss - anon
    return rss / 1024, files / 1024, anon / 1024, count


def web_rss_mib(home):
    return web_memory(home)[0]


def shown(label, home):
    rss, files, anon, count = web_memory(home)
    return f"{label}: web process rss_mib={rss:.0f} (from files {files:.0f}, made {anon:.0f}; {count} process(es))"


def bare_page(top):
    """The bare WebKitGTK window's web process, built and run in a home of its own."""
    home = tempfile.mkdtemp(prefix="paperloom-bare-")
    try:
        exe = os.path.join(home, "bare_webview")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"],
                               capture_output=True, text=True, check=True).stdout.split()
        subprocess.run(["cc", "-O2", "-o", exe, os.path.join(top, "bench", "bare_webview.c"), *flags], check=True)
        env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        proc = subprocess.Popen([exe, "40"], env=env, stdout=subprocess.PIPE, text=True)
        try:
            e.wait_for(lambda: "loaded" in proc.stdout.readline(), timeout=60)
            time.sleep(2)
            return shown("bare WebKitGTK window, 40 rows", home)
        finally:
            proc.kill()
            proc.wait()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    binary = os.path.abspath(sys.argv[1])
    sizes = [int(n) for n in sys.argv[2:]] or [1_000, 10_000, 50_000]
    figures = []
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    print(bare_page(top))
    with e.signed_in_app(binary, "paperloom-bench-") as (d, home):
        time.sleep(2)
        print(shown("picker, no library open", home))
        for n in sizes:
            root = os.path.join(home, f"Library {n}")
            os.makedirs(os.path.join(root, ".paperloom"))
            e.choose_library(home, root)  # as the folder dialog keeps a pick
            d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 1}})
            e.generate_index(root, n, binary)
            started = time.monotonic()
            e.open_from_picker(d, root)
            e.wait_for(lambda: d.execute("const t = document.getElementById('library-count');"
                                         f" return t && t.textContent === '{n} documents'"), timeout=300)
            listed_s = time.monotonic() - started
            time.sleep(2)  # let the page settle after the last rows
            mib = web_rss_mib(home)
            figures.append((n, mib))
            print(f"papers={n} whole list in {listed_s:.1f} s, " + shown("", home)[2:])
    n, mib = figures[-1]
    verdict = "ok" if mib <= LIMIT_MIB else "over the limit"
    print(f"library_web_memory: papers={n} web_rss_mib={mib:.0f} limit_mib={LIMIT_MIB} {verdict}")
    return 0 if mib <= LIMIT_MIB else 1


if __name__ == "__main__":
    sys.exit(main())
