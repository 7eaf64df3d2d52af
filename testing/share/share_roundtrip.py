#!/usr/bin/env python3
"""Sharing end to end against the account service stand-in, through the real
commands (paperloom-invoke): one account sends a paper to a colleague of its
organisation and the colleague installs it into their own library; a web link
with a password is made and opened as a recipient's browser would (WebCrypto,
testing/share/open_web_share.mjs).

    share_roundtrip.py PAPERLOOM_INVOKE
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "account_service"))
import standin  # noqa: E402

INVOKE = sys.argv[1]


# A home of its own: the libraries opened here are kept as chosen in it.
HOME = tempfile.mkdtemp(prefix="share-roundtrip-home-")
ENV = dict(os.environ, HOME=HOME)
for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
    ENV.pop(var, None)


def invoke(name, args):
    p = subprocess.run([INVOKE, name, json.dumps(args)], capture_output=True, text=True, timeout=300, env=ENV)
    if p.returncode != 0:
        raise AssertionError(f"{name} failed: {p.stderr.strip()}")
    return json.loads(p.stdout)


def request(site, method, path, token, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(site + "/api" + path, data=data, method=method,
                                 headers={"Authorization": f"Bearer {token}", "Accept": "application/json",
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req) as res:
        raw = res.read()
        return json.loads(raw) if raw else None


def sign_in(site, email):
    req = urllib.request.Request(site + "/api/auth/login", method="POST",
                                 data=json.dumps({"email": email, "password": "pw"}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req) as res:
        return json.loads(res.read())["token"]


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok:", what)


def library(base, name):
    root = os.path.join(base, name)
    os.makedirs(root)
    # Opened as a library, as the researcher would open it.
    invoke("universe_lock_acquire", {"rootPath": root, "force": True})
    return root


def main():
    base = tempfile.mkdtemp(prefix="share-roundtrip-")
    server, state = standin.serve(users={"ana@example.org": "pw", "ben@example.org": "pw"}, mfa=False)
    site = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        ana, ben = sign_in(site, "ana@example.org"), sign_in(site, "ben@example.org")
        lib_a, lib_b = library(base, "ana-lib"), library(base, "ben-lib")
        paper = os.path.join(lib_a, "p1")
        os.makedirs(paper)
        pdf = os.urandom(3 * 1_048_576 + 5)
        files = {"metadata.yaml": b'id: "p1"\ntitle: "Attention Is Enough"\n', "paper.pdf": pdf, "notes.md": b"my notes\n"}
        for name, data in files.items():
            with open(os.path.join(paper, name), "wb") as f:
                f.write(data)

        # ---- organisation share: Ana sends ----
        hashed = invoke("org_share_hash_files", {"root": lib_a, "paths": [f"p1/{n}" for n in files]})
        check([h["sha256"] for h in hashed] == [hashlib.sha256(d).hexdigest() for d in files.values()], "hashes match")
        org = request(site, "GET", "/organizations", ana)["organizations"][0]
        created = request(site, "POST", "/shares", ana, {
            "kind": "paper", "title": "Attention Is Enough", "meta": {},
            "files": [{"path": h["path"][3:], "sha256": h["sha256"], "size": h["size"]} for h in hashed],
            "recipients": [{"organization": org["uuid"], "email": "ben@example.org"}]})
        share = created["share"]["uuid"]
        check(len(created["missing"]) == 3, "the service lacks all three files")
        state.shares.drop_replies_after_chunk = 1  # the reply to the first chunk is lost; its retry answers 409
        for h in hashed:
            if h["sha256"] not in created["missing"]:
                continue
            reply = invoke("org_share_upload_blob", {"args": {
                "url": f"{site}/api/shares/{share}/blobs/{h['sha256']}", "token": ana,
                "filePath": os.path.join(lib_a, h["path"])}})
            check(reply["ok"], f"uploaded {h['path']} ({reply['status']})")
        check(state.shares.chunks_stored == 4, "the large file went as four chunks, none stored twice")
        request(site, "POST", f"/shares/{share}/send", ana, {})

        # ---- Ben accepts ----
        inbox = request(site, "GET", "/shares/inbox", ben)["shares"]
        check([s["uuid"] for s in inbox] == [share], "the share is in Ben's inbox")
        detail = request(site, "GET", f"/shares/{share}", ben)["share"]
        staging = invoke("org_share_prepare_staging", {"root": lib_b, "shareUuid": share})
        for f in detail["files"]:
            invoke("org_share_download_blob", {"args": {
                "url": f"{site}/api/shares/{share}/blobs/{f['sha256']}", "token": ben, "destRoot": staging,
                "path": f["path"], "sha256": f["sha256"]}})
        installed = invoke("org_share_install_paper", {"args": {"root": lib_b, "stagingDir": staging}})
        request(site, "POST", f"/shares/{share}/accept", ben, {})
        invoke("org_share_discard_staging", {"root": lib_b, "stagingDir": staging})
        folder = installed["folderPath"]
        with open(os.path.join(folder, "paper.pdf"), "rb") as f:
            check(f.read() == pdf, "Ben's library holds the paper's PDF unchanged")
        with open(os.path.join(folder, "metadata.yaml")) as f:
            check(f'id: "{installed["paperId"]}"' in f.read(), "the installed paper has its own id")
        check(not os.path.exists(staging), "the staging folder is gone")
        check(request(site, "GET", "/shares/inbox", ben)["shares"] == [], "the inbox is empty after accepting")

        # ---- Ben's notes on a paper Ana holds too, merged into hers; then a note ----
        def send(lib, token, kind, title, rels, share_paths, to):
            hashed_ = invoke("org_share_hash_files", {"root": lib, "paths": rels})
            made = request(site, "POST", "/shares", token, {
                "kind": kind, "title": title, "meta": {},
                "files": [{"path": sp, "sha256": h["sha256"], "size": h["size"]} for sp, h in zip(share_paths, hashed_)],
                "recipients": [{"organization": org["uuid"], "email": to}]})
            for rel, h in zip(rels, hashed_):
                if h["sha256"] in made["missing"]:
                    invoke("org_share_upload_blob", {"args": {
                        "url": f"{site}/api/shares/{made['share']['uuid']}/blobs/{h['sha256']}", "token": token,
                        "filePath": os.path.join(lib, rel)}})
            request(site, "POST", f"/shares/{made['share']['uuid']}/send", token, {})
            return made["share"]["uuid"]

        def receive(lib, token, uuid):
            staged = invoke("org_share_prepare_staging", {"root": lib, "shareUuid": uuid})
            for f in request(site, "GET", f"/shares/{uuid}", token)["share"]["files"]:
                invoke("org_share_download_blob", {"args": {
                    "url": f"{site}/api/shares/{uuid}/blobs/{f['sha256']}", "token": token, "destRoot": staged,
                    "path": f["path"], "sha256": f["sha256"]}})
            return staged

        bens = os.path.join(lib_b, "bp")
        sidecars = {"metadata.yaml": b'title: "Attention Is Enough"\n', "notes.md": b"Ben thinks so.\n",
                    "annotations.json": b'{"highlights":[{"id":"h1","page":1}],"freeText":[]}',
                    "tags.yaml": b'tags:\n  - "attention"\n', "artefacts/plot.csv": b"1,2\n"}
        for name, data in sidecars.items():
            os.makedirs(os.path.dirname(os.path.join(bens, name)), exist_ok=True)
            with open(os.path.join(bens, name), "wb") as f:
                f.write(data)
        uuid = send(lib_b, ben, "paper", "Attention Is Enough", [f"bp/{n}" for n in sidecars], list(sidecars), "ana@example.org")
        staged = receive(lib_a, ana, uuid)
        merged = invoke("org_share_merge_paper", {"args": {"root": lib_a, "stagingDir": staged, "paperFolder": paper, "from": "Ben"}})
        invoke("org_share_discard_staging", {"root": lib_a, "stagingDir": staged})
        check(merged == {"notesAdded": True, "highlightsAdded": 1, "tagsAdded": 1, "artefacts": ["artefacts/plot.csv"]}, f"merged into Ana's paper ({merged})")
        with open(os.path.join(paper, "notes.md")) as f:
            check(f.read() == "my notes\n\n## Notes from Ben\n\nBen thinks so.\n", "Ben's notes follow Ana's under his name")
        with open(os.path.join(paper, "metadata.yaml"), "rb") as f:
            check(f.read() == files["metadata.yaml"], "Ana's metadata is left as it was")

        note_dir = os.path.join(lib_b, "notes")
        os.makedirs(os.path.join(note_dir, "_assets", "Idea"))
        png = b"\x89PNG\r\n\x1a\n" + os.urandom(64)
        with open(os.path.join(note_dir, "Idea.md"), "w") as f:
            f.write("![plot](_assets/Idea/plot.png)\n")
        with open(os.path.join(note_dir, "_assets", "Idea", "plot.png"), "wb") as f:
            f.write(png)
        uuid = send(lib_b, ben, "note", "Idea", ["notes/Idea.md", "notes/_assets/Idea/plot.png"], ["Idea.md", "_assets/Idea/plot.png"], "ana@example.org")
        os.makedirs(os.path.join(lib_a, "notes"))
        with open(os.path.join(lib_a, "notes", "Idea.md"), "w") as f:
            f.write("Ana's own idea\n")
        staged = receive(lib_a, ana, uuid)
        got = invoke("org_share_install_note", {"args": {"root": lib_a, "stagingDir": staged, "folder": os.path.join(lib_a, "notes"), "title": "Idea"}})
        invoke("org_share_discard_staging", {"root": lib_a, "stagingDir": staged})
        check(got == {"notePath": os.path.join(lib_a, "notes", "Idea (2).md"), "assets": 1}, f"the note lands beside Ana's own ({got})")
        with open(got["notePath"]) as f:
            check(f.read() == "![plot](_assets/Idea (2)/plot.png)\n", "its picture link follows the new name")
        with open(os.path.join(lib_a, "notes", "_assets", "Idea (2)", "plot.png"), "rb") as f:
            check(f.read() == png, "its picture arrives unchanged")
        with open(os.path.join(lib_a, "notes", "Idea.md")) as f:
            check(f.read() == "Ana's own idea\n", "Ana's note of that name is untouched")

        # ---- a web link of a note: its text, its HTML and a picture as base64 ----
        html = '<p><img src="f3" alt="plot"></p>\n'
        note_files = [("f1", {"text": "![plot](_assets/Idea/plot.png)\n"}), ("f2", {"text": html}),
                      ("f3", {"base64": base64.b64encode(png).decode()})]
        note_keys = invoke("web_share_derive_keys", {"password": "note-pass-123", "iterations": 100000})
        nmanifest = json.dumps({"v": 1, "kind": "note", "title": "Idea", "docs": [{"type": "markdown", "markdown": "f1", "html": "f2"}]})
        sizes = {"manifest": len(nmanifest.encode()), "f1": len(note_files[0][1]["text"].encode()), "f2": len(html.encode()), "f3": len(png)}
        nweb = request(site, "POST", "/web-shares", ana, {
            "kind": "note", "access": "password", "expires_in_days": 1,
            "kdf": {"name": "pbkdf2-sha256", "iterations": note_keys["iterations"], "salt": note_keys["salt"]},
            "access_key": note_keys["accessKey"], "files": [{"id": k, "size": v + 28} for k, v in sizes.items()]})
        nslug = nweb["share"]["slug"]
        for fid, source in [("manifest", {"text": nmanifest})] + note_files:
            reply = invoke("web_share_upload_file", {"args": {
                "url": f"{site}/api/web-shares/{nslug}/files/{fid}", "token": ana, "encKey": note_keys["encKey"], "fileId": fid, "source": source}})
            check(reply["ok"], f"sealed and uploaded the note's {fid}")
        request(site, "POST", f"/web-shares/{nslug}/publish", ana, {})
        nout = os.path.join(base, "opened-note")
        os.makedirs(nout)
        p = subprocess.run(["node", os.path.join(HERE, "open_web_share.mjs"), site, nslug, "note-pass-123", nout],
                           capture_output=True, text=True, timeout=120)
        check(p.returncode == 0, f"the recipient opens the note's link ({p.stderr.strip()[:300]})")
        with open(os.path.join(nout, "f3"), "rb") as f:
            check(f.read() == png, "the recipient decrypts the note's picture")
        with open(os.path.join(nout, "f2")) as f:
            check(f.read() == html, "the recipient decrypts the note's HTML")
        live = request(site, "GET", "/web-shares", ana)["shares"]
        check([w["slug"] for w in live] == [nslug], "the service lists the live link")
        request(site, "DELETE", f"/web-shares/{nslug}", ana)
        check(request(site, "GET", "/web-shares", ana)["shares"] == [], "a link taken down is no longer listed")

        # ---- web link with a password ----
        password = "k7Qm-Xw3P-ab9Z-RtUv"
        keys = invoke("web_share_derive_keys", {"password": password, "iterations": 600000})
        manifest = json.dumps({"v": 1, "kind": "paper", "title": "Attention Is Enough",
                               "files": [{"id": "f1", "name": "paper.pdf", "mime": "application/pdf", "size": len(pdf)}]})
        web = request(site, "POST", "/web-shares", ana, {
            "kind": "paper", "access": "password", "expires_in_days": 7,
            "kdf": {"name": "pbkdf2-sha256", "iterations": keys["iterations"], "salt": keys["salt"]},
            "access_key": keys["accessKey"],
            "files": [{"id": "manifest", "size": len(manifest.encode()) + 28}, {"id": "f1", "size": len(pdf) + 28}]})
        slug = web["share"]["slug"]
        for fid, source in (("manifest", {"text": manifest}), ("f1", {"path": os.path.join(paper, "paper.pdf")})):
            reply = invoke("web_share_upload_file", {"args": {
                "url": f"{site}/api/web-shares/{slug}/files/{fid}", "token": ana, "encKey": keys["encKey"],
                "fileId": fid, "source": source}})
            check(reply["ok"], f"sealed and uploaded {fid}")
        stored = state.shares.web[slug]["stored"]
        check(pdf[:4096] not in stored["f1"], "the service holds no readable bytes of the file")
        published = request(site, "POST", f"/web-shares/{slug}/publish", ana, {})
        check(published["share"]["url"].endswith(slug), "the link is published")
        out = os.path.join(base, "opened")
        os.makedirs(out)
        p = subprocess.run(["node", os.path.join(HERE, "open_web_share.mjs"), site, slug, password, out],
                           capture_output=True, text=True, timeout=120)
        check(p.returncode == 0, f"the recipient's page opens the link ({p.stderr.strip()[:300]})")
        with open(os.path.join(out, "f1"), "rb") as f:
            check(f.read() == pdf, "the recipient decrypts the PDF")
        with open(os.path.join(out, "manifest"), "rb") as f:
            check(json.loads(f.read())["title"] == "Attention Is Enough", "the recipient decrypts the manifest")
        bad = subprocess.run(["node", os.path.join(HERE, "open_web_share.mjs"), site, slug, password + "x", out],
                             capture_output=True, text=True, timeout=120)
        check(bad.returncode != 0, "a wrong password opens nothing")
        print("share roundtrip: all checks passed")
        return 0
    finally:
        server.shutdown()
        shutil.rmtree(base, ignore_errors=True)
        shutil.rmtree(HOME, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
