"""OpenReview in the real application, against the stand-in of
testing/openreview_service: sign in with an e-mailed second-factor code from the
Settings pane, see the submissions, open the forum with its review and score;
the stand-in adds a review and changes a rating, and a refresh shows both as
new; a reply posted from the page reaches the stand-in; the Dashboard's block
lists the submission and opens its forum. After the restart the
account is still signed in (the session came back from the keychain), and
signing out forgets it.

serve(env) runs before the application starts; forums(d) on the signed-in main
road; after_restart(d) once the application has started again.
"""
import importlib.util
import json
import os
import urllib.request

from app_e2e import check, shot, wait_for
from settings_e2e import open_settings
from workspace_e2e import CTRL, ENTER, SHIFT, keys

# Loaded by its path: the account service's stand-in already holds the module name "standin".
_spec = importlib.util.spec_from_file_location(
    "openreview_standin", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "openreview_service", "standin.py"))
or_standin = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(or_standin)

EMAIL, PASSWORD, CODE = "ana@uni.example", "correct horse", "271828"
STATE = {}


def serve(env):
    state, urls, servers = or_standin.serve(EMAIL, PASSWORD, CODE)
    for name, url in urls.items():
        env[f"PAPERLOOM_ENDPOINT_OPENREVIEW_{name.upper()}"] = url
    STATE.update(state=state, urls=urls, servers=servers)


def standin(method, path, body=None):
    req = urllib.request.Request(STATE["urls"]["api2"] + path, method=method,
                                 data=json.dumps(body).encode() if body is not None else None,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"{}")


def text_of(d, css):
    return d.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)


def forums(d):
    open_settings(d, "openreview")
    try:
        sign_in(d)
    finally:
        # Closed by its button and waited for, also after a failed step, so that no later step clicks into the dialog.
        d.click("#settings-close")
        closed = wait_for(lambda: d.execute("return !document.getElementById('settings-dialog')"), timeout=15)
        check("the settings dialog closes after signing in", bool(closed))
    opened_from_sidebar(d)


def sign_in(d):
    """A wrong password, then the right one; a wrong code, then the right one."""
    from zotero_e2e import retype
    d.type("#openreview-email", EMAIL)
    # A wrong password first: the pane says so in its own words and keeps the form as typed.
    d.type("#openreview-password", "wrong horse")
    d.click("#settings-dialog form button[type=submit]")
    refused = wait_for(lambda: text_of(d, "#settings-dialog [role=alert]"), timeout=20)
    kept = d.execute("const e = document.getElementById('openreview-email'), p = document.getElementById('openreview-password');"
                     " return !!(e && p) && [e.value, p.value]")
    check("a wrong password says so and keeps the sign-in form",
          bool(refused) and refused.startswith("Wrong password") and kept == [EMAIL, "wrong horse"], repr((refused, kept)))
    check("the refusal leaves the pane shown, not the page's error screen", "React" not in (text_of(d, "#settings-dialog") or ""),
          repr(text_of(d, "#settings-dialog")))
    retype(d, "#openreview-password", PASSWORD)
    d.click("#settings-dialog form button[type=submit]")
    d.find("#openreview-code")
    d.click_found("[...document.querySelectorAll('#settings-dialog button')].find(b => b.textContent === 'Send code')")
    sent = wait_for(lambda: standin("GET", "/__standin/posts")["codesSent"] == 1, timeout=15)
    check("the pane asks OpenReview to e-mail the sign-in code", bool(sent))
    # A wrong code keeps the code step, so that the right one can be typed in its place.
    d.type("#openreview-code", "000000")
    d.click_found("[...document.querySelectorAll('#settings-dialog button')].find(b => b.textContent === 'Verify')")
    wrong = wait_for(lambda: text_of(d, "#settings-dialog [role=alert]"), timeout=20)
    step = d.execute("const c = document.getElementById('openreview-code'); return c && c.value")
    check("a wrong code says so and keeps the code step", bool(wrong) and wrong.startswith("That code is not right") and step == "000000",
          repr((wrong, step)))
    retype(d, "#openreview-code", CODE)
    d.click_found("[...document.querySelectorAll('#settings-dialog button')].find(b => b.textContent === 'Verify')")
    signed = wait_for(lambda: "Ana Example" in (text_of(d, "#settings-dialog") or ""), timeout=20)
    check("signing in with the second-factor code shows the account", bool(signed), text_of(d, "#settings-dialog"))
    shot(d, "openreview-settings")


def opened_from_sidebar(d):
    # The page has its own entry in the sidebar.
    d.click("#nav-openreview")
    row = wait_for(lambda: text_of(d, ".page-openreview tbody tr"), timeout=20)
    check("the OpenReview page lists the account's submission with its venue and status",
          bool(row) and "Sparse Graph Transformers at Scale" in row and "ICLR 2025" in row and "Under review" in row, repr(row))
    shot(d, "openreview-submissions")
    # A notice may lie over the row for a moment; the link itself is what counts.
    d.script_click(".page-slot:not([hidden]) .page-openreview button.link, .page-openreview button.link")
    review = wait_for(lambda: text_of(d, ".page-openreview-forum .or-note"), timeout=20)
    check("the forum opens with its review and score", bool(review) and "Rating 5" in review, repr(review))
    # The stand-in's score reads "5: rating 5": the page says the number once.
    check("the score is said once, not repeated in the score's own words", bool(review) and "rating 5" not in review, repr(review))

    standin("POST", "/__standin/review", {"id": "orRev00002", "reviewer": "cd34", "rating": 8})
    standin("POST", "/__standin/review", {"id": "orRev00001", "reviewer": "ab12", "rating": 6})
    ready = "return [...document.querySelectorAll('.page-openreview-forum button')].find(b => b.textContent === 'Refresh' && !b.disabled) ? true : null"
    wait_for(lambda: d.execute(ready), timeout=20)
    d.click_found("[...document.querySelectorAll('.page-openreview-forum button')].find(b => b.textContent === 'Refresh')")
    changed = wait_for(lambda: (lambda t: t if t and "New review" in t and "Rating changed" in t else None)(
        text_of(d, ".page-openreview-forum .or-changes")), timeout=20)
    check("a refresh shows the new review and the changed rating as new", bool(changed), repr(text_of(d, ".page-openreview-forum .or-changes")))
    marked = d.execute("return document.querySelectorAll('.page-openreview-forum .or-note.or-new').length")
    check("both reviews carry the changed-since-your-last-visit mark", marked == 2, repr(marked))
    shot(d, "openreview-forum")

    d.type(".page-openreview-forum textarea", "Thank you; the ablation is in Appendix C.")
    d.click_found("[...document.querySelectorAll('.page-openreview-forum button')].find(b => b.textContent === 'Post reply')")
    posted = wait_for(lambda: "Your reply is posted." in (text_of(d, ".or-reply") or ""), timeout=20)
    posts = standin("GET", "/__standin/posts")["posts"]
    check("a reply posted from the page reaches OpenReview, signed by the authors",
          bool(posted) and len(posts) == 1 and posts[0]["note"]["content"]["comment"]["value"].startswith("Thank you")
          and posts[0]["signatures"] == [or_standin.AUTHORS], repr(posts))
    # The user's own reply, shown in the discussion, is not announced to them as new.
    own = wait_for(lambda: d.execute(
        "const n = [...document.querySelectorAll('.page-openreview-forum .or-note')].find(e => e.textContent.includes('the ablation is in Appendix C'));"
        " return n ? (n.classList.contains('or-new') ? 'marked new' : 'not marked') : null"), timeout=20)
    check("the user's own reply is in the discussion and not marked as new", own == "not marked", repr(own))
    keys(d, CTRL, "w")
    keys(d, CTRL, "w")

    # The Dashboard's OpenReview block lists the same submission and opens its forum.
    keys(d, CTRL, SHIFT, "p")
    d.type("#command-palette input", "Open dashboard")
    d.find("#command-palette [role=option]")
    keys(d, ENTER)
    listed = wait_for(lambda: text_of(d, ".page-slot:not([hidden]) .page-dashboard [data-block=openreview] .dash-item"), timeout=20)
    check("the Dashboard's OpenReview block lists the account's submission with its status",
          bool(listed) and "Sparse Graph Transformers at Scale" in listed and "Under review" in listed, repr(listed))
    shot(d, "openreview-dashboard")
    d.script_click(".page-slot:not([hidden]) .page-dashboard [data-block=openreview] .dash-item")
    opened = wait_for(lambda: text_of(d, ".page-openreview-forum .or-note"), timeout=20)
    check("the block's submission opens its forum", bool(opened), repr(opened))
    keys(d, CTRL, "w")


def after_restart(d):
    account = d.invoke("openreview_account")
    check("after a restart the OpenReview account is still signed in",
          account.get("ok") and (account.get("value") or {}).get("profileId") == "~Ana_Example1", repr(account))
    out = d.invoke("openreview_sign_out")
    after = d.invoke("openreview_account")
    check("signing out of OpenReview forgets the account", out.get("ok") and after == {"ok": True, "value": None}, repr((out, after)))
