#!/usr/bin/env python3
"""The fleet demo's one-click sign-in, reached only through the demo's own front (its nginx sends
/demo/sign-in here). A GET that carries the link's key opens a development session at the
gateway on the browser's behalf and answers 303 to LANDING with the session cookie; anything
else is 404.

  fleet-demo-sign-in.py GATEWAY_URL SECRETS_FILE LANDING

SECRETS_FILE (the demo's, 0600) holds the link's key on its first line and the
development-session token on its second; neither is ever logged or passed on the command line.
Prints "PORT <n>" once it listens on 127.0.0.1.
"""
import hmac
import sys
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GATEWAY, SECRETS, LANDING = sys.argv[1].rstrip("/"), sys.argv[2], sys.argv[3]
with open(SECRETS) as f:
    KEY, TOKEN = (line.strip() for line in f.read().splitlines()[:2])


class SignIn(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass  # the request line carries the key

    def answer(self, status, text="", headers=()):
        data = text.encode()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Cache-Control", "no-store")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        keys = urllib.parse.parse_qs(url.query).get("key", [])
        if url.path != "/demo/sign-in" or len(keys) != 1 or not hmac.compare_digest(keys[0].encode(), KEY.encode()):
            return self.answer(404, "not found\n")
        req = urllib.request.Request(GATEWAY + "/api/v1/auth/dev-session", method="POST",
                                     headers={"x-quenvor-crm-dev-session-token": TOKEN})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                cookies = r.headers.get_all("Set-Cookie") or []
        except (urllib.error.URLError, OSError) as e:
            status = e.code if isinstance(e, urllib.error.HTTPError) else "no answer"
            return self.answer(502, f"the gateway refused the development session ({status})\n")
        if not cookies:
            return self.answer(502, "the gateway set no session cookie\n")
        self.answer(303, "signed in\n", [("Location", LANDING)] + [("Set-Cookie", c) for c in cookies])


server = ThreadingHTTPServer(("127.0.0.1", 0), SignIn)
server.daemon_threads = True
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
