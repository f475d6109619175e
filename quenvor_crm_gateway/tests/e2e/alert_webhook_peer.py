"""Chat-webhook peer for the alert tests (python3 standard library).

Usage: alert_webhook_peer.py OUT_DIR. Prints its port. Each POST's body is appended as one
line to OUT_DIR/requests; the answer follows OUT_DIR/mode ("200", "204", "400", "500" or
"hang"; 200 when missing), after the seconds in OUT_DIR/delay when that file exists.
"""
import http.server
import os
import sys
import time

out_dir = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        with open(os.path.join(out_dir, "requests"), "ab") as f:
            f.write(self.path.encode() + b" " + self.headers.get("content-type", "").encode() + b" " + body + b"\n")
        try:
            with open(os.path.join(out_dir, "mode")) as f:
                mode = f.read().strip()
        except OSError:
            mode = "200"
        try:
            with open(os.path.join(out_dir, "delay")) as f:
                time.sleep(float(f.read().strip()))
        except OSError:
            pass
        if mode == "hang":
            time.sleep(60)
            return
        self.send_response(int(mode))
        self.send_header("content-length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
