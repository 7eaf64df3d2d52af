"""Diagnostics and updates end to end: a session that dies by a fatal signal
leaves its record, the next start shows how it ended and sends the report as
feedback to the stand-in account service; the Updates pane checks an HTTPS
update server (its own test CA, a setting, and the test key the sanitizer build trusts)
and downloads the installer with its progress; a release signed with a key the
program does not trust is refused at the check."""
import base64
import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.request

from app_e2e import Driver, check, end_session, enter_code, free_port, fresh_env, own_processes, shot, sign_in, start_driver, wait_for
import standin
from settings_e2e import open_settings


class UpdateServer:
    """An HTTPS update feed and its installer, with a test CA of its own."""

    def __init__(self, folder, installer):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        ca, key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", ca, "-days", "2",
            "-subj", "/CN=Paperloom Test Update CA")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(folder, "server.key"),
            "-out", os.path.join(folder, "server.csr"), "-subj", "/CN=127.0.0.1")
        with open(os.path.join(folder, "ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", os.path.join(folder, "server.csr"), "-CA", ca, "-CAkey", key,
            "-CAcreateserial", "-out", os.path.join(folder, "server.pem"), "-days", "2",
            "-extfile", os.path.join(folder, "ext.cnf"))
        self.ca_file = ca
        # The sanitizer build trusts this test key (its build option), never one a file names.
        dev_key = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "updater-dev-key", "k.sec")
        with open(os.path.join(folder, "Orvanta-2.0.0.AppImage"), "wb") as f:
            f.write(installer)
        run("minisign", "-S", "-s", dev_key, "-m", os.path.join(folder, "Orvanta-2.0.0.AppImage"))
        signature = base64.b64encode(open(os.path.join(folder, "Orvanta-2.0.0.AppImage.minisig"), "rb").read()).decode()
        # A second release signed with a key the program does not trust.
        os.makedirs(os.path.join(folder, "stranger"), exist_ok=True)
        stranger = lambda name: os.path.join(folder, "stranger", name)
        run("minisign", "-G", "-W", "-f", "-p", stranger("k.pub"), "-s", stranger("k.sec"))
        run("minisign", "-S", "-s", stranger("k.sec"), "-m", os.path.join(folder, "Orvanta-2.0.0.AppImage"), "-x", stranger("9.9.9.minisig"))
        untrusted = base64.b64encode(open(stranger("9.9.9.minisig"), "rb").read()).decode()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/updates/app/linux-x86_64/latest.json":
                    body = json.dumps({"version": "2.0.0", "notes": "A test release", "pub_date": "2026-12-01T10:00:00Z",
                                       "platforms": {"linux-x86_64-appimage": {"url": f"{server.url}/dl/Orvanta-2.0.0.AppImage",
                                                                              "signature": signature}}}).encode()
                    kind = "application/json"
                elif self.path == "/untrusted/app/linux-x86_64/latest.json":
                    body = json.dumps({"version": "9.9.9", "platforms": {"linux-x86_64-appimage": {
                        "url": f"{server.url}/dl/Orvanta-2.0.0.AppImage", "signature": untrusted}}}).encode()
                    kind = "application/json"
                elif self.path == "/dl/Orvanta-2.0.0.AppImage":
                    body, kind = installer, "application/octet-stream"
                else:
                    self.send_response(404)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def shutdown(self):
        self.httpd.shutdown()


def stand_in_get(url, path):
    with urllib.request.urlopen(url + path, timeout=10) as r:
        return json.loads(r.read())


def new_session(d, binary):
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
    d.session = d.call("POST", "/session", caps, timeout=90)["value"]["sessionId"]
    return wait_for(lambda: d.mode())


def diagnostics(binary):
    home = tempfile.mkdtemp(prefix="paperloom-diag-e2e-")
    env = fresh_env(home)
    accounts, state = standin.serve(0, {"ana@example.org": "secret"}, "424242")
    site = f"http://127.0.0.1:{accounts.server_address[1]}"
    updates = UpdateServer(os.path.join(home, "updates-server"), b"\x7fELF a new image " * 4096)
    # The updater's settings live in the per-user settings file, never in a library.
    config = os.path.join(home, ".config", "paperloom")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "settings.json"), "w") as f:
        json.dump({"diagnostics": {"updaterCaFile": updates.ca_file}}, f)
    port = free_port()
    log = open(os.path.join(home, "driver.log"), "w")
    drv = start_driver(port, env, log)
    d = Driver(port)
    before = own_processes(binary)
    try:
        wait_for(lambda: d.call("GET", "/status", timeout=2)["value"].get("ready"), timeout=15)
        new_session(d, binary)
        sign_in(d, site)
        enter_code(d)
        wait_for(lambda: d.mode() == "picker")
        logs = os.path.join(home, ".local", "share", "paperloom", "logs")
        check("the running session has its sentinel", wait_for(lambda: os.path.exists(os.path.join(logs, "session-running.json"))))
        # The session dies by a fatal signal: its handler writes the record.
        pids = own_processes(binary) - before
        for pid in pids:
            os.kill(pid, signal.SIGABRT)
        wait_for(lambda: not (own_processes(binary) - before), timeout=30)
        record = open(os.path.join(logs, "crash.log")).read() if os.path.exists(os.path.join(logs, "crash.log")) else ""
        check("the dying session left a whole signal record", "name=SIGABRT" in record and "=== end ===" in record, record[-500:])
        try:
            d.call("DELETE", f"/session/{d.session}", timeout=10)
        except Exception:
            pass
        d.session = None

        # The next start shows how the previous session ended.
        new_session(d, binary)
        if d.mode() == "signedOut":
            sign_in(d, site)
            enter_code(d)
        summary = wait_for(lambda: d.execute("const e = document.getElementById('previous-session-summary'); return e && e.textContent"), timeout=30)
        check("the next start reports the previous session's end", bool(summary) and "SIGABRT" in summary, repr(summary))
        details = d.execute("return document.getElementById('previous-session-details').textContent")
        check("the report carries the details", "Previous session: Orvanta" in (details or ""), (details or "")[:300])
        shot(d, "previous-session")
        d.click("#previous-session-feedback")
        d.type(".modal textarea", "It crashed while I was reading.")
        d.click_found("[...document.querySelectorAll('.modal-actions button')].find(b => b.textContent === 'Send')")
        sent = wait_for(lambda: stand_in_get(site, "/__standin/feedback")["feedback"], timeout=30)
        comment = sent[0]["fields"].get("comment", "") if sent else ""
        check("the report reaches the account service as feedback",
              "It crashed while I was reading." in comment and "Previous session: Orvanta" in comment, comment[:300])
        check("only one report per crash", d.invoke("crash_report_take_previous") == {"ok": True, "value": None})

        # Updates: the pane checks the HTTPS server and downloads the installer.
        # Settings open from the workspace: a library is made for it.
        check("the report dialogs close after sending", bool(wait_for(lambda: not d.execute("return document.querySelector('.modal')"))))
        wait_for(lambda: d.mode() == "picker")
        d.click("#picker-create")
        d.type("#create-name", "Updates Library")
        d.type("#create-parent", home)
        __import__("app_e2e").create_in_typed_place(d)
        wait_for(lambda: d.mode() == "onboarding", timeout=30)
        d.click("#onboarding-next")
        d.click("#onboarding-finish")
        wait_for(lambda: d.mode() == "workspace", timeout=15)
        open_settings(d, "updates")
        d.type("#settings-update-server", f"{updates.url}/updates/app/{{{{target}}}}-{{{{arch}}}}/latest.json")
        # Offered updates are downloaded by themselves unless the setting is off:
        # off first, so that the download is the user's own step.
        d.click("#settings-update-auto-download")
        check("turning the automatic download off is kept",
              d.execute("return localStorage.getItem('paperloom.auto-download-updates.v1')") == "0")
        d.click("#settings-update-check")
        found = wait_for(lambda: "Version 2.0.0 is available" in (d.execute("return document.getElementById('settings-dialog').textContent") or ""), timeout=30)
        check("the update check finds the new release", bool(found))
        d.execute("window.__progress = []; window.pl.listen('updater://progress', p => window.__progress.push(p));")
        d.click("#settings-update-download")
        ready = wait_for(lambda: "ready to install" in (d.execute("return document.getElementById('settings-dialog').textContent") or ""), timeout=60)
        check("the installer is downloaded and verified", bool(ready))
        progress = d.execute("return window.__progress")
        check("the download reports its progress", bool(progress) and progress[-1].get("downloaded") == 4096 * 17, repr(progress)[-200:])
        cached = os.path.join(home, ".cache", "com.paperloom", "updates", "Orvanta-2.0.0.AppImage")
        check("the verified installer is kept in the cache", os.path.exists(cached) and os.path.getsize(cached) == 4096 * 17)
        pane = d.execute("return document.getElementById('settings-dialog').textContent") or ""
        check("outside an AppImage the pane says beforehand that it cannot install, and offers no install",
              "was not started from an AppImage" in pane and not d.execute("return !!document.getElementById('settings-update-install')"), pane[-400:])
        shot(d, "updates-pane")
        # Outside an AppImage the install refuses and touches nothing.
        answer = d.invoke("updater_install")
        check("outside an AppImage the install is refused", not answer.get("ok") and str(answer.get("error", "")).startswith("install failed: "), repr(answer))
        # A release signed with a key the program does not trust is refused at the check
        # (after the downloaded one is let go: a check never interrupts an update on its way).
        d.click("#settings-update-clear")
        wait_for(lambda: "ready to install" not in (d.execute("return document.getElementById('settings-dialog').textContent") or ""), timeout=15)
        # With the setting on again, the next check downloads the release by itself.
        d.click("#settings-update-auto-download")
        check("turning the automatic download on again removes the key",
              d.execute("return localStorage.getItem('paperloom.auto-download-updates.v1')") is None)
        if os.path.exists(cached):
            os.remove(cached)
        d.click("#settings-update-check")
        fetched = wait_for(lambda: "ready to install" in (d.execute("return document.getElementById('settings-dialog').textContent") or ""), timeout=60)
        check("with automatic download on, the check's release is downloaded without asking", bool(fetched) and os.path.exists(cached))
        d.click("#settings-update-clear")
        wait_for(lambda: "ready to install" not in (d.execute("return document.getElementById('settings-dialog').textContent") or ""), timeout=15)
        untrusted = f"{updates.url}/untrusted/app/{{{{target}}}}-{{{{arch}}}}/latest.json"
        answer = d.invoke("updater_check", {"endpoint": untrusted})
        check("the update check itself refuses the release of the untrusted key",
              not answer.get("ok") and "Version 9.9.9 is not offered: it is signed with a key this program does not trust" in str(answer.get("error")),
              repr(answer))
        # The field takes the address as typing does (React reads the input event).
        d.execute("const f = document.getElementById('settings-update-server');"
                  " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, arguments[0]);"
                  " f.dispatchEvent(new Event('input', {bubbles: true}));", untrusted)
        d.click("#settings-update-check")
        refused = wait_for(lambda: (lambda t: t if "The update check failed." in t else None)(
            d.execute("return document.getElementById('settings-dialog').textContent") or ""), timeout=30)
        check("a release signed with an untrusted key is refused at the check, with the reason",
              bool(refused) and "signed with a key this program does not trust" in refused and "9.9.9 is available" not in refused,
              (refused or "")[-400:])
        later = d.invoke("updater_download")
        check("nothing of the refused release can be downloaded", not later.get("ok") and "no pending update" in str(later.get("error")), repr(later))
    finally:
        end_session(d, drv)
        for pid in own_processes(binary) - before:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        accounts.shutdown()
        updates.shutdown()
        log.close()
        shutil.rmtree(home, ignore_errors=True)
