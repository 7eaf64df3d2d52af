"""alphaXiv in the real application, against the stand-in of
testing/mcp_peer/alphaxiv_server.mjs: a pasted API key is checked and kept in
the keychain, the hot feed is built from the service's tools and paper pages,
a paper is saved to one of the account's folders, its alphaXiv details (folders
and notes) open under its row, a folder's papers that the library holds become
the seeds of Recommendations, and signing out in the pane clears the keychain
again. The browser sign-in runs too: the desktop's handler
of http addresses is a script that fetches the authorize address and follows
its redirect to the application's loopback listener, as a browser would.

serve(env) runs before the application starts; account(d) on the signed-in main road.
"""
import json
import os
import subprocess
import urllib.request

from app_e2e import check, shot, wait_for
from assistant_e2e import press
from discover_e2e import NO_STEPS
from settings_e2e import open_settings
from workspace_e2e import CTRL, keys

STATE = {}
KEY = "ax-e2e-key"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mcp_peer")


def serve(env):
    proc = subprocess.Popen(["node", os.path.join(PEER, "alphaxiv_server.mjs"), "--mode", "sse", "--key", KEY],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    url = "http://127.0.0.1:" + line.split(" ")[1]
    env["PAPERLOOM_ENDPOINT_ALPHAXIV_API"] = url
    env["PAPERLOOM_ENDPOINT_ALPHAXIV_SITE"] = url
    STATE.update(proc=proc, url=url, env=env)
    # The desktop's browser: GIO starts it for http addresses.
    home = env["HOME"]
    apps = os.path.join(home, ".local", "share", "applications")
    os.makedirs(apps, exist_ok=True)
    browser = os.path.join(home, "fake-browser.py")
    with open(browser, "w") as f:
        f.write("import sys, urllib.request\n"
                "open(sys.argv[0] + '.log', 'a').write(sys.argv[1] + '\\n')\n"
                "with urllib.request.urlopen(sys.argv[1], timeout=30) as r:\n"
                "    open(sys.argv[0] + '.page', 'w').write(r.read().decode())\n")
    with open(os.path.join(apps, "pl-fake-browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Fake browser\nExec=python3 {browser} %u\n"
                "MimeType=x-scheme-handler/http;\nNoDisplay=true\n")
    config = os.path.join(home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "a") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=pl-fake-browser.desktop\n")
    STATE["browser"] = browser


def received(kind):
    with urllib.request.urlopen(STATE["url"] + "/_log", timeout=10) as r:
        return [e for e in json.loads(r.read()) if e["kind"] == kind]


def keychain():
    r = subprocess.run(["secret-tool", "lookup", "service", "com.paperloom.app", "username", "alphaxiv-credentials"],
                       env=STATE["env"], capture_output=True, text=True, timeout=20)
    return r.stdout


def text_of(d, css):
    return d.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)


def close_settings(d):
    """Closes the dialog by its own button: a key press reaches it only while focus is inside."""
    press(d, "#settings-close")
    gone = wait_for(lambda: d.execute("return !document.getElementById('settings-dialog')"), timeout=10)
    check("the Settings dialog closes", bool(gone))


def paper_details(d):
    """The first hot paper's alphaXiv details: the folder that holds it, and the user's notes."""
    first = "document.querySelector('#feed-items > li')"
    d.click_found(f"[...{first}.querySelectorAll('button')].find(b => b.textContent === 'alphaXiv details')")
    box = "document.querySelector('#feed-items [aria-label=\"alphaXiv details of 2401.01234\"]')"
    shown = wait_for(lambda: d.execute(f"const b = {box}; return b && b.textContent.includes('Good baseline.') && b.textContent"), timeout=20)
    check("a paper's alphaXiv details show the user's notes on it", bool(shown) and "Check table 2." in shown, repr(shown))
    ticks = d.execute(f"return [...{box}.querySelectorAll('input[type=checkbox]')].map(c => c.parentElement.textContent.trim() + ':' + c.checked)")
    check("and the folders that hold it", ticks == ["Reading:true", "Later:false"], repr(ticks))
    asked = [c["args"] for c in received("tool") if c["tool"] in ("list_library", "get_paper_notes") and c["args"]]
    check("the details ask alphaXiv for the paper's folders and notes",
          {"paper_ids_or_urls": ["2401.01234"]} in asked and {"paper_id_or_url": "2401.01234"} in asked, repr(asked))
    shot(d, "alphaxiv-details")


def folder_seeds(d):
    """A library paper that an alphaXiv folder holds is chosen as a seed from the folder's row."""
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    if not root:
        check("a library is open for the folder seeds", False, repr(last))
        return
    pid = "axolotl-things"
    os.makedirs(os.path.join(root, pid), exist_ok=True)
    with open(os.path.join(root, pid, "metadata.yaml"), "w") as f:
        f.write(f"id: {pid}\ntitle: Axolotl Study of Things\nauthors:\n  - Ada Lovelace\narxiv_id: '2401.01234v1'\n")
    done = d.invoke("pipeline_reprocess_batch", {"args": {"rootPath": root, "paperIds": [pid], "options": NO_STEPS, "concurrency": 1}})
    check("the paper of the folder is indexed", bool(done.get("ok")), repr(done))
    try:
        d.click("#nav-recommendations")
        label = "[...document.querySelectorAll('.recs-seed-list label')].find(l => l.textContent.includes('Axolotl Study'))"
        choose = "document.querySelector('.recs-alphaxiv button[aria-label=\"Choose the papers of Reading\"]')"
        ready = wait_for(lambda: d.execute(f"return !!{label} && !!{choose}"), timeout=60)
        check("Recommendations lists the library's papers and the alphaXiv folders", bool(ready))
        d.click_found(choose)
        said = wait_for(lambda: d.execute("const s = document.querySelector('.recs-alphaxiv [role=status]'); return s && s.textContent"), timeout=30)
        check("choosing the folder says what it chose", said == "Chose 1 paper of “Reading”.", repr(said))
        check("the folder's paper is chosen as a seed", d.execute(f"return {label}.querySelector('input').checked") is True)
        check("the ask counts it", "Recommend for 1 paper" in (text_of(d, "#recs-ask") or ""), text_of(d, "#recs-ask"))
        shot(d, "alphaxiv-folder-seeds")
        keys(d, CTRL, "w")
    finally:
        gone = d.invoke("paper_delete", {"args": {"rootPath": root, "paperId": pid}})
        check("the folder's paper leaves the library again", bool(gone.get("ok")), repr(gone))


def discover_page(d):
    d.click_found("[...document.querySelectorAll('button, a')].find(b => b.textContent.trim() === 'Discover')")
    # The page loads on first use.
    tab = "[...document.querySelectorAll('.page-slot:not([hidden]) [role=tab], [role=tab]')].find(b => b.textContent === 'Feeds')"
    wait_for(lambda: d.execute(f"return !!{tab}"), timeout=30)
    d.click_found(tab)
    wait_for(lambda: d.execute("return !![...document.querySelectorAll('[role=radio]')].find(b => b.textContent === 'alphaXiv')"), timeout=20)
    d.click_found("[...document.querySelectorAll('[role=radio]')].find(b => b.textContent === 'alphaXiv')")
    listed = wait_for(lambda: "Neural Scaling &amp; Laws" in (text_of(d, "#feed-items") or ""), timeout=30)
    check("the Discover page shows alphaXiv's hot feed", bool(listed), text_of(d, ".discover-feeds"))
    pick = "document.querySelectorAll('#feed-items select[aria-label=\"alphaXiv folder\"]')"
    ready = wait_for(lambda: d.execute(f"const s = {pick}; return s.length === 3 && s[1].options.length === 2"), timeout=20)
    check("each paper offers the account's folders", bool(ready))
    d.execute(f"const s = {pick}[1]; const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;"
              " set.call(s, 'f-later'); s.dispatchEvent(new Event('change', {bubbles: true}));")
    wait_for(lambda: d.execute(f"return {pick}[1].value === 'f-later'"), timeout=5)
    d.click_found(f"[...{pick}[1].parentElement.querySelectorAll('button')].find(b => b.textContent === 'Save')")
    saved = wait_for(lambda: [c for c in received("tool") if c["tool"] == "save_papers_to_folder"], timeout=20) or []
    check("saving from the page sends the paper to the chosen folder",
          [c["args"] for c in saved] == [{"paper_ids_or_urls": ["neural-scaling.laws-revisited"], "folder_id": "f-later"}], repr(saved))
    shot(d, "alphaxiv-discover")
    paper_details(d)
    keys(d, CTRL, "w")


def account(d):
    open_settings(d, "alphaxiv")
    d.find("#alphaxiv-key")
    d.type("#alphaxiv-key", "wrong-key")
    d.click_found("[...document.querySelectorAll('#settings-dialog button')].find(b => b.textContent === 'Use key')")
    refused = wait_for(lambda: "didn't accept that key" in (text_of(d, "#settings-dialog [role=alert]") or ""), timeout=20)
    check("a key alphaXiv refuses is not taken", bool(refused), text_of(d, "#settings-dialog"))
    d.execute("document.getElementById('alphaxiv-key').value = ''")
    d.type("#alphaxiv-key", KEY)
    d.click_found("[...document.querySelectorAll('#settings-dialog button')].find(b => b.textContent === 'Use key')")
    shown = wait_for(lambda: "API key" in (text_of(d, "[data-testid=alphaxiv-method]") or ""), timeout=20)
    check("a pasted key alphaXiv accepts connects the account", bool(shown), text_of(d, "#settings-dialog"))
    check("the pane says the key is remembered", "Remembered in the system keychain" in (text_of(d, "#settings-dialog") or ""))
    check("the key is in the keychain", json.loads(keychain() or "{}") == {"kind": "apiKey", "key": KEY}, keychain())
    shot(d, "alphaxiv-settings")
    close_settings(d)

    # The hot feed on the Discover page, and a paper saved to a folder from it.
    try:
        discover_page(d)
    except Exception as e:  # a broken page fails its checks, not the rest of the run
        check("the Discover page's alphaXiv feed works", False, repr(e))
    try:
        folder_seeds(d)
    except Exception as e:
        check("Recommendations takes an alphaXiv folder's papers as seeds", False, repr(e))


    hot = d.invoke("alphaxiv_feed", {"args": {"list": {"kind": "hot"}, "limit": 10}})
    items = hot.get("value", {}).get("items", []) if hot.get("ok") else []
    check("the hot feed lists the service's papers once each, completed from their pages",
          [i["hit"]["value"] for i in items] == ["2401.01234", "neural-scaling.laws-revisited", "abc123.page-paper"]
          and items[1]["hit"]["title"] == "Neural Scaling &amp; Laws", repr(hot)[:600])
    again = d.invoke("alphaxiv_save_papers", {"change": {"paperIds": ["neural-scaling.laws-revisited"], "folderId": "f-later"}})
    check("saving it again answers with the service's text", again == {"ok": True, "value": "Saved 1 paper(s) to Later."}, repr(again))
    folder = d.invoke("alphaxiv_feed", {"args": {"list": {"kind": "folder", "id": "f-later"}}})
    check("the folder's feed then holds it",
          folder.get("ok") and [i["hit"]["value"] for i in folder["value"]["items"]] == ["neural-scaling.laws-revisited"],
          repr(folder)[:400])

    open_settings(d, "alphaxiv")
    d.click_found("[...document.querySelectorAll('#settings-dialog button')].find(b => b.textContent === 'Sign out')")
    out = wait_for(lambda: "Sign in with alphaXiv" in (text_of(d, "#settings-dialog") or ""), timeout=20)
    check("signing out shows the pane signed out", bool(out), text_of(d, "#settings-dialog"))
    check("signing out clears the keychain", bool(wait_for(lambda: keychain() == "", timeout=10)), keychain())
    after = d.invoke("alphaxiv_feed", {"args": {"list": {"kind": "hot"}}})
    check("after signing out the feed says alphaXiv isn't connected",
          after.get("ok") is False and "isn't connected" in str(after.get("error")), repr(after))

    # The browser sign-in, the desktop's browser answering.
    d.click_found("[...document.querySelectorAll('#settings-dialog button')].find(b => b.textContent === 'Sign in with alphaXiv')")
    signed = wait_for(lambda: "Ada Reader" in (text_of(d, "[data-testid=alphaxiv-method]") or ""), timeout=40)
    check("signing in in the browser connects the account with its profile", bool(signed), text_of(d, "#settings-dialog"))
    page = open(STATE["browser"] + ".page").read() if os.path.exists(STATE["browser"] + ".page") else ""
    check("the browser is told it may go back to the application", "You're signed in to alphaXiv" in page, page[:300])
    stored = json.loads(keychain() or "{}")
    check("the OAuth tokens are in the keychain", stored.get("kind") == "oauth" and bool(stored.get("refreshToken")), keychain()[:80])
    shot(d, "alphaxiv-signed-in")
    d.click_found("[...document.querySelectorAll('#settings-dialog button')].find(b => b.textContent === 'Sign out')")
    wait_for(lambda: "Sign in with alphaXiv" in (text_of(d, "#settings-dialog") or ""), timeout=20)
    revoked = wait_for(lambda: received("revoke"), timeout=10) or []
    check("signing out revokes the refresh token", [r["form"].get("token") for r in revoked] == [stored.get("refreshToken")], repr(revoked))
    check("and clears the keychain", bool(wait_for(lambda: keychain() == "", timeout=10)), keychain())
    close_settings(d)
