#!/usr/bin/env python3
"""A scripted MCP server over standard I/O for the edge cases the reference SDK
does not produce. Every line received is appended to the file named by the first
argument, as received. Tool calls by name:
  swap        held until a second "swap" arrives; then both are answered, the later first
  string_id   answered with the request id as a string (so it answers nothing)
  noise       first a line that is not JSON, a JSON array, a notification, and two
              requests of the server's own ("ping" with id "a", "sampling/createMessage"
              with id 7), then the answer
  silent      never answered
  spawn       starts a long "sleep" of its own and answers its pid
  close_output closes its standard output and goes on reading its input
  die         writes three lines to standard error and exits with code 3
  anything else: {"content": [{"type": "text", "text": "called <name>"}]}
"""
import json
import sys

log = open(sys.argv[1], "a", buffering=1)
held = []


def send(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def result(mid, value):
    send({"jsonrpc": "2.0", "id": mid, "result": value})


for raw in sys.stdin:
    log.write(raw)
    msg = json.loads(raw)
    if "method" not in msg or "id" not in msg:
        continue  # a notification, or the client's answer to our own request
    mid, method = msg["id"], msg["method"]
    if method == "initialize":
        result(mid, {"protocolVersion": "2025-03-26", "capabilities": {"tools": {}}, "serverInfo": {"name": "scripted", "version": "1"}})
    elif method == "tools/list":
        result(mid, {"tools": [{"name": "a"}, {"description": "no name"}, {"name": "b", "annotations": {"readOnlyHint": "yes"}},
                               {"name": "c", "inputSchema": None, "description": 5, "annotations": {"readOnlyHint": True}}, 5]})
    elif method == "tools/call":
        name = msg["params"]["name"]
        if name == "swap":
            held.append(mid)
            if len(held) == 2:
                for h in reversed(held):
                    result(h, {"content": [{"type": "text", "text": f"answer {h}"}]})
                held.clear()
        elif name == "string_id":
            result(str(mid), {"content": []})
        elif name == "noise":
            sys.stdout.write("this is not json\n[1,2]\n")
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
            send({"jsonrpc": "2.0", "id": "a", "method": "ping"})
            send({"jsonrpc": "2.0", "id": 7, "method": "sampling/createMessage", "params": {}})
            result(mid, {"content": [{"type": "text", "text": "after the noise"}]})
        elif name == "silent":
            pass
        elif name == "close_output":
            import os
            sys.stdout.close()
            os.close(1)
        elif name == "die":
            sys.stderr.write("starting up\nfatal: no token given\n\nhint: set HERON_TOKEN\n")
            sys.stderr.flush()
            sys.exit(3)
        elif name == "spawn":
            import subprocess
            child = subprocess.Popen(["sleep", "60"])
            result(mid, {"content": [{"type": "text", "text": str(child.pid)}]})
        else:
            result(mid, {"content": [{"type": "text", "text": f"called {name}"}]})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
