"""Forms filled through the display's keyboard and pointer, as a person fills
them: keys 30 ms apart and the next field (or the form's button) clicked at
once, on a calm page and on a page that takes 300 ms for every key (the whole
text takes several seconds). Every character ends where
it was typed, and the button acts on the whole text."""
import subprocess
import time

from app_e2e import check, signed_in_app, wait_for, enter_code

EMAIL = "ana@example.org"
ADDRESS = "https://127.0.0.1:9/lab/lib.git"

# Every key keeps the page busy, as a long list drawn again on each key would.
SLOW = ("if (window.__slowKeys === undefined) document.addEventListener('keydown', function () {"
        " if (!window.__slowKeys) return; var t = performance.now(); while (performance.now() - t < 300) {} }, true);"
        " window.__slowKeys = arguments[0];")


def xdo(*args, timeout=60):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout)


class Hand:
    """The display's keyboard and pointer on the program's window."""

    def __init__(self, d):
        self.d = d
        d.invoke("plugin:window|set_title", {"value": "Orvanta input order"})
        found = wait_for(lambda: xdo("search", "--name", "Orvanta input order").stdout.split()[:1], timeout=10)
        if not found:
            raise RuntimeError("no window of the program on the display")
        self.wid = found[0]
        xdo("windowactivate", "--sync", self.wid)
        xdo("windowfocus", "--sync", self.wid)
        # The page lies below the window's menu bar.
        height = int(dict(line.split("=", 1) for line in xdo("getwindowgeometry", "--shell", self.wid).stdout.split())["HEIGHT"])
        self.top = height - d.execute("return window.innerHeight")

    def at(self, css):
        x, y = self.d.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                              " return [Math.round(r.left + Math.min(20, r.width / 2)), Math.round(r.top + r.height / 2)]", css)
        return ["mousemove", "--window", self.wid, str(x), str(y + self.top), "click", "1"]

    def others(self):
        """Names of the other windows shown on the display (a password prompt of
        the desktop, say, which takes the keyboard from the program's window)."""
        found = xdo("search", "--onlyvisible", "--maxdepth", "1", ".").stdout.split()
        return sorted(subprocess.run(["xprop", "-id", w, "WM_CLASS"], capture_output=True, text=True).stdout.strip() or w
                      for w in found if w != self.wid)

    def run(self, steps):
        """Clicks (CSS selectors) and texts, one right after the other."""
        script = []
        for kind, what in steps:
            script.append(self.at(what) if kind == "click" else ["type", "--delay", "30", what])
        for args in script:
            xdo(*args)


def typed(hand, form, steps):
    """Types a form by hand; no other window may come up meanwhile, since keys
    typed while another window holds the keyboard never reach the program."""
    hand.run(steps)
    others = hand.others()
    check(f"by hand: no other window came up over the program's while {form} was typed", not others, repr(others))


def empty(d, *css):
    """Empties the fields as typing would (the page's own state follows)."""
    d.execute("for (const c of arguments[0]) { const el = document.querySelector(c);"
              " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '');"
              " el.dispatchEvent(new Event('input', {bubbles: true})); }", list(css))


def values(d, *css):
    return d.execute("return arguments[0].map(c => document.querySelector(c).value)", list(css))


def sign_in_by_hand(d, hand, password, slow):
    empty(d, "#signin-email", "#signin-password")
    d.execute(SLOW, slow)
    typed(hand, "the sign-in form", [("click", "#signin-email"), ("type", EMAIL), ("click", "#signin-password"),
                                     ("type", password), ("click", "#signin-submit")])


def by_hand(binary):
    # An unlocked keyring of this home takes the sign-in without the desktop's
    # password prompt, which would take the keyboard from the program's window.
    with signed_in_app(binary, "pl-input-order-", keyring=True, sign_in_first=False, own_bus=True) as (d, home):
        d.click("#signin-server-toggle")
        d.type("#signin-server", d.stand_in_url)
        d.click("#signin-server-save")
        d.click("#signin-use-password")
        d.find("#signin-email")
        hand = Hand(d)

        # A calm page: a wrong password, typed by hand; the form keeps what was typed.
        sign_in_by_hand(d, hand, "wrong-pw", slow=False)
        err = wait_for(lambda: d.execute("const e = document.getElementById('signin-error'); return e && e.textContent"), timeout=20)
        check("by hand: a wrong password is refused", err == "These credentials do not match our records.", repr(err))
        got = values(d, "#signin-email", "#signin-password")
        check("by hand, on a calm page: the e-mail and the password each hold what was typed into them",
              got == [EMAIL, "wrong-pw"], repr(got))

        # The page slowed past the limit: the right password, Sign in clicked at
        # once; the service is asked with the whole address and password.
        sign_in_by_hand(d, hand, "secret", slow=True)
        code = wait_for(lambda: d._find("#signin-code"), timeout=60)
        err = None if code else d.execute("const e = document.getElementById('signin-error'); return e && e.textContent")
        check("by hand, on a page slowed past the limit: Sign in acts on the whole address and password",
              bool(code), repr((err, None if code else values(d, "#signin-email", "#signin-password"))))
        if not code:
            return
        enter_code(d)
        check("by hand: the code signs in", bool(wait_for(lambda: d.mode() == "picker", timeout=30)), repr(d.mode()))

        # The clone form: the address, the folder name clicked at once.
        d.click("#picker-clone")
        d.find("#clone-url")
        # The account's cloud workspaces are looked up first; the form settles
        # once they are, and the clicks go where its fields then are.
        wait_for(lambda: d.execute("return !document.querySelector('.panel-form .spinner')"), timeout=30)
        time.sleep(0.5)
        folder = ".panel-form label:nth-of-type(3) input"
        for slow in (False, True):
            empty(d, "#clone-url", folder)
            d.execute(SLOW, slow)
            typed(hand, "the clone form", [("click", "#clone-url"), ("type", ADDRESS), ("click", folder),
                                           ("type", "Cloned"), ("click", "#clone-url")])
            want = [ADDRESS, "Cloned"]
            got = wait_for(lambda: (lambda v: v if v == want else None)(values(d, "#clone-url", folder)), timeout=60) \
                or values(d, "#clone-url", folder)
            check(f"by hand, on a {'page slowed past the limit' if slow else 'calm page'}: the clone form's address"
                  " and folder name each hold what was typed into them", got == want, repr(got))
