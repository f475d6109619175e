"""A loopback HTTP(S) peer for the client tests; prints its port on the first line.

Usage: peer.py [CERT KEY]   (with a certificate and key it speaks TLS)
"""
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import time

seen = 0
seen_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        global seen
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path != "/count":
            with seen_lock:
                seen += 1
        if path == "/count":
            self.answer(200, str(seen).encode())
        elif path.startswith("/status/"):
            code = int(path.split("/")[2])
            self.answer(code, f"status {code}".encode(), [("X-Test", "yes"), ("X-Test", "twice")])
        elif path == "/redirect":
            self.answer(302, b"moved", [("Location", "/echo")])
        elif path == "/vanish":
            # Takes the request, then drops the connection without a byte of answer, as a
            # server that dies after running it would.
            self.close_connection = True
        elif path == "/die":
            # Takes the request, then the process is killed before it answers: its connections
            # close and a new one is refused (the listener goes first, so that is certain).
            self.server.socket.close()
            os.kill(os.getpid(), signal.SIGKILL)
        elif path.startswith("/hang"):
            time.sleep(30)
        elif path.startswith("/big/"):
            self.answer(200, b"x" * int(path.split("/")[2]))
        else:
            doc = {
                "method": self.command,
                "path": path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
                "peer_port": self.client_address[1],
            }
            self.answer(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.handle_error = lambda request, address: None  # clients that hang up are expected
    if len(sys.argv) == 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
