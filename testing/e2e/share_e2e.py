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
            " if (!l) return false; const i = l.querySelector('input'); if (!i.checked) i.click(); return i.checked", BEN), timeout=30)
        check("Ben is offered among the organisation's people", bool(picked))
        # Send is enabled once the page has rendered Ben's pick; a click before
        # that goes to a disabled button and sends nothing.
        # (Ben is picked again if the pick was cleared meanwhile.)
        ready = wait_for(lambda: d.execute(
            "const l = [...document.querySelectorAll('.share-people label')].find(e => e.textContent.includes(arguments[0]));"
            " const i = l && l.querySelector('input'); if (i && !i.checked) i.click();"
            " const b = document.querySelector('#org-share-send'); return !!b && !b.disabled", BEN), timeout=30)
        modal = "const m = document.querySelector('.modal'); return m && m.textContent"
        check("Send is enabled once Ben is picked", bool(ready), repr(d.execute(modal)))
        # The dialog answers a click on Send at once: the upload's progress, the
        # result or its failure. A click the pointer lost on a busy display
        # (nothing of the three, Send still enabled) is made once more.
        answered = ("const m = document.querySelector('.modal'); const b = document.querySelector('#org-share-send');"
                    " return !!m && (!!m.querySelector('[role=status], [role=alert]') || !b || b.disabled)")
        d.click("#org-share-send")
        if not wait_for(lambda: d.execute(answered), timeout=10):
            print("# share: the click on Send started nothing; once more: " + repr(d.execute(modal)))
            d.script_click("#org-share-send")
        sent = wait_for(lambda: d.execute("const s = document.querySelector('.modal [role=status]'); return s && s.textContent.startsWith('Sent') && s.textContent"), timeout=90)
        check("the paper is sent to Ben", bool(sent), repr(sent) + " " + repr(d.execute(modal)))
        shot(d, "share-sent")
        # Closed whatever happened, so that the steps after it find the page free.
        d.execute("const b = [...document.querySelectorAll('.modal button')].find(b => b.textContent === 'Done' || b.textContent === 'Cancel' || b.textContent === 'Close'); b?.click()")
        wait_for(lambda: d.execute("return !document.querySelector('.modal-backdrop')"), timeout=10)
    inbox_now = lambda: api(site, "GET", "/shares/inbox", ben)["shares"]
    inbox = wait_for(inbox_now, timeout=10) or inbox_now()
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
        d.act("const l = [...document.querySelectorAll('.modal label')].find(l => l.textContent.includes('and a password'));"
              " if (!l) return false; l.querySelector('input').click(); return true;", what="the password choice")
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

    notes_and_canvases(d, root, account_state, site, ben, folder)


def open_link(site, url):
    """The files of a link-access web link, opened with the key after "#k=" as a
    recipient's page would; {} when it does not open."""
    slug = url.split("#")[0].rstrip("/").split("/")[-1]
    key = url.split("#k=", 1)[1] if "#k=" in url else ""
    out = tempfile.mkdtemp(prefix="share-e2e-")
    try:
        p = subprocess.run(["node", os.path.join(HERE, "..", "share", "open_web_share.mjs"), site, slug, key, out],
                           capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            print("# open_web_share:", p.stderr[-300:])
            return {}
        return {n: open(os.path.join(out, n), "rb").read() for n in os.listdir(out)}
    finally:
        shutil.rmtree(out, ignore_errors=True)


def make_link(d):
    d.execute("window.__shareErrors = []; window.addEventListener('unhandledrejection', e => window.__shareErrors.push(String(e.reason)));"
              " window.addEventListener('error', e => window.__shareErrors.push(String(e.message)));")
    d.click("#web-link-make")
    state = ("const m = document.querySelector('.modal'); return !!m && !!(m.querySelector('#web-link-url')"
             " || m.querySelector('[role=status]') || m.querySelector('[role=alert]'))")
    if not wait_for(lambda: d.execute(state), timeout=5):
        # Over a drawing canvas the driver's click now and then reaches no button.
        print("# web link: the click started nothing; once more")
        d.click("#web-link-make")
    url = wait_for(lambda: d.execute("const i = document.querySelector('#web-link-url'); return i && i.value"), timeout=120)
    if not url:
        print("# web link:", d.execute("const m = document.querySelector('.modal'); return [m && m.textContent, window.__shareErrors]"))
        shot(d, "share-link-not-made")
        close_modal(d)
    return url


def close_modal(d):
    d.execute("const b = [...document.querySelectorAll('.modal button')].find(b => ['Done', 'Close', 'Cancel'].includes(b.textContent));"
              " b?.click(); if (b?.textContent === 'Cancel') [...document.querySelectorAll('.modal button')].find(b => b.textContent === 'Cancel')?.click();")


def open_note(d, path):
    row = wait_for(lambda: d.execute(
        "const r = document.querySelector(`.tree-row[data-path=\"${arguments[0]}\"]`); if (!r) return false; r.click(); return true", path), timeout=30)
    return bool(row) and bool(wait_for(lambda: d.execute(
        "return !!document.querySelector(`.page-slot:not([hidden]) [data-note-path=\"${arguments[0]}\"] #share-menu`)", path), timeout=30))


def png_size(data):
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def notes_and_canvases(d, root, account_state, site, ben, paper_folder):
    """Web links of a note (its HTML and pictures) and of a canvas (drawn as a
    PNG and an SVG), the live links taken down, a note received into a folder
    and a colleague's notes merged into a paper already held."""
    notes = os.path.join(root, "notes")
    assets = os.path.join(notes, "_assets", "Quokka plan")
    os.makedirs(assets, exist_ok=True)
    picture = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                            "1f15c4890000000d49444154789c6360f8cf00000301010018dd8db00000000049454e44ae426082")
    with open(os.path.join(assets, "map.png"), "wb") as f:
        f.write(picture)
    note = os.path.join(notes, "Quokka plan.md")
    with open(note, "w") as f:
        f.write("# Quokka plan\n\n![map](_assets/Quokka%20plan/map.png)\n")
    if open_note(d, note) and menu_item(d, "Web link…"):
        url = make_link(d)
        check("a web link of a note is made", bool(url and "#k=" in url), repr(url))
        opened = open_link(site, url) if url else {}
        manifest = json.loads(opened.get("manifest", b"{}"))
        html = opened.get("f2", b"").decode(errors="replace")
        check("the note's link holds its Markdown, its HTML and its picture",
              manifest.get("kind") == "note" and (manifest.get("docs") or [{}])[0].get("type") == "markdown"
              and opened.get("f1", b"").startswith(b"# Quokka plan") and "<h1>Quokka plan</h1>" in html and 'src="f3"' in html
              and opened.get("f3") == picture, repr((manifest, html[:200])))
        shot(d, "share-note-link")
        d.execute("[...document.querySelectorAll('.modal button')].find(b => b.textContent === 'Done')?.click()")

    canvas = os.path.join(notes, "Quokka map.excalidraw")
    rect = {"id": "r1", "type": "rectangle", "x": 0, "y": 0, "width": 300, "height": 120, "angle": 0, "strokeColor": "#1e1e1e",
            "backgroundColor": "#a5d8ff", "fillStyle": "solid", "strokeWidth": 2, "strokeStyle": "solid", "roughness": 0, "opacity": 100,
            "groupIds": [], "frameId": None, "roundness": None, "seed": 7, "version": 1, "versionNonce": 1, "isDeleted": False,
            "boundElements": None, "updated": 1, "link": None, "locked": False}
    with open(canvas, "w") as f:
        json.dump({"type": "excalidraw", "version": 2, "source": "paperloom", "elements": [rect], "appState": {}, "files": {}}, f)
    canvas_slug = None
    if open_note(d, canvas) and menu_item(d, "Web link…"):
        url = make_link(d)
        check("a web link of a canvas is made", bool(url), repr(url))
        opened = open_link(site, url) if url else {}
        manifest = json.loads(opened.get("manifest", b"{}"))
        png, svg = opened.get("f1", b""), opened.get("f2", b"").decode(errors="replace")
        doc = (manifest.get("docs") or [{}])[0]
        size = png_size(png) if png.startswith(b"\x89PNG") else None
        check("the canvas's link holds a PNG at twice its size and an SVG",
              manifest.get("kind") == "canvas" and doc.get("type") == "canvas" and size == (doc.get("width"), doc.get("height"))
              and size[0] >= 2 * (300 + 48) and "<svg" in svg, repr((doc, size, svg[:80])))
        canvas_slug = url.split("#")[0].rstrip("/").split("/")[-1] if url else None
        d.execute("[...document.querySelectorAll('.modal button')].find(b => b.textContent === 'Done')?.click()")

    # ---- the live links, one taken down ----
    if canvas_slug and menu_item(d, "Your web links…"):
        listed = wait_for(lambda: d.execute("return [...document.querySelectorAll('.web-links [data-slug]')].map(e => e.dataset.slug)"), timeout=30)
        check("the live links are listed", bool(listed) and canvas_slug in listed, repr(listed))
        shot(d, "share-web-links")
        d.script_click(f".web-links [data-slug='{canvas_slug}'] .btn.danger")
        gone = wait_for(lambda: d.execute("return !document.querySelector(`.web-links [data-slug='${arguments[0]}']`)", canvas_slug), timeout=30)
        with account_state.lock:
            token = account_state.session("ana@example.org")["token"]
        live = [w["slug"] for w in api(site, "GET", "/web-shares", token)["shares"]]
        check("a link taken down leaves the list and the service", bool(gone) and canvas_slug not in live, repr(live))
        d.execute("[...document.querySelectorAll('.modal button')].find(b => b.textContent === 'Close')?.click()")

    # ---- Ben sends a note, and his notes on the paper Ana holds ----
    org = api(site, "GET", "/organizations", ben)["organizations"][0]

    def send(kind, title, parts):
        made = api(site, "POST", "/shares", ben, {
            "kind": kind, "title": title, "meta": {},
            "files": [{"path": p, "sha256": hashlib.sha256(b).hexdigest(), "size": len(b)} for p, b in parts],
            "recipients": [{"organization": org["uuid"], "email": "ana@example.org"}]})
        uuid = made["share"]["uuid"]
        for p, b in parts:
            if hashlib.sha256(b).hexdigest() in made["missing"]:
                body, ctype = blob_form(b)
                api(site, "POST", f"/shares/{uuid}/blobs/{hashlib.sha256(b).hexdigest()}", ben, raw=body, content_type=ctype)
        api(site, "POST", f"/shares/{uuid}/send", ben, {})
        return uuid

    note_uuid = send("note", "Burrow census", [("Burrow census.md", b"Forty burrows.\n")])
    merge_uuid = send("paper", "Shared Quokkas", [("metadata.yaml", b'title: "Shared Quokkas"\n'), ("notes.md", b"Ben read it twice.\n")])
    if menu_item(d, "Shared with you…"):
        d.find(f"[data-share='{note_uuid}'] .btn.primary", timeout=30)
        # Enabled once the library and its folders are known.
        wait_for(lambda: d.execute("const b = document.querySelector(arguments[0]); return !!b && !b.disabled",
                                   f"[data-share='{note_uuid}'] .btn.primary"), timeout=30)
        d.click(f"[data-share='{note_uuid}'] .btn.primary")
        received = os.path.join(notes, "Burrow census.md")
        arrived = wait_for(lambda: os.path.isfile(received) and open(received).read(), timeout=60)
        check("a shared note is saved into the notes folder", arrived == "Forty burrows.\n", repr(arrived))
        merge_button = f"[data-share='{merge_uuid}'] .btn.merge"
        # The button is there while the note is still being received, disabled until
        # that has ended: a click then does nothing.
        found = wait_for(lambda: d.execute("const b = document.querySelector(arguments[0]); return !!b && !b.disabled", merge_button),
                         timeout=30)
        check("a shared paper the library holds offers a merge", bool(found))
        if found:
            shot(d, "share-merge-offered")
            d.click(merge_button)
            notes_md = os.path.join(paper_folder, "notes.md")
            merged = wait_for(lambda: os.path.isfile(notes_md) and "## Notes from ben" in open(notes_md).read() and open(notes_md).read(), timeout=60)
            check("Ben's notes join the paper under his name", bool(merged) and "Ben read it twice." in merged, repr(merged))
        d.execute("[...document.querySelectorAll('.modal button')].find(b => b.textContent === 'Close')?.click()")
