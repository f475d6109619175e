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
    users = {e: user(i, e, r) for i, (e, r) in enumerate(
        [("admin@example.test", "admin"), ("op@example.test", "maintainer"), ("viewer@example.test", "viewer")], 1)}
    users["op@example.test"]["tenant_customer_id"] = 1
    users["op@example.test"]["display_name"] = "Operator One"
    STATE.clear()
    STATE.update(customers=customers, sites=sites, monitors=monitors, devices=devices, next_id=1000, key=0,
                 users=users, audit=[], alerts=[alert(1, 1, "monitor_offline", "Site 1 offline", "pending")],
                 revisions={}, intents={}, events={}, entitlements={}, projections={}, seq=0)
    if 1 in sites:
        seed_profiles(1)


def user(i, email, role):
    return {"id": i, "email": email, "display_name": None, "role": role, "active": True,
            "tenant_customer_id": None, "created_at": NOW, "updated_at": NOW, "last_login_at": None}


def alert(i, sid, kind, title, status):
    return {"id": i, "site_id": sid, "monitor_id": None, "type": kind, "severity": "warning", "title": title,
            "message": title, "status": status, "retry_count": 0, "next_attempt_at": None, "sent_at": None,
            "last_error": None, "created_at": NOW, "updated_at": NOW, "delivery": None}


REV = "019b0000-0000-7000-8000-00000000000{}"


def seed_profiles(sid):
    # Revisions 1 (active on the node), 2 (approved) and 3 (not approved); an entitlement in force.
    revs = []
    for n in (3, 2, 1):
        revs.append({"id": REV.format(n), "site_id": sid, "revision_ordinal": n, "schema_version": 1,
                     "git_sha": f"abc{n}", "profile_sha256": f"{n}" * 64, "created_by_user_id": 1,
                     "approved_by_user_id": 1 if n < 3 else None, "approved_at": NOW if n < 3 else None,
                     "created_at": NOW, "profile_toml": f"[site]\nname = \"<b>rev {n}</b> & co\"\n"})
    STATE["revisions"][sid] = revs
    STATE["intents"][sid] = []
    STATE["events"][sid] = []
    STATE["entitlements"][sid] = {"site_id": sid, "enabled": True, "valid_from": None, "valid_until": None,
                                  "updated_at": NOW}
    STATE["projections"][sid] = {"site_id": sid, "monitor_id": 1, "installation_id": "inst-1", "node_id": "node-1",
                                 "active": {"state": "active", "intent_id": None, "sequence": None,
                                            "profile_revision_id": REV.format(1), "profile_sha256": "1" * 64},
                                 "staged_only": None}


def audit(user, action, rtype, rid, before=None, after=None):
    STATE["audit"].insert(0, {"id": len(STATE["audit"]) + 1, "actor_user_id": None, "actor_email": user["email"],
                              "action": action, "resource_type": rtype, "resource_id": str(rid),
                              "customer_id": None, "site_id": None, "request_id": "req",
                              "before": before, "after": after, "created_at": NOW})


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
        if method == "POST" and rel == "auth/dev-session":
            # The development session: only with the configured token; "?as=" picks the
            # stand-in's test user (admin by default).
            if self.headers.get("x-quenvor-crm-dev-session-token") != "dev-token":
                return self.answer(401, {"error": {"code": "unauthorized", "message": "Authentication required"}})
            who = query.get("as", ["admin"])[-1]
            self.send_response(204)
            self.send_header("Set-Cookie", f"quenvor_crm_session={who}; Path=/; HttpOnly; SameSite=Lax")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        try:
            if rel == "auth/logout":
                user = {"email": "", "role": "none", "tenant": None}
            else:
                user = self.session()
            if method != "GET" and user["role"] == "viewer":
                raise Refusal(403, "forbidden", "Viewer role is read-only")
            with LOCK:
                status, obj = self.route(method, rel, query, body, user)
            if rel == "auth/logout":
                # Ends the session: the cookie is cleared in the browser.
                self.send_response(204)
                self.send_header("Set-Cookie", "quenvor_crm_session=; Path=/; Max-Age=0; HttpOnly")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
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
        segs = [unquote(x) for x in rel.split("/")]
        st = STATE
        if rel == "auth/logout":
            return 204, None
        if segs[0] == "users":
            return self.users(method, segs, query, body, user)
        if method == "GET" and rel == "alerts":
            limit = int(query.get("limit", ["50"])[-1])
            return 200, {"items": st["alerts"][:limit], "limit": limit, "offset": 0, "total": len(st["alerts"])}
        if method == "GET" and rel == "audit-logs":
            items = st["audit"]
            for key in ("resource_type",):
                if key in query:
                    items = [a for a in items if a[key] == query[key][-1]]
            return 200, {"items": items[:200], "limit": 200, "offset": 0, "total": len(items)}
        if segs[0] == "sites" and len(segs) >= 3 and segs[2] in (
                "profile-revisions", "profile-diff", "deployment-intents", "deployment-events",
                "managed-deployment-entitlement", "managed-node-deployment"):
            return self.deployments(method, segs, query, body, user)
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
                audit(user, "customer.create", "customer", c["id"], None, {"name": c["name"]})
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


    def users(self, method, segs, query, body, user):
        if user["role"] != "admin":
            raise Refusal(403, "forbidden", "Admin role required")
        if user["tenant"] is not None:
            raise Refusal(404, "not_found", "not found")
        us = STATE["users"]
        if method == "GET" and len(segs) == 1:
            return self.page(sorted(us.values(), key=lambda u: u["email"]), query)
        if method == "POST" and len(segs) == 1:
            req = self.parse(body)
            email = req["email"].strip().lower()
            if email in us or req["role"] not in ("admin", "maintainer", "viewer"):
                raise Refusal(422, "constraint_violation", "constraint violation")
            u = user_record = globals()["user"](self.new_id(), email, req["role"])
            u.update(display_name=req["display_name"], active=req["active"], tenant_customer_id=req["tenant_customer_id"])
            us[email] = user_record
            audit(user, "user.create", "user", u["id"], None, {"email": email, "role": u["role"]})
            return 201, u
        email = segs[1].strip().lower()
        u = us.get(email)
        if not u:
            raise Refusal(404, "not_found", "not found")
        active_admins = [x for x in us.values() if x["active"] and x["role"] == "admin"]
        if method == "GET":
            return 200, u
        if method == "PUT":
            req = self.parse(body)
            if req["role"] not in ("admin", "maintainer", "viewer"):
                raise Refusal(422, "constraint_violation", "constraint violation")
            if u in active_admins and len(active_admins) == 1 and (req["role"] != "admin" or not req["active"]):
                raise Refusal(403, "last_active_admin", "the last active admin cannot be removed")
            before = {"role": u["role"]}
            u.update(display_name=req["display_name"], role=req["role"], active=req["active"],
                     tenant_customer_id=req["tenant_customer_id"])
            audit(user, "user.update", "user", u["id"], before, {"role": u["role"]})
            return 200, u
        if method == "DELETE":
            if not u["active"]:
                raise Refusal(404, "not_found", "not found")
            if u in active_admins and len(active_admins) == 1:
                raise Refusal(403, "last_active_admin", "the last active admin cannot be removed")
            u["active"] = False
            audit(user, "user.deactivate", "user", u["id"])
            return 204, None
        raise Refusal(404, "not_found", "not found")

    def deployments(self, method, segs, query, body, user):
        sid = int(segs[1])
        self.reachable_site(sid, user)
        st = STATE
        if sid not in st["revisions"]:
            st["revisions"][sid], st["intents"][sid], st["events"][sid] = [], [], []
        kind = segs[2]
        meta = lambda r: {k: v for k, v in r.items() if k != "profile_toml"}
        if kind == "profile-revisions" and method == "GET":
            if len(segs) == 3:
                return 200, [meta(r) for r in st["revisions"][sid]]
            if user["role"] != "admin":
                raise Refusal(403, "forbidden", "Admin role required")
            for r in st["revisions"][sid]:
                if r["id"] == segs[3]:
                    return 200, r
            raise Refusal(404, "not_found", "not found")
        if kind == "profile-diff" and method == "GET":
            revs = {r["id"]: r for r in st["revisions"][sid]}
            a, b = revs.get(query.get("from", [""])[-1]), revs.get(query.get("to", [""])[-1])
            if not a or not b:
                raise Refusal(404, "not_found", "not found")
            changed = a["profile_sha256"] != b["profile_sha256"]
            changes = [{"path": "/site/name", "before": a["git_sha"], "after": b["git_sha"]}] if changed else []
            return 200, {"from_revision_id": a["id"], "to_revision_id": b["id"], "from_profile_sha256": a["profile_sha256"],
                         "to_profile_sha256": b["profile_sha256"], "changed": changed, "changes": changes}
        if kind == "deployment-intents" and method == "GET":
            return 200, st["intents"][sid]
        if kind == "deployment-events" and method == "GET":
            return 200, st["events"][sid]
        if kind == "managed-deployment-entitlement" and method == "GET":
            e = st["entitlements"].get(sid)
            if not e:
                raise Refusal(404, "not_found", "not found")
            return 200, e
        if kind == "managed-node-deployment" and method == "GET":
            p = st["projections"].get(sid)
            if not p:
                raise Refusal(409, "conflict", "site has no enabled managed monitor")
            return 200, p
        if kind == "deployment-intents" and method == "POST" and len(segs) == 3:
            if user["role"] != "admin":
                raise Refusal(403, "forbidden", "Admin role required")
            req = self.parse(body)
            st["seq"] += 1
            summary = {"id": req["intent_id"], "site_id": sid, "monitor_id": req["monitor_id"], "sequence": st["seq"],
                       "profile_revision_id": req["target_revision_id"],
                       "expected_active_revision_id": req["expected_active_revision_id"],
                       "direction": req["direction"], "issued_at_unix": 1767225600,
                       "expires_at_unix": 4102444800, "latest_event": "issued"}
            st["intents"][sid].insert(0, summary)
            audit(user, "deployment.issue", "site", sid, None, {"intent_id": req["intent_id"]})
            payload = {"protocol_version": 1, "intent_id": req["intent_id"], "trust_domain_id": "td-1",
                       "installation_id": "inst-1", "node_id": "node-1", "sequence": st["seq"],
                       "artifact_kind": "installation_profile", "profile_revision_id": req["target_revision_id"],
                       "profile_git_sha": "abc2", "profile_sha256": "2" * 64,
                       "expected_active_profile_sha256": req["expected_active_profile_sha256"],
                       "issued_at_unix": 1767225600, "expires_at_unix": 4102444800}
            return 201, {"key_id": "k1", "payload": payload, "signature": "c2ln"}
        if kind == "deployment-intents" and method == "POST" and len(segs) == 5 and segs[4] == "cancel":
            for i in st["intents"][sid]:
                if i["id"] == segs[3] and i["latest_event"] == "issued":
                    i["latest_event"] = "cancelled"
                    ev = {"event_id": f"ev{len(st['events'][sid]) + 1}", "intent_id": i["id"], "source": "crm",
                          "event_type": "cancelled", "reported_profile_sha256": None, "failure_code": None,
                          "detail": None, "created_at": NOW}
                    st["events"][sid].insert(0, ev)
                    return 200, ev
            raise Refusal(409, "deployment_not_cancellable", "intent cannot be cancelled")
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
