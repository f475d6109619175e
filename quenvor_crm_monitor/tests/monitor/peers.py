#!/usr/bin/env python3
"""Loopback stand-ins for the monitor agent's peers in tests.

  peers.py gateway --port P --store FILE --api-key KEY --site-id N [--claim-code C --monitor-id M]
                   [--deployment FILE] [--fail-telemetry] [--telemetry-delay-ms MS]
  peers.py node --port P --credential-file FILE
  peers.py ha --port P --token TOKEN
  peers.py scripted --port P --script FILE

Each prints "PORT <n>" once it listens. The gateway speaks the agent's routes under /api/v1
(enrollment claim, heartbeat, telemetry, deployment claim and events) with the gateway's
answers, checks the bearer key, and keeps what it took in --store (JSON) so that a restart on
the same port continues (telemetry_posts, the count of telemetry requests, restarts at 0); its
telemetry intake is idempotent on (site_id, observed_at). GET
/_test/state on any peer shows what it received.
"""
import argparse
import json
import os
import re
import secrets
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


def uuid7():
    ms = int(time.time() * 1000)
    rand = secrets.token_bytes(10)
    b = ms.to_bytes(6, "big") + bytes([0x70 | (rand[0] & 0x0F), rand[1], 0x80 | (rand[2] & 0x3F)]) + rand[3:10]
    h = b.hex()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


UUID7 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
LEGAL = {
    "received": {"staged", "staged_only", "rejected", "failed"},
    "staged": {"applying", "staged_only", "failed"},
    "applying": {"verifying", "rolling_back", "failed"},
    "verifying": {"succeeded", "rolling_back", "failed"},
    "rolling_back": {"rolled_back", "failed"},
}
NEEDS_TARGET_HASH = {"staged", "staged_only", "applying", "verifying", "succeeded"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out as separate writes

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("content-length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, payload=None, headers=()):
        data = b"" if payload is None else (payload if isinstance(payload, bytes) else json.dumps(payload).encode())
        self.send_response(status)
        if payload is not None:
            self.send_header("content-type", "application/json")
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, code, message):
        self.send(status, {"error": {"code": code, "message": message, "request_id": "req_" + secrets.token_hex(16)}})

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")


# ---- gateway ----

class Gateway(Handler):
    args = None
    store = None

    @classmethod
    def save(cls):
        # Everything but the telemetry, which a journal beside it keeps (appended per reading).
        small = {k: v for k, v in cls.store.items() if k not in ("telemetry", "telemetry_keys")}
        tmp = cls.args.store + ".tmp"
        with open(tmp, "w") as f:
            json.dump(small, f)
        os.replace(tmp, cls.args.store)

    @classmethod
    def journal(cls, req):
        with open(cls.args.store + ".telemetry.jsonl", "a") as f:
            f.write(json.dumps(req) + "\n")

    def authorized(self):
        auth = self.headers.get("authorization", "")
        if not auth.startswith("Bearer "):
            self.error(401, "unauthorized", "Authentication required")
            return False
        if not secrets.compare_digest(auth[7:], self.store["api_key"]):
            self.error(401, "unauthorized", "Invalid monitor credentials")
            return False
        return True

    def route(self, method):
        path = self.path.split("?")[0]
        body = self.body()
        with LOCK:
            if method == "GET" and path == "/_test/state":
                view = {k: v for k, v in self.store.items() if k != "telemetry_keys"}
                return self.send(200, view)
            if method != "POST" or not path.startswith("/api/v1/"):
                return self.error(404, "not_found", "not found")
            path = path[len("/api/v1"):]
            if path == "/enrollment/claim":
                return self.claim(body)
            if not self.authorized():
                return
            if path == "/heartbeat":
                return self.heartbeat(body)
            if path == "/telemetry":
                return self.telemetry(body)
            if path == "/deployments/claim":
                return self.deployment_claim()
            m = re.fullmatch(r"/deployments/([^/]+)/events", path)
            if m:
                return self.event(m.group(1), body)
            return self.error(404, "not_found", "not found")

    def read(self, body):
        if self.headers.get("content-type") != "application/json":
            self.error(400, "invalid_request_body", "Expected request with `Content-Type: application/json`")
            return None
        try:
            return json.loads(body)
        except ValueError as e:
            self.error(400, "invalid_request_body", str(e))
            return None

    def claim(self, body):
        req = self.read(body)
        if req is None:
            return
        code = str(req.get("claim_code", "")).strip()
        if not code:
            return self.error(400, "invalid_claim_code", "claim_code is required")
        self.store["claim_requests"].append(req)
        if self.args.claim_code is None or code != self.args.claim_code or self.store["claim_consumed"]:
            self.save()
            return self.error(404, "not_found", "not found")
        self.store["claim_consumed"] = True
        self.save()
        self.send(201, {"site_id": self.args.site_id, "monitor_id": self.args.monitor_id,
                        "node_id": uuid7(), "api_key": self.store["api_key"]})

    def heartbeat(self, body):
        req = self.read(body)
        if req is None:
            return
        if req.get("site_id") != self.args.site_id:
            return self.error(401, "unauthorized", "Invalid monitor credentials")
        self.store["heartbeats"].append(req)
        self.save()
        now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
        self.send(200, {"status": "ok", "server_time": now, "next_heartbeat_after_seconds": 30})

    def telemetry(self, body):
        req = self.read(body)
        if req is None:
            return
        if self.args.telemetry_delay_ms:
            time.sleep(self.args.telemetry_delay_ms / 1000)
        if self.args.fail_telemetry:
            return self.error(503, "database_unavailable", "failed to store telemetry")
        if req.get("site_id") != self.args.site_id:
            return self.error(403, "monitor_site_mismatch", "monitor not enrolled for site")
        self.store["telemetry_posts"] += 1
        key = f'{req["site_id"]}|{req["observed_at"]}'
        if key not in self.store["telemetry_keys"]:
            self.store["telemetry_keys"][key] = True
            self.store["telemetry"].append(req)
            self.journal(req)
        self.send(201, {"status": "ok", "telemetry_id": len(self.store["telemetry"]), "site_id": req["site_id"],
                        "device_id": None, "observed_at": req["observed_at"]})

    def deployment_claim(self):
        self.store["claims"] += 1
        d = self.store.get("deployment")
        if d is None or d["latest"] not in ("issued", "received"):
            self.save()
            return self.send(204)
        if d["latest"] == "issued":
            d["latest"] = "received"
            d["events"].append({"event_type": "received", "source": "node"})
        self.save()
        self.send(200, {"deployment": d["bundle"]})

    def event(self, intent_id, body):
        try:
            req = json.loads(body)
            assert set(req) == {"event_id", "event_type", "reported_profile_sha256", "failure_code", "detail"}
        except Exception as e:  # noqa: BLE001
            return self.error(400, "invalid_request_body", str(e))
        d = self.store.get("deployment")
        if d is None or d["bundle"]["signed_intent"]["payload"]["intent_id"] != intent_id:
            return self.error(404, "not_found", "not found")
        if not UUID7.match(req["event_id"]):
            return self.error(400, "invalid_request", "event_id must be a canonical UUIDv7")
        payload = d["bundle"]["signed_intent"]["payload"]
        if req["event_type"] in NEEDS_TARGET_HASH and req["reported_profile_sha256"] != payload["profile_sha256"]:
            return self.error(400, "invalid_request", "reported profile hash does not match the authorized deployment outcome")
        for e in d["events"]:
            if e.get("report", {}).get("event_id") == req["event_id"]:
                if e["report"] == req:
                    return self.send(200, {"event_id": req["event_id"], "duplicate": True})
                return self.error(409, "conflict", "event_id was already used for a different event")
        if req["event_type"] not in LEGAL.get(d["latest"], set()):
            return self.error(409, "conflict", f'illegal deployment transition from {d["latest"]} to {req["event_type"]}')
        d["latest"] = req["event_type"]
        d["events"].append({"event_type": req["event_type"], "source": "node", "report": req})
        self.save()
        self.send(200, {"event_id": req["event_id"], "duplicate": False})


# ---- node ----

class Node(Handler):
    credential = None
    state = {"bundles": [], "pending": [], "acked": [], "management_calls": 0, "credential_failures": 0,
             "public_calls_with_credential": 0}

    def credential_ok(self):
        if self.headers.get("x-quenvor-monitor-credential") != self.credential:
            self.state["credential_failures"] += 1
            self.send(401, {"error": "bad credential"})
            return False
        return True

    def route(self, method):
        path = self.path.split("?")[0]
        body = self.body()
        with LOCK:
            if path == "/_test/state":
                return self.send(200, self.state)
            if path in ("/api/health", "/api/state", "/api/settings"):
                if self.headers.get("x-quenvor-monitor-credential") is not None:
                    self.state["public_calls_with_credential"] += 1
                if path == "/api/health":
                    return self.send(200, {"version": "2.3.4", "status": "ok"})
                if path == "/api/state":
                    return self.send(200, {"battery_state": {"soc_percent": 55.5}, "solar_power": 3200,
                                           "house_load": 900.25, "grid_power": -2300, "operation_mode": "self_use",
                                           "export_limit_w": 4000, "export_control_state": "within_limit",
                                           "export_control_margin_w": 1700})
                return self.send(200, {"control": {"max_export_power_w": 5000}})
            if not self.credential_ok():
                return
            if path == "/api/internal/crm-monitor/status":
                self.state["management_calls"] += 1
                return self.send(200, {"managed": True})
            if method == "POST" and path == "/api/internal/managed-profile/intents":
                bundle = json.loads(body)
                self.state["bundles"].append(bundle)
                payload = bundle["signed_intent"]["payload"]
                intent = payload["intent_id"]
                for t in ("staged", "applying", "verifying", "succeeded"):
                    self.state["pending"].append({"intent_id": intent, "report": {
                        "event_id": uuid7(), "event_type": t, "reported_profile_sha256": payload["profile_sha256"],
                        "detail": {"step": t, "at": {"z": 1, "a": 2}}}})
                return self.send(200, {"intent_id": intent, "accepted": True, "replayed": False, "status": "staged"})
            if method == "GET" and path == "/api/internal/managed-profile/events":
                return self.send(200, {"events": self.state["pending"]})
            if method == "POST" and path == "/api/internal/managed-profile/events/ack":
                event_id = json.loads(body)["event_id"]
                self.state["pending"] = [e for e in self.state["pending"] if e["report"]["event_id"] != event_id]
                self.state["acked"].append(event_id)
                return self.send(200, {})
            return self.send(404, {"error": "not found"})


# ---- scripted answers, for the clients' own tests ----

class Scripted(Handler):
    """Answers each path from --script (JSON: {"/path": [status, body-text, delay-seconds]}) and
    records every request's method, path and headers."""
    script = {}
    seen = []

    def route(self, method):
        body = self.body()
        path = self.path
        if path == "/_test/state":
            with LOCK:
                return self.send(200, {"requests": self.seen})
        with LOCK:
            self.seen.append({"method": method, "path": path, "body": body.decode("utf-8", "replace"),
                              # header bytes as sent (the server decodes them as latin-1)
                              "headers": {k.lower(): v.encode("latin-1").decode("utf-8", "replace")
                                          for k, v in self.headers.items()}})
        status, text, delay = self.script.get(path) or [404, "", 0]
        if delay:
            time.sleep(delay)
        data = text.encode()
        self.send_response(status)
        if status not in (204, 304):
            self.send_header("content-length", str(len(data)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(data)


# ---- Home Assistant ----

class Ha(Handler):
    token = None
    state = {"probes": 0, "refused": 0}

    def route(self, method):
        with LOCK:
            if self.path == "/_test/state":
                return self.send(200, self.state)
            self.body()
            if self.headers.get("authorization") != "Bearer " + self.token:
                self.state["refused"] += 1
                return self.send(401, {"message": "Unauthorized"})
            self.state["probes"] += 1
            return self.send(200, {"message": "API running."})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=["gateway", "node", "ha", "scripted"])
    p.add_argument("--script")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--store")
    p.add_argument("--api-key")
    p.add_argument("--site-id", type=int, default=1)
    p.add_argument("--monitor-id", type=int, default=7)
    p.add_argument("--claim-code")
    p.add_argument("--deployment")
    p.add_argument("--fail-telemetry", action="store_true")
    p.add_argument("--telemetry-delay-ms", type=int, default=0)
    p.add_argument("--credential-file")
    p.add_argument("--token")
    a = p.parse_args()
    if a.kind == "gateway":
        Gateway.args = a
        if os.path.exists(a.store):
            with open(a.store) as f:
                Gateway.store = json.load(f)
            Gateway.store["telemetry"], Gateway.store["telemetry_keys"] = [], {}
            if os.path.exists(a.store + ".telemetry.jsonl"):
                with open(a.store + ".telemetry.jsonl") as f:
                    for line in f:
                        req = json.loads(line)
                        Gateway.store["telemetry"].append(req)
                        Gateway.store["telemetry_keys"][f'{req["site_id"]}|{req["observed_at"]}'] = True
        else:
            Gateway.store = {"api_key": a.api_key, "heartbeats": [], "telemetry": [], "telemetry_keys": {},
                             "telemetry_posts": 0, "claim_requests": [], "claim_consumed": False, "claims": 0}
            if a.deployment:
                with open(a.deployment) as f:
                    Gateway.store["deployment"] = {"bundle": json.load(f), "latest": "issued", "events": []}
            Gateway.save()
        handler = Gateway
    elif a.kind == "node":
        with open(a.credential_file) as f:
            Node.credential = f.read().rstrip("\r\n")
        handler = Node
    elif a.kind == "scripted":
        with open(a.script) as f:
            Scripted.script = json.load(f)
        handler = Scripted
    else:
        Ha.token = a.token
        handler = Ha
    server = ThreadingHTTPServer(("127.0.0.1", a.port), handler)
    server.daemon_threads = True
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
