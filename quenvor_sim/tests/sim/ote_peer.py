#!/usr/bin/env python3
"""Loopback stand-in for the market operator's chart data. Usage: ote_peer.py DIR. Answers
GET .../@@chart-data?date=D with DIR/D.json (status 200), or 404 when there is no such file;
DIR/D.status overrides the status. Appends every requested date to DIR/requests.log. Prints its
port, then serves until killed."""
import os
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        date = urllib.parse.parse_qs(url.query).get("date", [""])[0]
        with open(os.path.join(DIR, "requests.log"), "a") as log:
            log.write(url.path + "?" + url.query + " accept=" + str(self.headers.get("accept")) + "\n")
        body, status = b"", 404
        path = os.path.join(DIR, date + ".json")
        if url.path == "/cs/kratkodobe-trhy/elektrina/denni-trh/@@chart-data" and os.path.exists(path):
            body, status = open(path, "rb").read(), 200
        if os.path.exists(os.path.join(DIR, date + ".status")):
            status = int(open(os.path.join(DIR, date + ".status")).read())
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
