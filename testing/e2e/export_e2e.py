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
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from app_e2e import check, shot, wait_for

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SHIMS = os.path.join(TOP, "testing", "export-shims", "bin")
ARCHIVE = {}


def _typst_archive():
    # A release archive holding a typst that runs the test shim.
    script = f"#!/bin/sh\nexec node {os.path.join(TOP, 'testing', 'export-shims', 'typst.mjs')} \"$@\"\n".encode()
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
    out = os.path.join(home, "exports")
    os.makedirs(out, exist_ok=True)
    status = d.invoke("export_tools_status", {"refresh": True})
    tools = {t["tool"]: t for t in status.get("value", [])}
    check("the export tools are found on the search path",
          tools.get("pandoc", {}).get("source") == "installed" and tools.get("typst", {}).get("source") == "installed",
          repr(status))

    args = {"source": {"kind": "markdown", "markdown": NOTE, "baseDir": home}, "bibtex": BIB,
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

    proj = os.path.join(home, "tex-project")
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
