#!/usr/bin/env python3
"""The fleet demo's parts checked and its site set up, for scripts/fleet-demo.sh.

  fleet-demo-parts.py up PID URL PORT   waits (15 s at most) until process PID listens on PORT
                                        itself and URL answers 200
  fleet-demo-parts.py seed              gives the seeded site its export maximum, two approved
                                        profile revisions and its managed-deployment entitlement;
                                        prints the site's id
  fleet-demo-parts.py agent SITE PID    waits (15 s at most) until the gateway has taken a
                                        heartbeat of SITE's monitor, while process PID runs

seed and agent talk to the gateway's API at DEMO_GATEWAY with a development session, whose token
is the second line of the file DEMO_SECRETS. Exit status 0 when done; otherwise 1, with one line
on stderr saying what was seen (never a secret).
"""
import hashlib
import json
import os
import sys
import time
import urllib.error
import urllib.request
import uuid

DEADLINE = time.monotonic() + 15

# The node stand-in reports an export limit of 4,000 W and exports 2,300 W; the revisions set
# 4,000 and 5,000 W. The site's CRM maximum allows all of them, so no alert is raised by the demo.
SITE_MAX_EXPORT_W = 5000
REVISION_EXPORT_W = (4000, 5000)

PROFILE = """schema_version = 1
site = { id = "devkit", timezone = "Europe/Prague", max_import_watts = 16000, max_export_watts = %d }
inverter = { kind = "dry_run", live_enabled = false, endpoint = "simulated://devkit" }
planner = { horizon_slots = 96, slot_minutes = 15, solve_timeout_seconds = 30 }
forecasting = { history_days = 14, forecast_days = 2 }
features = { stage1_shadow_enabled = false, stage1_live_enabled = false }

[[loads]]
id = "boiler"
rated_power_watts = 2000
capabilities = ["power_watts"]
safe_state = { type = "power_watts", watts = 0 }
live_enabled = false
actuator = { kind = "dry_run_switch", entity_id = "switch.boiler" }
temperature_source = { kind = "dry_run_sensor", entity_id = "sensor.boiler", minimum_celsius = 10.0, maximum_celsius = 85.0, max_age_seconds = 600 }
thermal.comfort = { heating_rate_c_per_hour = 10.0, cooling_coefficient_per_hour_c = 0.5, thermal_inertia_hours = 2.0, minimum_celsius = [45.0], maximum_celsius = [60.0] }
thermal.source = { kind = "constant", efficiency = 0.98 }
"""


class Failed(Exception):
    pass


def running(pid):
    """Whether process `pid` runs (an exited child not yet reaped does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def listens(pid, port):
    """Whether a listening TCP socket on `port` is one of process `pid`'s open files."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(f"socket:[{fields[9]}]")
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                return True
        except OSError:
            pass
    return False


def status_of(url):
    try:
        with urllib.request.urlopen(url, timeout=1) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except (urllib.error.URLError, OSError) as e:
        return f"no answer ({getattr(e, 'reason', e)})"


def up(pid, url, port):
    pid, port = int(pid), int(port)
    seen = "no answer yet"
    while time.monotonic() < DEADLINE:
        if not running(pid):
            raise Failed("it exited")
        status = status_of(url)
        if status == 200 and listens(pid, port):
            return
        if status == 200:
            seen = f"127.0.0.1:{port} is not its own (another program listens there)"
        else:
            seen = f"{url} answered {status}" if isinstance(status, int) else f"{url}: {status}"
        time.sleep(0.1)
    raise Failed(seen)


class Gateway:
    """The gateway's API with a development session of its own."""

    def __init__(self):
        self.base = os.environ["DEMO_GATEWAY"]
        with open(os.environ["DEMO_SECRETS"]) as f:
            token = f.read().splitlines()[1].strip()
        headers = self.call("POST", "/auth/dev-session", headers={"x-quenvor-crm-dev-session-token": token})[1]
        self.cookie = (headers.get("set-cookie") or "").split(";")[0]
        if not self.cookie:
            raise Failed("POST /auth/dev-session set no session cookie")

    def call(self, method, path, body=None, headers=None):
        headers = dict(headers or {})
        if body is not None:
            headers["content-type"] = "application/json"
        req = urllib.request.Request(self.base + path, method=method, headers=headers,
                                     data=None if body is None else json.dumps(body).encode())
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                text = r.read()
                return (json.loads(text) if text else None), r.headers
        except urllib.error.HTTPError as e:
            raise Failed(f"{method} {path} answered {e.code}: {e.read()[:300].decode(errors='replace')}") from None
        except (urllib.error.URLError, OSError) as e:
            raise Failed(f"{method} {path}: no answer ({getattr(e, 'reason', e)})") from None
        except ValueError:
            raise Failed(f"{method} {path}: an answer that is not JSON") from None

    def api(self, method, path, body=None):
        return self.call(method, path, body, {"cookie": self.cookie})[0]


def uuid7():
    n = time.time_ns() // 1_000_000 << 80 | 0x7 << 76 | int.from_bytes(os.urandom(10), "big") & ((1 << 76) - 1)
    return str(uuid.UUID(int=n & ~(0x3 << 62) | 0x2 << 62))


def seed():
    gw = Gateway()
    sites = gw.api("GET", "/sites?limit=200")["items"]
    site = next((s["id"] for s in sites if s["name"] == "QuenVOR RPi5 Devkit"), None)
    if site is None:
        raise Failed("the gateway has no seeded site \"QuenVOR RPi5 Devkit\"")
    # The seed leaves the export maximum at 0 W; an update sends every field back as it is.
    s = gw.api("GET", f"/sites/{site}")
    fields = ("customer_id", "name", "address", "latitude", "longitude", "install_kind", "lifecycle_status",
              "timezone", "notes")
    gw.api("PUT", f"/sites/{site}", {**{k: s.get(k) for k in fields}, "max_export_limit_w": SITE_MAX_EXPORT_W})
    for export_watts in REVISION_EXPORT_W:
        rid = uuid7()
        gw.api("POST", f"/sites/{site}/profile-revisions",
               {"revision_id": rid, "git_sha": hashlib.sha1(rid.encode()).hexdigest(),
                "profile_toml": PROFILE % export_watts})
        gw.api("POST", f"/sites/{site}/profile-revisions/{rid}/approve")
    gw.api("PUT", f"/sites/{site}/managed-deployment-entitlement", {"enabled": True})
    print(site)


def agent(site, pid):
    gw = Gateway()
    while time.monotonic() < DEADLINE:
        if not running(int(pid)):
            raise Failed("it exited")
        monitors = gw.api("GET", f"/sites/{site}/monitors")["items"]
        if any(m.get("last_seen_at") for m in monitors):
            return
        time.sleep(0.2)
    raise Failed(f"the gateway has no heartbeat of site {site}'s monitor")


def main(argv):
    commands = {"up": (up, 3), "seed": (seed, 0), "agent": (agent, 2)}
    if len(argv) < 1 or argv[0] not in commands or len(argv) - 1 != commands[argv[0]][1]:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        commands[argv[0]][0](*argv[1:])
    except Failed as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
