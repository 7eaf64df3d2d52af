#!/usr/bin/env python3
"""End-to-end test of the real application, driven by WebKitWebDriver.

Run under a display and a private session bus, as CI does:

    xvfb-run -a dbus-run-session -- python3 testing/e2e/app_e2e.py BUILD/app/paperloom

It starts the program with automation allowed, in fresh per-user folders, and
checks that the embedded front end loads from memory, that commands go through
the bridge and answer (results and error texts), that events reach the page
(a file watcher event and a page-to-page event), and that a second start hands
over to the running process.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import urllib.error
import urllib.request

PASSED = 0
FAILED = 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def s(self, method, path, body=None, timeout=60):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)["value"]

    def execute(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None, retry=True):
        try:
            return self._invoke(command, args)
        except RuntimeError as e:
            # WebKitWebDriver now and then answers a script with a bare "unknown
            # error" on a loaded machine; a call without side effects is tried again.
            if not retry or '"unknown error"' not in str(e):
                raise
            print(f"# {command}: driver hiccup, trying once more")
            time.sleep(0.5)
            return self._invoke(command, args)

    def _invoke(self, command, args=None):
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.pl.invoke(arguments[0], arguments[1]).then("
            "  v => done({ok: true, value: v}), e => done({ok: false, error: e}));",
            command, args or {})


def check(name, cond, detail=""):
    global PASSED, FAILED
    if cond:
        PASSED += 1
        print(f"ok - {name}")
    else:
        FAILED += 1
        print(f"FAILED - {name} {detail}")


def wait_for(fn, timeout=20.0, step=0.1):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # the page may still be loading
            last = e
        time.sleep(step)
    return None


def main():
    if len(sys.argv) != 2:
        print("usage: app_e2e.py PATH/TO/paperloom", file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    driver_bin = shutil.which("WebKitWebDriver")
    if not driver_bin:
        print("WebKitWebDriver is missing (Debian package webkit2gtk-driver)", file=sys.stderr)
        return 1
    home = tempfile.mkdtemp(prefix="paperloom-e2e-")
    env = dict(os.environ)
    env.update({"HOME": home, "NO_COLOR": "1"})
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        env.pop(var, None)
    # Leak reports of the toolkit at exit say nothing about this program.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    library = os.path.join(home, ".local", "share", "com.paperloom", "library")

    port = free_port()
    log = open(os.path.join(home, "driver.log"), "w")
    drv_proc = subprocess.Popen([driver_bin, f"--port={port}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    d = Driver(port)
    try:
        if not wait_for(lambda: d.call("GET", "/status", timeout=2)["value"].get("ready"), timeout=15):
            print("WebKitWebDriver did not come up", file=sys.stderr)
            return 1
        started = time.monotonic()
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation"]}}}}
        d.session = d.call("POST", "/session", caps, timeout=90)["value"]["sessionId"]

        status = wait_for(lambda: d.execute(
            "const e = document.getElementById('bridge-status'); return e && e.textContent === 'linux' && e.textContent;"))
        check("the start page loads and its first command answers", status == "linux", repr(status))
        print(f"# shown and answering after {time.monotonic() - started:.2f}s (session start included)")

        url = d.s("GET", "/url")
        check("the page comes from the embedded front end", url.startswith("paperloom-app://localhost/"), url)
        check("the window knows its label", d.execute("return window.__plWindow && window.__plWindow.label") == "main")
        scripts = d.execute("return [...document.scripts].map(s => s.src)")
        check("module scripts load from the application's scheme",
              scripts and all(s.startswith("paperloom-app://localhost/assets/") for s in scripts), repr(scripts))

        caps_answer = d.invoke("app_capabilities")
        check("app_capabilities answers through the bridge",
              caps_answer.get("ok") and caps_answer["value"].get("platform") == "linux"
              and len(caps_answer["value"]) == 23, repr(caps_answer))
        bad = d.invoke("window_set_mica")
        check("a missing argument is refused with the invalid-args text",
              bad == {"ok": False, "error": "invalid args `enabled` for command `window_set_mica`: "
                                            "command window_set_mica missing required key enabled"}, repr(bad))
        unknown = d.invoke("no_such_command")
        check("an unknown command is answered as not found",
              unknown == {"ok": False, "error": "Command no_such_command not found"}, repr(unknown))
        direct = d.execute("return typeof (window.webkit && window.webkit.messageHandlers"
                           " && window.webkit.messageHandlers.paperloom)")
        check("page scripts cannot post to the native handler themselves", direct == "undefined", repr(direct))

        blob = os.path.join(home, "bytes.bin")
        with open(blob, "wb") as f:
            f.write(bytes([65, 0, 255, 10]))
        read = d.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.pl.invoke('fs_read_binary', {filePath: arguments[0]}).then("
            "  v => done({bytes: v instanceof Uint8Array, value: Array.from(v)}), e => done({error: e}));", blob)
        check("a command's raw bytes reach the page as a Uint8Array",
              read == {"bytes": True, "value": [65, 0, 255, 10]}, repr(read))

        fresh = d.invoke("window_take_fresh")
        check("the first window is not fresh", fresh == {"ok": True, "value": False}, repr(fresh))

        # An event pushed by the native side: the page watches the default library.
        watching = wait_for(lambda: d.execute(
            "return document.getElementById('watch-status').textContent.startsWith('yes')"))
        check("the page watches the default library", bool(watching))
        os.makedirs(os.path.join(library, "Paper-1"), exist_ok=True)
        time.sleep(0.6)
        with open(os.path.join(library, "Paper-1", "notes.md"), "w") as f:
            f.write("changed\n")
        seen = wait_for(lambda: d.execute(
            "return [...document.querySelectorAll('li[data-event=\"workspace:changed\"] code')]"
            ".map(e => e.textContent).find(t => t.includes('\"Paper-1\"'))"), timeout=10)
        check("a watcher event reaches the page", bool(seen), repr(seen))

        # A page-to-page message goes out through the shell's event service and comes back.
        got = d.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const off = window.pl.listen('pl:settings-changed', p => { off(); done(p); });"
            "window.pl.bridge.emit('pl:settings-changed', {from: 'main'});")
        check("an event emitted by the page reaches every window", got == {"from": "main"}, repr(got))

        # A second start hands its arguments to the running process.
        second = subprocess.run([binary, "--new-window"], env=env, capture_output=True, timeout=30)
        check("a second start exits at once", second.returncode == 0, second.stderr.decode(errors="replace")[-500:])
        handed = wait_for(lambda: d.execute(
            "return [...document.querySelectorAll('li[data-event=\"app:new-window\"] code')]"
            ".map(e => e.textContent)[0]"), timeout=10)
        check("the running window is asked to open a new window", handed == '"main"', repr(handed))
        session_file = os.path.join(home, ".local", "share", "paperloom", "windows.json")
        saved = wait_for(lambda: open(session_file).read() if os.path.exists(session_file) else None, timeout=10)
        check("the page opened the new window and the session lists it", saved == '["main-2"]', repr(saved))

        opened = d.invoke("app_open_new_window", retry=False)
        check("a further main window opens", opened == {"ok": True, "value": None}, repr(opened))
        saved = wait_for(lambda: (lambda t: t if t == '["main-2","main-3"]' else None)(open(session_file).read()),
                         timeout=5)
        check("the window session lists both new windows", saved == '["main-2","main-3"]', repr(saved))

        # A local web server is an internal address for navigation, but its pages
        # get no application commands.
        class Page(BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>local</title><p>a local server"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        local = f"http://127.0.0.1:{server.server_address[1]}/"
        d.s("POST", "/url", {"url": local})
        check("a main window may show a local server's page", d.s("GET", "/url") == local)
        refused = d.execute_async(
            "const done = arguments[arguments.length - 1];"
            "document.addEventListener('pl:bridge-reply', e => done(JSON.parse(e.detail)));"
            "document.dispatchEvent(new CustomEvent('pl:bridge-call',"
            " {detail: JSON.stringify({id: 1, cmd: 'app_platform', args: {}})}));"
            "setTimeout(() => done('no answer'), 5000);")
        check("a local server's page is refused every command",
              refused == {"id": 1, "ok": False, "error": "app commands aren't available in embedded webviews"},
              repr(refused))
        server.shutdown()
        d.s("POST", "/url", {"url": "paperloom-app://localhost/index.html"})
        back = wait_for(lambda: d.execute(
            "const e = document.getElementById('bridge-status'); return e && e.textContent === 'linux';"))
        check("the window comes back to the application's page", bool(back))

        quit_answer = d.invoke("app_quit", retry=False)
        check("app_quit answers before the process ends", quit_answer == {"ok": True, "value": None},
              repr(quit_answer))
        gone = wait_for(lambda: subprocess.run(["pgrep", "-f", "^" + binary], capture_output=True).returncode != 0,
                        timeout=10)
        check("the process ends after app_quit", bool(gone))
        check("quitting keeps the window session", open(session_file).read() == '["main-2","main-3"]')
        try:
            d.call("DELETE", f"/session/{d.session}", timeout=10)
        except Exception:
            pass  # the browser is gone already
        d.session = None

        # The next start reopens the windows of the session.
        d.session = d.call("POST", "/session", caps, timeout=90)["value"]["sessionId"]
        ready = wait_for(lambda: d.execute(
            "const e = document.getElementById('bridge-status'); return e && e.textContent === 'linux';"))
        check("the application starts again", bool(ready))
        labels = d.invoke("plugin:window|get_all_windows")
        check("the windows of the last session are open again",
              labels.get("ok") and sorted(labels["value"]) == ["main", "main-2", "main-3"], repr(labels))
    except Exception:
        global FAILED
        FAILED += 1
        import traceback
        traceback.print_exc()
    finally:
        try:
            if d.session:
                d.call("DELETE", f"/session/{d.session}", timeout=10)
        except Exception:
            pass
        drv_proc.terminate()
        try:
            drv_proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            drv_proc.kill()
        log.close()
        if FAILED:
            print(open(os.path.join(home, "driver.log")).read()[-4000:])
        shutil.rmtree(home, ignore_errors=True)
    print(f"{PASSED} passed, {FAILED} failed")
    return 0 if FAILED == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
