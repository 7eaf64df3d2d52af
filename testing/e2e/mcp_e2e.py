"""The local MCP server in the whole application: switched on from the AI
assistant pane of Settings, the protocol's reference client (testing/mcp_peer)
lists the page's tools and calls a read tool that the real page answers from the
open library; switched off again, nothing listens. The same pane adds the
reference SDK's standard-I/O server as an outside server, connects it and
shows its tools, then disconnects and removes it."""
import json
import os
import subprocess

from app_e2e import check, free_port, shot, wait_for, in_workspace
from document_e2e import import_pdf
from settings_e2e import open_settings
from workspace_e2e import ESCAPE, keys

PORT = None
PEER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "mcp_peer")


def configure(env):
    """The server listens on a port of this run's own."""
    global PORT
    PORT = free_port()
    env["PAPERLOOM_MCP_PORT"] = str(PORT)


def local_server(d, title_word):
    """Imports a paper of its own whose title holds title_word, and removes it at the end."""
    if not in_workspace(d, "the local MCP server's page tools"):
        return
    root = (d.invoke("app_get_last_root") or {}).get("value")
    paper_id, _, answer = import_pdf(d, root, pages=1, title=f"{title_word} Burrow Survey")
    check("a paper for the page's tools is imported", bool(paper_id), repr(answer))
    # Its text reaches the search index through its processing.
    wait_for(lambda: (d.invoke("papers_search_fts", {"args": {"rootPath": root, "query": title_word, "limit": 5}}) or {}).get("value"), timeout=60)
    try:
        _serve(d, title_word)
    finally:
        if paper_id:
            d.invoke("paper_delete", {"args": {"rootPath": root, "paperId": paper_id}}, retry=False)


def _serve(d, title_word):
    open_settings(d, "ai-assistant")
    d.click("#mcp-enabled")
    on = wait_for(lambda: d.execute("return document.body.textContent.includes('On · listening at http://127.0.0.1:' + arguments[0] + '/mcp')", PORT), timeout=20)
    check("the pane switches the local MCP server on", bool(on) and d.invoke("mcp_is_running") == {"ok": True, "value": True})
    d.click("#mcp-token-show")
    token = wait_for(lambda: d.execute("const t = document.querySelector('code#mcp-token'); return t && t.textContent"), timeout=10)
    check("the pane shows the token on request", bool(token) and len(token) == 32, repr(token))
    shot(d, "settings-ai-assistant")
    run = subprocess.run(["node", os.path.join(PEER, "client.mjs"), "--url", f"http://127.0.0.1:{PORT}/mcp", "--token", token or "",
                          "--tool", "search_library", "--args", json.dumps({"query": title_word})],
                         capture_output=True, text=True, timeout=120)
    report = json.loads(run.stdout or "{}")
    steps = {s["name"]: s for s in report.get("steps", [])}
    names = [t["name"] for t in steps.get("listTools", {}).get("tools", [])]
    check("the reference client lists the page's tools", run.returncode == 0 and "search_library" in names and "read_paper" in names,
          repr((names, run.stdout[-800:], run.stderr[-800:])))
    text = (steps.get("callTool", {}).get("result", {}).get("content") or [{}])[0].get("text", "")
    check("a read tool called by the client is answered by the page from the library", title_word in text, repr(text[:500]))
    check("the server refuses the client without its token, and a foreign Host",
          steps.get("noToken", {}).get("status") == 401 and steps.get("foreignHost", {}).get("status") == 403, repr(steps))
    # A writing tool waits for the user in the window; a refusal is what the client reads.
    root = (d.invoke("app_get_last_root") or {}).get("value")
    for decision in ("decline", "allow"):
        note = f"{title_word} mcp {decision}"
        call = subprocess.Popen(["node", os.path.join(PEER, "client.mjs"), "--url", f"http://127.0.0.1:{PORT}/mcp", "--token", token or "",
                                 "--tool", "write_note", "--args", json.dumps({"path": note, "content": f"# {note}\n"})],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        card = wait_for(lambda: d.execute("const c = document.querySelector('[data-mcp-approval=write_note]'); return c && c.textContent"), timeout=30)
        check(f"an outside assistant's write_note waits for the user in the window ({decision})", bool(card) and note in card, repr(card))
        if decision == "decline":
            shot(d, "mcp-approval")
        d.script_click(f"[data-mcp-approval=write_note] [data-action={decision}]")
        out, err = call.communicate(timeout=90)
        steps = {s["name"]: s for s in json.loads(out or "{}").get("steps", [])}
        text = (steps.get("callTool", {}).get("result", {}).get("content") or [{}])[0].get("text", "")
        written = ((d.invoke("assistant_read_file", {"rootPath": root, "path": f"notes/{note}.md"}, retry=False) or {}).get("value") or {}).get("text")
        if decision == "decline":
            check("a declined call answers the client with the refusal and writes nothing", text == "The user declined this request." and not written, repr((text, written, err[-400:])))
        else:
            check("an allowed call writes the note and answers the client", text.startswith("Created notes/") and written == f"# {note}\n", repr((text, written, err[-400:])))
            d.invoke("fs_trash", {"targetPath": f"{root}/notes/{note}.md"}, retry=False)
    d.click("#mcp-enabled")
    off = wait_for(lambda: d.invoke("mcp_is_running") == {"ok": True, "value": False}, timeout=20)
    check("switched off again, the server stops", bool(off))
    _outside_server(d)
    keys(d, ESCAPE)


def _press(d, css):
    """Clicks a control of the outside servers' section, scrolled into the dialog's view first."""
    d.on(css, "arguments[0].scrollIntoView({block: 'center'})")
    try:
        d.click(css)
    except RuntimeError as e:
        # The notices of the earlier steps stack in the corner over the dialog's
        # lower rows; the control itself is what is under test here.
        if "element click intercepted" not in str(e):
            raise
        d.script_click(css)


def _outside_server(d):
    """The reference SDK's standard-I/O server, added and connected from the pane."""
    script = os.path.join(PEER, "stdio_server.mjs")
    # The section sits below the local server's, past the dialog's fold.
    d.on("#mcp-client-add", "arguments[0].scrollIntoView({block: 'center'})")
    d.type("#mcp-client-name", "Reference peer")
    d.type("#mcp-client-command", "node")
    d.type("#mcp-client-args", '"' + script.replace("\\", "\\\\").replace('"', '\\"') + '"')
    _press(d, "#mcp-client-add button.primary")
    row = 'li.mcp-client[data-server="Reference peer"]'
    state = wait_for(lambda: d.execute("const r = document.querySelector(arguments[0]); return r && r.dataset.state !== 'connecting' && r.dataset.state", row), timeout=30)
    tools = d.execute("return [...document.querySelectorAll(arguments[0] + ' .mcp-client-tools code')].map((c) => c.textContent)", row) or []
    text = d.execute("const r = document.querySelector(arguments[0]); return r && r.textContent", row)
    check("the pane connects the SDK's standard-I/O server and lists its tools", state == "connected" and "echo" in tools and "env_path" in tools,
          repr((state, tools, text)))
    shot(d, "settings-ai-assistant-outside-server")
    _press(d, row + ' button[data-action="disconnect"]')
    off = wait_for(lambda: d.execute("const r = document.querySelector(arguments[0]); return r && r.dataset.state === 'off'", row), timeout=10)
    check("the pane disconnects it", bool(off))
    _press(d, row + ' button[data-action="remove"]')
    gone = wait_for(lambda: d.execute("return !document.querySelector(arguments[0])", row), timeout=10)
    check("the pane removes it", bool(gone))
