"""The whole app's loopback server: a Word add-in pairs through the prompt, and a
browser-extension import and an import link of a second start reach the confirm card."""
import json
import subprocess
import threading
import urllib.parse
import urllib.request

from app_e2e import check, free_port, wait_for

PORT = None


def configure(env):
    """The loopback server listens on a port of this run's own."""
    global PORT
    PORT = free_port()
    env["PAPERLOOM_BRIDGE_PORT"] = str(PORT)


def http(method, path, body=None, headers=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{PORT}{path}", data=data, method=method, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def dialog(d, title):
    return d.execute("return [...document.querySelectorAll('[role=dialog]')].some(x => x.getAttribute('aria-label') === arguments[0])", title)


def press(d, title, name):
    return d.execute("const m = [...document.querySelectorAll('[role=dialog]')].find(x => x.getAttribute('aria-label') === arguments[0]);"
                     " const b = m && [...m.querySelectorAll('button')].find(b => b.textContent === arguments[1]);"
                     " if (b) b.click(); return !!b;", title, name)


def local_doors(d, env, root, binary):
    enabled = d.invoke("word_addin_enable")
    check("the Word add-in is switched on", enabled.get("ok") and enabled["value"]["httpPort"] == PORT, repr(enabled))

    answer = {}
    t = threading.Thread(target=lambda: answer.update(zip(("status", "body"), http("POST", "/word/v1/pair", {"code": "AB12", "label": "Word (e2e)"}))))
    t.start()
    shown = wait_for(lambda: dialog(d, "Connect Microsoft Word?"), timeout=20)
    label = d.execute("const l = document.querySelector('.pair-label'); return l && l.textContent")
    check("a pairing request shows the prompt with its label", bool(shown) and label == "Word (e2e)", repr(label))
    check("the prompt's Connect answers it", press(d, "Connect Microsoft Word?", "Connect"))
    t.join(30)
    token = (answer.get("body") or {}).get("token", "")
    check("the add-in gets its token", answer.get("status") == 200 and len(token) == 64, repr(answer))
    status = http("GET", "/word/v1/status", headers={"Authorization": "Bearer " + token})
    check("the token is authorized", status[0] == 200 and status[1]["authorized"] is True and status[1]["libraryOpen"] is True, repr(status))
    listed = d.invoke("word_addin_status")
    check("the connection is listed", listed.get("ok") and [c["label"] for c in listed["value"]["connections"]] == ["Word (e2e)"], repr(listed))

    link = "https://arxiv.org/abs/2401.77777"
    queued = http("POST", "/import", {"url": link}, {"Origin": "chrome-extension://e2e"})
    check("the bridge queues the extension's import", queued[0] == 200 and queued[1]["code"] == "queued", repr(queued))
    card = wait_for(lambda: dialog(d, "Import this paper?") and d.execute(
        "return document.querySelector('.import-confirm-url').textContent"), timeout=20)
    check("the import waits on the confirm card, naming the link", card == link, repr(card))
    check("cancelling the card imports nothing", press(d, "Import this paper?", "Cancel"))
    refused = http("POST", "/import", {"url": link}, {"Origin": "https://evil.example"})
    check("a page of another origin cannot queue an import", refused[0] == 403, repr(refused))

    deep = "https://arxiv.org/abs/2401.88888"
    second = subprocess.run([binary, "paperloom://import?url=" + urllib.parse.quote(deep, safe="")], env=env, capture_output=True, timeout=30)
    card = wait_for(lambda: dialog(d, "Import this paper?") and d.execute(
        "return document.querySelector('.import-confirm-url').textContent"), timeout=20)
    check("an import link of a second start reaches the confirm card", second.returncode == 0 and card == deep, repr(card))
    press(d, "Import this paper?", "Cancel")
    d.invoke("word_addin_remove")
