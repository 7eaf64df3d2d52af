#!/usr/bin/env python3
"""Search as the user types it in the real program: from the input event of a
query in the Library page's search box to the painted list with the index's
count, on generated libraries whose papers carry an abstract and a full text of
a real paper's length (about 1.2 KB and 30 KB), written in an invented
vocabulary that behaves like a real one (testing/e2e/corpus.py: a few thousand
research words and their forms and a long tail of rarer terms, Zipf-like).

    bench/search_page.sh [PATH/TO/paperloom] [ROUNDS] [--papers=N[,N...]] [--typing]

Runs the program under a virtual display, driven by WebKitWebDriver: signs in
through the stand-in account service, and for each library size (10,000,
50,000 and 100,000 papers unless given) generates the library, opens it from
the picker and measures it, then deletes it.

Search: types each query of a researcher's kinds (a rare word, words a few
percent of the papers hold, prefixes as typed, an author, a phrase, a common
word, a word no paper holds) in turn, ROUNDS times. The counts of the rare,
few-percent and absent words come from the corpus, which counts the papers
holding them as it writes them; the program's count must agree. The page measures from the input event to the second frame after
the count shows the number the index holds for that query. The floor, in the
same run and library: the page's own search command for the same queries
(same arguments, same connection, pragmas and caches of the program), timed
through the bridge from the page without rendering; each query's ranking is
asked after another query's, so no figure is the program's kept ranking of
the same query. Summary line, last: "search_page: 10000 papers p95_ms=P ...
| ... | floor ..."; the exit status is 1 when a size has a limit (100 ms at
10,000 papers, 150 ms at 50,000) and its p95 is over it.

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

# The p95 each library size must keep; a size not listed is measured only.
LIMITS_MS = {10_000: 100, 50_000: 150}
SIZES = [10_000, 50_000, 100_000]
TYPING_LIMIT_MS = 50
KEY_GAP_S = 0.09
ABSTRACT_BYTES = 1200
FULLTEXT_BYTES = 30 * 1024
TYPED = ["graph neural", "causal", "lovelace", "quantum retrieval"]


_QUERIES = []


def queries():
    """The queries, of a researcher's kinds, taken from the generated
    vocabulary by rank, so that each is of its kind whatever the seed: most
    match nearly every paper of a library of long texts, a few match a few
    percent of them, one a few in a thousand, one none."""
    if _QUERIES:
        return _QUERIES
    c = __import__("corpus").Corpus()
    family = lambda name: name.split()[-1].lower()
    if c.begun_by("zzqx"):
        raise RuntimeError("the vocabulary has a word that begins with the absent query")
    _QUERIES.extend([
        ("rare word", c.lone_word(len(c.content) - 5000)),
        ("a word of a few percent", c.lone_word(4900)),
        ("a word of fewer percent", c.lone_word(8000)),
        ("two-letter prefix", c.content[900][:2]),
        ("prefix", "bay"),
        ("longer prefix", c.content[400][:5]),
        ("author", family(c.names[40])),
        ("phrase", f"{c.content[250]} {c.content[600]}"),
        ("common word", c.content[0]),
        ("common words, the last a prefix", f"{c.content[30]} {c.content[90][:4]}"),
        ("no match", "zzqx"),
    ])
    return _QUERIES


# The kinds whose counts the corpus gives, counted as the papers are written
# (words no other word of the vocabulary begins as, and a word none holds):
# the program's count of them is checked, not taken as the answer.
COUNTED = ("rare word", "a word of a few percent", "a word of fewer percent", "no match")
MISCOUNTED = []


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


# The page's search command for the query alone, with the page's arguments.
FLOOR = """
const [root, text, done] = arguments;
const t0 = performance.now();
window.pl.invoke('papers_search_page', {args: {rootPath: root, query: text, offset: 0, limit: 100, tag: null,
    anyWords: false, searchKey: 'search-bench-floor', snippets: 0}})
  .then(p => done([performance.now() - t0, p.total]), e => done([-1, String(e)]));
"""


def percentile(times, q):
    return times[min(len(times) - 1, int(q * (len(times) - 1) + 0.5))]


def key_name(ch):
    return "space" if ch == " " else ch


def figures(times):
    times = sorted(times)
    return (f"p95_ms={percentile(times, 0.95):.0f} p50_ms={statistics.median(times):.0f}"
            f" p99_ms={percentile(times, 0.99):.0f} max_ms={times[-1]:.0f}")


def search_rounds(d, rounds, root, papers, totals, full):
    """The page's times and the floor's, each query asked `rounds` times (after
    one round that is not counted)."""
    times, floor = [], []
    qs = queries()
    for r in range(rounds + 1):
        for kind, q in qs:
            want = full if totals[q] == papers else f"{totals[q]} of {papers} documents"
            ms = d.execute_async(MEASURE, q, want)
            if r > 0:
                print(f"round {r} {kind} {q!r}: {totals[q]} matches, {ms if ms is None else round(ms, 1)} ms", flush=True)
                times.append(ms if ms is not None and ms >= 0 else float("inf"))
            d.execute_async(MEASURE, "", full)
    for r in range(rounds + 1):
        for kind, q in qs:
            ms, total = d.execute_async(FLOOR, root, q)
            if r > 0:
                floor.append(ms if ms >= 0 and total == totals[q] else float("inf"))
    return times, floor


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


def measure_size(binary, rounds, papers, typing):
    """Generates a library of `papers` papers in a program of its own, measures
    it, and deletes it with the program's home (the program keeps its index
    open until it ends). Gives (page times, floor times), or the typing verdict."""
    # An unlocked keyring of its own, so that no keychain prompt comes up mid-run.
    with e.signed_in_app(binary, "paperloom-bench-", keyring=True) as (d, home):
        root = os.path.join(home, "Search Library")
        # Commands refuse a folder that is not a library the researcher chose: it is made one first.
        os.makedirs(os.path.join(root, ".paperloom"))
        e.choose_library(home, root)  # as the folder dialog keeps a pick
        d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 1}})
        started = time.monotonic()
        counted = {q for kind, q in queries() if kind in COUNTED}
        holders = __import__("corpus").Holders(counted)
        e.generate_index(root, papers, binary, ABSTRACT_BYTES, FULLTEXT_BYTES, holders=holders)
        print(f"# generated {papers} papers with abstracts and full texts in {time.monotonic() - started:.0f} s", flush=True)
        totals = {}
        for kind, q in queries():
            answer = d.invoke("papers_search_page", {"args": {"rootPath": root, "query": q, "limit": 1, "snippets": 0}})
            totals[q] = answer["value"]["total"]
            if q in counted:
                held = holders.counts[q]
                if totals[q] != held:
                    MISCOUNTED.append(f"{papers} papers {q!r}: the search counts {totals[q]}, {held} hold it")
                    print(f"# FAIL: {kind} {q!r}: the search counts {totals[q]} papers, {held} hold the word", flush=True)
                # The page must show the count the papers hold.
                totals[q] = held
            print(f"# {kind} {q!r}: {totals[q]} of {papers} papers ({100 * totals[q] / papers:.1f} %)", flush=True)
        e.open_from_picker(d, root)
        full = f"{papers} documents"
        e.wait_for(lambda: d.execute("return document.getElementById('library-count').textContent === arguments[0]", full),
                   timeout=600)
        try:
            if typing:
                return typing_rounds(d, rounds, papers, full)
            return search_rounds(d, rounds, root, papers, totals, full)
        except RuntimeError:
            # What the program said last, for the reason the driver lost it.
            with open(os.path.join(home, "driver.log"), errors="replace") as log:
                print("# the program's log ends:\n" + "".join(log.readlines()[-30:]))
            raise


def main():
    positional = [a for a in sys.argv[1:] if not a.startswith("--")]
    options = [a for a in sys.argv[1:] if a.startswith("--")]
    binary = os.path.abspath(positional[0])
    rounds = int(positional[1]) if len(positional) > 1 else 5
    sizes = SIZES
    typing = False
    for o in options:
        if o.startswith("--papers="):
            sizes = [int(n) for n in o.split("=", 1)[1].split(",")]
        elif o == "--typing":
            typing = True
        else:
            sys.exit(f"unknown option {o}")
    if typing:
        return 0 if measure_size(binary, rounds, sizes[0], True) else 1
    pages, floors, ok = [], [], True
    for n in sizes:
        times, floor = measure_size(binary, rounds, n, False)
        p95 = percentile(sorted(times), 0.95)
        limit = LIMITS_MS.get(n)
        verdict = "measured" if limit is None else f"limit {limit} ms: {'ok' if p95 <= limit else 'over the limit'}"
        ok = ok and (limit is None or p95 <= limit)
        pages.append(f"{n} papers {figures(times)} queries={len(times)} ({verdict})")
        floors.append(f"{n} papers {figures(floor)}")
    checked = len(COUNTED) * len(sizes)
    print(f"search_page: fulltext_kb={FULLTEXT_BYTES // 1024} " + " | ".join(pages) +
          " | floor, the search command alone through the bridge: " + " | ".join(floors) +
          f" | counts from the corpus: {checked - len(MISCOUNTED)} of {checked} agree")
    return 0 if ok and not MISCOUNTED else 1


if __name__ == "__main__":
    sys.exit(main())
