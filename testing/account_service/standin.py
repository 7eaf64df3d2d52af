#!/usr/bin/env python3
"""A stand-in for the account service, for tests and for trying the program
when the real site cannot be reached.

    python3 testing/account_service/standin.py --port 8787 \
        --user ana@example.org:secret --code 424242

Then set the site address in the sign-in screen ("Server") to
http://127.0.0.1:8787. Signing in with e-mail and password answers 202 and asks
for the code (the --code value; it is also printed here). Add --no-mfa to get a
session at once. The port 0 picks a free one; the chosen address is printed as
the first line ("listening on http://127.0.0.1:PORT").

Besides signing in it answers the heartbeat, the account's cloud workspaces
(one per account) and device presence: devices report themselves with PUT
/api/devices/ID, send each other commands (open, ping, sync_now) that the target
receives with its next report and acknowledges. GET /__standin/stats tells the
tests how many heartbeats and reports arrived.

Usage events (POST /api/events/batch) are kept and answered 202, or with the
status a test sets by POST /__standin/events-status {"status": N}; API keys are
checked with POST /api/keys/verify; feedback (POST /api/feedback, a multipart
form) is parsed and kept. GET /__standin/events and /__standin/feedback give
them back.
The sharing routes (organisations, organisation shares, web links) are in shares.py.
"""
import argparse
import base64
import email.parser
import email.policy
import json
import secrets
import sys
import threading
import uuid
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote

sys.path.insert(0, __import__("os").path.dirname(__import__("os").path.abspath(__file__)))
from shares import Shares  # noqa: E402


class State:
    def __init__(self, users, code, mfa, verified):
        self.users = users            # email -> password
        self.code = code
        self.mfa = mfa
        self.verified = verified
        self.challenges = {}          # challenge -> email
        self.sessions = {}            # token -> email
        self.devices = {}             # email -> {id: record}
        self.commands = {}            # command id -> record (with the owner's email)
        self.repositories = {}        # email -> list of cloud workspaces
        self.poll_after_ms = 15000
        self.device_puts = 0
        self.heartbeats = 0
        self.events = []              # the batches accepted, as sent
        self.events_status = 202
        self.feedback = []            # the parsed forms
        self.lock = threading.Lock()
        self.shares = None            # made once the address is known

    def session(self, email):
        token = secrets.token_urlsafe(24)
        self.sessions[token] = email
        expires = (datetime.now(timezone.utc) + timedelta(days=30)).strftime("%Y-%m-%dT%H:%M:%SZ")
        return {"token": token, "expires_at": expires, "email_verified": self.verified,
                "user": {"email": email, "name": email.split("@")[0]}}


def public(command):
    return {k: v for k, v in command.items() if not k.startswith("_")}


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body=None):
            data = b"" if body is None else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def answer_bytes(self, status, data):
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def raw(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def body(self, raw=None):
            raw = self.raw() if raw is None else raw
            try:
                return json.loads(raw or b"{}")
            except ValueError:
                return None

        def user(self):
            auth = self.headers.get("Authorization", "")
            token = auth[7:] if auth.startswith("Bearer ") else ""
            return token, state.sessions.get(token)

        def form(self):
            """The parts of a multipart/form-data body: name, file name, type, bytes."""
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n) if n else b""
            head = f"Content-Type: {self.headers.get('Content-Type', '')}\r\n\r\n".encode()
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + raw)
            parts = []
            for part in msg.iter_parts() if msg.is_multipart() else []:
                parts.append({"name": part.get_param("name", header="content-disposition"),
                              "filename": part.get_filename(), "type": part.get_content_type()
                              if part.get("Content-Type") else None,
                              "data": part.get_payload(decode=True) or b""})
            return parts

        def route(self, method):
            path, _, query = self.path.partition("?")
            if method == "POST" and path == "/api/feedback":
                return self.feedback_form()
            raw = self.raw() if method in ("POST", "PUT") else b""
            with state.lock:
                email = self.user()[1]
                query_map = {k: v[0] for k, v in parse_qs(query).items()}
                if state.shares.route(self, method, path, query_map, raw, email, list(state.users)):
                    return
            body = self.body(raw) if method in ("POST", "PUT") else {}
            if body is None:
                return self.answer(400, {"message": "The request body is not JSON."})
            with state.lock:
                if method == "POST" and path == "/api/auth/login":
                    email = str(body.get("email", "")).strip().lower()
                    if state.users.get(email) != body.get("password"):
                        return self.answer(422, {"message": "These credentials do not match our records.",
                                                 "errors": {"email": ["These credentials do not match our records."]}})
                    if state.mfa:
                        challenge = secrets.token_urlsafe(12)
                        state.challenges[challenge] = email
                        print(f"code for {email}: {state.code}", flush=True)
                        return self.answer(202, {"challenge": challenge, "delivered": True, "resend_after": 30})
                    return self.answer(200, state.session(email))
                if method == "POST" and path == "/api/auth/login/verify":
                    email = state.challenges.get(body.get("challenge"))
                    if not email:
                        return self.answer(422, {"message": "This sign-in code has expired.", "expired": True})
                    if str(body.get("code", "")).strip() != state.code:
                        return self.answer(422, {"errors": {"code": ["That code is not right."]}})
                    del state.challenges[body["challenge"]]
                    return self.answer(200, state.session(email))
                if method == "POST" and path == "/api/auth/login/resend":
                    if body.get("challenge") not in state.challenges:
                        return self.answer(422, {"message": "This sign-in code has expired.", "expired": True})
                    return self.answer(200, {"ok": True})
                if method == "POST" and path == "/api/auth/token":
                    # The browser sign-in's code names the account it was made for.
                    email = str(body.get("code", ""))
                    if email not in state.users:
                        return self.answer(422, {"message": "The sign-in link is no longer valid."})
                    return self.answer(200, state.session(email))
                if method == "POST" and path == "/__standin/events-status":
                    state.events_status = int(body.get("status", 202))
                    return self.answer(200, {"ok": True})
                if method == "GET" and path == "/__standin/events":
                    return self.answer(200, {"batches": state.events})
                if method == "GET" and path == "/__standin/feedback":
                    return self.answer(200, {"feedback": state.feedback})
                token, email = self.user()
                if email is None:
                    return self.answer(401, {"error": "invalid_key", "message": "Unauthenticated."})
                if method == "GET" and path == "/api/auth/me":
                    s = state.session(email)
                    del state.sessions[s["token"]]
                    return self.answer(200, {"user": s["user"], "email_verified": state.verified, "expires_at": s["expires_at"]})
                if method == "POST" and path == "/api/auth/resend-verification":
                    return self.answer(204)
                if method == "POST" and path == "/api/auth/logout":
                    state.sessions.pop(token, None)
                    return self.answer(204)
                if method == "POST" and path == "/api/heartbeat":
                    state.heartbeats += 1
                    return self.answer(200, {"ok": True})
                if method == "POST" and path == "/api/events/batch":
                    if state.events_status // 100 == 2:
                        state.events.append(body)
                    return self.answer(state.events_status, {"accepted": len(body.get("events", []))})
                if method == "POST" and path == "/api/keys/verify":
                    return self.answer(200, {"valid": True, "user_id": 1, "key_id": 1, "name": email})
                if method == "GET" and path == "/api/repositories":
                    return self.answer(200, {"repositories": state.repositories.get(email, [])})
                devices = state.devices.setdefault(email, {})
                parts = [unquote(p) for p in path.split("/")[1:]]  # "api", ...
                if method == "GET" and path == "/api/devices":
                    return self.answer(200, {"devices": list(devices.values()), "controller": None})
                if len(parts) == 3 and parts[1] == "devices":
                    device_id = parts[2]
                    if method == "PUT":
                        state.device_puts += 1
                        now = datetime.now(timezone.utc)
                        record = {"id": device_id, "name": str(body.get("name") or "Unnamed device")[:64],
                                  "platform": body.get("platform") or "unknown", "app_version": body.get("app_version"),
                                  "is_mobile": bool(body.get("is_mobile")), "capabilities": body.get("capabilities"),
                                  "sync": (body.get("sync") or [])[:8], "active_universe": body.get("active_universe"),
                                  "last_seen_at": now.isoformat(), "online": True, "is_controller": False,
                                  "visible": bool(body.get("visible"))}
                        devices[device_id] = record
                        waiting = [c for c in state.commands.values() if c["_owner"] == email
                                   and c["to_device"] == device_id and c["status"] in ("pending", "delivered")]
                        for c in waiting:
                            c["status"] = "delivered"
                        return self.answer(200, {"me": record, "devices": list(devices.values()),
                                                 "commands": [public(c) for c in waiting], "controller": None,
                                                 "poll_after_ms": state.poll_after_ms, "server_time": now.isoformat()})
                    if method == "DELETE":
                        devices.pop(device_id, None)
                        return self.answer(204)
                if len(parts) == 4 and parts[1] == "devices" and parts[3] == "commands" and method == "POST":
                    target = parts[2]
                    if target not in devices:
                        return self.answer(404, {"error": "not_found", "message": "No such device."})
                    if body.get("kind") not in ("open", "ping", "sync_now"):
                        return self.answer(422, {"error": "bad_request", "message": "Unknown command kind."})
                    now = datetime.now(timezone.utc)
                    command = {"id": str(uuid.uuid4()), "kind": body["kind"], "payload": body.get("payload") or {},
                               "from_device": body.get("from"), "to_device": target, "status": "pending", "result": None,
                               "created_at": now.isoformat(), "expires_at": (now + timedelta(minutes=15)).isoformat(),
                               "_owner": email}
                    state.commands[command["id"]] = command
                    return self.answer(201, {"command": public(command), "target_online": devices[target]["online"]})
                if len(parts) >= 3 and parts[1] == "device-commands":
                    command = state.commands.get(parts[2])
                    if not command or command["_owner"] != email:
                        return self.answer(404, {"error": "not_found", "message": "No such command."})
                    if len(parts) == 3 and method == "GET":
                        return self.answer(200, {"command": public(command)})
                    if len(parts) == 4 and parts[3] == "ack" and method == "POST":
                        if body.get("status") not in ("done", "failed") or body.get("device") != command["to_device"]:
                            return self.answer(422, {"error": "bad_request", "message": "Not this device's command."})
                        command["status"] = body["status"]
                        command["result"] = body.get("result") or {}
                        return self.answer(204)
                if method == "GET" and path == "/__standin/stats":
                    return self.answer(200, {"heartbeats": state.heartbeats, "device_puts": state.device_puts,
                                             "devices": list(devices.values())})
            return self.answer(404, {"error": "not_found", "message": "Not found."})

        def feedback_form(self):
            auth = self.headers.get("Authorization", "")
            with state.lock:
                known = auth.startswith("Bearer ") and auth[7:] in state.sessions
            parts = self.form()
            if not known:
                return self.answer(401, {"error": "invalid_key", "message": "Unauthenticated."})
            fields = {p["name"]: p["data"].decode("utf-8", "replace") for p in parts if p["filename"] is None}
            if fields.get("comment_encoding") == "base64":
                fields["comment"] = base64.b64decode(fields.get("comment", "")).decode("utf-8", "replace")
            files = [{"name": p["name"], "filename": p["filename"], "type": p["type"], "size": len(p["data"])}
                     for p in parts if p["filename"] is not None]
            with state.lock:
                state.feedback.append({"fields": fields, "files": files, "order": [p["name"] for p in parts]})
                n = len(state.feedback)
            return self.answer(201, {"id": n, "message": "Thanks for the feedback."})

        def do_GET(self):
            self.route("GET")

        def do_POST(self):
            self.route("POST")

        def do_PUT(self):
            self.route("PUT")

        def do_DELETE(self):
            self.route("DELETE")

    return Handler


def serve(port=0, users=None, code="424242", mfa=True, verified=True):
    """Starts the stand-in on a thread; returns (server, state)."""
    state = State(users or {}, code, mfa, verified)
    server = ThreadingHTTPServer(("127.0.0.1", port), make_handler(state))
    site = f"http://127.0.0.1:{server.server_address[1]}"
    state.shares = Shares(site)
    for email in state.users:
        # One cloud workspace per account, named after its owner.
        ws = str(uuid.uuid5(uuid.NAMESPACE_URL, email))
        state.repositories[email] = [{
            "uuid": ws, "name": "My library", "size_bytes": 1_048_576, "quota_bytes": 1_073_741_824,
            "last_push_at": None, "role": "owner", "is_owner": True, "owner": {"email": email},
            "organization": {"uuid": str(uuid.uuid5(uuid.NAMESPACE_DNS, email)), "name": "Personal", "is_personal": True,
                             "role": "owner"},
            "clone_url": f"{site}/git/{ws}.git"}]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, state


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=8787)
    p.add_argument("--user", action="append", default=[], help="EMAIL:PASSWORD (repeatable)")
    p.add_argument("--code", default="424242", help="the e-mailed sign-in code")
    p.add_argument("--no-mfa", action="store_true", help="sign in without the e-mailed code")
    p.add_argument("--unverified", action="store_true", help="accounts whose e-mail is not verified")
    a = p.parse_args()
    users = {}
    for u in a.user or ["ana@example.org:secret"]:
        email, _, password = u.partition(":")
        users[email.strip().lower()] = password
    server, _ = serve(a.port, users, a.code, not a.no_mfa, not a.unverified)
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
