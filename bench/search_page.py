#!/usr/bin/env python3
"""Search as the user types it in the real program: from the input event of a
query in the Library page's search box to the painted list with the index's
count, on a library of 10,000 papers whose search rows are filled as the
pipeline fills them.

    bench/search_page.sh [PATH/TO/paperloom] [ROUNDS]

Runs the program under a virtual display, driven by WebKitWebDriver: signs in
through the stand-in account service, generates the library and opens it from
the picker, then types each query (words, two words, two-letter and longer
prefixes, an author's name, a word no paper holds) in turn, ROUNDS times. The
page measures from the input event to the second frame after the count shows
the number the index holds for that query. The summary line comes last:
"search_page: p95_ms=P"; the exit status is 1 when P is over 100 ms.
"""
import os
import sqlite3
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "e2e"))
import app_e2e as e  # noqa: E402

LIMIT_MS = 100
QUERIES = ["graph", "neural spectral", "la", "ro", "caus", "quantum retrieval", "lovelace", "bayesian latent mani", "zz"]

MEASURE = """
const [text, want, done] = arguments;
const input = document.getElementById('library-search');
const count = document.getElementById('library-count');
const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
let finished = false;
const finish = (v) => { if (!finished) { finished = true; done(v); } };
const t0 = performance.now();
const check = () => {
  if (count.textContent !== want) return false;
  requestAnimationFrame(() => requestAnimationFrame(() => finish(performance.now() - t0)));
  return true;
};
const seen = new MutationObserver(() => { if (check()) seen.disconnect(); });
seen.observe(count, { childList: true, characterData: true, subtree: true });
setValue.call(input, text);
input.dispatchEvent(new Event('input', { bubbles: true }));
if (check()) seen.disconnect();
setTimeout(() => { seen.disconnect(); finish(-1); }, 15000);
"""


def match_expr(text):
    """The expression the search command builds: quoted words of two or more
    letters or digits, the last one a prefix."""
    words, cur = [], ""
    for ch in text:
        if ch.isalnum():
            cur += ch
        else:
            if len(cur) >= 2:
                words.append(cur)
            cur = ""
    if len(cur) >= 2:
        words.append(cur)
    return " ".join(f'"{w}"' for w in words) + "*"


def main():
    binary = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    times = []
    with e.signed_in_app(binary, "paperloom-bench-") as (d, home):
        root = os.path.join(home, "Search Library")
        os.makedirs(root)
        # Commands refuse a folder that is not a library: it is made one first.
        os.makedirs(os.path.join(root, ".paperloom"), exist_ok=True)
        d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 1}})
        e.generate_index(root, e.BIG)
        db = sqlite3.connect(os.path.join(root, ".paperloom", "index.db"))
        totals = {q: db.execute("SELECT count(*) FROM papers_fts WHERE papers_fts MATCH ?", (match_expr(q),)).fetchone()[0]
                  for q in QUERIES}
        db.close()
        e.open_from_picker(d, root)
        full = f"{e.BIG} documents"
        e.wait_for(lambda: d.execute("return document.getElementById('library-count').textContent === arguments[0]", full),
                   timeout=120)
        for r in range(rounds + 1):  # the first round is not counted
            for q in QUERIES:
                want = full if totals[q] == e.BIG else f"{totals[q]} of {e.BIG} documents"
                ms = d.execute_async(MEASURE, q, want)
                if r > 0:
                    print(f"round {r} {q!r}: {totals[q]} matches, {ms if ms is None else round(ms, 1)} ms")
                    times.append(ms if ms is not None and ms >= 0 else float("inf"))
                d.execute_async(MEASURE, "", full)
    times.sort()
    p95 = times[min(len(times) - 1, int(0.95 * (len(times) - 1) + 0.5))]
    verdict = "ok" if p95 <= LIMIT_MS else "over the limit"
    print(f"search_page: p95_ms={p95:.0f} p50_ms={statistics.median(times):.0f} max_ms={times[-1]:.0f} queries={len(times)}"
          f" papers={e.BIG} limit_ms={LIMIT_MS} {verdict}")
    return 0 if p95 <= LIMIT_MS else 1


if __name__ == "__main__":
    sys.exit(main())
