"""The quick-entry panel in the real application: built hidden at start, opened
from a main window's page once the panel's own page has loaded, and dismissed by
a second toggle, its window hidden a moment later."""
from app_e2e import check, wait_for


def visible(d):
    r = d.invoke("plugin:window|is_visible", {"label": "quick-entry"})
    return bool(r.get("ok")) and r.get("value") is True


def panel(d):
    labels = d.invoke("plugin:window|get_all_windows")
    check("the quick-entry panel is built at start", bool(labels.get("ok")) and "quick-entry" in labels["value"],
          repr(labels))
    check("the panel starts hidden", not visible(d))
    opened = d.invoke("quick_entry_toggle", retry=False)
    check("a main window's page toggles the panel", opened == {"ok": True, "value": None}, repr(opened))
    check("the panel shows once its page has loaded", bool(wait_for(lambda: visible(d), timeout=20)))
    closed = d.invoke("quick_entry_toggle", retry=False)
    check("a second toggle answers", closed == {"ok": True, "value": None}, repr(closed))
    check("the dismissed panel is hidden after its closing animation",
          bool(wait_for(lambda: not visible(d), timeout=10)))
