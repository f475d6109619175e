"""Headless Chromium driven over its DevTools protocol, for the dashboard's browser flows:
pages opened, forms filled and posted, texts read, screenshots written. Python standard library
only (a minimal WebSocket client for the protocol).
"""
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import urllib.request
from urllib.parse import urlsplit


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
    def __init__(self, front, artefacts, deadline):
        self.front, self.artefacts, self.deadline = front, artefacts, deadline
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
            if time.monotonic() > self.deadline:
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
            if time.monotonic() > self.deadline:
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
            if time.monotonic() > self.deadline:
                raise RuntimeError("time-out waiting for a page load")
            self.events.append(json.loads(self.ws.recv()))

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expression}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def go(self, path):
        self.events.clear()
        self.call("Page.navigate", url=self.front + path)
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

    def shot(self, name, whole_page=False):
        """Writes a PNG of the window, or of the whole page when `whole_page`, as it stands once
        the page's fade-in has ended."""
        self.js("document.getAnimations().forEach(a => a.finish()); true")
        params = {"format": "png"}
        if whole_page:
            size = self.call("Page.getLayoutMetrics")["cssContentSize"]
            params.update(captureBeyondViewport=True,
                          clip={"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1})
        png = base64.b64decode(self.call("Page.captureScreenshot", **params)["data"])
        with open(os.path.join(self.artefacts, name + ".png"), "wb") as f:
            f.write(png)

    def window_width(self, width, mobile=False):
        """Lays the page out for a window `width` CSS pixels wide (900 high), as a phone does
        (the page's viewport tag honoured) when `mobile`; None restores the browser's own window."""
        if width is None:
            self.call("Emulation.clearDeviceMetricsOverride")
        else:
            self.call("Emulation.setDeviceMetricsOverride", width=width, height=900, deviceScaleFactor=1, mobile=mobile)

    def overflows(self):
        """What is wider than its room: the page against the window, anything in main (but its
        decorative glow, and what scrolls inside a box of its own) reaching past main's inner
        edge, each card or audit row whose content is wider than the box, and each table cell
        whose content spills into its neighbours. Empty when everything fits."""
        return self.js("""(() => {
            const out = [];
            const root = document.documentElement;
            if (root.scrollWidth > window.innerWidth) out.push(`page ${root.scrollWidth} px in a ${window.innerWidth} px window`);
            const main = document.querySelector('main');
            if (main) {
                const edge = main.getBoundingClientRect().left + main.clientLeft + main.clientWidth;
                const scrolls = e => ['auto', 'scroll'].includes(getComputedStyle(e).overflowX);
                for (const e of main.querySelectorAll('*')) {
                    if (e.closest('.bg-glow')) continue;
                    let inside = false;
                    for (let a = e.parentElement; a && a !== main && !inside; a = a.parentElement) inside = scrolls(a);
                    if (inside) continue;
                    const right = e.getBoundingClientRect().right;
                    if (right > edge + 1) out.push(`${e.tagName.toLowerCase()}.${e.className} ends at ${Math.round(right)} px, ` +
                                                  `main at ${Math.round(edge)} px: ` + e.innerText.slice(0, 60));
                }
            }
            for (const e of document.querySelectorAll('.card, .audit-row, td, th')) {
                if (e.scrollWidth > e.clientWidth + 1) {
                    out.push(`${e.tagName.toLowerCase()}.${e.className} ${e.scrollWidth} px in ${e.clientWidth} px: ` +
                             e.innerText.slice(0, 60));
                }
            }
            return out.slice(0, 12);
        })()""")

    def words_split_in_buttons(self):
        """Each button (and button-styled link) in main whose label has a word laid out on more
        than one line, as measured: the line boxes of a range over each word of its text. Empty
        when every label breaks only between words, if at all."""
        return self.js("""(() => {
            const out = [];
            const main = document.querySelector('main');
            if (!main) return out;
            for (const b of main.querySelectorAll('button, .btn')) {
                const walk = document.createTreeWalker(b, NodeFilter.SHOW_TEXT);
                for (let n = walk.nextNode(); n; n = walk.nextNode()) {
                    for (const m of n.data.matchAll(/\\S+/g)) {
                        const r = document.createRange();
                        r.setStart(n, m.index);
                        r.setEnd(n, m.index + m[0].length);
                        const tops = [];
                        for (const box of r.getClientRects()) {
                            if (box.width > 0 && !tops.some(t => Math.abs(t - box.top) < 2)) tops.push(box.top);
                        }
                        if (tops.length > 1) out.push(`"${b.textContent.trim()}": "${m[0]}" on ${tops.length} lines`);
                    }
                }
            }
            return out.slice(0, 12);
        })()""")

    def contrast(self, selector):
        """[text, contrast ratio] of each element matching `selector`: its text colour against
        what lies behind it (its own and its ancestors' backgrounds composed over white)."""
        return self.js("""(() => {
            const rgba = c => { const m = c.match(/[\\d.]+/g).map(Number); return [m[0], m[1], m[2], m.length > 3 ? m[3] : 1]; };
            const lum = ([r, g, b]) => {
                const f = v => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
                return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
            };
            return Array.from(document.querySelectorAll(%s)).map(e => {
                const layers = [];
                for (let n = e; n; n = n.parentElement) layers.unshift(rgba(getComputedStyle(n).backgroundColor));
                let bg = [255, 255, 255];
                for (const [r, g, b, a] of layers) bg = [r * a + bg[0] * (1 - a), g * a + bg[1] * (1 - a), b * a + bg[2] * (1 - a)];
                const [hi, lo] = [lum(rgba(getComputedStyle(e).color)), lum(bg)].sort((x, y) => y - x);
                return [e.innerText, Math.round((hi + 0.05) / (lo + 0.05) * 100) / 100];
            });
        })()""" % json.dumps(selector))

    def set_session(self, cookie):
        """Puts a session cookie ("name=value") into the browser for the front server's origin."""
        name, value = cookie.split("=", 1)
        # Chromium binds a cookie to its source port; without it the cookie would be port 80's.
        port = urlsplit(self.front).port or 80
        self.call("Network.setCookie", name=name, value=value, url=self.front + "/", httpOnly=True, sourcePort=port)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.profile, ignore_errors=True)


FAILURES = []


def failures():
    """The checks that failed so far."""
    return list(FAILURES)


def check(cond, what, detail=None):
    """Prints and records one check; `detail` (what was seen) is printed only when it failed."""
    print(("ok   " if cond else "FAIL ") + what + ("" if cond or detail is None else ": " + str(detail)), flush=True)
    if not cond:
        FAILURES.append(what)
