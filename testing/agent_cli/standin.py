# Shared by the stand-ins of the agent command-line tools: each checks what the
# program hands it (arguments, files, standard input, environment, working
# folder), then writes its tool's stream format. What to do comes from the
# prompt: "[tool NAME]" calls that library tool through the turn's tool server
# (with the JSON object that may follow the name as its arguments),
# "[stall]" stays silent, "[fail]" fails on standard error, "[noconnect]" never
# reaches the tool server, "[linger]" ends its output but keeps running.
import json
import os
import stat
import sys
import time
import urllib.request


def fail(message):
    sys.stderr.write("stand-in: " + message + "\n")
    sys.stderr.flush()
    sys.exit(2)


def check(cond, message):
    if not cond:
        fail(message)


def record(name, argv, prompt, extra=None):
    """Writes what this run saw for the test (STANDIN_RECORD names the file)."""
    path = os.environ.get("STANDIN_RECORD")
    if not path:
        return
    data = {
        "tool": name,
        "argv": argv,
        "stdin": prompt,
        "cwd": os.getcwd(),
        "env": {k: os.environ[k] for k in os.environ if k.startswith(("ANTHROPIC", "OPENAI", "CURSOR", "ORVANTA", "OPENCODE", "MCP_", "ENABLE_"))},
        "path": os.environ.get("PATH", ""),
    }
    if extra:
        data.update(extra)
    with open(path, "w") as f:
        json.dump(data, f)


def check_private_cwd():
    st = os.stat(".")
    check(stat.S_IMODE(st.st_mode) == 0o700, "working folder is not private: %o" % stat.S_IMODE(st.st_mode))
    check(os.path.basename(os.getcwd()).startswith("orvanta-cli-"), "working folder is not the run's own: " + os.getcwd())


def check_private_file(path):
    check(os.path.isfile(path), "missing file " + path)
    st = os.lstat(path)
    check(stat.S_IMODE(st.st_mode) == 0o600, "file %s has mode %o" % (path, stat.S_IMODE(st.st_mode)))
    check(os.path.dirname(os.path.abspath(path)) == os.getcwd(), "file outside the run folder: " + path)


def read_prompt():
    prompt = sys.stdin.read()
    check(prompt.strip() != "", "empty prompt on standard input")
    return prompt


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Mcp:
    """The turn's tool server, reached as the agent reaches it."""

    def __init__(self, url, token):
        self.url = url
        self.token = token
        self.next_id = 1

    def call(self, method, params=None):
        body = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        self.next_id += 1
        if params is not None:
            body["params"] = params
        req = urllib.request.Request(self.url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json",
                                              "Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read().decode())

    def connect(self):
        self.call("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                 "clientInfo": {"name": "stand-in", "version": "1"}})
        return [t["name"] for t in self.call("tools/list")["result"]["tools"]]

    def use(self, name, args):
        reply = self.call("tools/call", {"name": name, "arguments": args})
        res = reply.get("result", {})
        texts = [c.get("text", "") for c in res.get("content", []) if c.get("type") == "text"]
        return ("error: " if res.get("isError") else "") + "".join(texts)


TOOL_ARGS = {"query": "graphs"}


def scenario(prompt):
    global TOOL_ARGS
    for word in ("stall", "fail", "noconnect", "linger"):
        if "[" + word + "]" in prompt:
            return word, None
    i = prompt.find("[tool ")
    if i >= 0:
        rest = prompt[i + 6:]
        end = min(k for k in (rest.find(" "), rest.find("]"), len(rest)) if k >= 0)
        name = rest[:end]
        after = rest[end:].lstrip()
        if after.startswith("{"):
            TOOL_ARGS, _ = json.JSONDecoder().raw_decode(after)
        return "tool", name
    return "answer", None


def run_common(kind):
    """The behaviours every stand-in shares; returns when the tool should answer."""
    if kind == "stall":
        time.sleep(30)
        sys.exit(0)
    if kind == "fail":
        sys.stderr.write("warming up\nboom: the model is unavailable\n")
        sys.exit(1)


def linger():
    """Ends standard output and error but keeps running, as a tool that left a helper behind."""
    sys.stdout.flush()
    os.close(1)
    os.close(2)
    time.sleep(30)
