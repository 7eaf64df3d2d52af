"""The quick-entry panel in the real application: built hidden at start, opened
from a main window's page once the panel's own page has loaded, searched through
the window it targets, its chosen search carried out there, and dismissed by a
second toggle, its window hidden a moment later."""
import time

from app_e2e import check, shot, wait_for
from workspace_e2e import ENTER, keys


def visible(d):
    r = d.invoke("plugin:window|is_visible", {"label": "quick-entry"})
    return bool(r.get("ok")) and r.get("value") is True


def handle_of(d, label):
    here = d.s("GET", "/window")
    for h in d.s("GET", "/window/handles"):
        d.s("POST", "/window", {"handle": h})
        # The events the page is sent are kept, for the checks' failure texts.
        found = d.execute("const l = window.__plWindow && window.__plWindow.label;"
                          "if (l === arguments[0] && !window.__seen) { window.__seen = [];"
                          " document.addEventListener('pl:bridge-event', (e) => window.__seen.push(String(e.detail).slice(0, 120))); }"
                          "return l", label) == label
        d.s("POST", "/window", {"handle": here})
        if found:
            return h
    return None


def a_paper_title(d):
    root = (d.invoke("app_get_last_root") or {}).get("value")
    listing = d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 20}}) if root else {}
    titles = [p.get("title") or "" for p in (listing.get("value") or [])]
    return next((t for t in titles if len(t.split()) >= 2), None)


def panel(d):
    labels = d.invoke("plugin:window|get_all_windows")
    check("the quick-entry panel is built at start", bool(labels.get("ok")) and "quick-entry" in labels["value"],
          repr(labels))
    check("the panel starts hidden", not visible(d))
    title = a_paper_title(d)
    # The driver brings the window it switches to to the front, and the panel is
    # dismissed when it loses the focus, as it should be: so its handle is found
    # while it is hidden, and once it shows the driver switches only to it.
    main, bar = d.s("GET", "/window"), handle_of(d, "quick-entry")
    check("the panel's page is a window of the session", bool(bar))
    if visible(d):
        d.invoke("quick_entry_hide", retry=False)
        time.sleep(0.5)  # a toggle right after a hide is taken for the same click and ignored
    opened = d.invoke("quick_entry_toggle", retry=False)
    check("a main window's page toggles the panel", opened == {"ok": True, "value": None}, repr(opened))
    check("the panel shows once its page has loaded", bool(wait_for(lambda: visible(d), timeout=20)))

    if not bar:
        return
    d.s("POST", "/window", {"handle": bar})
    try:
        ready = wait_for(lambda: d.execute("return !!document.querySelector('.qe-panel.is-open .qe-input')"), timeout=10)
        check("the panel targets a window with a library", bool(ready),
              repr(d.execute("const p = document.querySelector('.qe-panel');"
                             "return [p && p.dataset.phase, window.__seen, document.body.innerText.slice(0, 200)]")))
        word = title or "quokka"
        d.type(".qe-input", word)
        if title:
            hit = wait_for(lambda: d.execute("return [...document.querySelectorAll('.qe-item-label')].map(e => e.textContent)"
                                             ".find(t => t === arguments[0]) || null", title), timeout=15)
            check("the target window answers the panel's search with its papers", hit == title,
                  repr((title, d.execute("return [...document.querySelectorAll('.qe-item-label')].map(e => e.textContent)"))))
        shot(d, "quick-entry")
        first = d.execute("const o = document.querySelector('.qe-item[aria-selected=true] .qe-item-label'); return o && o.textContent")
        check("the highlighted entry is the search", (first or "").lower().find(word.lower()) >= 0, repr(first))
        keys(d, ENTER)
    finally:
        d.s("POST", "/window", {"handle": main})
    seeded = wait_for(lambda: d.execute("const i = document.querySelector('#library-search'); return i && i.value === arguments[0]", word),
                      timeout=15)
    check("running the search hides the panel and searches the library in the target window",
          bool(seeded) and bool(wait_for(lambda: not visible(d), timeout=10)),
          repr(d.execute("const i = document.querySelector('#library-search'); return i && i.value")))

    time.sleep(0.5)  # a toggle right after a hide is taken for the same click and ignored
    again = d.invoke("quick_entry_toggle", retry=False)
    check("the panel opens again", again == {"ok": True, "value": None} and bool(wait_for(lambda: visible(d), timeout=10)))
    closed = d.invoke("quick_entry_toggle", retry=False)
    check("a second toggle answers", closed == {"ok": True, "value": None}, repr(closed))
    check("the dismissed panel is hidden after its closing animation",
          bool(wait_for(lambda: not visible(d), timeout=10)))
