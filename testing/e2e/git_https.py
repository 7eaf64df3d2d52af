"""A git https server for the end-to-end run: the bare repositories of a folder
served through `git http-backend`, behind basic authentication, with a
certificate of its own made for 127.0.0.1 (its file goes to GIT_SSL_CAINFO)."""
import base64
import os
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class GitHttps:
    def __init__(self, folder, user, token):
        self.folder = folder
        self.repos = os.path.join(folder, "repos")
        os.makedirs(self.repos, exist_ok=True)
        self.ca_file = os.path.join(folder, "cert.pem")
        key = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", self.ca_file,
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        self.expected = "Basic " + base64.b64encode(f"{user}:{token}".encode()).decode()
        self.seen = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                self.serve()

            def do_POST(self):
                self.serve()

            def serve(self):
                auth = self.headers.get("Authorization", "")
                outer.seen.append((self.command, self.path, auth == outer.expected))
                if auth != outer.expected:
                    body = b"authentication required"
                    self.send_response(401 if not auth else 403)
                    self.send_header("WWW-Authenticate", 'Basic realm="git"')
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                path, _, query = self.path.partition("?")
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length) if length else b""
                env = {"GIT_PROJECT_ROOT": outer.repos, "GIT_HTTP_EXPORT_ALL": "1", "PATH_INFO": path.removeprefix("/git"),
                       "QUERY_STRING": query, "REQUEST_METHOD": self.command, "CONTENT_TYPE": self.headers.get("Content-Type", ""),
                       "CONTENT_LENGTH": str(len(data)), "REMOTE_USER": user, "REMOTE_ADDR": "127.0.0.1", "PATH": os.environ["PATH"]}
                out = subprocess.run(["git", "http-backend"], input=data, env=env, capture_output=True, timeout=60).stdout
                head, _, body = out.partition(b"\r\n\r\n")
                status = 200
                headers = []
                for line in head.decode(errors="replace").split("\r\n"):
                    name, _, value = line.partition(":")
                    if name.lower() == "status":
                        status = int(value.strip().split()[0])
                    elif name:
                        headers.append((name, value.strip()))
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.ca_file, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.port = self.server.server_address[1]

    def url_for(self, name):
        return f"https://127.0.0.1:{self.port}/git/{name}.git"

    def add_bare(self, name):
        path = os.path.join(self.repos, f"{name}.git")
        subprocess.run(["git", "init", "--bare", "-q", "-b", "main", path], check=True)
        return path

    def shutdown(self):
        self.server.shutdown()
