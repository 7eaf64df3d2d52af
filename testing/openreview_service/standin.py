#!/usr/bin/env python3
"""A stand-in for OpenReview (both API generations and the web site), for the
end-to-end run and for trying the program's reviews pages without the site.

    python3 testing/openreview_service/standin.py --user ana@example.org:secret --code 123456

prints the three addresses to give the program through its endpoint settings:
PAPERLOOM_ENDPOINT_OPENREVIEW_API2, ..._API1 and ..._SITE. The account signs in
with a second factor: the code (--code) arrives "by e-mail" (POST /mfa/challenge)
or from an authenticator app. It has one submission under review at a venue
with two reviews, and takes comments from its authors. The tests change the
forum through POST /__standin/review (a new review, or a new rating for one)
and read the posts received from GET /__standin/posts.
"""
import argparse
import base64
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

VENUE = "ICLR.cc/2025/Conference"
FORUM = "orSub00001"
AUTHORS = f"{VENUE}/Submission4127/Authors"
COMMENT = f"{VENUE}/Submission4127/-/Official_Comment"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt(exp_secs, n):
    head = b64(json.dumps({"alg": "none"}).encode())
    body = b64(json.dumps({"exp": exp_secs, "n": n}).encode())
    return f"{head}.{body}.sig"


def wrap(content):
    return {k: {"value": v} for k, v in content.items()}


class State:
    def __init__(self, email, password, code, profile="~Ana_Example1", name="Ana Example"):
        self.email, self.password, self.code = email, password, code
        self.profile, self.name = profile, name
        self.tokens = set()
        self.pending = {}
        self.codes_sent = 0
        self.posts = []
        self.lock = threading.Lock()
        now = int(time.time() * 1000)
        self.notes = {}
        self.put({"id": FORUM, "forum": FORUM, "number": 4127, "domain": VENUE, "invitations": [f"{VENUE}/-/Submission"],
                  "readers": ["everyone"], "tcdate": now - 40 * 86400000, "tmdate": now - 40 * 86400000,
                  "content": wrap({"title": "Sparse Graph Transformers at Scale", "authors": [name], "authorids": [profile],
                                   "abstract": "Sparse attention over graph neighbourhoods.",
                                   "venue": "ICLR 2025 Conference Submission", "venueid": f"{VENUE}/Submission"})})
        self.review("orRev00001", "ab12", 5, now - 3 * 86400000)

    def put(self, note):
        self.notes[note["id"]] = note

    def review(self, note_id, reviewer, rating, at=None):
        """A new review, or (same id) the reviewer's new rating."""
        at = at or int(time.time() * 1000)
        with self.lock:
            old = self.notes.get(note_id)
            note = old or {"id": note_id, "forum": FORUM, "replyto": FORUM, "tcdate": at, "cdate": at,
                           "invitations": [f"{VENUE}/Submission4127/-/Official_Review"],
                           "signatures": [f"{VENUE}/Submission4127/Reviewer_{reviewer}"], "readers": ["everyone"],
                           "content": wrap({"summary": f"Reviewer {reviewer}'s summary.", "confidence": 4})}
            note["content"]["rating"] = {"value": f"{rating}: rating {rating}"}
            note["tmdate"] = at
            self.notes[note_id] = note


def make_handler(state, generation):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def error(self, status, name, message):
            self.answer(status, {"name": name, "message": message, "status": status})

        def signed_in(self):
            auth = self.headers.get("Authorization", "")
            return auth.startswith("Bearer ") and auth[7:] in state.tokens

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            try:
                return json.loads(self.rfile.read(n) or b"{}")
            except ValueError:
                return {}

        def token(self):
            with state.lock:
                t = jwt(int(time.time()) + 7 * 86400, len(state.tokens))
                state.tokens.add(t)
            return {"token": t, "user": {"profile": {"id": state.profile}}}

        def do_POST(self):
            url = urlsplit(self.path)
            b = self.body()
            if generation != 2:
                return self.error(404, "NotFoundError", "Not here")
            if url.path == "/login":
                if b.get("id") != state.email or b.get("password") != state.password:
                    return self.error(400, "InvalidCredentialsError", "Invalid username or password")
                pending = f"pending-{len(state.pending) + 1}"
                state.pending[pending] = True
                return self.answer(200, {"mfaPending": True, "mfaPendingToken": pending,
                                         "mfaMethods": ["emailOtp", "totp"], "preferredMethod": "emailOtp"})
            if url.path == "/mfa/challenge":
                state.codes_sent += 1
                return self.answer(200, {})
            if url.path == "/mfa/verify":
                if b.get("mfaPendingToken") not in state.pending:
                    return self.error(400, "MfaError", "Unknown sign-in")
                if b.get("code") != state.code:
                    return self.error(400, "MfaError", "Wrong code")
                return self.answer(200, self.token())
            if url.path == "/refreshToken":
                return self.answer(200, self.token()) if self.signed_in() else self.error(401, "TokenExpiredError", "expired")
            if url.path == "/notes/edits":
                if not self.signed_in():
                    return self.error(403, "ForbiddenError", "Forbidden")
                note = b.get("note") or {}
                now = int(time.time() * 1000)
                with state.lock:
                    note_id = note.get("id") or f"orCom{len(state.posts) + 1:05}"
                    state.posts.append(b)
                    state.notes[note_id] = {"id": note_id, "forum": note.get("forum", FORUM), "replyto": note.get("replyto"),
                                            "invitations": [b.get("invitation")], "signatures": b.get("signatures", []),
                                            "readers": note.get("readers", ["everyone"]), "tcdate": now, "cdate": now,
                                            "tmdate": now, "content": note.get("content", {})}
                return self.answer(200, {"note": {"id": note_id}})
            if url.path == "/__standin/review":
                state.review(b["id"], b["reviewer"], b["rating"])
                return self.answer(200, {})
            self.error(404, "NotFoundError", "Not found")

        def do_GET(self):
            url = urlsplit(self.path)
            q = {k: v[0] for k, v in parse_qs(url.query).items()}
            if url.path == "/__standin/posts":
                return self.answer(200, {"posts": state.posts, "codesSent": state.codes_sent})
            if generation == 0:
                return self.error(404, "NotFoundError", "This stand-in has no site pages")
            if generation == 1:
                return self.answer(200, {"notes": []}) if url.path == "/notes" else self.error(404, "NotFoundError", "Not found")
            if url.path == "/profiles":
                if not self.signed_in():
                    return self.error(403, "ForbiddenError", "Forbidden")
                return self.answer(200, {"profiles": [{"id": state.profile, "content": {
                    "names": [{"fullname": state.name, "username": state.profile, "preferred": True}], "preferredEmail": state.email}}]})
            if url.path == "/notes":
                with state.lock:
                    notes = [json.loads(json.dumps(n)) for _, n in sorted(state.notes.items())]
                if "forum" in q:
                    notes = [n for n in notes if n.get("forum") == q["forum"]]
                elif "content.authorids" in q:
                    notes = [n for n in notes if q["content.authorids"] in n.get("content", {}).get("authorids", {}).get("value", [])]
                elif "id" in q:
                    notes = [n for n in notes if n["id"] == q["id"]]
                    if not notes:
                        return self.error(404, "NotFoundError", f"The Note {q['id']} was not found")
                offset, limit = int(q.get("offset", 0)), int(q.get("limit", 1000))
                return self.answer(200, {"notes": notes[offset:offset + limit]})
            if url.path == "/groups":
                if q.get("id") == VENUE:
                    return self.answer(200, {"groups": [{"id": VENUE, "content": {"subtitle": {"value": "ICLR 2025"}}}]})
                if q.get("id") == AUTHORS and q.get("signatory") in (state.profile, None):
                    return self.answer(200, {"groups": [{"id": AUTHORS, "members": [state.profile]}]})
                if "prefix" in q:
                    return self.answer(200, {"groups": []})
                return self.error(404, "NotFoundError", f"Group Not Found: {q.get('id')}")
            if url.path == "/invitations":
                if q.get("replyForum") != FORUM:
                    return self.answer(200, {"invitations": []})
                return self.answer(200, {"invitations": [{
                    "id": COMMENT, "invitees": ["~"],
                    "edit": {"signatures": {"param": {"items": [{"value": AUTHORS}]}}, "readers": ["everyone"],
                             "note": {"forum": FORUM, "replyto": {"param": {"withForum": FORUM}},
                                      "content": {"comment": {"order": 1, "value": {"param": {"type": "string", "maxLength": 5000, "markdown": True}}}}}}}]})
            self.error(404, "NotFoundError", "Not found")

    return Handler


def serve(email, password, code):
    """Starts the three servers on free loopback ports: (state, {"api2": url, "api1": url, "site": url}, servers)."""
    state = State(email, password, code)
    urls, servers = {}, []
    for name, generation in (("api2", 2), ("api1", 1), ("site", 0)):
        server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state, generation))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        urls[name] = f"http://127.0.0.1:{server.server_address[1]}"
        servers.append(server)
    return state, urls, servers


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--user", default="ana@example.org:secret")
    p.add_argument("--code", default="123456")
    a = p.parse_args()
    email, password = a.user.split(":", 1)
    _, urls, _ = serve(email, password, a.code)
    for k, v in urls.items():
        print(f"PAPERLOOM_ENDPOINT_OPENREVIEW_{k.upper()}={v}", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
