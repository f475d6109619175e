"""A loopback stand-in for a remote libSQL server: Hrana over HTTP ("/v2/pipeline") over a
SQLite file. Usage: libsql_standin.py DB_PATH TOKEN [MODE] [delay-ms=N] [expire-s=S] [busy-ms=B] [port=P].
Prints its port (P when given, as for a restart on the same file) on the first line of standard
output and nothing after it.

Each stream is a connection of its own, kept between requests by a baton that changes with
every answer and is taken once, as real servers do; "close" ends it (rolling back what it left
open), and so does a pause: a stream idle for S seconds (10, as on real servers) is closed, and a
request with its baton, or with a baton already used, is answered HTTP 400 "STREAM_EXPIRED"
without running anything. A request whose body cannot be read (a float value that is not a
number, say) is answered 400 before anything of it runs. Floats that are not finite are written
as null, as real servers write them.

For tests and benchmarks (no real server has these): "delay-ms=N" holds every pipeline call N
ms (to the microsecond, not the tenth of a millisecond more a plain sleep gives) before running
it, a simulated network; "busy-ms=B" cuts every wait for a lock a client asks for ("PRAGMA
busy_timeout") to B ms, so a test of a lock held past that wait need not last 5 s; "GET /stats" answers {"http_requests": pipeline calls answered,
"statements": statements run, batch steps included, "rows": result rows sent, "streams": streams
open}; "POST /control"
with {"fault": F, "match": TEXT, "count": N, "seconds": S} arms a fault for the next N pipeline
calls whose body holds TEXT (every call for an empty TEXT; a list of texts: all of them), and
{"clear": true} disarms them all:
  "drop"          run the call, then close the connection without a byte of answer
  "kill"          run the call, then the process is killed (SIGKILL) before it answers: its
                  connections close, new ones are refused until it is started again
  "hold"          run the call, then answer only after S seconds (past the client's time-out)
  "no-results"    answer without "results"; "bad-base-url": with a base_url that is no text
  "batch-short"   a batch's outcomes one too few; "batch-both": its first step both ok and failed
  "fail-commit"   a COMMIT step fails with SQLITE_BUSY without running (its transaction stays
                  open, as after a COMMIT SQLite refused)
  "refuse"        answer 400 without running the call"""

import base64
import http.client
import json
import math
import os
import re
import secrets
import signal
import socket
import sqlite3
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DB_PATH = sys.argv[1]
TOKEN = sys.argv[2] if len(sys.argv) > 2 else ""
# Tests of the client's answer checks: "no-results", "bad-integer" or "short-row" spoil every
# answer in that way; "batch-short" (one outcome too few), "batch-all-skipped" (every step
# reported skipped) and "batch-both" (the first step with a result and an error) every batch.
MODE = next((a for a in sys.argv[3:] if "=" not in a), "")
DELAY_S = next((int(a[9:]) for a in sys.argv[3:] if a.startswith("delay-ms=")), 0) / 1000.0
EXPIRE_S = next((float(a[9:]) for a in sys.argv[3:] if a.startswith("expire-s=")), 10.0)
BUSY_MS = next((int(a[8:]) for a in sys.argv[3:] if a.startswith("busy-ms=")), None)
PORT = next((int(a[5:]) for a in sys.argv[3:] if a.startswith("port=")), 0)
BUSY_PRAGMA = re.compile(r"^(\s*PRAGMA\s+busy_timeout\s*=\s*)(\d+)", re.IGNORECASE)


def capped(sql):
    """The statement with its lock wait cut to busy-ms, when one is given."""
    if BUSY_MS is None:
        return sql
    return BUSY_PRAGMA.sub(lambda m: m.group(1) + str(min(int(m.group(2)), BUSY_MS)), sql)


EXPIRED = {"message": "The stream has expired due to inactivity", "code": "STREAM_EXPIRED"}

counts = {"http_requests": 0, "statements": 0, "rows": 0}
counts_lock = threading.Lock()


def count(key, n=1):
    with counts_lock:
        counts[key] += n

streams = {}
streams_lock = threading.Lock()


def hold(seconds):
    """Waits `seconds` to the microsecond: sleeps most of it and spins the rest, since a plain
    sleep oversleeps by a tenth of a millisecond or more, which would not be the delay asked."""
    deadline = time.perf_counter() + seconds
    if seconds > 0.0003:
        time.sleep(seconds - 0.0003)
    while time.perf_counter() < deadline:
        pass


class Headers(dict):
    """A request's headers by lower-case name (the first of repeated ones); `get` and `in` take
    any case, as the email message http.server builds does."""

    def get(self, name, default=None):
        return dict.get(self, name.lower(), default)

    def __getitem__(self, name):
        return dict.get(self, name.lower())

    def __contains__(self, name):
        return dict.__contains__(self, name.lower())


def parse_headers(fp, _class=None):
    # http.server's own parser runs the email package over every request, some 50 us a call
    # here, for the two headers the stand-in reads.
    headers = Headers()
    for line in http.client._read_headers(fp):
        name, sep, value = line.decode("iso-8859-1").partition(":")
        if sep:
            headers.setdefault(name.strip().lower(), value.strip())
    return headers


http.client.parse_headers = parse_headers


class Stream:
    def __init__(self):
        self.conn = sqlite3.connect(DB_PATH, isolation_level=None, check_same_thread=False,
                                    timeout=5.0 if BUSY_MS is None else min(5.0, BUSY_MS / 1000.0))
        self.lock = threading.Lock()
        self.sqls = {}
        self.idle_since = time.monotonic()


def reap_idle_streams():
    """Closes streams idle for EXPIRE_S (their open transactions roll back), as real servers do."""
    while True:
        time.sleep(min(0.25, EXPIRE_S / 4))
        now = time.monotonic()
        with streams_lock:
            expired = [b for b, st in streams.items() if now - st.idle_since >= EXPIRE_S]
            gone = [streams.pop(b) for b in expired]
        for st in gone:
            with st.lock:
                st.conn.close()


faults = []  # armed: {"fault", "match", "count", "seconds"}
faults_lock = threading.Lock()


def take_fault(raw):
    with faults_lock:
        for f in faults:
            texts = f["match"] if isinstance(f["match"], list) else [f["match"]]
            if f["count"] > 0 and all(t.encode() in raw for t in texts):
                f["count"] -= 1
                return dict(f)
    return None


class BadRequest(Exception):
    pass


def check_value(v):
    """A value as a real server reads it: anything else refuses the whole request."""
    t = v.get("type") if isinstance(v, dict) else None
    if t == "null":
        return
    if t == "integer" and isinstance(v.get("value"), str):
        int(v["value"])
        return
    if t == "float" and isinstance(v.get("value"), (int, float)) and not isinstance(v.get("value"), bool):
        return
    if t == "text" and isinstance(v.get("value"), str):
        return
    if t == "blob" and isinstance(v.get("base64"), str):
        return
    raise BadRequest("invalid value " + json.dumps(v))


def check_requests(requests):
    for req in requests:
        stmts = []
        if req.get("type") == "execute":
            stmts = [req["stmt"]]
        elif req.get("type") == "batch":
            stmts = [step["stmt"] for step in req["batch"]["steps"]]
        for stmt in stmts:
            for a in stmt.get("args") or []:
                check_value(a)


def decode_value(v):
    t = v["type"]
    if t == "null":
        return None
    if t == "integer":
        return int(v["value"])
    if t == "float":
        return float(v["value"])
    if t == "text":
        return v["value"]
    if t == "blob":
        text = v["base64"]
        return base64.b64decode(text + "=" * (-len(text) % 4))
    raise ValueError("unknown value type")


def encode_value(v):
    if v is None:
        return {"type": "null"}
    if isinstance(v, int):
        return {"type": "integer", "value": str(v)}
    if isinstance(v, float):
        return {"type": "float", "value": v if math.isfinite(v) else None}
    if isinstance(v, str):
        return {"type": "text", "value": v}
    return {"type": "blob", "base64": base64.b64encode(v).decode().rstrip("=")}


class SqlFailure(Exception):
    def __init__(self, error):
        super().__init__(str(error))
        self.error = error


def sql_error(e):
    code = getattr(e, "sqlite_errorname", None) or "SQLITE_ERROR"
    return {"message": "SQLite error: " + str(e), "code": code}


def statement_text(stream, stmt):
    if "sql" in stmt and stmt["sql"] is not None:
        return stmt["sql"]
    if stmt.get("sql_id") in stream.sqls:
        return stream.sqls[stmt["sql_id"]]
    raise SqlFailure({"message": "statement has neither sql nor a stored sql_id", "code": "SQL_NOT_FOUND"})


def execute(stream, stmt):
    count("statements")
    conn = stream.conn
    args = [decode_value(a) for a in stmt.get("args") or []]
    if stmt.get("named_args"):
        raise SqlFailure({"message": "named arguments are not supported", "code": "ARGS_INVALID"})
    before = conn.total_changes
    try:
        cur = conn.execute(capped(statement_text(stream, stmt)), args)
        rows = cur.fetchall() if cur.description is not None else []
        cols = [{"name": d[0], "decltype": None} for d in (cur.description or [])]
        changed = 0
        if conn.total_changes != before:
            # A plain write's count is the cursor's (SQLite's changes()); RETURNING ones ask.
            if cur.description is None and cur.rowcount >= 0:
                changed = cur.rowcount
            else:
                changed = conn.execute("SELECT changes()").fetchone()[0]
        rowid = cur.lastrowid
    except sqlite3.Error as e:
        raise SqlFailure(sql_error(e))
    if stmt.get("want_rows", True):
        count("rows", len(rows))
    return {
        "cols": cols,
        "rows": [[encode_value(v) for v in row] for row in rows] if stmt.get("want_rows", True) else [],
        "affected_row_count": changed,
        "last_insert_rowid": str(rowid) if rowid else None,
    }


def split_statements(sql):
    out, buf = [], ""
    for ch in sql:
        buf += ch
        if ch == ";" and sqlite3.complete_statement(buf):
            out.append(buf)
            buf = ""
    if buf.strip() and sqlite3.complete_statement(buf + ";"):
        out.append(buf)
    return out


def run_sequence(conn, sql):
    for s in split_statements(sql):
        if not s.strip().strip(";").strip():
            continue
        count("statements")
        try:
            conn.execute(capped(s))
        except sqlite3.Error as e:
            raise SqlFailure(sql_error(e))
        except sqlite3.Warning:
            continue


def condition_holds(cond, ok, err, conn):
    t = cond["type"]
    if t == "ok":
        return ok[cond["step"]]
    if t == "error":
        return err[cond["step"]]
    if t == "not":
        return not condition_holds(cond["cond"], ok, err, conn)
    if t == "and":
        return all(condition_holds(c, ok, err, conn) for c in cond["conds"])
    if t == "or":
        return any(condition_holds(c, ok, err, conn) for c in cond["conds"])
    if t == "is_autocommit":
        return conn.in_transaction is False
    raise ValueError("unknown condition")


def run_batch(stream, batch, fault=None):
    conn = stream.conn
    steps = batch["steps"]
    ok, err = [False] * len(steps), [False] * len(steps)
    results, errors = [], []
    for i, step in enumerate(steps):
        cond = step.get("condition")
        if cond is not None and not condition_holds(cond, ok, err, conn):
            results.append(None)
            errors.append(None)
            continue
        try:
            if fault == "fail-commit" and step["stmt"].get("sql", "").strip().upper() == "COMMIT":
                raise SqlFailure({"message": "SQLite error: database is locked", "code": "SQLITE_BUSY"})
            results.append(execute(stream, step["stmt"]))
            errors.append(None)
            ok[i] = True
        except SqlFailure as f:
            results.append(None)
            errors.append(f.error)
            err[i] = True
    return {"step_results": results, "step_errors": errors}


def handle_request(stream, req, fault=None):
    t = req["type"]
    try:
        if t == "execute":
            return {"type": "ok", "response": {"type": "execute", "result": execute(stream, req["stmt"])}}
        if t == "batch":
            return {"type": "ok", "response": {"type": "batch", "result": run_batch(stream, req["batch"], fault)}}
        if t == "store_sql":
            stream.sqls[req["sql_id"]] = req["sql"]
            return {"type": "ok", "response": {"type": "store_sql"}}
        if t == "close_sql":
            stream.sqls.pop(req["sql_id"], None)
            return {"type": "ok", "response": {"type": "close_sql"}}
        if t == "sequence":
            run_sequence(stream.conn, req["sql"])
            return {"type": "ok", "response": {"type": "sequence"}}
        if t == "get_autocommit":
            return {"type": "ok", "response": {"type": "get_autocommit", "is_autocommit": not stream.conn.in_transaction}}
        if t == "close":
            return {"type": "ok", "response": {"type": "close"}}
    except SqlFailure as f:
        return {"type": "error", "error": f.error}
    return {"type": "error", "error": {"message": "unsupported request " + t, "code": "UNSUPPORTED"}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        # Headers and body in one write: a second small write would wait for a delayed ACK.
        self._headers_buffer.append(b"\r\n" + data)
        self.flush_headers()

    def do_GET(self):
        if self.path == "/v2":
            self.answer(200, None)
        elif self.path == "/stats":
            with counts_lock:
                out = dict(counts)
            with streams_lock:
                out["streams"] = len(streams)
            self.answer(200, out)
        else:
            self.answer(404, None)

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length)
        if self.path == "/control":
            f = json.loads(raw)
            with faults_lock:
                if f.get("clear"):
                    faults.clear()
                    self.answer(200, {})
                    return
                faults.append({"fault": f["fault"], "match": f.get("match", ""), "count": f.get("count", 1),
                               "seconds": f.get("seconds", 0)})
            self.answer(200, {})
            return
        count("http_requests")
        if DELAY_S:
            hold(DELAY_S)
        if TOKEN and self.headers.get("authorization") != "Bearer " + TOKEN:
            self.answer(401, {"error": "Unauthorized"})
            return
        if self.path != "/v2/pipeline":
            self.answer(404, None)
            return
        fault = take_fault(raw)
        kind = fault["fault"] if fault else MODE
        try:
            body = json.loads(raw)
            baton = body.get("baton")
            requests = body["requests"]
            check_requests(requests)
        except (ValueError, KeyError, TypeError, AttributeError, BadRequest) as e:
            self.answer(400, {"message": "invalid request body: " + str(e), "code": "HTTP_PARSE_ERROR"})
            return
        if kind == "refuse":
            self.answer(400, {"message": "request refused", "code": "HTTP_PARSE_ERROR"})
            return
        with streams_lock:
            stream = streams.pop(baton, None) if baton is not None else Stream()
        if stream is None:
            self.answer(400, EXPIRED)
            return
        results, closed = [], False
        with stream.lock:
            for req in requests:
                if closed:
                    results.append({"type": "error", "error": {"message": "stream closed", "code": "STREAM_CLOSED"}})
                    continue
                results.append(handle_request(stream, req, kind))
                if req.get("type") == "close":
                    closed = True
        new_baton = None
        if closed:
            stream.conn.close()
        else:
            new_baton = secrets.token_urlsafe(16)
            stream.idle_since = time.monotonic()
            with streams_lock:
                streams[new_baton] = stream
        body = {"baton": new_baton, "base_url": None, "results": results}
        if kind == "no-results":
            del body["results"]
        if kind == "bad-base-url":
            body["base_url"] = 42
        for r in results if kind.startswith("batch-") else []:
            outcome = r.get("response", {}).get("result")
            if r.get("response", {}).get("type") != "batch":
                continue
            if kind == "batch-short":
                outcome["step_results"].pop()
                outcome["step_errors"].pop()
            elif kind == "batch-all-skipped":
                n = len(outcome["step_results"])
                outcome["step_results"], outcome["step_errors"] = [None] * n, [None] * n
            elif kind == "batch-both":
                outcome["step_errors"][0] = {"message": "both", "code": "SQLITE_ERROR"}
        for r in results if kind in ("bad-integer", "short-row") else []:
            result = r.get("response", {}).get("result")
            if result and result["rows"]:
                if kind == "bad-integer":
                    result["rows"][0][0] = {"type": "integer", "value": "12x"}
                else:
                    result["rows"][0].pop()
        if kind == "drop":
            self.close_connection = True
            return
        if kind == "kill":
            # The listener first: a connect right after the connection closes is refused then,
            # not left to the order in which the kernel closes a dead process's sockets.
            self.server.socket.close()
            os.kill(os.getpid(), signal.SIGKILL)
        if kind == "hold":
            time.sleep(fault["seconds"])
        try:
            self.answer(200, body)
        except OSError:
            pass  # the client gave up waiting


def main():
    server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    server.daemon_threads = True
    threading.Thread(target=reap_idle_streams, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdout = sys.stderr
    server.serve_forever()


if __name__ == "__main__":
    main()
