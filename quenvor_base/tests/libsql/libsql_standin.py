"""A loopback stand-in for a remote libSQL server: Hrana over HTTP ("/v2/pipeline") over a
SQLite file. Usage: libsql_standin.py DB_PATH TOKEN [MODE] [delay-ms=N]. Prints its port on the
first line of standard output and nothing after it.

Each stream is a connection of its own, kept between requests by a baton that changes with
every answer, as real servers do; "close" ends it (rolling back what it left open).

For tests and benchmarks (no real server has these): "delay-ms=N" holds every pipeline call N
ms (to the microsecond, not the tenth of a millisecond more a plain sleep gives) before running
it, a simulated network; "GET /stats" answers {"http_requests": pipeline calls
answered, "statements": statements run, batch steps included}."""

import base64
import http.client
import json
import secrets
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
MODE = next((a for a in sys.argv[3:] if not a.startswith("delay-ms=")), "")
DELAY_S = next((int(a[9:]) for a in sys.argv[3:] if a.startswith("delay-ms=")), 0) / 1000.0

counts = {"http_requests": 0, "statements": 0}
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
        self.conn = sqlite3.connect(DB_PATH, isolation_level=None, check_same_thread=False, timeout=5.0)
        self.lock = threading.Lock()
        self.sqls = {}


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
        return {"type": "float", "value": v}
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
        cur = conn.execute(statement_text(stream, stmt), args)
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
            conn.execute(s)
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


def run_batch(stream, batch):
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
            results.append(execute(stream, step["stmt"]))
            errors.append(None)
            ok[i] = True
        except SqlFailure as f:
            results.append(None)
            errors.append(f.error)
            err[i] = True
    return {"step_results": results, "step_errors": errors}


def handle_request(stream, req):
    t = req["type"]
    try:
        if t == "execute":
            return {"type": "ok", "response": {"type": "execute", "result": execute(stream, req["stmt"])}}
        if t == "batch":
            return {"type": "ok", "response": {"type": "batch", "result": run_batch(stream, req["batch"])}}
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
                self.answer(200, dict(counts))
        else:
            self.answer(404, None)

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length)
        count("http_requests")
        if DELAY_S:
            hold(DELAY_S)
        if TOKEN and self.headers.get("authorization") != "Bearer " + TOKEN:
            self.answer(401, {"error": "Unauthorized"})
            return
        if self.path != "/v2/pipeline":
            self.answer(404, None)
            return
        try:
            body = json.loads(raw)
            baton = body.get("baton")
            requests = body["requests"]
        except (ValueError, KeyError, TypeError):
            self.answer(400, {"error": "invalid request body"})
            return
        with streams_lock:
            stream = streams.pop(baton, None) if baton is not None else Stream()
        if stream is None:
            self.answer(400, {"error": "invalid baton"})
            return
        results, closed = [], False
        with stream.lock:
            for req in requests:
                if closed:
                    results.append({"type": "error", "error": {"message": "stream closed", "code": "STREAM_CLOSED"}})
                    continue
                results.append(handle_request(stream, req))
                if req.get("type") == "close":
                    closed = True
        new_baton = None
        if closed:
            stream.conn.close()
        else:
            new_baton = secrets.token_urlsafe(16)
            with streams_lock:
                streams[new_baton] = stream
        body = {"baton": new_baton, "base_url": None, "results": results}
        if MODE == "no-results":
            del body["results"]
        for r in results if MODE.startswith("batch-") else []:
            outcome = r.get("response", {}).get("result")
            if r.get("response", {}).get("type") != "batch":
                continue
            if MODE == "batch-short":
                outcome["step_results"].pop()
                outcome["step_errors"].pop()
            elif MODE == "batch-all-skipped":
                n = len(outcome["step_results"])
                outcome["step_results"], outcome["step_errors"] = [None] * n, [None] * n
            elif MODE == "batch-both":
                outcome["step_errors"][0] = {"message": "both", "code": "SQLITE_ERROR"}
        for r in results if MODE in ("bad-integer", "short-row") else []:
            result = r.get("response", {}).get("result")
            if result and result["rows"]:
                if MODE == "bad-integer":
                    result["rows"][0][0] = {"type": "integer", "value": "12x"}
                else:
                    result["rows"][0].pop()
        self.answer(200, body)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    sys.stdout = sys.stderr
    server.serve_forever()


if __name__ == "__main__":
    main()
