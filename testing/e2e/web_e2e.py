"""The web widget of a space in the real application: an outside page (a local
server here) in a child web view over the pane, its title and address reported
back, driven from the widget's bar and evaluated through the commands."""
import json
import os
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from app_e2e import check, shot, wait_for, in_workspace

PAGES = {
    "/first": "<!doctype html><title>E2E first page</title><body style='background:#cde'><h1>First</h1>"
              "<a id='next' href='/second'>next</a><p>A quokka grazes.</p><p>Two Quokkas rest.</p>"
              "<p id='far' style='margin-top:3000px'>The last quokka.</p><script>var quokka = 1;</script>",
    "/second": "<!doctype html><title>E2E second page</title><body style='background:#edc'><h1>Second</h1>",
}


class Pages(BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        Pages.seen.append(self.path)
        body = PAGES.get(self.path, "<!doctype html><title>missing</title>").encode()
        self.send_response(200 if self.path in PAGES else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def web_widget(d, home):
    if not in_workspace(d, "spaces"):
        return
    server = ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        _web_widget(d, home, base)
    finally:
        # Only the space's own tab, if a failed step left it open: the other tabs
        # belong to the checks that follow.
        d.execute("for (const t of document.querySelectorAll('[role=tab]')) {"
                  " if (t.textContent.includes('Browse')) { const b = t.querySelector('.tab-close'); if (b) b.click(); } }")
        server.shutdown()


def _web_widget(d, home, base):
    notes = os.path.join(home, "Main Road", "notes")
    os.makedirs(notes, exist_ok=True)
    path = os.path.join(notes, "Browse.space")
    with open(path, "w") as f:
        json.dump({"type": "paperloom/space", "version": 1, "id": "e2e-web", "name": "Browse",
                   "widgets": [{"id": "w1", "type": "web", "title": "Web", "config": {"url": f"{base}/first"}, "createdAt": 1}],
                   "layout": None, "createdAt": 1}, f)
    # Away and back: the Notes page, open since an earlier step, reads its folder again.
    d.click("#nav-dashboard")
    opened = d.execute("const b = [...document.querySelectorAll('.sidebar .nav-item')].find(x => x.textContent.trim() === 'Notes');"
                       " if (!b) return false; b.click(); return true;")
    entry = opened and wait_for(lambda: d.execute(
        "const e = [...document.querySelectorAll('.page-slot:not([hidden]) .folder-entry')].find(x => x.textContent.includes('Browse.space'));"
        " if (!e) return false; e.click(); return true;"), timeout=20)
    title_js = "const t = document.querySelector('.page-slot:not([hidden]) .web-title'); return t && t.textContent"
    titled = entry and wait_for(lambda: d.execute(title_js) == "E2E first page", timeout=30)
    check("a space's web widget shows the page's title from its child view", bool(titled),
          repr((opened, entry, d.execute(title_js))))
    if not titled:
        return
    label = d.execute("const b = document.querySelector('.page-slot:not([hidden]) .web-box'); return b && b.dataset.webviewLabel")
    listed = d.invoke("webview_list_native_labels")
    check("the window lists its child view", listed == {"ok": True, "value": [label]}, repr((label, listed)))
    evaluated = d.invoke("webview_eval_with_result", {"label": label, "js": "document.querySelector('h1').textContent"})
    check("a script runs in the child page and answers", evaluated == {"ok": True, "value": '"First"'}, repr(evaluated))
    own = d.invoke("webview_eval_with_result", {"label": label, "js": "!!(window.webkit && window.webkit.messageHandlers"
                                                                      " && window.webkit.messageHandlers.paperloom)"})
    check("the child page has no way to the application's commands", own == {"ok": True, "value": "false"}, repr(own))
    # Placed over the pane's box: the page is as wide as the box.
    box_w = d.execute("return Math.round(document.querySelector('.page-slot:not([hidden]) .web-box').getBoundingClientRect().width)")
    page_w = d.invoke("webview_eval_with_result", {"label": label, "js": "window.innerWidth"})
    check("the child view covers the widget's box", page_w.get("ok") and abs(int(page_w["value"]) - box_w) <= 2,
          repr((box_w, page_w)))

    # The address is put in as the page's own input event would (the driver's
    # clear does not reach a controlled field, which then keeps its old text),
    # and Enter is typed.
    d.execute("const a = document.querySelector(arguments[0]);"
              " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(a, arguments[1]);"
              " a.dispatchEvent(new Event('input', { bubbles: true }));",
              ".page-slot:not([hidden]) .web-address", f"{base}/second")
    d.type(".page-slot:not([hidden]) .web-address", "\ue007", clear=False)
    address_js = "const a = document.querySelector('.page-slot:not([hidden]) .web-address'); return a && a.value"
    moved = wait_for(lambda: d.execute(title_js) == "E2E second page" and d.execute(address_js) == f"{base}/second", timeout=20)
    check("the address bar navigates the view and follows it", bool(moved), repr((d.execute(title_js), d.execute(address_js))))
    saved = wait_for(lambda: json.load(open(path))["widgets"][0]["config"].get("url") == f"{base}/second", timeout=10)
    check("the space keeps the page's address", bool(saved), open(path).read()[:300])
    d.click(".page-slot:not([hidden]) button[aria-label='Back']")
    back = wait_for(lambda: d.execute(title_js) == "E2E first page", timeout=20)
    check("Back returns to the first page", bool(back), repr(d.execute(title_js)))
    d.click(".page-slot:not([hidden]) button[aria-label='Zoom in']")
    zoom_js = "const z = document.querySelector('.page-slot:not([hidden]) .web-zoom'); return z && z.textContent"
    zoomed = wait_for(lambda: d.execute(zoom_js) == "120%", timeout=10)
    level = d.invoke("webview_zoom_get", {"label": label})
    check("the view zooms by its own level", bool(zoomed) and level == {"ok": True, "value": 1.0}, repr((d.execute(zoom_js), level)))
    shot(d, "space-web")
    folder = os.environ.get("PAPERLOOM_E2E_SHOTS")
    if folder:  # the child view is not in the driver's picture: the whole screen
        subprocess.run(["import", "-window", "root", os.path.join(folder, "space-web-screen.png")], timeout=30, capture_output=True)

    find_in_page(d, label)

    # Another tab hides the view; coming back shows it again.
    d.invoke("webview_set_active", {"label": label})
    d.execute("const b = document.querySelector('[role=tab][aria-selected=true] .tab-close'); if (b) b.click();")
    gone = wait_for(lambda: d.invoke("webview_list_native_labels") == {"ok": True, "value": []}, timeout=10)
    check("closing the space's tab destroys its child view", bool(gone), repr(d.invoke("webview_list_native_labels")))


def find_in_page(d, label):
    """Ctrl+F pressed in the child page opens the widget's find bar, which counts,
    highlights and steps through the page's matches and clears them on Escape."""
    slot = ".page-slot:not([hidden])"
    count_js = f"const c = document.querySelector('{slot} .web-find-count'); return c && c.textContent"
    # The key as the page gets it: the widget script forwards it through the title.
    d.invoke("webview_eval_with_result", {"label": label, "js": "window.dispatchEvent(new KeyboardEvent('keydown',"
             " {key: 'f', code: 'KeyF', ctrlKey: true, bubbles: true, cancelable: true})); true"})
    opened = wait_for(lambda: d.execute(f"return !!document.querySelector('{slot} .web-find-input')"), timeout=10)
    check("Ctrl+F in a web widget's page opens its find bar", bool(opened))
    if not opened:
        return
    d.execute("const a = document.querySelector(arguments[0]);"
              " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(a, arguments[1]);"
              " a.dispatchEvent(new Event('input', { bubbles: true }));", f"{slot} .web-find-input", "quokka")
    counted = wait_for(lambda: d.execute(count_js) == "1 of 3", timeout=10)
    painted = d.invoke("webview_eval_with_result", {"label": label, "js":
                       "CSS.highlights.has('pl-find') ? [CSS.highlights.get('pl-find').size,"
                       " [...CSS.highlights.get('pl-find-current')][0].toString()] : null"})
    check("the find bar counts the page's shown matches, which the page highlights", bool(counted)
          and painted == {"ok": True, "value": '[3,"quokka"]'}, repr((d.execute(count_js), painted)))
    d.type(f"{slot} .web-find-input", "\ue007", clear=False)
    d.type(f"{slot} .web-find-input", "\ue007", clear=False)
    last = wait_for(lambda: d.execute(count_js) == "3 of 3", timeout=10)
    scrolled = d.invoke("webview_eval_with_result", {"label": label, "js": "window.scrollY > 1000"})
    check("Enter steps to the last match and the page scrolls to it", bool(last) and scrolled == {"ok": True, "value": "true"},
          repr((d.execute(count_js), scrolled)))
    # The page changes under the search: the count follows.
    d.invoke("webview_eval_with_result", {"label": label, "js":
             "document.body.appendChild(document.createElement('p')).textContent = 'One more quokka'; true"})
    grown = wait_for(lambda: d.execute(count_js) == "3 of 4", timeout=10)
    check("the count follows the page's changes", bool(grown), repr(d.execute(count_js)))
    shot(d, "space-web-find")
    d.type(f"{slot} .web-find-input", "\ue00c", clear=False)
    closed = wait_for(lambda: not d.execute(f"return !!document.querySelector('{slot} .web-find')"), timeout=10)
    cleared = wait_for(lambda: d.invoke("webview_eval_with_result", {"label": label, "js":
                       "!CSS.highlights.has('pl-find') && window.__plFind.poll().total === 0"}) == {"ok": True, "value": "true"}, timeout=10)
    check("Escape closes the find bar and clears the page's highlights", bool(closed) and bool(cleared))
    # The window's own find key opens the bar of the web view shown in the tab.
    d.execute("document.body.focus(); window.dispatchEvent(new KeyboardEvent('keydown', {key: 'h', code: 'KeyH', ctrlKey: true, bubbles: true, cancelable: true}))")
    again = wait_for(lambda: d.execute(f"return !!document.querySelector('{slot} .web-find-input')"), timeout=10)
    check("Ctrl+H in the window opens the shown web view's find bar", bool(again))
    if again:
        d.click(f"{slot} button[aria-label='Close find']")
    typed_on_the_display(d, label, slot, count_js)


def typed_on_the_display(d, label, slot, count_js):
    """Ctrl+F and the search words typed on the real display while the page has
    the keyboard: the find bar opens and takes the words, not the page."""
    d.invoke("plugin:window|set_title", {"value": "Orvanta find e2e"})
    found = wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "Orvanta find e2e"], capture_output=True,
                                            text=True, timeout=20).stdout.split()[:1], timeout=10)
    if not found:
        check("the main window is found on the display", False)
        return
    wid = found[0]
    xdo = lambda *a: subprocess.run(["xdotool", *a], capture_output=True, text=True, timeout=20)
    xdo("windowactivate", "--sync", wid)
    xdo("windowfocus", "--sync", wid)
    # The page takes the keyboard as a click into it would give it (the paste
    # finds nothing to paste into).
    d.invoke("webview_paste_to_label", {"label": label}, retry=False)
    d.invoke("webview_eval_with_result", {"label": label, "js": "window.__keys = []; window.addEventListener('keydown',"
             " e => window.__keys.push(e.key), true); true"})
    xdo("key", "--window", wid, "ctrl+f")
    opened = wait_for(lambda: d.execute(f"return !!document.querySelector('{slot} .web-find-input')"), timeout=10)
    page_keys = d.invoke("webview_eval_with_result", {"label": label, "js": "window.__keys.join(',')"})
    # The page had the keyboard: the key reached it, and its script handed it on.
    check("Ctrl+F typed on the display while the page has the keyboard opens the find bar",
          bool(opened) and "f" in (page_keys.get("value") or "").strip('"').split(","), repr(page_keys))
    if not opened:
        return
    time.sleep(0.3)
    # The last words come back selected, so the typing replaces them.
    xdo("type", "--window", wid, "--delay", "20", "grazes")
    counted = wait_for(lambda: d.execute(count_js) == "1 of 1", timeout=10)
    value = d.execute(f"const i = document.querySelector('{slot} .web-find-input'); return i && i.value")
    page_keys = d.invoke("webview_eval_with_result", {"label": label, "js": "window.__keys.join(',')"})
    check("the words typed next go to the find bar, not to the page", bool(counted) and value == "grazes"
          and "g" not in (page_keys.get("value") or "").strip('"').split(","), repr((value, d.execute(count_js), page_keys)))
    d.click(f"{slot} button[aria-label='Close find']")
