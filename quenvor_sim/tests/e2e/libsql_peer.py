#!/usr/bin/env python3
"""Loopback stand-in for a remote libSQL server: Hrana over HTTP ("/v2/pipeline") over a SQLite
file. Usage: libsql_peer.py DB_FILE TOKEN. Prints the port it listens on, then serves until
killed. Answers 401 when the bearer token differs."""
import base64
import json
import sqlite3
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DB, TOKEN = sys.argv[1], sys.argv[2]


def encode(v):
    if v is None:
        return {"type": "null"}
    if isinstance(v, int):
        return {"type": "integer", "value": str(v)}
    if isinstance(v, float):
        return {"type": "float", "value": v}
    if isinstance(v, bytes):
        return {"type": "blob", "base64": base64.b64encode(v).decode()}
    return {"type": "text", "value": v}


def decode(a):
    t = a["type"]
    if t == "null":
        return None
    if t == "integer":
        return int(a["value"])
    if t == "float":
        return float(a["value"])
    if t == "blob":
        return base64.b64decode(a["base64"])
    return a["value"]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        if self.path != "/v2/pipeline":
            self.send_error(404)
            return
        if self.headers.get("authorization") != "Bearer " + TOKEN:
            self.send_response(401)
            self.send_header("content-length", "0")
            self.end_headers()
            return
        body = json.loads(self.rfile.read(int(self.headers["content-length"])))
        results = []
        con = sqlite3.connect(DB)
        for req in body["requests"]:
            if req["type"] == "close":
                results.append({"type": "ok", "response": {"type": "close"}})
                continue
            stmt = req["stmt"]
            try:
                cur = con.execute(stmt["sql"], [decode(a) for a in stmt.get("args", [])])
                rows = cur.fetchall()
                cols = [{"name": d[0], "decltype": None} for d in (cur.description or [])]
                results.append({"type": "ok", "response": {"type": "execute", "result": {
                    "cols": cols, "rows": [[encode(v) for v in r] for r in rows],
                    "affected_row_count": 0, "last_insert_rowid": None}}})
            except sqlite3.Error as e:
                results.append({"type": "error", "error": {"message": str(e), "code": "SQLITE_ERROR"}})
        con.close()
        out = json.dumps({"baton": None, "base_url": None, "results": results}).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
