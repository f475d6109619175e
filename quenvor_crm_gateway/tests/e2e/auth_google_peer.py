"""A loopback stand-in for Google's authorization, token and user-information endpoints.

Usage: auth_google_peer.py CLIENT_ID CLIENT_SECRET REDIRECT_URI; prints its port first.

GET  /o/oauth2/v2/auth?...&as=PROFILE  remembers the PKCE challenge and answers 302 to the
                                       redirect URI with a fresh code and the state.
POST /token                            checks client credentials, form fields and the verifier.
GET  /oauth2/v2/userinfo               answers the profile the code was issued for.
GET  /_problems                        the list of checks that failed so far (JSON).
"""
import base64
import hashlib
import http.server
import json
import sys
import threading
import urllib.parse

CLIENT_ID, CLIENT_SECRET, REDIRECT_URI = sys.argv[1:4]

# name -> (userinfo status, userinfo body)
PROFILES = {
    "alice": (200, {"email": "  Alice@Example.COM ", "verified_email": True}),
    "unverified": (200, {"email": "alice@example.com", "verified_email": False}),
    "no_flag": (200, {"email": "alice@example.com"}),
    "error_status": (500, {"email": "alice@example.com", "verified_email": True}),
    "unknown": (200, {"email": "nobody@example.com", "verified_email": True}),
    "inactive": (200, {"email": "inactive@example.com", "verified_email": True}),
}

lock = threading.Lock()
codes = {}    # code -> (challenge, profile)
tokens = {}   # access token -> profile
problems = []
counter = [0]


def problem(text):
    with lock:
        problems.append(text)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = json.dumps(body).encode() if not isinstance(body, bytes) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path == "/o/oauth2/v2/auth":
            want = {"response_type": "code", "client_id": CLIENT_ID, "redirect_uri": REDIRECT_URI,
                    "scope": "email profile", "code_challenge_method": "S256"}
            for k, v in want.items():
                if q.get(k) != [v]:
                    problem("authorize %s=%r" % (k, q.get(k)))
            with lock:
                counter[0] += 1
                code = "code-%d" % counter[0]
                codes[code] = (q.get("code_challenge", [""])[0], q.get("as", ["alice"])[0])
            location = REDIRECT_URI + "?" + urllib.parse.urlencode({"code": code, "state": q.get("state", [""])[0]})
            self.answer(302, b"", [("Location", location)])
        elif url.path == "/oauth2/v2/userinfo":
            auth = self.headers.get("Authorization", "")
            with lock:
                profile = tokens.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
            if profile is None:
                problem("userinfo authorization %r" % auth)
                self.answer(401, {"error": "invalid_token"})
                return
            status, body = PROFILES[profile]
            self.answer(status, body)
        elif url.path == "/_problems":
            with lock:
                self.answer(200, list(problems))
        else:
            self.answer(404, {})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        if self.path != "/token":
            self.answer(404, {})
            return
        expected = "Basic " + base64.b64encode((CLIENT_ID + ":" + CLIENT_SECRET).encode()).decode()
        if self.headers.get("Authorization") != expected:
            problem("token client authentication")
            self.answer(401, {"error": "invalid_client"})
            return
        if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
            problem("token content type %r" % self.headers.get("Content-Type"))
        form = urllib.parse.parse_qs(body, keep_blank_values=True)
        code = form.get("code", [""])[0]
        with lock:
            issued = codes.pop(code, None)
        if form.get("grant_type") != ["authorization_code"] or form.get("redirect_uri") != [REDIRECT_URI]:
            problem("token form %r" % sorted(form))
        if issued is None:
            self.answer(400, {"error": "invalid_grant"})
            return
        challenge, profile = issued
        verifier = form.get("code_verifier", [""])[0]
        digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
        if not 43 <= len(verifier) <= 128 or digest != challenge:
            problem("token PKCE verifier does not match the challenge")
            self.answer(400, {"error": "invalid_grant"})
            return
        if profile == "token_refused":
            self.answer(400, {"error": "invalid_grant"})
            return
        with lock:
            token = "at-" + code
            tokens[token] = profile
        self.answer(200, {"access_token": token, "token_type": "Bearer", "expires_in": 3599})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
