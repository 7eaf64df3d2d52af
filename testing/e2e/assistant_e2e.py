"""The research assistant in the whole application, against the language-model
stand-ins (testing/fake_llm.h run as a program): a turn against the fake Ollama
streams into the page piece by piece; a turn against the OpenAI-compatible
stand-in calls the library's search tool, which the page runs and answers in a
follow-up turn; a call of write_note waits on its approval card, and the note
appears only when the user allows it; a turn the service refuses (401) stays in
the conversation with its reason beside one that succeeds, and both are in the
saved chat after a restart (after_restart); a turn handed to an agent tool (the
stand-in Claude Code) calls a library tool through the page; a stalled answer
is stopped mid-way and keeps what had come; Ollama calls a tool in the text
protocol and its answer shows, and is saved, without the call's markup."""
import json
import os
import subprocess
import sys
import time
import urllib.request

from app_e2e import check, shot, step, wait_for, in_workspace
from document_e2e import import_pdf
from settings_e2e import choose, open_settings
from workspace_e2e import CTRL, ENTER, ESCAPE, SHIFT, keys

LLM = {"url": None, "proc": None}
# What after_restart looks for: the library and the questions of the failed and the answered turn.
SAVED = {"root": None}
FAILING = "A question the service refuses"
WORKING = "A question it answers"
KEY = "sk-e2e"


def start_fake():
    program = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[1]))), "testing", "paperloom_fake_llm")
    if not os.path.exists(program):
        return None
    proc = subprocess.Popen([program, KEY], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    LLM["url"] = proc.stdout.readline().strip()
    LLM["proc"] = proc
    return LLM["url"]


def script(**s):
    req = urllib.request.Request(LLM["url"] + "/__fake/script", data=json.dumps(s).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()


def press(d, css, timeout=20.0):
    """Clicks a control once it is there (waiting as the driver's find does); a
    notice of an earlier step lying over it is not what is under test."""
    d.on(css, "arguments[0].scrollIntoView({block: 'center'})", timeout=timeout)
    try:
        d.click(css)
    except RuntimeError as e:
        if "element click intercepted" not in str(e):
            raise
        d.script_click(css, timeout=timeout)


def answer_text(d):
    return d.execute("const m = [...document.querySelectorAll('.assistant-msg.assistant')];"
                     " return m.map((x) => x.textContent).join('\\n');") or ""


def ask(d, question):
    d.type(".assistant-input textarea", question)
    press(d, ".assistant-input [data-action=send]")


def set_provider(d, kind, base, key=None):
    open_settings(d, "ai-assistant")
    choose(d, "#ai-provider", kind)
    d.type("#ai-base-url", base)
    shown = d.execute("return document.querySelector('#ai-base-url').value")
    check(f"the address field of {kind} shows the address typed", shown == base, repr(shown))
    if key:
        d.type("#ai-api-key", key)
        press(d, "#ai-api-key-save")
        wait_for(lambda: d.execute("return document.body.textContent.includes('Key saved.')"), timeout=10)
    if d.execute("const b = document.querySelector('#ai-provider-use'); return b && !b.disabled"):
        press(d, "#ai-provider-use")
    press(d, "#ai-list-models")
    listed = wait_for(lambda: d.execute("const s = document.querySelector('#ai-models'); return s && s.options.length"), timeout=20)
    check(f"the pane lists the models of {kind}", bool(listed), repr(d.execute("return document.querySelector('#settings-dialog').textContent.slice(0, 600)")))
    press(d, "#settings-close")
    wait_for(lambda: d.execute("return !document.getElementById('settings-dialog')"), timeout=10)


def assistant(d, title_word):
    if not in_workspace(d, "the assistant"):
        return
    if not start_fake():
        check("the language-model stand-in paperloom_fake_llm is built", False)
        return
    try:
        _run(d, title_word)
    finally:
        LLM["proc"].stdin.close()
        LLM["proc"].wait(timeout=10)


def _run(d, title_word):
    root = (d.invoke("app_get_last_root") or {}).get("value")
    # The check after the restart looks in this library whatever happens here.
    SAVED["root"] = root
    paper_id, _, answer = import_pdf(d, root, pages=1, title=f"{title_word} Nesting Habits")
    check("a paper for the assistant's tools is imported", bool(paper_id), repr(answer))
    wait_for(lambda: (d.invoke("papers_search_fts", {"args": {"rootPath": root, "query": title_word, "limit": 5}}) or {}).get("value"), timeout=60)
    def open_assistant():
        set_provider(d, "ollama", LLM["url"] + "/api")
        keys(d, CTRL, SHIFT, "p")
        d.type("#command-palette input", "Open the research assistant")
        d.find("#command-palette [role=option]")
        keys(d, ENTER)
        d.find("[data-page=research-assistant]")
        press(d, "[data-action=new-thread]")

    def streamed():
        # Streams: the answer grows while the stand-in sends its pieces.
        script(text=["Wombats ", "dig ", "long ", "burrows ", "at ", "night."], pieceDelayMs=250)
        ask(d, "Tell me about wombats")
        partial = wait_for(lambda: (lambda t: t if "Wombats" in t and "night." not in t else None)(answer_text(d)), timeout=20)
        check("the Ollama answer shows before it is complete", bool(partial), repr(answer_text(d)))
        whole = wait_for(lambda: "Wombats dig long burrows at night." in answer_text(d), timeout=20)
        check("the whole Ollama answer arrives", bool(whole), repr(answer_text(d)))
        shot(d, "assistant-page")

    def read_tool():
        # A read tool: the stand-in asks for search_library, the page runs it on the library.
        set_provider(d, "openai", LLM["url"] + "/openai/v1", KEY)
        script(text=["Let me look."], toolCalls=[{"id": "call_e2e", "name": "search_library", "arguments": {"query": title_word}}], pieceDelayMs=5)
        ask(d, f"Which papers mention {title_word}?")
        done = wait_for(lambda: d.execute("return document.querySelectorAll('.assistant-msg.assistant').length >= 3"
                                          " && !document.querySelector('[data-action=stop]')"
                                          " && !!document.querySelector('details.assistant-tool.saved[data-tool=search_library][data-state=done]')"), timeout=30)
        check("the model's call of search_library runs in the page and the answer follows", bool(done), repr(answer_text(d)))
        # Each change is written after it happens: the last one may still be on its way.
        saved_chats = lambda: (d.invoke("assistant_threads_list", {"rootPath": root}, retry=False) or {}).get("value") or []
        saved = wait_for(lambda: (lambda v: v if "Nesting Habits" in json.dumps(v) else None)(saved_chats()), timeout=10) or saved_chats()
        check("the conversations are saved as files of the library",
              bool(saved) and os.path.isdir(os.path.join(root, ".paperloom", "ai", "threads")), repr(saved)[:300])
        thread = json.dumps(saved)
        check("the tool's result from the library went back to the model", "Nesting Habits" in thread and "tool_result" in thread, repr(thread[-600:]))

    def refused_turn():
        # A refused turn stays under its question, in words, and the next one answers.
        press(d, "[data-action=new-thread]")
        script(failStatus=401, failBody=json.dumps({"error": {"message": "Incorrect API key provided."}}))
        ask(d, FAILING)
        refused = wait_for(lambda: d.execute("const f = document.querySelector('.assistant-msg [data-failure=error]'); return f && f.textContent"), timeout=30)
        check("a refused turn shows its reason in the program's words, styled as an error",
              bool(refused) and "refused the API key (HTTP 401)" in refused and "Settings › AI assistant" in refused, repr(refused))
        script(text=["Fine ", "now."], pieceDelayMs=5)
        ask(d, WORKING)
        answered = wait_for(lambda: "Fine now." in answer_text(d) and not d.execute("return !!document.querySelector('[data-action=stop]')"), timeout=30)
        still = d.execute("return !!document.querySelector('.assistant-msg [data-failure=error]')")
        check("the failure stays in the conversation after the next turn answers", bool(answered) and bool(still), repr(answer_text(d)[-300:]))
        shot(d, "assistant-failed-turn")

    def write_note_card():
        # A writing tool waits on its card: declined, no note; allowed, the note is written.
        note = {"path": f"{title_word} e2e note", "content": f"# {title_word}\n\nDig at night.\n"}
        read_note = lambda: d.invoke("assistant_read_file", {"rootPath": root, "path": f"notes/{title_word} e2e note.md"}, retry=False)
        for decision in ("decline", "approve"):
            script(text=["Saving it."], toolCalls=[{"id": f"call_{decision}", "name": "write_note", "arguments": note}], pieceDelayMs=5)
            ask(d, f"Keep a note on {title_word} habits")
            card = wait_for(lambda: d.execute("const s = document.querySelector('[data-tool=write_note][data-state=awaiting-approval] [data-approval-summary]');"
                                              " return s && s.textContent"), timeout=30)
            check(f"the write_note card shows the note before the user decides ({decision})", bool(card) and "New note" in card and "Dig at night." in card, repr(card))
            if not card:
                continue  # no card to decide on: the steps after it still run
            if decision == "decline":
                shot(d, "assistant-approval")
            press(d, f"[data-tool=write_note][data-state=awaiting-approval] [data-action={decision}]")
            wait_for(lambda: d.execute("return !document.querySelector('[data-action=stop]') && !document.querySelector('[data-state=awaiting-approval]')"), timeout=30)
            # The card leaves its waiting state as the write starts: the note follows.
            got = read_note() if decision == "decline" else (wait_for(lambda: (lambda g: g if (g or {}).get("ok") else None)(read_note()), timeout=10) or read_note())
            text = (got or {}).get("value", {}) or {}
            if decision == "decline":
                check("a declined write_note leaves no note", not text.get("text"), repr(got))
            else:
                check("an allowed write_note writes the note", text.get("text") == note["content"], repr(got))

    def research_plan():
        # A research plan: proposed by the model, shown for approval, then run step by step.
        plan_note = f"{title_word} plan note"
        plan = {"title": f"{title_word} survey", "goal": f"Collect what the library holds on {title_word}s", "deliverable": "A note",
                "steps": [{"title": "Search the library", "kind": "tool", "toolId": "search_library", "args": {"query": title_word}},
                          {"title": "Save the note", "kind": "write_note", "path": plan_note, "from": "raw", "content": f"# {title_word} survey\n"}]}
        script(text=["Here is a plan."], toolCalls=[{"id": "call_plan", "name": "propose_research_plan", "arguments": plan}], pieceDelayMs=5)
        ask(d, f"/plan Survey the {title_word} papers")
        # The card comes with the model's answer, after its turn: a loaded machine takes a while.
        proposed = wait_for(lambda: d.execute("const c = document.querySelector('[data-plan-status=proposed]'); return c && c.textContent"), timeout=60)
        check("the proposed plan is shown with its steps before anything runs", bool(proposed) and "Search the library" in proposed and "Save the note" in proposed,
              repr((proposed, d.execute("return [...document.querySelectorAll('[data-plan]')].map(c => c.dataset.planStatus)"),
                    d.execute("return !!document.querySelector('[data-action=stop]')"), answer_text(d)[-300:])))
        if not proposed:
            return  # nothing to approve: the steps after this one still run
        shot(d, "assistant-plan-proposed")
        read_plan_note = lambda: d.invoke("assistant_read_file", {"rootPath": root, "path": f"notes/{plan_note}.md"}, retry=False)
        check("nothing of the plan is written before it is approved", not ((read_plan_note() or {}).get("value") or {}).get("text"))
        press(d, "[data-plan-status=proposed] [data-action=approve-plan]")
        finished = wait_for(lambda: d.execute("const c = document.querySelector('[data-plan-status=done]'); return c && c.textContent"), timeout=60)
        check("the approved plan runs to its end", bool(finished), repr(d.execute("const c = document.querySelector('[data-plan]'); return c && c.textContent")))
        got = ((read_plan_note() or {}).get("value") or {}).get("text")
        check("the plan's write_note step wrote its note", got == f"# {title_word} survey\n", repr(got))
        folder = d.execute("const c = document.querySelector('[data-plan-status=done]'); return c && c.dataset.planFolder")
        report = wait_for(lambda: f"Research plan: {title_word} survey" in answer_text(d), timeout=20)
        check("the plan's report joins the conversation", bool(report), repr(answer_text(d)[-400:]))
        shot(d, "assistant-plan-done")
        if folder:
            d.invoke("fs_trash", {"targetPath": f"{root}/notes/{folder}"}, retry=False)
        d.invoke("fs_trash", {"targetPath": f"{root}/notes/{plan_note}.md"}, retry=False)

    def spend_limit():
        plan_note = f"{title_word} plan note"
        # The spend limit: the stand-in reports the tokens of each answer through the
        # native stream, and a plan stops once its calls have used the limit set in
        # the settings, with what it has and marked so.
        open_settings(d, "ai-assistant")
        d.type("#settings-plan-token-limit", "10000")
        keys(d, ENTER)
        limit = d.execute("return JSON.parse(localStorage.getItem('paperloom.ai-settings.v2') || '{}').planTokenLimit")
        check("the plan spend limit is set in Settings › AI assistant", limit == 10000, repr(limit))
        press(d, "#settings-close")
        wait_for(lambda: d.execute("return !document.getElementById('settings-dialog')"), timeout=10)
        spend_plan = {"title": f"{title_word} spend", "goal": "Read and sum up", "deliverable": "A note",
                      "steps": [{"title": "Read the library", "kind": "research", "objective": f"Find what the library says on {title_word}s"},
                                {"title": "Sum up", "kind": "synthesize", "objective": "Sum it up"},
                                {"title": "Save it", "kind": "write_note", "path": f"{plan_note} spend", "from": "synthesis"}]}
        script(text=["Here is a plan."], toolCalls=[{"id": "call_spend", "name": "propose_research_plan", "arguments": spend_plan}], pieceDelayMs=5)
        ask(d, f"/plan Sum up the {title_word} papers")
        wait_for(lambda: d.execute("return !!document.querySelector('[data-plan-status=proposed]')"), timeout=60)
        # Every answer now costs 6,000 tokens and reads as an accepting verdict: the
        # research step and its check use 12,000, past the limit of 10,000.
        script(text=['{"ok": true, "action": "accept", "reason": "Found: one paper of the library studies their nesting (2020)."}'],
               inputTokens=5000, outputTokens=1000, pieceDelayMs=5)
        press(d, "[data-plan-status=proposed] [data-action=approve-plan]")
        marked = wait_for(lambda: d.execute("const c = document.querySelector('[data-plan-limit=spend]'); return c && c.textContent"), timeout=60)
        check("the plan stops at its spend limit and says so, with the tokens it used",
              bool(marked) and "Stopped at its spend limit" in marked and "12,000 tokens" in marked
              and "The plan reached its spend limit of 10,000 tokens; this is what it has." in marked, repr(marked))
        spent_report = wait_for(lambda: (lambda t: t if f"Research plan: {title_word} spend" in t else None)(answer_text(d)), timeout=20) or ""
        check("its report joins the conversation with what it found, marked as stopped at its limit",
              "(stopped at its spend limit)" in spent_report and "one paper of the library studies their nesting" in spent_report,
              repr(spent_report[-500:]))
        unwritten = ((d.invoke("assistant_read_file", {"rootPath": root, "path": f"notes/{plan_note} spend.md"}, retry=False) or {}).get("value") or {}).get("text")
        check("the steps after the limit did not run", not unwritten, repr(unwritten))
        shot(d, "assistant-plan-spend-limit")
        spend_folder = d.execute("const c = document.querySelector('[data-plan-limit=spend]'); return c && c.dataset.planFolder")
        if spend_folder:
            d.invoke("fs_trash", {"targetPath": f"{root}/notes/{spend_folder}"}, retry=False)
        open_settings(d, "ai-assistant")
        d.type("#settings-plan-token-limit", "400000")
        keys(d, ENTER)
        press(d, "#settings-close")
        wait_for(lambda: d.execute("return !document.getElementById('settings-dialog')"), timeout=10)

    def agent_tool():
        # An agent tool as the provider: the stand-in Claude Code (first on the search
        # path) calls search_library through the turn's tool server; the page runs it
        # and the answer carries its result.
        set_provider(d, "claude-code-cli", "claude")
        found = wait_for(lambda: d.execute("const s = document.querySelector('[data-cli-state]'); return s && s.dataset.cliState === 'found' && s.textContent"), timeout=20)
        check("the chat shows where the agent tool was found", bool(found) and found.endswith("/claude"), repr(found))
        press(d, "[data-action=new-thread]")
        ask(d, "Look it up [tool search_library " + json.dumps({"query": title_word}) + "]")
        said = wait_for(lambda: (lambda t: t if "The tool said:" in t and "Nesting Habits" in t else None)(answer_text(d)), timeout=60)
        check("a turn through the agent tool calls a library tool in the page and answers with its result", bool(said), repr(answer_text(d)[-400:]))
        ran = d.execute("return !!document.querySelector('[data-tool=search_library][data-state=done]')")
        check("the agent tool's read call ran without asking", bool(ran))
        shot(d, "assistant-agent-cli")

    def stopped():
        # Stopped mid-answer: the stand-in stalls after two pieces.
        set_provider(d, "ollama", LLM["url"] + "/api")
        script(text=["Half ", "an answer"], stall=True, pieceDelayMs=20)
        ask(d, "A long answer, please")
        wait_for(lambda: "Half an answer" in answer_text(d), timeout=20)
        press(d, ".assistant-input [data-action=stop]")
        stopped = wait_for(lambda: d.execute("return document.body.textContent.includes('Stopped.')"), timeout=10)
        check("Stop ends a stalled answer at once and keeps what had come", bool(stopped) and "Half an answer" in answer_text(d),
              repr(answer_text(d)[-300:]))
        shot(d, "assistant-stopped")

    def text_protocol():
        # Ollama, the default provider, calls a tool in the text protocol: the card
        # shows, and neither the answer on screen nor the saved one has the markup.
        press(d, "[data-action=new-thread]")
        script(text=["Let me search."], toolCalls=[{"id": "call_text", "name": "search_library", "arguments": {"query": title_word}}], pieceDelayMs=5)
        ask(d, f"Search the library for {title_word}")
        ran = wait_for(lambda: d.execute("return !document.querySelector('[data-action=stop]')"
                                         " && !!document.querySelector('details.assistant-tool.saved[data-tool=search_library][data-state=done]')"), timeout=60)
        shown = answer_text(d)
        check("a tool called in the text protocol runs and shows as a card", bool(ran), repr(shown[-300:]))
        check("the answer on screen has no markup of the call", "<tool_call" not in shown and "</tool_call>" not in shown, repr(shown[-300:]))
        def text_protocol_thread():
            for f in (d.invoke("assistant_threads_list", {"rootPath": root}, retry=False) or {}).get("value") or []:
                repo = json.loads(f["text"]).get("repo", [])
                if any(p.get("text", "").startswith("Search the library for") for m in repo for p in m.get("parts", [])):
                    return repo
            return None
        repo = wait_for(lambda: (lambda r: r if r and any(m.get("tools") for m in r) else None)(text_protocol_thread()), timeout=10) or []
        shown_parts = [p.get("text", "") for m in repo if m.get("role") == "assistant" for p in m.get("parts", [])]
        check("the saved answer keeps the call's card and none of its markup",
              any(m.get("tools") for m in repo) and shown_parts and not any("<tool_call" in t for t in shown_parts), repr(repo)[:600])

    def recover():
        """A failed step may leave the settings open or a turn running: the next step starts without them."""
        if d.execute("return !!document.getElementById('settings-dialog')"):
            d.click("#settings-close")
            wait_for(lambda: d.execute("return !document.getElementById('settings-dialog')"), timeout=10)
        if d.execute("return !!document.querySelector('.assistant-input [data-action=stop]')"):
            d.click(".assistant-input [data-action=stop]")

    try:
        for fn, name in [(open_assistant, "the research assistant opens"), (streamed, "an Ollama answer streams"), (read_tool, "a read tool runs in the page"), (refused_turn, "a refused turn stays in the conversation"), (write_note_card, "write_note waits on its card"), (research_plan, "a research plan is proposed and run"), (spend_limit, "a plan stops at its spend limit"), (agent_tool, "an agent tool calls a library tool"), (stopped, "Stop ends a stalled answer"), (text_protocol, "a tool called in the text protocol"),
                         (lambda: inline_ask(d, root), "the inline assistant")]:
            step(name, fn, after_failure=recover)
    finally:
        if root:
            d.invoke("fs_trash", {"targetPath": f"{root}/notes/{title_word} e2e note.md"}, retry=False)
        if paper_id:
            d.invoke("paper_delete", {"args": {"rootPath": root, "paperId": paper_id}}, retry=False)


def look(d, name):
    """Pictures of the page in the light and the dark theme, when pictures are asked for."""
    if not os.environ.get("PAPERLOOM_E2E_SHOTS"):
        return
    snap = __import__("notes_e2e").snap
    dark = d.execute("return document.documentElement.classList.contains('dark')")
    snap(d, name)
    d.execute("document.documentElement.classList.toggle('dark')")
    snap(d, name + ("-light" if dark else "-dark"))
    d.execute("document.documentElement.classList.toggle('dark')")


def inline_ask(d, root):
    """The note's inline assistant against the stand-in Ollama: a passage selected
    in the editor, the shortcut, a question; the answer streams into the bubble
    and goes below the passage only when inserted. A stream the service cuts off
    shows as such and can only be discarded."""
    HOME, END = "\ue011", "\ue010"
    note = os.path.join(root, "notes", "Inline ask e2e.md")
    passage = "Wombats dig long burrows at night."
    with open(note, "w", encoding="utf-8") as f:
        f.write(f"# Burrows\n\n{passage}\n")
    page = f'.page-slot:not([hidden]) .note-page[data-note-path="{note}"]'
    try:
        row = wait_for(lambda: d.execute(
            "const r = document.querySelector(`.tree-row[data-path=\"${arguments[0]}\"]`); if (r) r.click(); return !!r", note), timeout=30)
        opened = wait_for(lambda: d.execute("return !!document.querySelector(arguments[0] + ' .cm-content')", page), timeout=30)
        # The bubble is a chunk of its own, loaded with the first editor.
        ready = wait_for(lambda: d.execute("return !!document.querySelector(arguments[0] + ' .inline-ask-layer')", page), timeout=30)
        check("the note for the inline assistant opens in the editor", bool(row) and bool(opened) and bool(ready))
        if not opened:
            return
        line = ("const l = [...document.querySelectorAll(arguments[0] + ' .cm-line')].find(l => l.textContent === arguments[1]);"
                " if (!l) return null; l.scrollIntoView({block: 'center'}); const b = l.getBoundingClientRect();"
                " return [Math.round(b.left + 20), Math.round(b.top + b.height / 2)]")
        selected = "return getSelection().toString()"

        def select():
            """A click into the passage's line, then Home and Shift+End: the line, selected as a person would."""
            at = wait_for(lambda: d.execute(line, page, passage), timeout=10)
            if not at:
                return None
            d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                {"type": "pointerMove", "origin": "viewport", "x": at[0], "y": at[1], "duration": 0},
                {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
            d.s("DELETE", "/actions")
            keys(d, HOME)
            keys(d, SHIFT, END)
            return wait_for(lambda: (lambda t: t if t == passage else None)(d.execute(selected)), timeout=5)
        chosen = select()
        chip = wait_for(lambda: d.execute("return !!document.querySelector(arguments[0] + ' #inline-ask-chip')", page), timeout=10)
        check("a selection in the note offers the inline assistant", chosen == passage and bool(chip), repr((chosen, chip)))
        script(text=["They ", "avoid ", "the ", "heat."], pieceDelayMs=300)
        keys(d, CTRL, "j")
        field = page + " #inline-ask textarea"
        d.find(field, timeout=10)
        about = d.execute("return document.querySelector(arguments[0] + ' #inline-ask').getAttribute('aria-label')", page)
        check("the shortcut opens the inline assistant about the selected passage",
              chosen == passage and about == "Ask the assistant about the selection", repr((chosen, about)))
        d.type(field, "Why at night?", clear=False)
        keys(d, ENTER)
        answer = "return (document.querySelector(arguments[0] + ' [data-testid=inline-ask-answer]') || {}).textContent || ''"
        partial = wait_for(lambda: (lambda t: t if t.startswith("They") and t != "They avoid the heat." else None)(d.execute(answer, page)), timeout=20)
        insert = page + " #inline-ask [data-action=insert]"
        check("the answer streams into the bubble, with nothing to insert before it is whole",
              bool(partial) and not d.execute("return !!document.querySelector(arguments[0])", insert), repr(d.execute(answer, page)))
        whole = wait_for(lambda: d.execute("return !!document.querySelector(arguments[0])", insert), timeout=20)
        look(d, "note-inline-ask")
        if whole:
            d.click(insert)
        saved = wait_for(lambda: "They avoid the heat." in (open(note, encoding="utf-8").read()), timeout=15)
        check("Insert puts the whole answer below the passage, and the note is saved",
              bool(saved) and open(note, encoding="utf-8").read() == f"# Burrows\n\n{passage}\n\nThey avoid the heat.\n",
              repr(open(note, encoding="utf-8").read()))

        # Cut off by the service: said so, and only Discard is offered.
        before = open(note, encoding="utf-8").read()
        select()
        script(text=["Half "], cut=True, pieceDelayMs=5)
        keys(d, CTRL, "j")
        d.find(field, timeout=10)
        d.type(field, "And by day?", clear=False)
        keys(d, ENTER)
        said = wait_for(lambda: d.execute("const a = document.querySelector(arguments[0] + ' #inline-ask [role=alert]'); return a && a.textContent", page), timeout=20)
        check("a cut-off answer is shown as cut off, with nothing to insert",
              bool(said) and "cut off" in said and not d.execute("return !!document.querySelector(arguments[0])", insert), repr(said))
        look(d, "note-inline-ask-cut")
        keys(d, ESCAPE)
        gone = wait_for(lambda: not d.execute("return !!document.querySelector(arguments[0] + ' #inline-ask')", page), timeout=10)
        time.sleep(0.5)
        check("Escape discards the bubble and the note is as it was", bool(gone) and open(note, encoding="utf-8").read() == before,
              repr(open(note, encoding="utf-8").read()))
    finally:
        d.execute("const b = document.querySelector('[role=tab][aria-selected=true] .tab-close'); if (b) b.click();")
        d.invoke("fs_trash", {"targetPath": note}, retry=False)


def after_restart(d):
    """The failed turn and the answered one, saved with their conversation, are there after the restart."""
    root = SAVED["root"] or (d.invoke("app_get_last_root") or {}).get("value")
    chats = (d.invoke("assistant_threads_list", {"rootPath": root}, retry=False) or {}).get("value") or []
    repo = []
    for f in chats:
        r = json.loads(f["text"]).get("repo", [])
        if any(p.get("text") == FAILING for m in r for p in m.get("parts", [])):
            repo = r
    shown = [m for m in repo if not m.get("hidden")]
    text = lambda m: "".join(p.get("text", "") for p in m.get("parts", []))
    failure = (shown[1].get("failure") or {}) if len(shown) > 1 else {}
    check("after a restart the saved chat holds the refused turn with its reason and the answered one",
          len(shown) >= 4 and text(shown[0]) == FAILING and failure.get("kind") == "error" and "HTTP 401" in failure.get("message", "")
          and text(shown[2]) == WORKING and text(shown[3]) == "Fine now.",
          repr([(m.get("role"), m.get("failure") or text(m)) for m in shown])[:600])
