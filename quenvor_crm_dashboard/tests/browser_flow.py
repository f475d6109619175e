#!/usr/bin/env python3
"""Drives headless Chromium over its DevTools protocol through the dashboard's pages behind the
front server: sign-in with the development session, the overview, a customer, a site and a
device created through the forms, a monitor enrolled, a deployment issued and cancelled from the
site page, user administration, the audit filter, sign-out, and a viewer's view.

Usage: browser_flow.py FRONT_URL GATEWAY_URL ARTEFACT_DIR ; exit status 0 when every check held.
Python standard library only (a minimal WebSocket client for the protocol).
"""
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
from urllib.parse import urlsplit

FRONT, GATEWAY, ARTEFACTS = sys.argv[1].rstrip("/"), sys.argv[2].rstrip("/"), sys.argv[3]
DEADLINE = time.monotonic() + 150


class WebSocket:
    def __init__(self, url):
        u = urlsplit(url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {u.path} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(head.decode())

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        hdr = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else
                               bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else
                               bytes([0x80 | 127]) + struct.pack(">Q", n))
        self.sock.sendall(hdr + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise RuntimeError("connection closed")
            buf += chunk
        return buf

    def recv(self):
        message = b""
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._exact(8))[0]
            payload = self._exact(n)
            message += payload
            if b0 & 0x80:
                return message.decode()


class Browser:
    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="quenvor-chromium-")
        self.proc = subprocess.Popen(
            ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--window-size=1280,900",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             "--user-data-dir=" + self.profile, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.monotonic() > DEADLINE:
                raise RuntimeError("chromium did not start")
            time.sleep(0.1)
        port = int(open(port_file).read().split()[0])
        pages = []
        while not pages:
            pages = [t for t in json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
                     if t["type"] == "page"]
        self.ws = WebSocket(pages[0]["webSocketDebuggerUrl"])
        self.next_id = 0
        self.events = []
        self.call("Page.enable")
        self.call("Network.enable")

    def call(self, method, **params):
        self.next_id += 1
        mid = self.next_id
        self.ws.send(json.dumps({"id": mid, "method": method, "params": params}))
        while True:
            if time.monotonic() > DEADLINE:
                raise RuntimeError("time-out waiting for " + method)
            msg = json.loads(self.ws.recv())
            if msg.get("id") == mid:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})
            self.events.append(msg)

    def wait_load(self):
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == "Page.loadEventFired":
                    del self.events[:i + 1]
                    return
            if time.monotonic() > DEADLINE:
                raise RuntimeError("time-out waiting for a page load")
            self.events.append(json.loads(self.ws.recv()))

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expression}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def go(self, path):
        self.events.clear()
        self.call("Page.navigate", url=FRONT + path)
        self.wait_load()

    # Fills the named fields of the form that holds `selector` and clicks it; waits for the
    # page the post leads to.
    def submit(self, selector, fields=None):
        self.events.clear()
        script = "(() => { const b = document.querySelector(%s); const f = b.form;" % json.dumps(selector)
        for name, value in (fields or {}).items():
            script += "f.elements[%s].value = %s;" % (json.dumps(name), json.dumps(value))
        script += "b.click(); return true; })()"
        if not self.js(script):
            raise RuntimeError("no " + selector)
        self.wait_load()

    def text(self):
        return self.js("document.body.innerText")

    def html(self):
        return self.js("document.documentElement.outerHTML")

    def path(self):
        return self.js("location.pathname + location.search")

    def shot(self, name):
        png = base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"])
        with open(os.path.join(ARTEFACTS, name + ".png"), "wb") as f:
            f.write(png)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.profile, ignore_errors=True)


FAILURES = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)


def gateway_list(path):
    req = urllib.request.Request(GATEWAY + "/api/v1/" + path, headers={"Cookie": "quenvor_crm_session=admin"})
    return json.load(urllib.request.urlopen(req))


def sign_in(b, who):
    b.go("/login")
    status = b.js("fetch('/api/v1/auth/dev-session?as=%s', {method: 'POST', headers: "
                  "{'x-quenvor-crm-dev-session-token': 'dev-token'}}).then(r => r.status)" % who)
    check(status in (200, 204), f"development session for {who}")


def main():
    os.makedirs(ARTEFACTS, exist_ok=True)
    b = Browser()
    try:
        b.go("/sites")
        check("Sign in with Google" in b.text() and b.js("document.getElementById('dashboard-layout') === null"),
              "a visitor sees the sign-in box")
        check(b.path() == "/sites", "the address stays /sites")
        b.shot("login")
        sign_in(b, "admin")

        b.go("/")
        t = b.text()
        check("System Overview" in t and "Pending Alerts" in t and "Site 1 offline" in t, "overview with its alert")
        b.shot("overview")

        b.go("/customers/new")
        b.shot("customer-new")
        b.submit("button[type=submit].btn-primary", {"name": "Browser <Co>", "email": "b@x.test", "company": "",
                                                    "notes": "n"})
        check(b.path() == "/customers" and "Browser <Co>" in b.text(), "customer created through the form")
        b.shot("customers")
        cid = [c for c in gateway_list("customers?limit=200")["items"] if c["name"] == "Browser <Co>"][0]["id"]

        b.go(f"/sites/new?customer_id={cid}")
        b.submit("button[type=submit].btn-primary", {"name": "Browser site", "address": "Road 1", "type_": "hybrid",
                                                    "max_export_limit_w": "4200"})
        check(b.path() == f"/sites?customer_id={cid}" and "Browser site" in b.text(), "site created through the form")
        b.shot("sites")
        sid = [s for s in gateway_list("sites?limit=200")["items"] if s["name"] == "Browser site"][0]["id"]

        b.go(f"/sites/{sid}/devices/new")
        b.submit("button[type=submit].btn-primary", {"name": "Battery A", "serial": "", "type_": "battery"})
        t = b.text()
        check(b.path() == f"/sites/{sid}/devices" and "Battery A" in t and "Serial: N/A" in t,
              "device created through the form")
        b.shot("devices")

        b.go(f"/sites?customer_id={cid}")
        b.submit(f"form.monitor-enroll-form input[name=site_id][value='{sid}'] ~ button", {"name": "Browser monitor"})
        t = b.text()
        check("Store this one-time key for monitor" in t and "Browser monitor" in t and "qmk_key" in t,
              "monitor enrolled, its key shown")
        b.shot("monitor-key")
        b.go(f"/sites/{sid}")
        check("qmk_key" not in b.html() and "Browser monitor" in b.text(), "the key is not shown again")

        b.go("/sites/1")
        t = b.text()
        check("Managed installation profile" in t and "Active revision 019b0000-0000-7000-8000-000000000001" in t,
              "site page with the managed-profile card")
        check(b.js("document.querySelectorAll('form[action=\"/api/sites/profile-deployment\"]').length") == 1,
              "one deploy button (the approved non-active revision)")
        b.shot("site-detail")
        b.submit("form[action='/api/sites/profile-deployment'] button")
        t = b.text()
        check(b.path() == "/sites/1" and "issued — Upgrade revision 019b0000-0000-7000-8000-000000000002" in t,
              "deployment issued from the page")
        b.submit("form[action$='/cancel'] button")
        t = b.text()
        check("cancelled — Upgrade revision" in t and "Cancel pending deployment" not in t, "deployment cancelled")
        b.shot("site-detail-cancelled")

        b.go("/users")
        b.shot("users")
        b.submit("form[action='/api/users/role'] input[value='admin@example.test'] ~ button", {"role": "viewer"})
        check(b.path() == "/users?error=last%5Factive%5Fadmin" and
              "Cannot remove or downgrade the last active admin." in b.text(),
              "last-admin refusal as its sentence: " + b.path())
        b.submit("form[action='/api/users/add'] button", {"email": "new@x.test", "display_name": "New",
                                                         "role": "maintainer"})
        check(b.path() == "/users" and "new@x.test" in b.text(), "user added")
        b.submit("form[action='/api/users/deactivate'] input[value='new@x.test'] ~ button")
        check("Active: false" in b.text(), "user deactivated at once")

        b.go("/audit")
        b.submit("form.filter-bar button", {"resource_type": "user", "actor": "ADMIN@", "action": "",
                                           "from": "", "to": ""})
        t = b.text()
        check(b.path().startswith("/audit?resource_type=user") and "user.create" in t and "customer.create" not in t,
              "audit filtered to user entries: " + b.path() + " " + t[-300:].replace("\n", " "))
        check(b.js("document.getElementById('actor').value") == "ADMIN@", "filter shown as submitted")
        b.shot("audit")

        b.go("/")
        b.submit("form[action='/api/auth/logout'] button")
        check(b.path() == "/login" and "Sign in with Google" in b.text(), "signed out")
        b.go("/sites")
        check("Sign in with Google" in b.text(), "after sign-out the pages ask for sign-in")

        sign_in(b, "viewer")
        b.go("/sites/1")
        h = b.html()
        check("Managed installation profile" in b.text() and "/api/sites/profile-deployment" not in h and
              "Cancel pending deployment" not in h and ">Users</a>" not in h, "a viewer sees no write buttons")
        b.shot("site-detail-viewer")
        status = b.js("fetch('/api/sites/profile-deployment', {method: 'POST', redirect: 'manual', headers: "
                      "{'content-type': 'application/x-www-form-urlencoded'}, body: 'site_id=1&target_revision_id="
                      "019b0000-0000-7000-8000-000000000002'}).then(r => fetch('/api/users/deactivate', {method: 'POST',"
                      " headers: {'content-type': 'application/x-www-form-urlencoded'}, body: 'email=admin%40example.test'}))"
                      ".then(r => r.url)")
        check(status.endswith("/users?error=forbidden"), "a viewer's direct POST is refused")
        check(not any(i["latest_event"] == "issued" for i in gateway_list("sites/1/deployment-intents")),
              "nothing was issued for the viewer")
    finally:
        b.close()
    # A cross-site form post never reaches the gateway.
    req = urllib.request.Request(FRONT + "/api/customers/delete/1", data=b"", method="POST",
                                 headers={"Origin": "http://evil.test", "Cookie": "quenvor_crm_session=admin",
                                          "Content-Type": "application/x-www-form-urlencoded"})
    try:
        code = urllib.request.urlopen(req).status
    except urllib.error.HTTPError as e:
        code = e.code
    check(code == 403, "cross-site POST refused with 403")
    if FAILURES:
        print("failed: " + "; ".join(FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
