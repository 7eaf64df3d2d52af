"""The sharing routes of the account service stand-in: organisations, shares
sent to members of an organisation (files stored as blobs by their SHA-256) and
encrypted web links, with the backend's upload protocol: a payload of at most
1 MiB in one multipart request, a larger one in chunks to
".../chunks/<upload>?offset=N" (header X-Upload-Chunk-Size; a chunk that does not
continue what is held answers 409 {"size": held}) completed by "?upload=<id>".

`drop_replies_after_chunk` makes the stand-in store the next N chunks and close
the connection without answering, as a lost reply would.
"""
import hashlib
import json
import re
import secrets
import uuid
from datetime import datetime, timedelta, timezone

MAX_LIVE_LINKS = 20
MAX_BLOB = 256 * 1024 * 1024


def now_iso(delta_days=0):
    return (datetime.now(timezone.utc) + timedelta(days=delta_days)).strftime("%Y-%m-%dT%H:%M:%SZ")


def multipart_file(content_type, raw):
    """The content of the part named "file" of a multipart body, or None."""
    m = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not m:
        return None
    boundary = b"--" + m.group(1).encode()
    for part in raw.split(boundary):
        head, sep, rest = part.partition(b"\r\n\r\n")
        if not sep or b'name="file"' not in head:
            continue
        return rest[:-2] if rest.endswith(b"\r\n") else rest
    return None


class Shares:
    def __init__(self, site):
        self.site = site
        self.org = {"uuid": str(uuid.uuid4()), "name": "Lab", "is_personal": False, "role": "member", "members": []}
        self.blobs = {}          # sha256 -> bytes
        self.shares = {}         # uuid -> record
        self.web = {}            # slug -> record
        self.uploads = {}        # upload id -> bytearray
        self.drop_replies_after_chunk = 0
        self.chunks_stored = 0

    def members(self, users):
        self.org["members"] = [{"email": e, "name": e.split("@")[0]} for e in users]

    # ---- the upload protocol, shared by blobs and web-share files ----
    def receive(self, h, query, raw, expected_size, store):
        """Handles a single request, a chunk or a completion; `store(bytes)`
        answers an error code or None."""
        if "upload" in query:
            data = bytes(self.uploads.pop(query["upload"], b""))
            err = store(data)
            if err:
                return h.answer(422, {"error": err, "message": err})
            return h.answer(201, {"stored": True, "size": len(data)})
        data = multipart_file(h.headers.get("Content-Type"), raw)
        if data is None:
            return h.answer(400, {"error": "bad_request", "message": "No file part."})
        if len(data) > MAX_BLOB or (expected_size is not None and len(data) > expected_size):
            return h.answer(413, {"error": "blob_too_large", "message": "Too large."})
        err = store(data)
        if err:
            return h.answer(422, {"error": err, "message": err})
        return h.answer(201, {"stored": True, "size": len(data)})

    def chunk(self, h, upload_id, query, raw):
        held = self.uploads.setdefault(upload_id, bytearray())
        data = multipart_file(h.headers.get("Content-Type"), raw)
        try:
            offset = int(query.get("offset", ""))
            announced = int(h.headers.get("X-Upload-Chunk-Size", ""))
        except ValueError:
            return h.answer(400, {"error": "bad_request", "message": "offset and X-Upload-Chunk-Size are required"})
        if data is None or len(data) != announced or announced > 1_048_576:
            return h.answer(400, {"error": "size_mismatch", "message": "The chunk is not its announced size."})
        if offset != len(held):
            return h.answer(409, {"size": len(held)})
        held.extend(data)
        self.chunks_stored += 1
        if self.drop_replies_after_chunk > 0:
            self.drop_replies_after_chunk -= 1
            h.close_connection = True
            h.connection.shutdown(2)
            return None
        return h.answer(200, {"size": len(held)})

    # ---- routes ----
    def route(self, h, method, path, query, raw, email, users):
        """Answers the request and gives True, or gives False for a route not here."""
        if path == "/api/organizations" or path.startswith("/api/shares") or path.startswith("/api/web-shares"):
            if not email:
                h.answer(401, {"error": "invalid_key", "message": "Unauthenticated."})
                return True
            self.members(users)
            self.dispatch(h, method, path, query, raw, email)
            return True
        m = re.fullmatch(r"/s/([\w-]+)/(meta|files/([\w-]+))", path)
        if m and method == "GET":
            self.recipient(h, m.group(1), m.group(3))
            return True
        return False

    def body_json(self, raw):
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return None

    def dispatch(self, h, method, path, query, raw, email):
        parts = path.strip("/").split("/")[1:]  # without "api"
        if parts == ["organizations"] and method == "GET":
            return h.answer(200, {"organizations": [self.org]})
        if parts[0] == "shares":
            return self.org_share(h, method, parts[1:], query, raw, email)
        return self.web_share(h, method, parts[1:], query, raw, email)

    def org_share(self, h, method, rest, query, raw, email):
        if rest == [] and method == "POST":
            body = self.body_json(raw) or {}
            recipients = body.get("recipients") or []
            if not recipients:
                return h.answer(422, {"error": "no_recipients", "message": "No recipients."})
            emails = []
            for r in recipients:
                if r.get("organization") != self.org["uuid"]:
                    return h.answer(422, {"error": "organization_not_found", "message": "No such organisation."})
                addr = str(r.get("email", "")).lower()
                if addr not in [m["email"] for m in self.org["members"]] or addr == email:
                    return h.answer(422, {"error": "recipient_not_found", "message": "No such member."})
                emails.append(addr)
            files = [{"path": f["path"], "sha256": f["sha256"].lower(), "size": int(f["size"])} for f in body.get("files", [])]
            share = {"uuid": str(uuid.uuid4()), "kind": body.get("kind", "paper"), "title": body.get("title", ""),
                     "meta": body.get("meta") or {}, "files": files, "sender": {"email": email, "name": email.split("@")[0]},
                     "organization": {"uuid": self.org["uuid"], "name": self.org["name"]}, "recipients": emails,
                     "sent_at": None, "expires_at": now_iso(30), "responses": {},
                     "size_bytes": sum(f["size"] for f in files), "file_count": len(files)}
            self.shares[share["uuid"]] = share
            missing = sorted({f["sha256"] for f in files if f["sha256"] not in self.blobs})
            return h.answer(201, {"share": self.public(share), "missing": missing})
        if rest == ["inbox"] and method == "GET":
            mine = [self.public(s) for s in self.shares.values()
                    if email in s["recipients"] and s["sent_at"] and email not in s["responses"]]
            return h.answer(200, {"shares": mine})
        if not rest or rest[0] not in self.shares:
            return h.answer(404, {"error": "not_found", "message": "No such share."})
        share = self.shares[rest[0]]
        is_sender = share["sender"]["email"] == email
        if not is_sender and email not in share["recipients"]:
            return h.answer(404, {"error": "not_found", "message": "No such share."})
        tail = rest[1:]
        if tail == [] and method == "GET":
            return h.answer(200, {"share": self.public(share, files=True)})
        if tail == [] and method == "DELETE" and is_sender:
            del self.shares[share["uuid"]]
            return h.answer(204)
        if len(tail) >= 2 and tail[0] == "blobs":
            digest = tail[1].lower()
            wanted = [f for f in share["files"] if f["sha256"] == digest]
            if not wanted:
                return h.answer(404, {"error": "not_found", "message": "Not a file of this share."})
            if method == "GET":
                if digest not in self.blobs:
                    return h.answer(404, {"error": "not_found", "message": "Not stored."})
                return h.answer_bytes(200, self.blobs[digest])
            if not is_sender:
                return h.answer(403, {"error": "forbidden", "message": "Only the sender uploads."})
            if len(tail) == 4 and tail[2] == "chunks":
                return self.chunk(h, tail[3], query, raw)

            def store(data):
                if len(data) != wanted[0]["size"] or hashlib.sha256(data).hexdigest() != digest:
                    return "size_mismatch"
                self.blobs[digest] = data
                return None
            return self.receive(h, query, raw, wanted[0]["size"], store)
        if tail == ["send"] and method == "POST" and is_sender:
            if any(f["sha256"] not in self.blobs for f in share["files"]):
                return h.answer(422, {"error": "missing_files", "message": "Missing files."})
            share["sent_at"] = now_iso()
            return h.answer(200, {"share": self.public(share)})
        if tail in (["accept"], ["decline"]) and method == "POST" and not is_sender:
            if email in share["responses"]:
                return h.answer(409, {"error": "already_responded", "message": "Already answered."})
            share["responses"][email] = tail[0]
            return h.answer(200, {"share": self.public(share)})
        return h.answer(404, {"error": "not_found", "message": "Not found."})

    def public(self, share, files=False):
        out = {k: v for k, v in share.items() if k not in ("files", "responses")}
        if files:
            out["files"] = share["files"]
        return out

    def web_share(self, h, method, rest, query, raw, email):
        if rest == [] and method == "POST":
            body = self.body_json(raw) or {}
            live = [w for w in self.web.values() if w["owner"] == email]
            if len(live) >= MAX_LIVE_LINKS:
                return h.answer(422, {"error": "too_many_links", "message": "Too many links."})
            days = int(body.get("expires_in_days", 0))
            kdf = body.get("kdf") or {}
            if not 1 <= days <= 30 or body.get("access") not in ("link", "password") or kdf.get("name") != "pbkdf2-sha256" \
                    or not body.get("access_key"):
                return h.answer(422, {"error": "bad_request", "message": "Bad web share."})
            slug = secrets.token_urlsafe(9).replace("-", "x").replace("_", "y")
            self.web[slug] = {"slug": slug, "owner": email, "kind": body.get("kind"), "access": body["access"],
                              "preview": body.get("preview"), "kdf": kdf, "access_key": body["access_key"],
                              "files": {f["id"]: int(f["size"]) for f in body.get("files", [])}, "stored": {},
                              "published": False, "expires_at": now_iso(days), "created_at": now_iso()}
            return h.answer(201, {"share": {"slug": slug}})
        if rest == [] and method == "GET":
            mine = [{"slug": w["slug"], "kind": w["kind"], "access": w["access"], "url": f"{self.site}/s/{w['slug']}",
                     "expires_at": w["expires_at"]} for w in self.web.values() if w["owner"] == email and w["published"]]
            return h.answer(200, {"shares": mine})
        if not rest or rest[0] not in self.web or self.web[rest[0]]["owner"] != email:
            return h.answer(404, {"error": "not_found", "message": "No such link."})
        w = self.web[rest[0]]
        tail = rest[1:]
        if tail == [] and method == "DELETE":
            del self.web[w["slug"]]
            return h.answer(204)
        if len(tail) >= 2 and tail[0] == "files" and method == "POST":
            fid = tail[1]
            if fid not in w["files"]:
                return h.answer(404, {"error": "not_found", "message": "Not a file of this link."})
            if len(tail) == 4 and tail[2] == "chunks":
                return self.chunk(h, tail[3], query, raw)

            def store(data):
                if len(data) != w["files"][fid]:
                    return "size_mismatch"
                w["stored"][fid] = data
                return None
            return self.receive(h, query, raw, w["files"][fid], store)
        if tail == ["publish"] and method == "POST":
            if set(w["stored"]) != set(w["files"]):
                return h.answer(422, {"error": "missing_files", "message": "Missing files."})
            w["published"] = True
            return h.answer(200, {"share": {"slug": w["slug"], "url": f"{self.site}/s/{w['slug']}",
                                            "expires_at": w["expires_at"]}})
        return h.answer(404, {"error": "not_found", "message": "Not found."})

    def recipient(self, h, slug, fid):
        """What a recipient's page reads: the key parameters, then the sealed
        files, the latter only with the access key."""
        w = self.web.get(slug)
        if not w or not w["published"]:
            return h.answer(404, {"error": "not_found", "message": "No such link."})
        if fid is None:
            return h.answer(200, {"kind": w["kind"], "access": w["access"], "kdf": w["kdf"], "preview": w["preview"],
                                  "files": [{"id": k, "size": v} for k, v in w["files"].items()]})
        if h.headers.get("X-Access-Key") != w["access_key"]:
            return h.answer(403, {"error": "forbidden", "message": "Wrong key."})
        if fid not in w["stored"]:
            return h.answer(404, {"error": "not_found", "message": "No such file."})
        return h.answer_bytes(200, w["stored"][fid])
