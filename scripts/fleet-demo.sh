#!/usr/bin/env bash
# The fleet side on loopback for a person to try: the CRM gateway in development mode with its
# embedded database, the dashboard, nginx in front (one origin: "/api/v1/" to the gateway, the
# rest to the dashboard) and a monitor agent against a loopback node peer. Prints the address to
# open; Ctrl-C (or any exit) stops everything it started.
# Usage: scripts/fleet-demo.sh [build-dir]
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

gw_port=$(free_port)
dash_port=$(free_port)
front_port=$(free_port)
front="http://127.0.0.1:$front_port"
dev_token=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
monitor_key="qvm_demo_$(python3 -c 'import secrets; print(secrets.token_hex(16))')"

# The development seed: two administrators (the development session signs in the first), a
# customer with one site, its controller device and a monitor keyed with $monitor_key.
QUENVOR_CRM_DEV_MODE=1 CRM_BIND_ADDR="127.0.0.1:$gw_port" CRM_DATABASE_URL="$data/crm.db" \
  CRM_PUBLIC_BASE_URL="$front" CRM_DASHBOARD_URL="$front" \
  CRM_SESSION_KEY="$(python3 -c 'import secrets; print(secrets.token_hex(32))')" \
  QUENVOR_CRM_DEV_SESSION_ENABLED=1 QUENVOR_CRM_DEV_SESSION_TOKEN="$dev_token" \
  QUENVOR_CRM_DEVKIT_MONITOR_KEY="$monitor_key" \
  "$gateway" >"$data/gateway.log" 2>&1 &
pids+=($!)
CRM_GATEWAY_URL="http://127.0.0.1:$gw_port/api/v1/" CRM_DASHBOARD_BIND_ADDR="127.0.0.1:$dash_port" \
  "$dashboard" >"$data/dashboard.log" 2>&1 &
pids+=($!)
sh "$root/deploy/nginx/render.sh" "$front_dir" "127.0.0.1:$front_port" "127.0.0.1:$gw_port" "127.0.0.1:$dash_port"
"$nginx_bin" -p "$front_dir" -c "$front_dir/nginx.conf" 2>"$data/nginx.log" &
pids+=($!)
wait_http "http://127.0.0.1:$gw_port/api/v1/health"
wait_http "$front/health"

# The seeded site, read with a development session (which also shows the sign-in works).
site_id=$(python3 - "$front" "$dev_token" <<'PY'
import json, sys, urllib.request
front, token = sys.argv[1:]
req = urllib.request.Request(front + "/api/v1/auth/dev-session", method="POST",
                             headers={"x-quenvor-crm-dev-session-token": token})
with urllib.request.urlopen(req, timeout=10) as r:
    cookie = r.headers["set-cookie"].split(";")[0]
req = urllib.request.Request(front + "/api/v1/sites?limit=200", headers={"cookie": cookie})
with urllib.request.urlopen(req, timeout=10) as r:
    sites = json.loads(r.read())["items"]
print(next(s["id"] for s in sites if s["name"] == "QuenVOR RPi5 Devkit"))
PY
)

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
else
  agent_note="monitor agent: not started (build quenvor-crm-monitor first)"
fi

echo
echo "QuenVOR fleet demo: open $front/"
echo "To sign in (development session, admin@devkit.quenvor.test), run in the browser's console there:"
echo "  fetch('/api/v1/auth/dev-session', {method: 'POST', headers: {'x-quenvor-crm-dev-session-token': '$dev_token'}}).then(() => location.reload())"
echo "$agent_note"
echo "Logs: $data and $front_dir/logs (removed on exit). Ctrl-C stops everything."
wait
