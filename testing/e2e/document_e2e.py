"""The Document page in the real application: a paper with a PDF opens in its
tab, its first page is painted, the page's search finds a word of its text,
a drag selects line by line, a highlight made from a text selection is written to annotations.json and the
reading position to reading-state.json."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time

from app_e2e import check, shot, wait_for, in_workspace
from pdf_fixture import text_pdf

TITLE = "Quokka Field Notes"


def doc_sel(paper_id):
    return f".page-slot:not([hidden]) .doc-page[data-paper-id='{paper_id}']"


def import_pdf(d, root, pages=20, title=TITLE, data=None):
    """Imports a generated PDF (`data`, or `pages` pages of text) into the
    library; gives (paper id, paper folder) once its row shows."""
    # Handed over as a drop would hand it: the program stages the file and
    # counts it as the researcher's pick, which the import may then read.
    body = data if data is not None else text_pdf(pages, title)
    staged = d.invoke("fs_stage_dropped_file", {"name": "quokka-field-notes.pdf",
                                                "dataBase64": base64.b64encode(body).decode("ascii")}, retry=False)
    if not staged.get("ok"):
        return None, None, staged
    pdf = staged["value"]
    try:
        answer = d.invoke("manual_import_local_pdf", {"args": {"localPath": pdf, "parentDir": root, "title": title}}, retry=False)
    finally:
        shutil.rmtree(os.path.dirname(pdf), ignore_errors=True)
    value = answer.get("value") or {}
    if not (answer.get("ok") and value.get("ok")):
        return None, None, answer
    # The paper reaches the index through its processing (here its text only:
    # no outside service is asked).
    paper_id = value["folderPath"].rstrip("/").split("/")[-1]
    steps = dict.fromkeys(("text", "figures", "references", "crossref", "openalex", "autoTag", "downloadSource", "compress"), False)
    steps["text"] = True
    d.invoke("pipeline_reprocess_batch", {"args": {"rootPath": root, "paperIds": [paper_id], "options": steps}}, retry=False)

    def listed():
        listing = d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 50}})
        return next((p for p in listing.get("value") or [] if p.get("id") == paper_id), None)
    row = wait_for(listed, timeout=60)
    if not row:
        return None, None, d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 50}})
    return row["id"], os.path.join(root, row["folderPath"]), answer


def open_paper_tab(d, paper_id):
    """Double-clicks the paper's row in the Library; gives the page's time of the opening."""
    d.click("#nav-all-documents")
    found = wait_for(lambda: d.execute(
        "const r = document.querySelector(`.paper-row[data-paper-id='${arguments[0]}']`); return !!r", paper_id), timeout=30)
    if not found:
        return None
    return d.execute(
        "const r = document.querySelector(`.paper-row[data-paper-id='${arguments[0]}']`);"
        " const t = performance.now(); r.dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); return t", paper_id)


# True once a canvas of the first page holds more than one colour.
PAINTED = """
const c = document.querySelector(arguments[0] + " .pdfViewer .page[data-page-number='1'][data-rendered='1'] canvas");
if (!c || !c.width) return false;
const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
for (let i = 4; i < px.length; i += 4)
  if (px[i] !== px[0] || px[i + 1] !== px[1] || px[i + 2] !== px[2] || px[i + 3] !== px[3]) return true;
return false;
"""


def opening_steps(d, sel):
    """The page's marks of the last opening, in ms from the tab's opening."""
    return d.execute(
        "const m = performance.getEntriesByName('document-first-page').at(-1); if (!m) return null;"
        " return performance.getEntriesByType('mark').filter(k => k.name.startsWith('pdf-') && k.startTime >= m.startTime)"
        ".map(k => k.name.slice(4) + ' ' + Math.round(k.startTime - m.startTime)).join(', ')"
        " + '; worker ' + document.querySelector(arguments[0] + ' .pdf-container').dataset.worker", sel)


def drag_select(d, sel, first, last):
    """Drags with the pointer from left of line `first` of page 1 to past the end of
    line `last`; gives the selected text and the text of those lines, blanks folded."""
    lines = d.execute(
        "const spans = [...document.querySelectorAll(arguments[0] + \" .page[data-page-number='1'] .textLayer > span\")];"
        " if (spans[arguments[1]]) spans[arguments[1]].scrollIntoView({block: 'center'});"
        " return spans.map(s => { const b = s.getBoundingClientRect(); return [s.textContent, b.left, b.top, b.width, b.height]; })", sel, first)
    if not lines or len(lines) <= last:
        return None
    # Span 0 is the heading: line n of the body is span n.
    a, b = lines[first], lines[last]
    start = (int(a[1] - 20), int(a[2] + a[4] / 2))
    end = (int(b[1] + b[3] + 40), int(b[2] + b[4] / 2))
    steps = [{"type": "pointerMove", "origin": "viewport", "x": start[0], "y": start[1], "duration": 0},
             {"type": "pointerDown", "button": 0}]
    for k in range(1, 11):
        steps.append({"type": "pointerMove", "origin": "viewport", "duration": 20,
                      "x": int(start[0] + (end[0] - start[0]) * k / 10), "y": int(start[1] + (end[1] - start[1]) * k / 10)})
    steps.append({"type": "pointerUp", "button": 0})
    d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": steps}]})
    d.s("DELETE", "/actions")
    got = d.execute("return document.getSelection().toString().replace(/\\s+/g, ' ').trim()")
    want = " ".join(t for t, *_ in lines[first:last + 1]).strip()
    return " ".join(got.split()), " ".join(want.split())


def drive_dialog(title, keys):
    """A desktop dialog answered as a person would, from another process: found by
    its title, given the focus (the virtual display has no window manager), `keys`
    (a shell line of xdotool calls) pressed until the dialog has gone. On a loaded
    machine the chooser may still be filling its folder view when the first keys
    arrive and take the focus back from its location field; the keys are then
    pressed again rather than the dialog left open."""
    gone = f"! xdotool search --onlyvisible --name '^{title}$' >/dev/null"
    line = (f"id=$(timeout 20 xdotool search --sync --onlyvisible --name '^{title}$' | head -n 1); [ -n \"$id\" ] || exit 1;"
            f" for try in 1 2 3 4; do xdotool windowfocus --sync \"$id\"; sleep 0.3; {keys};"
            f" for wait in $(seq 16); do sleep 0.25; if {gone}; then exit 0; fi; done; done; exit 1")
    return subprocess.Popen(["bash", "-c", line], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def chooser_driver(title, path):
    """The desktop's own file chooser: the path typed into its location field, Return."""
    q = "'" + path.replace("'", "'\\''") + "'"
    return drive_dialog(title, f"xdotool key ctrl+l && sleep 0.2 && xdotool type --delay 10 {q} && sleep 0.3 && xdotool key Return")


def attach_through_the_chooser(d, home, sel, folder):
    extra = os.path.join(home, "extra")
    os.makedirs(extra, exist_ok=True)
    picked = os.path.join(extra, "Supplement.pdf")
    with open(picked, "wb") as f:
        f.write(text_pdf(pages=1, title="Supplementary material"))
    d.click(sel + " .doc-side-tab[data-side='attachments']")
    d.click(sel + " #att-add")
    driver = chooser_driver("Open File", picked)
    d.click(sel + " #att-choose-file")
    try:
        out = driver.communicate(timeout=40)[0].decode(errors="replace")
    except subprocess.TimeoutExpired:
        driver.kill()
        out = "the driver did not finish"
    chosen = wait_for(lambda: d.execute("const s = document.querySelector(arguments[0] + ' .att-file .mono');"
                                        " return s && s.title", sel) == picked, timeout=15)
    check("the desktop's file chooser picks the attachment's file", bool(chosen), repr((driver.returncode, out[-300:])))
    if not chosen:
        return
    d.click(sel + " #att-add-submit")
    listed = wait_for(lambda: (lambda t: t if "Supplement" in t else None)(
        open(os.path.join(folder, "attachments.json")).read() if os.path.exists(os.path.join(folder, "attachments.json")) else ""),
        timeout=15)
    check("the chosen file is added to the paper's attachments", bool(listed), repr(listed)[:300])


def ocr_on_this_platform(d, sel):
    """The OCR control asks the native side, whose Linux answer is said as a
    notice that the feature is missing here, not as a fault of the paper."""
    def stored():
        raw = d.execute("return localStorage.getItem('paperloom.notifications.v1')")
        try:
            return [n for n in json.loads(raw)["items"] if n.get("title", "").startswith("Text recognition")]
        except (TypeError, ValueError, KeyError):
            return []
    d.click(sel + " #doc-ocr")
    said = wait_for(stored, timeout=15)
    check("the OCR control says that text recognition is not available on this platform",
          bool(said) and said[0].get("level") == "info" and said[0].get("body") == "OCR is only available on macOS and iOS"
          and not d.execute("return !!document.querySelector(arguments[0] + ' [role=alert]')", sel), repr(said))


def document_page(d, home):
    if not in_workspace(d, "the Document page"):
        return
    root = (d.invoke("app_get_last_root") or {}).get("value")
    paper_id, folder, answer = import_pdf(d, root)
    check("a local PDF is imported as a paper", bool(paper_id) and os.path.isdir(folder or ""), repr(answer))
    if not paper_id:
        return
    try:
        opened = open_paper_tab(d, paper_id)
        check("the paper's row opens a Document tab", opened is not None)
        sel = doc_sel(paper_id)
        painted = wait_for(lambda: d.execute(PAINTED, sel), timeout=30)
        check("the first page is painted (its canvas is not one colour)", bool(painted),
              repr(d.execute("const v = document.querySelector(arguments[0] + ' .pdf-view');"
                             " return v && [v.dataset.status, v.dataset.pageCount, document.querySelector(arguments[0])?.innerText.slice(0, 300)]", sel)))
        count = d.execute("return document.querySelector(arguments[0] + ' .pdf-view').dataset.pageCount", sel)
        check("the viewer knows the document's 20 pages", count == "20", repr(count))
        first_ms = d.execute("const m = performance.getEntriesByName('document-first-page').at(-1); return m && m.duration")
        steps = opening_steps(d, sel)
        print(f"# the first page was painted {first_ms if first_ms is None else round(first_ms)} ms after the tab opened ({steps})")
        title = d.execute("const t = document.querySelector(arguments[0] + ' .doc-title'); return t && t.textContent", sel)
        check("the details name the paper", title == TITLE, repr(title))
        ocr_on_this_platform(d, sel)
        shot(d, "document-page")

        d.type(sel + " .pdf-find-input", "quokka")
        status = wait_for(lambda: d.execute(
            "const s = document.querySelector(arguments[0] + ' .pdf-find-status').textContent;"
            " return /^1 of 1/.test(s) && document.querySelector(arguments[0] + ' .textLayer .highlight') && s", sel), timeout=20)
        check("the page's search finds the word and marks the hit", bool(status),
              repr(d.execute("return document.querySelector(arguments[0] + ' .pdf-find-status').textContent", sel)))
        d.type(sel + " .pdf-find-input", "pangolin")
        missing = wait_for(lambda: d.execute(
            "return document.querySelector(arguments[0] + ' .pdf-find-status').textContent === 'Not found'", sel), timeout=20)
        check("a word the document lacks is not found", bool(missing))
        d.execute("const i = document.querySelector(arguments[0] + ' .pdf-find-input');"
                  " i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))", sel)

        # Ctrl+= zooms in from the fitted width, Ctrl+0 fits the width again.
        key = ("const v = document.querySelector(arguments[0] + ' .pdf-container'); v.focus();"
               " v.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[1], ctrlKey: true, bubbles: true}));")
        zoom = "return document.querySelector(arguments[0] + ' .pdf-zoom').value"
        d.execute(key, sel, "=")
        zoomed = wait_for(lambda: (lambda z: z if z not in ("page-width", None) else None)(d.execute(zoom, sel)), timeout=10)
        d.execute(key, sel, "0")
        fitted = wait_for(lambda: d.execute(zoom, sel) == "page-width", timeout=10)
        check("Ctrl+= zooms in a step and Ctrl+0 fits the width again", bool(zoomed) and float(zoomed) > 0 and bool(fitted), repr(zoomed))

        # The view menu's choices apply at once and are kept as preferences.
        d.click(sel + " .pdf-view-menu button")
        d.execute("const s = document.querySelector(arguments[0] + ' .pdf-view-popover select[aria-label=Scrolling]');"
                  " s.value = '2'; s.dispatchEvent(new Event('change', {bubbles: true}));", sel)
        wrapped = wait_for(lambda: d.execute("return !!document.querySelector(arguments[0] + ' .pdfViewer.scrollWrapped')"
                                             " && localStorage.getItem('paperloom.pdf-scroll-mode.v1')", sel), timeout=10)
        check("wrapped scrolling applies and is kept", wrapped == "2", repr(wrapped))
        d.execute("const s = document.querySelector(arguments[0] + ' .pdf-view-popover select[aria-label=Scrolling]');"
                  " s.value = '0'; s.dispatchEvent(new Event('change', {bubbles: true}));", sel)
        vertical = wait_for(lambda: d.execute("return !document.querySelector(arguments[0] + ' .pdfViewer.scrollWrapped')"
                                              " && localStorage.getItem('paperloom.pdf-scroll-mode.v1') === null", sel), timeout=10)
        check("back to vertical scrolling the preference is its default again", bool(vertical))
        d.click(sel + " .pdf-view-menu button")

        # A drag from left of a line's first glyph to past another line's end
        # selects those lines and no more (the engine's own drag took the rest of the page).
        got = drag_select(d, sel, 4, 6)
        check("a drag over the page selects line by line, from the margin to past a line's end",
              got is not None and got[0] == got[1], repr(got and (f"{len(got[0])} characters: {got[0][:120]}…", got[1])))
        d.execute("document.getSelection().removeAllRanges()")

        # A text selection over the heading, then the Highlight button.
        selected = wait_for(lambda: d.execute(
            "const spans = [...document.querySelectorAll(arguments[0] + \" .page[data-page-number='1'] .textLayer span\")];"
            " const s = spans.find(x => x.textContent.includes('Quokka'));"
            " if (!s || !s.firstChild) return false;"
            " const r = document.createRange(); r.selectNodeContents(s);"
            " const sel = document.getSelection(); sel.removeAllRanges(); sel.addRange(r); return sel.toString()", sel), timeout=15)
        enabled = wait_for(lambda: d.execute("return !document.querySelector(arguments[0] + ' .pdf-highlight').disabled", sel), timeout=5)
        check("selecting text on the page offers a highlight", bool(selected) and bool(enabled), repr(selected))
        d.click(sel + " .pdf-highlight")
        path = os.path.join(folder, "annotations.json")

        def saved():
            try:
                with open(path) as f:
                    text = f.read()
                return text, json.loads(text)
            except (OSError, ValueError):
                return None
        got = wait_for(saved, timeout=15)
        text, data = got if got else ("", {})
        hls = data.get("highlights") or []
        check("the highlight is written to annotations.json in the paper folder",
              len(hls) == 1 and "Quokka" in hls[0].get("quote", "") and (hls[0].get("areas") or [{}])[0].get("pageIndex") == 0 and hls[0].get("id")
              and data.get("freeText") == [] and text.startswith('{\n  "highlights": ['), repr(text[:300]))
        drawn = wait_for(lambda: d.execute("return document.querySelectorAll(arguments[0] + \" .page[data-page-number='1'] .pl-hl\").length", sel))
        check("the highlight is drawn on its page", bool(drawn))
        listed = wait_for(lambda: d.execute("return document.querySelectorAll(arguments[0] + ' .ann-highlight').length", sel))
        check("the highlight is listed beside the document", listed == 1, repr(listed))
        shot(d, "document-highlight")

        # Going to page 3 is remembered (pages count from 0 in the file).
        # Focusing the field selects its number, so that typing replaces it.
        d.type(sel + " .pdf-page-input", "3\ue007", clear=False)

        def reading():
            try:
                with open(os.path.join(folder, "reading-state.json")) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None
        state = wait_for(lambda: (lambda s: s if s and s.get("page") == 2 else None)(reading()), timeout=10)
        check("the reading position is written after the page changes", bool(state) and isinstance(state.get("at"), int), repr(reading()))

        # A note put on the page shown, then written in the list beside it.
        d.click(sel + " .pdf-add-note")
        d.click(sel + " .pdfViewer .page[data-page-number='3']")
        d.type(sel + " .ann-note textarea", "See the wombat section")
        d.click(sel + " .doc-side-tab[data-side='annotations']")
        note = wait_for(lambda: (lambda g: g if g and (g[1].get("freeText") or [{}])[0].get("text") == "See the wombat section" else None)(saved()), timeout=15)
        check("a note put on a page is written with its text", bool(note) and note[1]["freeText"][0]["pageIndex"] == 2
              and len(note[1]["highlights"]) == 1, repr(saved()))

        # Opened again, the document returns to the page last read.
        d.execute("const b = document.querySelector('[role=tab][aria-selected=true] .tab-close'); if (b) b.click();")
        wait_for(lambda: not d.execute("return !!document.querySelector(arguments[0])", sel), timeout=10)
        open_paper_tab(d, paper_id)
        back = wait_for(lambda: d.execute("const v = document.querySelector(arguments[0] + ' .pdf-view');"
                                          " return v && v.dataset.status === 'ready' && v.dataset.page === '3'", sel), timeout=30)
        check("the document opens again on the page last read", bool(back),
              repr(d.execute("const v = document.querySelector(arguments[0] + ' .pdf-view'); return v && [v.dataset.status, v.dataset.page]", sel)))
        listed = wait_for(lambda: d.execute("return document.querySelectorAll(arguments[0] + ' .pl-note').length", sel), timeout=10)
        check("its annotations are read back from the file", listed == 1, repr(listed))
        shot(d, "document-reopened")
        attach_through_the_chooser(d, home, sel, folder)
    finally:
        d.execute("const b = document.querySelector('[role=tab][aria-selected=true] .tab-close'); if (b) b.click();")
        time.sleep(0.3)
        d.invoke("paper_delete", {"args": {"rootPath": root, "paperId": paper_id}}, retry=False)


# The drawn ink of a line: its left and right edges in the window, from the
# page's canvas (the text layer's own boxes are what is under test).
LINE_INK = """
const [sel, index] = arguments;
const page = document.querySelector(sel + " .pdfViewer .page[data-page-number='1']");
const span = [...page.querySelectorAll(".textLayer span[role=presentation]")].filter(s => s.textContent.trim())[index];
const c = page.querySelector("canvas");
if (!span || !c || !c.width) return null;
const box = c.getBoundingClientRect(), s = span.getBoundingClientRect();
const kx = c.width / box.width, ky = c.height / box.height;
const y0 = Math.max(0, Math.floor((s.top - box.top) * ky)), y1 = Math.min(c.height, Math.ceil((s.bottom - box.top) * ky));
const px = c.getContext('2d').getImageData(0, y0, c.width, Math.max(1, y1 - y0));
let left = -1, right = -1;
for (let x = 0; x < px.width; x++)
  for (let y = 0; y < px.height; y++) {
    const i = (y * px.width + x) * 4;
    if (px.data[i] < 160 && px.data[i + 3] > 0) { if (left < 0) left = x; right = x; break; }
  }
if (left < 0) return null;
const tail = document.createRange(); const t = span.firstChild;
tail.setStart(t, t.length - 1); tail.setEnd(t, t.length);
const last = tail.getBoundingClientRect();
return {text: span.textContent, inkLeft: box.left + left / kx, inkRight: box.left + (right + 1) / kx, top: s.top, bottom: s.bottom,
        spanLeft: s.left, spanRight: s.right, lastCharLeft: last.left, lastCharRight: last.right,
        fontSize: getComputedStyle(span).fontSize, scaleX: span.style.getPropertyValue('--scale-x'), family: span.style.fontFamily};
"""


def pointer_drag(d, start, end, steps=10):
    """Presses at `start`, moves in steps to `end` and lets go there (window pixels)."""
    acts = [{"type": "pointerMove", "origin": "viewport", "x": int(start[0]), "y": int(start[1]), "duration": 0},
            {"type": "pointerDown", "button": 0}]
    for k in range(1, steps + 1):
        acts.append({"type": "pointerMove", "origin": "viewport", "duration": 20,
                     "x": int(round(start[0] + (end[0] - start[0]) * k / steps)), "y": int(round(start[1] + (end[1] - start[1]) * k / steps))})
    acts.append({"type": "pointerUp", "button": 0})
    d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": acts}]})
    d.s("DELETE", "/actions")


def highlight_drags(d):
    """Highlights made from real pointer drags keep the text drawn under them to
    its last character: the drag's end inside the last glyph, past it, and at the
    end of a line."""
    from pdf_fixture import PARAGRAPH, paragraph_pdf
    if not in_workspace(d, "highlights from drags"):
        return
    root = (d.invoke("app_get_last_root") or {}).get("value")
    paper_id, folder, answer = import_pdf(d, root, data=paragraph_pdf(), title="Quokka Sentences")
    check("a one-page PDF of a paragraph is imported", bool(paper_id), repr(answer))
    if not paper_id:
        return
    sel = doc_sel(paper_id)
    try:
        open_paper_tab(d, paper_id)
        painted = wait_for(lambda: d.execute(PAINTED, sel), timeout=30)
        lines = painted and wait_for(lambda: (lambda ls: ls if all(ls) else None)([d.execute(LINE_INK, sel, i) for i in range(1, 4)]), timeout=20)
        check("the paragraph's page is painted with its lines of text", bool(lines), repr(lines))
        if not lines:
            return
        for ln in lines:
            print(f"# line {ln['text'][-12:]!r}: drawn to x={ln['inkRight']:.1f}, its text layer to x={ln['spanRight']:.1f}"
                  f" (last letter {ln['lastCharLeft']:.1f}..{ln['lastCharRight']:.1f})")
        path = os.path.join(folder, "annotations.json")

        def quotes():
            try:
                with open(path) as f:
                    return [h.get("quote") for h in json.load(f).get("highlights") or []]
            except (OSError, ValueError):
                return []
        whole = " ".join(PARAGRAPH[:3])
        # Where each drag ends, from the lines as they are drawn at the time (a
        # highlight's card may have moved the page).
        cases = [
            # The pointer on the full stop's last drawn column: past the glyph's middle.
            ("the drag ending inside the last glyph (the full stop)", lambda m, l: (int(l["inkRight"]), l), whole),
            ("the drag ending 8 px past the full stop", lambda m, l: (l["inkRight"] + 8, l), whole),
            ("the drag ending at the end of a line", lambda m, l: (m["inkRight"] + 0.5, m), " ".join(PARAGRAPH[:2])),
        ]
        seen = []
        for k, (name, end, want) in enumerate(cases, 1):
            d.execute("document.getSelection().removeAllRanges()")
            first, middle, last = [d.execute(LINE_INK, sel, i) for i in range(1, 4)]
            x, line = end(middle, last)
            # Each press elsewhere and a while after the last: two presses close
            # in place and time are a double click, which selects a word.
            time.sleep(1)
            pointer_drag(d, (first["inkLeft"] - 12 - 8 * k, (first["top"] + first["bottom"]) / 2), (x, (line["top"] + line["bottom"]) / 2))
            got = " ".join((d.execute("return document.getSelection().toString()") or "").split())
            d.click(sel + " .pdf-highlight")
            stored = wait_for(lambda: (lambda q: q if len(q) >= k else None)(quotes()), timeout=15) or [None]
            cards = wait_for(lambda: d.execute("const q = [...document.querySelectorAll(arguments[0] + ' .ann-highlight .ann-quote')];"
                                               " return q.length >= arguments[1] && q.map(c => c.textContent)", sel, k), timeout=10) or []
            # The cards are in the page's order: this one is a new card with the text wanted.
            seen.append(want)
            card = want if cards.count(want) == seen.count(want) else sorted(set(cards) - {w for w in seen if cards.count(w) == seen.count(w)})
            check(f"{name}: the selection, the card and annotations.json hold the text drawn, to its last character",
                  got == want and card == want and stored[-1] == want,
                  repr({"selected": got, "card": card, "stored": stored[-1], "wanted": want}))
    finally:
        d.execute("const b = document.querySelector('[role=tab][aria-selected=true] .tab-close'); if (b) b.click();")
        time.sleep(0.3)
        d.invoke("paper_delete", {"args": {"rootPath": root, "paperId": paper_id}}, retry=False)
