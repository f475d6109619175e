#!/usr/bin/env bash
# The fleet side on loopback for a person to try: the CRM gateway in development mode with its
# embedded database and a deployment signing key of its own, the dashboard, nginx in front (one
# origin: "/api/v1/" to the gateway, the rest to the dashboard) and a monitor agent against a
# loopback node peer. The seeded site gets two approved profile revisions and its managed-
# deployment entitlement, so a deployment can be issued from its page. Prints the address to
# open and a one-click sign-in link; Ctrl-C (or any exit) stops everything it started.
# Usage: scripts/fleet-demo.sh [build-dir]
# FLEET_DEMO_PORT, FLEET_DEMO_GATEWAY_PORT and FLEET_DEMO_DASHBOARD_PORT choose the front's, the
# gateway's and the dashboard's loopback ports (default: free ones); the demo's folders are made
# under TMPDIR (default /tmp) and removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${1:-build}"
gateway="$build/quenvor_crm_gateway/quenvor-crm-gateway"
dashboard="$build/quenvor_crm_dashboard/quenvor-crm-dashboard"
agent="$build/quenvor_crm_monitor/quenvor-crm-monitor"
for b in "$gateway" "$dashboard"; do
  [ -x "$b" ] || { echo "missing $b: build it first (scripts/setup.sh)" >&2; exit 1; }
done
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx-light is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

data="$(mktemp -d "${TMPDIR:-/tmp}/quenvor-fleet-demo.XXXXXX")"
# nginx gets a folder of its own: its worker (another user when this runs as root) writes large
# request bodies there, and has no business in $data (the database, the node's credential).
front_dir="$(mktemp -d "${TMPDIR:-/tmp}/quenvor-fleet-front.XXXXXX")"
pids=()
stop() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$data" "$front_dir"
}
trap stop EXIT
trap 'exit 0' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() {  # url: waits up to 15 s for any HTTP answer
  for _ in $(seq 150); do
    python3 - "$1" <<'PY' && return 0
import sys, urllib.request, urllib.error
try:
    urllib.request.urlopen(sys.argv[1], timeout=1)
except urllib.error.HTTPError:
    pass
except Exception:
    sys.exit(1)
PY
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

gw_port=${FLEET_DEMO_GATEWAY_PORT:-$(free_port)}
dash_port=${FLEET_DEMO_DASHBOARD_PORT:-$(free_port)}
front_port=${FLEET_DEMO_PORT:-$(free_port)}
front="http://127.0.0.1:$front_port"
token() { python3 -c 'import secrets; print(secrets.token_hex(16))'; }
dev_token=$(token)
link_key=$(token)
monitor_key="qvm_demo_$(token)"
# Secrets go to files of $data (0700) or to environments, never on a command line (which every
# user can read).
(
  umask 077
  printf '%s\n%s\n' "$link_key" "$dev_token" >"$data/sign-in.secrets"
  # A signing seed of this run only: 32 random bytes, URL-safe base64 without padding.
  python3 -c 'import base64, os; print(base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode())' \
    >"$data/deployment-signing.seed"
)
# The trust domain of this run's key: a fresh UUIDv7.
trust_domain=$(python3 -c '
import os, time, uuid
n = time.time_ns() // 1_000_000 << 80 | 0x7 << 76 | int.from_bytes(os.urandom(10), "big") & ((1 << 76) - 1)
print(uuid.UUID(int=n & ~(0x3 << 62) | 0x2 << 62))')

# The development seed: two administrators (the development session signs in the first), a
# customer with one site, its controller device and a monitor keyed with $monitor_key.
QUENVOR_CRM_DEV_MODE=1 CRM_BIND_ADDR="127.0.0.1:$gw_port" CRM_DATABASE_URL="$data/crm.db" \
  CRM_PUBLIC_BASE_URL="$front" CRM_DASHBOARD_URL="$front" \
  CRM_SESSION_KEY="$(python3 -c 'import secrets; print(secrets.token_hex(32))')" \
  QUENVOR_CRM_DEV_SESSION_ENABLED=1 QUENVOR_CRM_DEV_SESSION_TOKEN="$dev_token" \
  QUENVOR_CRM_DEVKIT_MONITOR_KEY="$monitor_key" \
  CRM_DEPLOYMENT_SIGNING_KEY_ID=fleet-demo.1 CRM_DEPLOYMENT_SIGNING_SEED_FILE="$data/deployment-signing.seed" \
  CRM_DEPLOYMENT_TRUST_DOMAIN_ID="$trust_domain" \
  "$gateway" >"$data/gateway.log" 2>&1 &
pids+=($!)
CRM_GATEWAY_URL="http://127.0.0.1:$gw_port/api/v1/" CRM_DASHBOARD_BIND_ADDR="127.0.0.1:$dash_port" \
  "$dashboard" >"$data/dashboard.log" 2>&1 &
pids+=($!)
wait_http "http://127.0.0.1:$gw_port/api/v1/health"

# What the dashboard has no form for, through the gateway's API with a development session: two
# approved revisions of the seeded site (they differ in the export limit) and the site's
# managed-deployment entitlement. Prints the site's id.
site_id=$(DEMO_GATEWAY="http://127.0.0.1:$gw_port/api/v1" DEMO_SECRETS="$data/sign-in.secrets" python3 - <<'PY'
import hashlib, json, os, time, uuid, urllib.request
api_base = os.environ["DEMO_GATEWAY"]
with open(os.environ["DEMO_SECRETS"]) as f:
    token = f.read().splitlines()[1].strip()
req = urllib.request.Request(api_base + "/auth/dev-session", method="POST",
                             headers={"x-quenvor-crm-dev-session-token": token})
with urllib.request.urlopen(req, timeout=10) as r:
    cookie = r.headers["set-cookie"].split(";")[0]

def api(method, path, body=None):
    headers = {"cookie": cookie}
    if body is not None:
        headers["content-type"] = "application/json"
    req = urllib.request.Request(api_base + path, method=method, headers=headers,
                                 data=None if body is None else json.dumps(body).encode())
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())

def uuid7():
    n = time.time_ns() // 1_000_000 << 80 | 0x7 << 76 | int.from_bytes(os.urandom(10), "big") & ((1 << 76) - 1)
    return str(uuid.UUID(int=n & ~(0x3 << 62) | 0x2 << 62))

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

sites = api("GET", "/sites?limit=200")["items"]
site = next(s["id"] for s in sites if s["name"] == "QuenVOR RPi5 Devkit")
for export_watts in (4000, 5000):
    rid = uuid7()
    api("POST", f"/sites/{site}/profile-revisions",
        {"revision_id": rid, "git_sha": hashlib.sha1(rid.encode()).hexdigest(), "profile_toml": PROFILE % export_watts})
    api("POST", f"/sites/{site}/profile-revisions/{rid}/approve")
api("PUT", f"/sites/{site}/managed-deployment-entitlement", {"enabled": True})
print(site)
PY
)

# The one-click sign-in: a loopback helper that only the demo's front reaches, at a location of
# the demo's rendered configuration alone (the shipped one has none). nginx keeps the link, whose
# key is in its query, out of its own logs.
python3 "$root/scripts/fleet-demo-sign-in.py" "http://127.0.0.1:$gw_port" "$data/sign-in.secrets" "/sites/$site_id" \
  >"$data/sign-in.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^PORT ' "$data/sign-in.log" 2>/dev/null && break; sleep 0.1; done
sign_in_port=$(sed -n 's/^PORT //p' "$data/sign-in.log")
[ -n "$sign_in_port" ] || { echo "the sign-in helper did not start: $(cat "$data/sign-in.log")" >&2; exit 1; }
sh "$root/deploy/nginx/render.sh" "$front_dir" "127.0.0.1:$front_port" "127.0.0.1:$gw_port" "127.0.0.1:$dash_port"
cat >"$front_dir/demo-sign-in.conf" <<CONF
location = /demo/sign-in {
    access_log off;
    error_log $data/sign-in-front.log warn;
    proxy_pass http://127.0.0.1:$sign_in_port;
}
CONF
sed -i "s|^    location /api/v1/ {|    include $front_dir/demo-sign-in.conf;\n&|" "$front_dir/quenvor-fleet.conf"
grep -q "demo-sign-in.conf" "$front_dir/quenvor-fleet.conf" || { echo "no place for the sign-in in the front" >&2; exit 1; }
"$nginx_bin" -p "$front_dir" -c "$front_dir/nginx.conf" 2>"$data/nginx.log" &
pids+=($!)
wait_http "$front/health"

# The monitor agent of that site, against a loopback stand-in of the node's local API.
node_peer="$root/quenvor_crm_monitor/tests/monitor/peers.py"
if [ -x "$agent" ] && [ -f "$node_peer" ]; then
  (umask 077; python3 -c 'import secrets; print(secrets.token_hex(24))' >"$data/node-credential")
  python3 "$node_peer" node --port 0 --credential-file "$data/node-credential" >"$data/node.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^PORT ' "$data/node.log" 2>/dev/null && break; sleep 0.1; done
  node_port=$(sed -n 's/^PORT //p' "$data/node.log")
  GATEWAY_URL="http://127.0.0.1:$gw_port" SITE_ID="$site_id" MONITOR_API_KEY="$monitor_key" \
    QUENVOR_NODE_URL="http://127.0.0.1:$node_port" QUENVOR_CRM_MONITOR_CREDENTIAL_FILE="$data/node-credential" \
    MONITOR_STATE_PATH="$data/monitor/state.json" ENROLLMENT_CREDENTIALS_FILE="$data/monitor/enrollment.json" \
    MONITOR_CONFIG_PATH="$data/monitor/none.toml" HEARTBEAT_INTERVAL_SECS=15 MONITOR_HEALTH_ENABLED=0 \
    "$agent" >"$data/monitor.log" 2>&1 &
  pids+=($!)
  agent_note="monitor agent: site $site_id, against the node stand-in on 127.0.0.1:$node_port"
  relay_note="the monitor agent relays it to the node stand-in within 30 s, which applies it (reload the page)."
else
  agent_note="monitor agent: not started (build quenvor-crm-monitor first)"
  relay_note="without the monitor agent it stays issued until it expires (build quenvor-crm-monitor first)."
fi

echo
echo "QuenVOR fleet demo: open $front/"
echo "Sign in with one click: $front/demo/sign-in?key=$link_key"
echo "  (a development session as admin@devkit.quenvor.test, landing on the site's page)"
echo "Its managed-profile card offers two approved revisions: deploy one, and"
echo "  $relay_note"
echo "$agent_note"
echo "Logs: $data and $front_dir/logs (removed on exit). Ctrl-C stops everything."
wait
