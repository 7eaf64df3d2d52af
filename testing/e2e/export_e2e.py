"""Export end to end: a note with a citation to Word and PDF through the test
shims of Pandoc and Typst, a LaTeX project built with latexmk and navigated with
SyncTeX, and a managed Typst downloaded from a local release fake with a test
digest."""
import hashlib
import io
import json
import os
import subprocess
import tarfile
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from app_e2e import check, choose_library, shot, wait_for, in_workspace

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SHIMS = os.path.join(TOP, "testing", "export-shims", "bin")
ARCHIVE = {}


def _typst_archive():
    # A release archive holding a typst that runs the test shim. Its version
    # answer comes from the script itself: the tool's check runs it under the
    # file limits of its own folder, which do not reach the shim's sources.
    shim = os.path.join(TOP, 'testing', 'export-shims', 'typst.mjs')
    script = ("#!/bin/sh\n"
              "if [ \"$1\" = --version ] || [ \"$1\" = -V ]; then echo 'typst 0.14.2 (typst.ts 0.7.0)'; exit 0; fi\n"
              f"exec node {shim} \"$@\"\n").encode()
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        info = tarfile.TarInfo("typst-x86_64-unknown-linux-musl/typst")
        info.size = len(script)
        info.mode = 0o755
        tar.addfile(info, io.BytesIO(script))
    return buf.getvalue()


class Releases(BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/dl/typst.tar.gz":
            self.send_response(404)
            self.end_headers()
            return
        body = ARCHIVE["typst"]
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(env):
    """Before the program starts: the shims on the search path, the release fake
    behind the endpoint override and the pinned table with the test digest."""
    if not os.path.exists(os.path.join(TOP, "testing", "export-shims", "node_modules")):
        return
    env["PATH"] = SHIMS + ":" + env.get("PATH", "/usr/bin:/bin")
    ARCHIVE["typst"] = _typst_archive()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Releases)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env["PAPERLOOM_ENDPOINT_TYPST_RELEASES"] = f"http://127.0.0.1:{server.server_address[1]}"
    env["PAPERLOOM_EXPORT_TOOLS_PINNED"] = json.dumps({"typst": {
        "version": "0.15.1", "path": "/dl/typst.tar.gz", "kind": "tar.gz",
        "sha256": hashlib.sha256(ARCHIVE["typst"]).hexdigest(), "size": float(len(ARCHIVE["typst"]))}})


NOTE = ("# Findings\n\nAs shown in [the paper](pl://paper/P1), energy is conserved.\n\n"
        "$$E = mc^2 \\label{eq:e}$$\n")
BIB = "@book{bar2001, title={Foo of Things}, author={Bar, Baz}, year={2001}}"
TEX = ("\\documentclass{article}\n\\begin{document}\n\\section{Intro}\nHello world.\n\n"
       "\\section{More}\nSecond line here.\n\\end{document}\n")


def export(d, home):
    if "typst" not in ARCHIVE:
        print("# skipped: the export shims are not installed (scripts/install-deps)")
        return
    # The page's export writes only inside a library (or a place picked in a dialog).
    out = os.path.join(home, "Main Road", "exports")
    os.makedirs(out, exist_ok=True)
    status = d.invoke("export_tools_status", {"refresh": True})
    tools = {t["tool"]: t for t in status.get("value", [])}
    check("the export tools are found on the search path",
          tools.get("pandoc", {}).get("source") == "installed" and tools.get("typst", {}).get("source") == "installed",
          repr(status))

    args = {"source": {"kind": "markdown", "markdown": NOTE, "baseDir": os.path.join(home, "Main Road")}, "bibtex": BIB,
            "citeKeys": {"P1": "bar2001"}, "style": "apa"}
    docx = d.invoke("export_document", {"args": {**args, "format": "docx", "output": os.path.join(out, "findings.docx")}})
    text = ""
    if docx.get("ok"):
        with zipfile.ZipFile(os.path.join(out, "findings.docx")) as z:
            text = z.read("word/document.xml").decode()
    check("a note with a citation exports to Word and reads back",
          "energy is conserved" in text and "Bar" in text and "2001" in text, repr(docx)[:300])
    pdf = d.invoke("export_document", {"args": {**args, "format": "pdf", "output": os.path.join(out, "findings.pdf")}})
    text = ""
    if pdf.get("ok"):
        text = subprocess.run(["pdftotext", os.path.join(out, "findings.pdf"), "-"], capture_output=True, text=True).stdout
    check("the same note exports to PDF through Typst, with its citation and equation number",
          "energy is conserved" in text and "Bar" in text and "(1)" in text, repr(pdf)[:300])

    # A note whose figure is gone still becomes a PDF with the figure's place
    # marked and a warning that names it, about as fast as the same note
    # without the figure: the missing file is not waited for. The note without
    # it, exported just before, is the measure, so a slow machine moves both.
    def note(figure):
        return {"source": {"kind": "markdown", "markdown": "# Results\n\nBefore the figure.\n\n" + figure + "After the figure.\n",
                           "baseDir": os.path.join(home, "Main Road")}}
    started = time.monotonic()
    plain = d.invoke("export_document", {"args": {**note(""), "format": "pdf", "output": os.path.join(out, "plain.pdf")}}, retry=False)
    plain_took = time.monotonic() - started
    started = time.monotonic()
    pdf = d.invoke("export_document", {"args": {**note("![The result](figs/missing-figure.png)\n\n"), "format": "pdf",
                                                "output": os.path.join(out, "results.pdf")}}, retry=False)
    took = time.monotonic() - started
    text = ""
    if pdf.get("ok"):
        text = subprocess.run(["pdftotext", os.path.join(out, "results.pdf"), "-"], capture_output=True, text=True).stdout
    bound = 3 * plain_took + 2
    print(f"# PDF export of a note with a missing image: {took:.1f} s; without the image: {plain_took:.1f} s")
    check("a note with a missing image exports to PDF about as fast as without it, with the warning that names it",
          plain.get("ok") and took < bound
          and (pdf.get("value") or {}).get("warnings") == ["Couldn't find the image figs/missing-figure.png."]
          and "Before the figure." in text and "After the figure." in text and "[Missing image: missing-figure.png]" in text,
          repr((round(took, 1), round(bound, 1), plain.get("ok"), pdf, text))[:400])

    # A LaTeX project is built only in a library.
    proj = os.path.join(home, "tex-library", "tex-project")
    os.makedirs(os.path.join(home, "tex-library", ".paperloom"), exist_ok=True)
    choose_library(home, os.path.join(home, "tex-library"))
    os.makedirs(proj, exist_ok=True)
    with open(os.path.join(proj, "main.tex"), "w") as f:
        f.write(TEX)
    built = d.invoke("latex_compile", {"opts": {"projectDir": proj, "mainFile": "main.tex"}})
    value = built.get("value") or {}
    check("a LaTeX project builds with latexmk", value.get("ok") is True and value.get("pdfFresh") is True, repr(built)[:300])
    view = d.invoke("latex_synctex_view", {"opts": {"pdfPath": value.get("pdfPath") or "", "texFile": os.path.join(proj, "main.tex"), "line": 7}})
    v = view.get("value") or {}
    check("SyncTeX finds the source line in the PDF", v.get("ok") is True and v.get("page") == 1, repr(view)[:300])
    edit = d.invoke("latex_synctex_edit", {"opts": {"pdfPath": value.get("pdfPath") or "", "page": 1,
                                                    "x": (v.get("h") or 0) + 5, "y": v.get("v") or 0, "projectDir": proj}})
    e = edit.get("value") or {}
    check("a point in the PDF lands on its source line", e.get("file") == os.path.join(proj, "main.tex") and e.get("line") == 7,
          repr(edit)[:300])

    documents_widget(d, home)
    paper_export(d, home, out)

    downloaded = d.execute_async(
        "const done = arguments[arguments.length - 1]; const seen = [];"
        "const ch = window.pl.bridge.channel(m => seen.push(m.type));"
        "window.pl.invoke('export_tool_download', {tool: 'typst', id: 'e2e-typst', channel: ch}).then("
        "  v => setTimeout(() => done({ok: true, value: v, seen}), 200), e => done({ok: false, error: e, seen}));")
    value = downloaded.get("value") or {}
    check("a managed Typst downloads with a test digest and its status turns to downloaded",
          downloaded.get("ok") and value.get("source") == "downloaded" and value.get("downloaded") is True
          and "progress" in downloaded.get("seen", []) and "done" in downloaded.get("seen", []), repr(downloaded)[:400])
    # Settings -> Integrations shows both tools with what was found.
    import settings_e2e
    settings_e2e.open_settings(d, "integrations")
    where = wait_for(lambda: d.execute(
        "const t = document.querySelector('[data-testid=export-tool-typst-where]'); return t && t.textContent"), timeout=20)
    check("Settings -> Integrations lists the export tools with the downloaded Typst",
          bool(where) and where.startswith("Downloaded copy: version 0.14.2"), repr(where))
    shot(d, "settings-export-tools")
    d.click("#settings-close")

    removed = d.invoke("export_tool_remove", {"tool": "typst"})
    check("removing the managed Typst falls back to the one on the search path",
          removed.get("ok") and removed["value"]["source"] == "installed" and removed["value"]["downloaded"] is False,
          repr(removed)[:300])


# Two pages, so that each jump has somewhere to go: the first section on page 1,
# the second after a page break.
DRAFT = ("\\documentclass{article}\n\\begin{document}\n\\section{Intro}\nHello world.\n\n"
         "\\newpage\n\\section{More}\nSecond line here.\n\\end{document}\n")
HELLO_LINE, SECOND_LINE = 4, 8
W = ".page-slot:not([hidden]) [data-testid=documents-widget]"


def pointer_click(d, x, y):
    steps = [{"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(y), "duration": 0},
             {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
    d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": steps}]})
    d.s("DELETE", "/actions")


def caret(d):
    """The source editor's caret line and selected text."""
    return d.execute(
        "const t = document.querySelector(arguments[0] + ' textarea.docs-text'); if (!t) return null;"
        " return [t.value.slice(0, t.selectionStart).split('\\n').length, t.value.slice(t.selectionStart, t.selectionEnd),"
        " document.activeElement === t];", W)


def documents_widget(d, home):
    """The LaTeX project in a space's documents widget, as a researcher uses it:
    the file chosen in the tree, built with the Build button, a click on a word in
    the PDF landing on its source line, and a click on a source line followed by
    Show in PDF turning the viewer to that line's page."""
    if not in_workspace(d, "spaces"):
        return
    notes = os.path.join(home, "Main Road", "notes")
    proj = os.path.join(notes, "Draft")
    os.makedirs(proj, exist_ok=True)
    with open(os.path.join(proj, "main.tex"), "w") as f:
        f.write(DRAFT)
    with open(os.path.join(notes, "Writing.space"), "w") as f:
        json.dump({"type": "paperloom/space", "version": 1, "id": "e2e-writing", "name": "Writing",
                   "widgets": [{"id": "docs1", "type": "documents", "title": "Draft", "createdAt": 1,
                                "config": {"rootPath": proj, "activeFile": None, "mainTexFile": None, "engine": "pdflatex",
                                           "showTree": True, "showLog": False, "mdMode": "split", "pdfHighlights": []}}],
                   "layout": None, "createdAt": 1}, f)
    try:
        _documents_widget(d, proj)
    finally:
        d.execute("for (const t of document.querySelectorAll('[role=tab]')) {"
                  " if (t.textContent.includes('Writing')) { const b = t.querySelector('.tab-close'); if (b) b.click(); } }")


def _documents_widget(d, proj):
    opened = d.execute("const b = [...document.querySelectorAll('.sidebar .nav-item')].find(x => x.textContent.trim() === 'Notes');"
                       " if (!b) return false; b.click(); return true;")
    entry = opened and wait_for(lambda: d.execute(
        "const e = [...document.querySelectorAll('.page-slot:not([hidden]) .folder-entry')].find(x => x.textContent.includes('Writing.space'));"
        " if (!e) return false; e.click(); return true;"), timeout=20)
    tree = entry and wait_for(lambda: d.execute(
        "const n = [...document.querySelectorAll(arguments[0] + ' .docs-node')].find(x => x.textContent.trim() === 'main.tex');"
        " if (!n) return false; n.click(); return true;", W), timeout=30)
    source = tree and wait_for(lambda: d.execute(
        "const t = document.querySelector(arguments[0] + ' textarea.docs-text'); return t && t.value.includes('Second line here.')", W), timeout=20)
    check("the documents widget lists the project and opens main.tex from its tree in the source editor", bool(source),
          repr((opened, entry, tree)))
    if not source:
        return
    d.click(W + " #latex-build")
    page1 = wait_for(lambda: d.execute(
        "const s = [...document.querySelectorAll(arguments[0] + \" .latex-pdf .page[data-page-number='1'] .textLayer span\")];"
        " return s.some(x => x.textContent.includes('Hello')) && document.querySelector(arguments[0] + ' .latex-pdf .pdf-view').dataset.pageCount",
        W), timeout=120)
    status = d.execute("const s = document.querySelector(arguments[0] + ' [data-testid=latex-status]'); return s && s.textContent", W)
    check("Build runs latexmk and shows the two-page PDF beside the source", page1 == "2" and bool(status) and status.startswith("Built in"),
          repr((page1, status)))
    controls = d.execute("return [...document.querySelectorAll(arguments[0] + ' .latex-pdf .pdf-toolbar button')].map(b => b.textContent)", W)
    check("the built PDF offers no highlight or note that a rebuild would lose", "Highlight" not in controls and "Note" not in controls,
          repr(controls))
    shot(d, "documents-latex")
    if page1 != "2":
        return

    # Back: a click on "Hello world." in the PDF puts the caret on its line.
    before = caret(d)
    word = d.execute(
        "const s = [...document.querySelectorAll(arguments[0] + \" .latex-pdf .page[data-page-number='1'] .textLayer span\")]"
        "  .find(x => x.textContent.includes('Hello'));"
        " s.scrollIntoView({block: 'center'}); const b = s.getBoundingClientRect(); return [b.left, b.top, b.width, b.height];", W)
    pointer_click(d, word[0] + min(word[2] / 2, 20), word[1] + word[3] / 2)
    landed = wait_for(lambda: (lambda c: c if c and c[0] == HELLO_LINE else None)(caret(d)), timeout=20)
    check("a click on a word of the PDF lands on its source line, selected in the editor",
          bool(landed) and landed[1] == "Hello world." and landed[2] is True, repr((before, caret(d), word)))

    # Forward: a click on the second section's line, then Show in PDF.
    box = d.execute(
        "const t = document.querySelector(arguments[0] + ' textarea.docs-text'); const b = t.getBoundingClientRect();"
        " const cs = getComputedStyle(t); return [b.left, b.top, parseFloat(cs.paddingTop), parseFloat(cs.lineHeight), t.scrollTop];", W)
    left, top, pad, line_h, scrolled = box
    pointer_click(d, left + 40, top + pad + (SECOND_LINE - 0.5) * line_h - scrolled)
    on_line = wait_for(lambda: (lambda c: c if c and c[0] == SECOND_LINE else None)(caret(d)), timeout=10)
    d.click(W + " #latex-forward")
    turned = wait_for(lambda: d.execute(
        "const v = document.querySelector(arguments[0] + ' .latex-pdf .pdf-view'); return v && v.dataset.page === '2'"
        " && document.querySelector(arguments[0] + ' .latex-pdf .pdf-page-input').value === '2'", W), timeout=20)
    error = d.execute("const e = document.querySelector(arguments[0] + ' .latex-source [role=alert]'); return e && e.textContent", W)
    check("a click on a source line and Show in PDF turn the viewer to that line's page",
          bool(on_line) and bool(turned), repr((caret(d), error, box)))
    shot(d, "documents-latex-forward")


def save_as(path):
    """Answers the desktop's save dialog as a person would, from another process:
    the dialog found by its title and focused, the offered name replaced by the path."""
    from document_e2e import drive_dialog
    q = "'" + path.replace("'", "'\\''") + "'"
    return drive_dialog("Save File", f"xdotool key ctrl+a && sleep 0.1 && xdotool type --delay 10 {q} && sleep 0.3 && xdotool key Return")


def paper_export(d, home, out):
    """The Document page's Export: the paper's own notes, linking to the paper, to
    Word through the Export window and the desktop's save dialog."""
    from document_e2e import doc_sel, import_pdf, open_paper_tab
    root = os.path.join(home, "Main Road")
    paper_id, folder, answer = import_pdf(d, root, pages=1, title="Wombat Burrows")
    if not paper_id:
        check("a paper to export is imported", False, repr(answer)[:300])
        return
    try:
        with open(os.path.join(folder, "notes.md"), "w") as f:
            f.write(f"# Reading notes\n\nThe burrow survey is sound, as [the paper](pl://paper/{paper_id}) shows.\n")
        # A highlight made on the paper's PDF, as the Document page stores it.
        with open(os.path.join(folder, "annotations.json"), "w") as f:
            json.dump({"highlights": [{"id": "h1", "areas": [{"pageIndex": 0, "left": 10, "top": 20, "width": 30, "height": 2}],
                                       "quote": "Burrows face north", "color": "yellow", "comment": "Check the compass data",
                                       "createdAt": 1}], "freeText": []}, f)
        open_paper_tab(d, paper_id)
        sel = doc_sel(paper_id)
        d.click(sel + " #doc-export")
        offered = wait_for(lambda: d.execute(
            "const r = document.getElementById('export-run');"
            " return r && !r.disabled && document.querySelector('.modal .export-dialog').textContent"), timeout=20)
        check("the Document page's Export opens the Export window on the paper's notes and highlights",
              bool(offered) and "My notes and highlights on this paper" in str(offered), repr(offered))
        d.execute("const f = document.getElementById('export-format'); const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;"
                  " set.call(f, 'docx'); f.dispatchEvent(new Event('change', {bubbles: true}));")
        target = os.path.join(out, "wombat-notes.docx")
        driver = save_as(target)
        d.click("#export-run")
        try:
            said = driver.communicate(timeout=40)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            driver.kill()
            said = "the driver did not finish"
        done = wait_for(lambda: d.execute(
            "const e = document.querySelector('[data-testid=export-done], [data-testid=export-error]'); return e && e.textContent"), timeout=120)
        text = ""
        if os.path.exists(target):
            with zipfile.ZipFile(target) as z:
                text = z.read("word/document.xml").decode()
        check("the paper's notes export to Word with the paper cited and a reference list",
              bool(done) and done.startswith("Exported to") and "The burrow survey is sound" in text and "References" in text
              and "Wombat Burrows" in text, repr((done, said[-200:], text[:200])))
        check("the export carries the paper's highlight with its page and comment",
              "Burrows face north" in text and "Page 1" in text and "Check the compass data" in text, repr(text[:600]))
        shot(d, "document-export")
        d.execute("const b = [...document.querySelectorAll('.modal .btn')].find(x => x.textContent === 'Close'); if (b) b.click();")
    finally:
        d.execute("const b = document.querySelector('[role=tab][aria-selected=true] .tab-close'); if (b) b.click();")
        d.invoke("paper_delete", {"args": {"rootPath": root, "paperId": paper_id}}, retry=False)
