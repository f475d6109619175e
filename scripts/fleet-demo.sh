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
pids=()
stop() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$data"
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
dev_email="demo@example.test"

QUENVOR_CRM_DEV_MODE=1 CRM_BIND_ADDR="127.0.0.1:$gw_port" CRM_DATABASE_URL="$data/crm.db" \
  CRM_PUBLIC_BASE_URL="$front" CRM_DASHBOARD_URL="$front" \
  QUENVOR_CRM_DEV_SESSION_ENABLED=1 QUENVOR_CRM_DEV_SESSION_TOKEN="$dev_token" CRM_E2E_EMAIL="$dev_email" \
  "$gateway" >"$data/gateway.log" 2>&1 &
pids+=($!)
CRM_GATEWAY_URL="http://127.0.0.1:$gw_port/api/v1/" CRM_DASHBOARD_BIND_ADDR="127.0.0.1:$dash_port" \
  "$dashboard" >"$data/dashboard.log" 2>&1 &
pids+=($!)
sh "$root/deploy/nginx/render.sh" "$data/nginx" "127.0.0.1:$front_port" "127.0.0.1:$gw_port" "127.0.0.1:$dash_port"
"$nginx_bin" -p "$data/nginx" -c "$data/nginx/nginx.conf" 2>"$data/nginx.log" &
pids+=($!)
wait_http "http://127.0.0.1:$gw_port/api/v1/health"
wait_http "$front/health"

# A development session, then a customer, a site and a monitor for the agent (skipped with a
# note when this gateway does not serve those routes yet).
cookie=$(python3 - "$front" "$dev_token" "$data" <<'PY'
import json, sys, urllib.request, urllib.error
front, token, data = sys.argv[1:]
def call(method, path, body=None, cookie=None):
    req = urllib.request.Request(front + "/api/v1/" + path, method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"content-type": "application/json",
                                          "x-quenvor-crm-dev-session-token": token,
                                          **({"cookie": cookie} if cookie else {})})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r, json.loads(r.read() or b"null")
try:
    r, _ = call("POST", "auth/dev-session")
except urllib.error.HTTPError as e:
    sys.exit(0)
cookie = r.headers["set-cookie"].split(";")[0]
print(cookie)
try:
    _, c = call("POST", "customers", {"name": "Demo customer", "email": None, "phone": None, "company": None,
                                      "notes": None}, cookie)
    _, s = call("POST", "sites", {"customer_id": c["id"], "name": "Demo site", "address": "Loopback 1",
                                  "install_kind": "new", "max_export_limit_w": 5000}, cookie)
    _, m = call("POST", "monitors", {"site_id": s["id"], "name": "Demo monitor"}, cookie)
    open(data + "/monitor.env", "w").write(f"SITE_ID={s['id']}\nMONITOR_API_KEY={m['api_key']}\n")
except (urllib.error.HTTPError, KeyError, TypeError):
    pass
PY
)

node_peer="$root/quenvor_crm_monitor/tests/monitor/peers.py"
if [ -f "$data/monitor.env" ] && [ -x "$agent" ] && [ -f "$node_peer" ]; then
  python3 "$node_peer" node --port 0 --credential-file "$data/node-credential" >"$data/node.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^PORT ' "$data/node.log" 2>/dev/null && break; sleep 0.1; done
  node_port=$(sed -n 's/^PORT //p' "$data/node.log")
  # shellcheck disable=SC2046
  env $(cat "$data/monitor.env") GATEWAY_URL="http://127.0.0.1:$gw_port" QUENVOR_NODE_URL="http://127.0.0.1:$node_port" \
    QUENVOR_CRM_MONITOR_CREDENTIAL_FILE="$data/node-credential" MONITOR_STATE_PATH="$data/monitor-state" \
    MONITOR_HEARTBEAT_INTERVAL_SECS=10 MONITOR_HEALTH_ENABLED=0 \
    "$agent" >"$data/monitor.log" 2>&1 &
  pids+=($!)
  agent_note="monitor agent: running against the node peer on 127.0.0.1:$node_port"
else
  agent_note="monitor agent: not started (this gateway has no site and monitor routes yet, or the agent is not built)"
fi

echo
echo "QuenVOR fleet demo: open $front/"
if [ -n "$cookie" ]; then
  echo "Sign in as $dev_email: in the browser's console on that page run"
  echo "  document.cookie = \"$cookie; path=/\"; location.reload()"
else
  echo "The gateway refused the development session; sign-in is not available."
fi
echo "$agent_note"
echo "Logs: $data (removed on exit). Ctrl-C stops everything."
wait
