"""Sharing in the real application, with a colleague's profile played against
the same account service stand-in: Ana sends a paper to Ben through the Share
menu and Ben's side receives files whose digests match; Ben sends a paper to
Ana, who adds it to her library from "Shared with you"; a web link with a
password is made and opened with WebCrypto as a recipient's browser would."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import urllib.request

from app_e2e import check, shot, wait_for
import document_e2e

HERE = os.path.dirname(os.path.abspath(__file__))
BEN = "ben@example.org"


def api(site, method, path, token, body=None, raw=None, content_type="application/json"):
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    req = urllib.request.Request(site + "/api" + path, data=data, method=method,
                                 headers={"Authorization": f"Bearer {token}", "Accept": "application/json", "Content-Type": content_type})
    with urllib.request.urlopen(req, timeout=60) as r:
        out = r.read()
        return out if raw is not None and method == "GET" else (json.loads(out) if out else None)


def blob_form(data):
    boundary = "----share-e2e"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def menu_item(d, label, scope=".page-slot:not([hidden])"):
    d.click(f"{scope} #share-menu")
    ok = wait_for(lambda: d.execute(
        "const i = [...document.querySelectorAll('[role=menuitem]')].find(e => e.textContent === arguments[0]);"
        " if (!i || i.disabled) return false; i.click(); return true", label), timeout=20)
    check(f"the Share menu offers “{label}”", bool(ok))
    return ok


def share(d, home, account_state, site):
    root = (d.invoke("app_get_last_root").get("value")) or ""
    account_state.users[BEN] = "secret"
    with account_state.lock:
        ben = account_state.session(BEN)["token"]
    paper_id, folder, answer = document_e2e.import_pdf(d, root, pages=2, title="Shared Quokkas")
    check("a paper to share is in the library", bool(paper_id), repr(answer)[:300])
    if not paper_id:
        return
    document_e2e.open_paper_tab(d, paper_id)
    d.find(f"{document_e2e.doc_sel(paper_id)} #share-menu", timeout=30)

    # ---- Ana sends to Ben through the menu ----
    if menu_item(d, "Send to organization…"):
        picked = wait_for(lambda: d.execute(
            "const l = [...document.querySelectorAll('.share-people label')].find(e => e.textContent.includes(arguments[0]));"
            " if (!l) return false; l.querySelector('input').click(); return true", BEN), timeout=30)
        check("Ben is offered among the organisation's people", bool(picked))
        d.click("#org-share-send")
        sent = wait_for(lambda: d.execute("const s = document.querySelector('.modal [role=status]'); return s && s.textContent.startsWith('Sent') && s.textContent"), timeout=60)
        check("the paper is sent to Ben", bool(sent), repr(sent))
        shot(d, "share-sent")
        d.execute("[...document.querySelectorAll('.modal button')].find(b => b.textContent === 'Done')?.click()")
    inbox = api(site, "GET", "/shares/inbox", ben)["shares"]
    check("the share is in Ben's inbox", [s["title"] for s in inbox] == ["Shared Quokkas"], repr(inbox))
    if inbox:
        files = api(site, "GET", f"/shares/{inbox[0]['uuid']}", ben)["share"]["files"]
        names = sorted(f["path"] for f in files)
        check("Ben receives the metadata and the PDF", "metadata.yaml" in names and any(n.endswith(".pdf") for n in names), repr(names))
        good = all(hashlib.sha256(api(site, "GET", f"/shares/{inbox[0]['uuid']}/blobs/{f['sha256']}", ben, raw=b"")).hexdigest() == f["sha256"]
                   for f in files)
        check("every file Ben downloads matches its digest", good)

    # ---- Ben sends to Ana, who adds it from "Shared with you" ----
    org = api(site, "GET", "/organizations", ben)["organizations"][0]
    pdf = open(os.path.join(folder, next(n for n in os.listdir(folder) if n.endswith(".pdf"))), "rb").read()
    meta = b'title: "From Ben"\nid: "bens-own-id"\n'
    parts = [("metadata.yaml", meta), ("paper.pdf", pdf)]
    created = api(site, "POST", "/shares", ben, {
        "kind": "paper", "title": "From Ben", "meta": {},
        "files": [{"path": p, "sha256": hashlib.sha256(b).hexdigest(), "size": len(b)} for p, b in parts],
        "recipients": [{"organization": org["uuid"], "email": "ana@example.org"}]})
    uuid = created["share"]["uuid"]
    for p, b in parts:
        if hashlib.sha256(b).hexdigest() in created["missing"]:
            body, ctype = blob_form(b)
            api(site, "POST", f"/shares/{uuid}/blobs/{hashlib.sha256(b).hexdigest()}", ben, raw=body, content_type=ctype)
    api(site, "POST", f"/shares/{uuid}/send", ben, {})
    if menu_item(d, "Shared with you…"):
        d.find(f"[data-share='{uuid}'] .btn.primary", timeout=30)
        d.click(f"[data-share='{uuid}'] .btn.primary")

        def added():
            rows = d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 100}}).get("value") or []
            return next((r for r in rows if r.get("title") == "From Ben"), None)
        row = wait_for(added, timeout=60)
        check("Ben's paper is in Ana's library with an id of its own", bool(row) and row["id"] != "bens-own-id", repr(row))
        check("no staging folder is left", not os.listdir(os.path.join(root, ".paperloom", "incoming")) if os.path.isdir(os.path.join(root, ".paperloom", "incoming")) else True)
        shot(d, "share-received")
        d.execute("[...document.querySelectorAll('.modal button')].find(b => b.textContent === 'Close')?.click()")

    # ---- a web link with a password ----
    document_e2e.open_paper_tab(d, paper_id)
    d.find(f"{document_e2e.doc_sel(paper_id)} #share-menu", timeout=30)
    if menu_item(d, "Web link…"):
        d.execute("[...document.querySelectorAll('.modal label')].find(l => l.textContent.includes('and a password')).querySelector('input').click()")
        password = "Quokka-Link-2024"
        d.type("#web-link-password", password)
        d.click("#web-link-make")
        url = wait_for(lambda: d.execute("const i = document.querySelector('#web-link-url'); return i && i.value"), timeout=120)
        check("a web link is made", bool(url), repr(url))
        shot(d, "share-web-link")
        if url:
            slug = url.rstrip("/").split("/")[-1]
            out = tempfile.mkdtemp(prefix="share-e2e-")
            try:
                p = subprocess.run(["node", os.path.join(HERE, "..", "share", "open_web_share.mjs"), site, slug, password, out],
                                   capture_output=True, text=True, timeout=120)
                check("the recipient's page opens the link with the password", p.returncode == 0, p.stderr[-300:])
                opened = open(os.path.join(out, "f1"), "rb").read() if os.path.exists(os.path.join(out, "f1")) else b""
                check("the recipient decrypts the paper's PDF", opened == pdf, f"{len(opened)} bytes")
            finally:
                shutil.rmtree(out, ignore_errors=True)
        d.execute("[...document.querySelectorAll('.modal button')].find(b => b.textContent === 'Done')?.click()")
