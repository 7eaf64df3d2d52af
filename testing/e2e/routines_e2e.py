"""Routines in the real application: a routine that came due while the program
was closed runs through an agent command-line tool (the stand-in Claude Code,
first on the program's search path), its change waits as a proposal, and
approving it on the Routines page writes the note."""
import datetime
import json
import os
import time

from app_e2e import check, shot, wait_for, in_workspace

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def configure(env):
    """The stand-ins of the agent tools in ~/.local/bin, the first folder of the agent tools' search path."""
    bin_dir = os.path.join(env["HOME"], ".local", "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for tool in ("claude", "codex", "opencode"):
        target = os.path.join(bin_dir, tool)
        if not os.path.lexists(target):
            os.symlink(os.path.join(TOP, "testing", "agent_cli", tool), target)


def _json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def routines(d, home):
    if not in_workspace(d, "routines"):
        return
    root = os.path.join(home, "Main Road")
    folder = os.path.join(root, "notes", "AI", "Routines", "e2e-watch")
    os.makedirs(folder, exist_ok=True)
    now = datetime.datetime.now()
    start = (now - datetime.timedelta(minutes=2)).strftime("%Y-%m-%dT%H:%M")
    day_ago = int((time.time() - 86400) * 1000)
    args = json.dumps({"title": "Routine finding", "text": "Graph papers found."})
    with open(os.path.join(folder, "routine.md"), "w") as f:
        f.write("---\nid: e2e-1\nname: E2E watch\nenabled: true\ntrigger: schedule\n"
                f"start: {start}\nrepeat: FREQ=DAILY\neffort: low\nprovider: claude-code-cli\n"
                f"tokens_per_run: 40000\ntokens_per_month: 600000\ncreated: {day_ago}\n---\n\n"
                f"Look for graph papers and note them. [tool create_note {args}]\n")
    with open(os.path.join(folder, ".state.json"), "w") as f:
        json.dump({"handledThrough": day_ago, "tokensByMonth": {}, "seen": [], "runs": []}, f)

    d.click("#nav-routines")
    listed = wait_for(lambda: d.execute("return !!document.querySelector(\"[data-routine='e2e-watch']\")"), timeout=20)
    check("the Routines page lists a routine found in the library", bool(listed))
    # The scheduler looks every 30 s.
    state = wait_for(lambda: (lambda s: s if s and s.get("runs") else None)(_json(os.path.join(folder, ".state.json"))), timeout=75)
    run = (state or {}).get("runs", [{}])[0]
    proposals = run.get("proposals", [])
    check("the due routine ran through the agent tool and left a pending proposal",
          run.get("status") == "ok" and run.get("cause") == "schedule" and len(proposals) == 1
          and proposals[0].get("toolId") == "create_note" and proposals[0].get("status") == "pending"
          and state.get("handledThrough", 0) > day_ago and not os.path.exists(os.path.join(root, "notes", "Routine finding.md")),
          repr(state))
    note = os.path.join(root, run.get("notePath", "missing"))
    text = open(note).read() if os.path.exists(note) else ""
    check("the run wrote its result note", text.startswith("# E2E watch\n\n") and "The tool said: Queued for the user to approve" in text,
          repr(text))

    d.click("[data-routine='e2e-watch']")
    d.click("[data-action='approve']")
    written = wait_for(lambda: (lambda p: open(p).read() if os.path.exists(p) else None)(
        os.path.join(root, "notes", "Routine finding.md")), timeout=15)
    check("approving the proposal on the page writes the note", written == "Graph papers found.\n", repr(written))
    decided = wait_for(lambda: (lambda s: s if s and s["runs"][0]["proposals"][0]["status"] == "approved" else None)(
        _json(os.path.join(folder, ".state.json"))), timeout=10)
    check("the approval is recorded in the routine's state", bool(decided), repr(decided))
    shot(d, "routines")
