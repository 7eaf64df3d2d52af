#!/usr/bin/env python3
"""Search as the user types it in the real program: from the input event of a
query in the Library page's search box to the painted list with the index's
count, on a generated library whose papers carry an abstract and a full text of
a real paper's length (about 1.2 KB and 30 KB of invented prose), in their rows
and search rows as the pipeline writes them.

    bench/search_page.sh [PATH/TO/paperloom] [ROUNDS] [--papers=N] [--typing]

Runs the program under a virtual display, driven by WebKitWebDriver: signs in
through the stand-in account service, generates the library (N papers, 10,000
unless given) and opens it from the picker.

Search: types each query (words, two words, two-letter and longer prefixes, an
author's name, a word no paper holds) in turn, ROUNDS times. The page measures
from the input event to the second frame after the count shows the number the
index holds for that query. Summary line, last:
"search_page: p95_ms=P ..."; the exit status is 1 when P is over 100 ms.

Typing (--typing): the same library open, the words are typed key by key on
the display into the search box (so every key starts the search as well), a
key every 90 ms, ROUNDS times. Each key is timed from just before it is sent to
the second frame after the box holds its character. The floor, in the same run:
each word typed the same way into the page's import field, which starts no work
(floor_p95_ms, floor_p50_ms). Then a word is typed and the import field is
clicked at once, and the word must stay in the search box.
Summary line, last: "typing: p95_ms=P ... floor_p95_ms=F ... strayed=S"; the
exit status is 1 when P is over 50 ms or a typed key landed in another field.
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "e2e"))
import app_e2e as e  # noqa: E402

LIMIT_MS = 100
TYPING_LIMIT_MS = 50
KEY_GAP_S = 0.09
ABSTRACT_BYTES = 1200
FULLTEXT_BYTES = 30 * 1024
QUERIES = ["graph", "neural spectral", "la", "ro", "caus", "quantum retrieval", "lovelace", "bayesian latent mani", "zz"]
TYPED = ["graph neural", "causal", "lovelace", "quantum retrieval"]

MEASURE = """
const [text, want, done] = arguments;
const input = document.getElementById('library-search');
const count = document.getElementById('library-count');
const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
let finished = false;
const finish = (v) => { if (!finished) { finished = true; done(v); } };
const t0 = performance.now();
// A query's list is the index's hits once the sort offers "Best match"; a query
// that every paper matches shows the same count as the whole library, so the
// count alone would be met before the list follows the query.
const sortLabel = () => document.querySelector('#library-sort option[value=added]').textContent;
const searched = text.length >= 2;
const check = () => {
  if (count.textContent !== want || (sortLabel() === 'Best match') !== searched) return false;
  requestAnimationFrame(() => requestAnimationFrame(() => finish(performance.now() - t0)));
  return true;
};
const seen = new MutationObserver(() => { if (check()) seen.disconnect(); });
seen.observe(count, { childList: true, characterData: true, subtree: true });
seen.observe(document.getElementById('library-sort'), { childList: true, characterData: true, subtree: true });
setValue.call(input, text);
input.dispatchEvent(new Event('input', { bubbles: true }));
if (check()) seen.disconnect();
setTimeout(() => { seen.disconnect(); finish(-1); }, 15000);
"""

# Every value the field takes, with the wall-clock time of the second frame
# after it (the first frame that shows it has been painted by then).
WATCH_ECHO = """
const input = document.getElementById(arguments[0]);
window.__echo = [];
window.__echoWatch = window.__echoWatch || {};
if (!window.__echoWatch[arguments[0]]) {
  window.__echoWatch[arguments[0]] = true;
  input.addEventListener('input', () => {
    const value = input.value;
    requestAnimationFrame(() => requestAnimationFrame(() =>
      window.__echo.push([value, performance.timeOrigin + performance.now()])));
  });
}
"""

EMPTY_FIELD = """
const i = document.getElementById(arguments[0]);
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '');
i.dispatchEvent(new Event('input', { bubbles: true }));
"""

# Empties the search box and waits for the whole list to show again.
CLEAR = """
const [want, done] = arguments;
const input = document.getElementById('library-search');
const count = document.getElementById('library-count');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '');
input.dispatchEvent(new Event('input', { bubbles: true }));
const t0 = performance.now();
const poll = () => {
  if (count.textContent === want || performance.now() - t0 > 15000) done(count.textContent === want);
  else setTimeout(poll, 20);
};
poll();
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


def percentile(times, q):
    return times[min(len(times) - 1, int(q * (len(times) - 1) + 0.5))]


def key_name(ch):
    return "space" if ch == " " else ch


def search_rounds(d, rounds, papers, totals, full):
    times = []
    for r in range(rounds + 1):  # the first round is not counted
        for q in QUERIES:
            want = full if totals[q] == papers else f"{totals[q]} of {papers} documents"
            ms = d.execute_async(MEASURE, q, want)
            if r > 0:
                print(f"round {r} {q!r}: {totals[q]} matches, {ms if ms is None else round(ms, 1)} ms", flush=True)
                times.append(ms if ms is not None and ms >= 0 else float("inf"))
            d.execute_async(MEASURE, "", full)
    times.sort()
    p95 = percentile(times, 0.95)
    verdict = "ok" if p95 <= LIMIT_MS else "over the limit"
    print(f"search_page: p95_ms={p95:.0f} p50_ms={statistics.median(times):.0f} p99_ms={percentile(times, 0.99):.0f}"
          f" max_ms={times[-1]:.0f} queries={len(times)} papers={papers} fulltext_kb={FULLTEXT_BYTES // 1024}"
          f" limit_ms={LIMIT_MS} {verdict}")
    return p95 <= LIMIT_MS


def typing_rounds(d, rounds, papers, full):
    d.invoke("plugin:window|set_title", {"value": "Orvanta typing bench"})
    found = e.wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "Orvanta typing bench"], capture_output=True,
                                              text=True, timeout=20).stdout.split()[:1], timeout=10)
    if not found:
        print("typing: no window found on the display")
        return False
    wid = found[0]
    xdo = lambda *a: subprocess.run(["xdotool", *a], capture_output=True, text=True, timeout=20)
    xdo("windowactivate", "--sync", wid)
    xdo("windowfocus", "--sync", wid)
    def type_word(field, word):
        """Types the word key by key into the field; gives each key's lag (None
        for a key never echoed) and whether the field ended up holding the word."""
        d.click("#" + field)
        d.execute(WATCH_ECHO, field)
        sent = []
        for ch in word:
            sent.append(time.time() * 1000)
            # Through the X server's test extension, as a keyboard's keys come.
            xdo("key", key_name(ch))
            time.sleep(max(0.0, KEY_GAP_S - (time.time() * 1000 - sent[-1]) / 1000))
        got = e.wait_for(lambda: d.execute("return document.getElementById(arguments[0]).value", field) == word, timeout=10)
        time.sleep(0.3)
        echo = d.execute("return window.__echo")
        lags = []
        for i, t in enumerate(sent):
            shown = next((at for value, at in echo if value == word[:i + 1]), None)
            lags.append(None if shown is None else shown - t)
        return lags, bool(got)

    lags, floor, missing, strayed, tries = [], [], 0, 0, 0
    for r in range(rounds + 1):  # the first round is not counted
        for word in TYPED:
            d.execute_async(CLEAR, full)
            these, got = type_word("library-search", word)
            # The floor: the same keys into the page's import field, which starts no work.
            d.execute(EMPTY_FIELD, "import-input")
            bare, _ = type_word("import-input", word)
            d.execute(EMPTY_FIELD, "import-input")
            if r == 0:
                continue
            missing += sum(1 for x in these if x is None)
            these = [x for x in these if x is not None]
            lags.extend(these)
            floor.extend(x for x in bare if x is not None)
            print(f"round {r} {word!r}: {len(these)} of {len(word)} keys echoed{'' if got else ' (the box never held the word)'},"
                  f" slowest {max(these, default=0):.0f} ms (import field: slowest {max((x for x in bare if x is not None), default=0):.0f} ms)",
                  flush=True)
        # Typed, then the import field clicked at once: the word stays where it was typed.
        if r == 0:
            continue
        d.execute_async(CLEAR, full)
        d.execute("document.getElementById('import-input').value = ''")
        d.click("#library-search")
        word = TYPED[r % len(TYPED)]
        xdo("type", "--delay", "30", word)
        box = d.execute("const r = document.getElementById('import-input').getBoundingClientRect();"
                        " return [Math.round(r.left + 20), Math.round(r.top + r.height / 2)]")
        xdo("mousemove", "--window", wid, str(box[0]), str(box[1]), "click", "1")
        time.sleep(1.0)
        tries += 1
        values = d.execute("return [document.getElementById('library-search').value, document.getElementById('import-input').value]")
        if values != [word, ""]:
            strayed += 1
            print(f"typed {word!r}, then clicked the import field: search box {values[0]!r}, import field {values[1]!r}")
        d.execute(EMPTY_FIELD, "import-input")
    if not lags:
        print("typing: no key was echoed")
        return False
    lags.sort()
    floor.sort()
    p95 = percentile(lags, 0.95)
    ok = p95 <= TYPING_LIMIT_MS and missing == 0 and strayed == 0
    floor_p95 = percentile(floor, 0.95) if floor else float("inf")
    floor_p50 = statistics.median(floor) if floor else float("inf")
    print(f"typing: p95_ms={p95:.0f} p50_ms={statistics.median(lags):.0f} max_ms={lags[-1]:.0f} keys={len(lags)}"
          f" floor_p95_ms={floor_p95:.0f} floor_p50_ms={floor_p50:.0f}"
          f" unechoed={missing} strayed={strayed} of {tries} papers={papers} fulltext_kb={FULLTEXT_BYTES // 1024}"
          f" limit_ms={TYPING_LIMIT_MS} {'ok' if ok else 'over the limit'}")
    return ok


def main():
    positional = [a for a in sys.argv[1:] if not a.startswith("--")]
    options = [a for a in sys.argv[1:] if a.startswith("--")]
    binary = os.path.abspath(positional[0])
    rounds = int(positional[1]) if len(positional) > 1 else 5
    papers = e.BIG
    typing = False
    for o in options:
        if o.startswith("--papers="):
            papers = int(o.split("=", 1)[1])
        elif o == "--typing":
            typing = True
        else:
            sys.exit(f"unknown option {o}")
    # An unlocked keyring of its own, so that no keychain prompt comes up mid-run.
    with e.signed_in_app(binary, "paperloom-bench-", keyring=True) as (d, home):
        root = os.path.join(home, "Search Library")
        os.makedirs(root)
        # Commands refuse a folder that is not a library: it is made one first.
        os.makedirs(os.path.join(root, ".paperloom"), exist_ok=True)
        d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 1}})
        started = time.monotonic()
        e.generate_index(root, papers, binary, ABSTRACT_BYTES, FULLTEXT_BYTES)
        print(f"# generated {papers} papers with abstracts and full texts in {time.monotonic() - started:.0f} s", flush=True)
        totals = {q: d.invoke("papers_search_page", {"args": {"rootPath": root, "query": q, "limit": 1, "snippets": 0}})["value"]["total"]
                  for q in QUERIES}
        e.open_from_picker(d, root)
        full = f"{papers} documents"
        e.wait_for(lambda: d.execute("return document.getElementById('library-count').textContent === arguments[0]", full),
                   timeout=300)
        try:
            if typing:
                return 0 if typing_rounds(d, rounds, papers, full) else 1
            return 0 if search_rounds(d, rounds, papers, totals, full) else 1
        except RuntimeError:
            # What the program said last, for the reason the driver lost it.
            with open(os.path.join(home, "driver.log"), errors="replace") as log:
                print("# the program's log ends:\n" + "".join(log.readlines()[-30:]))
            raise


if __name__ == "__main__":
    sys.exit(main())
