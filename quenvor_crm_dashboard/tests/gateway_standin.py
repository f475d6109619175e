#!/usr/bin/env python3
"""A loopback stand-in for the gateway's routes the dashboard calls, with the gateway's records,
error bodies, paging rules and session checks.

Sessions (the cookie "quenvor_crm_session=<name>"): "admin", "operator" (bound to customer 1),
"viewer" (read-only); anything else is refused 401. Test-only control routes under "/__":
GET /__log (the requests seen), GET /__login?next=URL (sets the admin session cookie), POST /__reset, POST /__fail {"route": "GET sites/telemetry/latest",
"status": 503, "body": "..."} and POST /__clear_failures.

Usage: gateway_standin.py [--sites N] ; prints the bound port on the first line of stdout.
"""
import argparse
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

LOCK = threading.Lock()
LOG = []
FAILS = {}
NOW = "2026-01-01T00:00:00Z"
STATE = {}


def seed(n_sites):
    customers = {1: customer(1, "Alpha & Co"), 2: customer(2, "Beta")}
    sites = {}
    for i in range(1, n_sites + 1):
        sites[i] = site(i, 1 if i % 2 else 2, f"Site {i}", 5000.0 if i % 3 else None)
    monitors = {}
    for i in range(1, min(n_sites, 4) + 1):
        monitors[i] = monitor(i, i, f"Monitor {i}", ["online", "stale", "offline", "unknown"][i - 1])
    devices = {1: device(1, 1, "Inverter")}
    STATE.clear()
    STATE.update(customers=customers, sites=sites, monitors=monitors, devices=devices, next_id=1000, key=0)


def customer(i, name):
    return {"id": i, "name": name, "email": None, "phone": None, "company": None, "notes": None,
            "status": "active", "created_at": NOW, "updated_at": NOW, "archived_at": None}


def site(i, cid, name, max_w):
    return {"id": i, "customer_id": cid, "name": name, "address": f"Street {i}", "latitude": 50.1,
            "longitude": 14.4, "install_kind": "new", "lifecycle_status": "active", "timezone": "Europe/Prague",
            "notes": "keep me", "max_export_limit_w": max_w, "managed_installation_id": None,
            "created_at": NOW, "updated_at": NOW, "archived_at": None,
            "monitor_status": None, "last_seen_at": None}


def monitor(i, sid, name, status):
    return {"id": i, "site_id": sid, "node_id": None, "name": name, "enabled": True, "monitor_version": None,
            "last_seen_at": NOW, "status": status, "quenvor_version": None, "capabilities": [],
            "consecutive_failures": 0, "alert_state": None, "archived_at": None, "created_at": NOW}


def device(i, sid, name):
    return {"id": i, "site_id": sid, "name": name, "type": "inverter", "serial": None, "model": None,
            "vendor": None, "firmware": None, "role": None, "created_at": NOW, "updated_at": None,
            "archived_at": None}


def site_view(s):
    mons = [m for m in STATE["monitors"].values() if m["site_id"] == s["id"] and m["archived_at"] is None]
    out = dict(s)
    for status in ["online", "stale", "offline", "unknown"]:
        if any(m["enabled"] and m["status"] == status for m in mons):
            out["monitor_status"] = status
            break
    seen = [m["last_seen_at"] for m in mons if m["last_seen_at"]]
    out["last_seen_at"] = max(seen) if seen else None
    return out


class Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def answer(self, status, obj=None, raw=None, content_type="application/json"):
        body = raw.encode() if raw is not None else (b"" if obj is None else json.dumps(obj).encode())
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        parts = urlsplit(self.path)
        path = parts.path
        if path.startswith("/__"):
            return self.control(method, path, body)
        with LOCK:
            LOG.append({"method": method, "target": self.path, "cookie": self.headers.get("Cookie"),
                        "content_type": self.headers.get("Content-Type"), "body": body})
        if not path.startswith("/api/v1/"):
            return self.answer(404, raw="", content_type="text/plain")
        rel = path[len("/api/v1/"):]
        key = f"{method} {rel}"
        with LOCK:
            fail = FAILS.get(key)
        if fail:
            body = fail.get("body", "").encode()
            self.send_response(fail["status"])
            self.send_header("Content-Type", "text/html")
            if fail.get("location"):
                self.send_header("Location", fail["location"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        query = parse_qs(parts.query, keep_blank_values=True)
        try:
            user = self.session()
            if method != "GET" and user["role"] == "viewer":
                raise Refusal(403, "forbidden", "Viewer role is read-only")
            with LOCK:
                status, obj = self.route(method, rel, query, body, user)
            self.answer(status, obj)
        except Refusal as r:
            self.answer(r.status, {"error": {"code": r.code, "message": r.message, "request_id": "req_" + "0" * 32}})

    def control(self, method, path, body):
        with LOCK:
            if path == "/__log":
                return self.answer(200, LOG)
            if path == "/__reset":
                LOG.clear()
                FAILS.clear()
                seed(json.loads(body).get("sites", ARGS.sites) if body else ARGS.sites)
                return self.answer(200, {})
            if path == "/__fail":
                f = json.loads(body)
                FAILS[f["route"]] = f
                return self.answer(200, {})
            if path == "/__login":
                # Signs a browser in: the session cookie for this host (cookies ignore the port).
                target = parse_qs(urlsplit(self.path).query)["next"][0]
                self.send_response(303)
                self.send_header("Set-Cookie", "quenvor_crm_session=admin; Path=/; HttpOnly")
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if path == "/__clear_failures":
                FAILS.clear()
                return self.answer(200, {})
        self.answer(404, {})

    def session(self):
        cookie = self.headers.get("Cookie") or ""
        m = re.search(r"quenvor_crm_session=([a-z]+)", cookie)
        users = {"admin": {"email": "admin@example.test", "role": "admin", "tenant": None},
                 "operator": {"email": "op@example.test", "role": "operator", "tenant": 1},
                 "viewer": {"email": "viewer@example.test", "role": "viewer", "tenant": None}}
        if not m or m.group(1) not in users:
            raise Refusal(401, "unauthorized", "Authentication required")
        return users[m.group(1)]

    def page(self, items, query):
        def number(name, default, low, high):
            v = query.get(name, [str(default)])[-1]
            if not v.isdigit() or not (low <= int(v) <= high):
                raise Refusal(400, "invalid_query_parameter", f"invalid {name}")
            return int(v)
        limit = number("limit", 50, 1, 200)
        offset = number("offset", 0, 0, 10 ** 12)
        return 200, {"items": items[offset:offset + limit], "limit": limit, "offset": offset, "total": len(items)}

    def visible_sites(self, user):
        return [s for s in sorted(STATE["sites"].values(), key=lambda s: s["id"])
                if s["archived_at"] is None and (user["tenant"] is None or s["customer_id"] == user["tenant"])]

    def reachable_site(self, sid, user, missing="not found"):
        s = STATE["sites"].get(sid)
        if not s or s["archived_at"] is not None or (user["tenant"] is not None and s["customer_id"] != user["tenant"]):
            raise Refusal(404, "not_found", missing)
        return s

    def parse(self, body):
        try:
            return json.loads(body)
        except ValueError as e:
            raise Refusal(400, "invalid_request_body", str(e))

    def new_id(self):
        STATE["next_id"] += 1
        return STATE["next_id"]

    def route(self, method, rel, query, body, user):
        segs = rel.split("/")
        st = STATE
        if method == "GET" and rel == "me":
            return 200, {"id": 1, "email": user["email"], "display_name": None, "role": user["role"],
                         "tenant_customer_id": user["tenant"]}
        if segs[0] == "customers":
            if method == "GET" and len(segs) == 1:
                items = [c for c in sorted(st["customers"].values(), key=lambda c: c["id"]) if c["archived_at"] is None]
                return self.page(items, query)
            if method == "POST" and len(segs) == 1:
                req = self.parse(body)
                c = customer(self.new_id(), req["name"])
                c.update({k: req[k] for k in ["email", "phone", "company", "notes"]})
                st["customers"][c["id"]] = c
                return 201, c
            cid = int(segs[1])
            if len(segs) == 3 and segs[2] == "sites":
                return self.page([site_view(s) for s in self.visible_sites(user) if s["customer_id"] == cid], query)
            c = st["customers"].get(cid)
            if not c:
                raise Refusal(404, "not_found", "not found")
            if method == "GET":
                return 200, c
            if method == "PUT":
                req = self.parse(body)
                c.update({k: req[k] for k in ["name", "email", "phone", "company", "notes"]})
                return 200, c
            if method == "DELETE":
                if query:
                    raise Refusal(400, "invalid_query_parameter", "the dashboard never sends hard")
                c["status"] = "archived"
                c["archived_at"] = NOW
                return 200, {"status": "archived"}
        if segs[0] == "sites":
            if rel == "sites/telemetry/latest" and method == "GET":
                items = []
                for s in self.visible_sites(user):
                    latest = None
                    if s["id"] % 2 == 1:
                        latest = {"id": s["id"], "site_id": s["id"], "device_id": None, "monitor_id": None,
                                  "observed_at": NOW, "received_at": NOW, "battery_soc_percent": 55,
                                  "inverter_mode": "auto", "export_limit_w": 6000 if s["id"] == 1 else 4600,
                                  "grid_power_w": -1500, "export_control_state": None,
                                  "export_control_margin_w": None, "pv_power_w": 3000, "house_load_w": 500,
                                  "raw_json": {"payload": {"health": {"scheduler": {"state": "running"}}}}}
                    mx = s["max_export_limit_w"] or 0
                    items.append({"site_id": s["id"], "customer_id": s["customer_id"], "site_name": s["name"],
                                  "latest": latest, "max_export_limit_w": mx,
                                  "export_limit_exceeded": bool(latest and latest["export_limit_w"] > mx)})
                return 200, {"items": items, "total": len(items)}
            if method == "GET" and len(segs) == 1:
                return self.page([site_view(s) for s in self.visible_sites(user)], query)
            if method == "POST" and len(segs) == 1:
                req = self.parse(body)
                if req.get("max_export_limit_w") is not None and req["max_export_limit_w"] < 0:
                    raise Refusal(400, "invalid_site", "max_export_limit_w must be a non-negative number")
                s = site(self.new_id(), req["customer_id"], req["name"], req.get("max_export_limit_w"))
                s.update({k: req[k] for k in ["address", "latitude", "longitude", "notes"]})
                st["sites"][s["id"]] = s
                return 201, s
            sid = int(segs[1])
            if len(segs) == 3 and segs[2] == "devices":
                items = [d for d in sorted(st["devices"].values(), key=lambda d: d["id"])
                         if d["site_id"] == sid and d["archived_at"] is None]
                return self.page(items, query)
            if len(segs) == 3 and segs[2] == "monitors":
                self.reachable_site(sid, user)
                items = [m for m in sorted(st["monitors"].values(), key=lambda m: m["id"]) if m["site_id"] == sid]
                return self.page(items, query)
            s = st["sites"].get(sid)
            if not s:
                raise Refusal(404, "not_found", "not found")
            if method == "GET":
                return 200, site_view(s)
            if method == "PUT":
                req = self.parse(body)
                if req["customer_id"] != s["customer_id"] and user["role"] != "admin":
                    raise Refusal(403, "forbidden", "Changing a site's customer requires admin")
                for k in ["customer_id", "name", "address", "latitude", "longitude", "notes", "max_export_limit_w"]:
                    s[k] = req.get(k)
                s["install_kind"] = req.get("install_kind") or "new"
                s["lifecycle_status"] = req.get("lifecycle_status") or "active"
                s["timezone"] = req.get("timezone") or "Europe/Prague"
                return 200, site_view(s)
            if method == "DELETE":
                s["archived_at"] = NOW
                return 200, {"status": "archived"}
        if segs[0] == "devices":
            if method == "GET" and len(segs) == 1:
                items = [d for d in sorted(st["devices"].values(), key=lambda d: d["id"]) if d["archived_at"] is None]
                return self.page(items, query)
            if method == "POST" and len(segs) == 1:
                req = self.parse(body)
                if req.get("site_id") is None:
                    raise Refusal(400, "invalid_request", "site_id is required")
                d = device(self.new_id(), req["site_id"], req["name"])
                st["devices"][d["id"]] = d
                return 201, d
            d = st["devices"].get(int(segs[1]))
            if method == "GET" and d:
                return 200, d
            if method == "PUT" and d:
                d.update(self.parse(body))
                return 200, {"status": "updated"}
            if method == "DELETE" and d and d["archived_at"] is None:
                d["archived_at"] = NOW
                return 200, {"status": "archived"}
            raise Refusal(404, "not_found", "not found")
        if segs[0] == "monitors":
            if method == "GET" and len(segs) == 1:
                if user["tenant"] is not None and "site_id" not in query:
                    raise Refusal(404, "not_found", "not found")
                items = sorted(st["monitors"].values(), key=lambda m: m["id"])
                return self.page(items, query)
            if method == "POST" and len(segs) == 1:
                req = self.parse(body)
                self.reachable_site(req["site_id"], user, "site not found")
                name = (req.get("name") or "").strip() or "Primary monitor"
                m = monitor(self.new_id(), req["site_id"], name, "unknown")
                st["monitors"][m["id"]] = m
                st["key"] += 1
                return 201, {"monitor": m, "api_key": f"qmk_key{st['key']}"}
            m = st["monitors"].get(int(segs[1]))
            if not m:
                raise Refusal(404, "not_found", "not found")
            self.reachable_site(m["site_id"], user)
            if method == "GET" and len(segs) == 2:
                return 200, m
            if method == "POST" and len(segs) == 3 and segs[2] in ("enable", "disable"):
                m["enabled"] = segs[2] == "enable"
                m["status"] = "unknown" if m["enabled"] else "disabled"
                return 200, m
            if method == "POST" and len(segs) == 3 and segs[2] == "rotate-key":
                st["key"] += 1
                return 201, {"monitor": m, "api_key": f"qmk_key{st['key']}"}
        raise Refusal(404, "not_found", "not found")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--sites", type=int, default=5)
    ARGS = p.parse_args()
    seed(ARGS.sites)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
