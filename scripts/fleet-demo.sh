#!/usr/bin/env bash
# The fleet side on loopback for a person to try: the CRM gateway in development mode with its
# embedded database and a deployment signing key of its own, the dashboard, nginx in front (one
# origin: "/api/v1/" to the gateway, the rest to the dashboard) and a monitor agent against a
# loopback node peer. The seeded site gets an export maximum that its node and revisions keep to,
# two approved profile revisions and its managed-deployment entitlement, so a deployment can be
# issued from its page. Once every part is up, prints the one-click sign-in link to open and the
# front's address; a part that is not up stops it with exit status 1, naming the part and showing
# the end of its log. Ctrl-C (or any exit) stops everything it started.
# Usage: scripts/fleet-demo.sh [build-dir] (installs what is missing and builds it when a program is missing)
# FLEET_DEMO_PORT, FLEET_DEMO_GATEWAY_PORT and FLEET_DEMO_DASHBOARD_PORT choose the front's, the
# gateway's and the dashboard's loopback ports (default: free ones); the demo's folders are made
# under TMPDIR (default /tmp) and removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${1:-build}"
parts="$root/scripts/fleet-demo-parts.py"
gateway="$build/quenvor_crm_gateway/quenvor-crm-gateway"
dashboard="$build/quenvor_crm_dashboard/quenvor-crm-dashboard"
agent="$build/quenvor_crm_monitor/quenvor-crm-monitor"
# On a fresh machine: the missing packages (nginx-light among them) and, when a program is
# missing, the build, as scripts/run.sh makes them.
scripts/setup.sh --packages
for b in "$gateway" "$dashboard" "$agent"; do
  [ -x "$b" ] || { scripts/setup.sh "$build" Release; break; }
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
# fail WHAT LOG...: says what went wrong and shows the end of each log (the logs go on exit).
fail() {
  echo "fleet demo: $1" >&2
  shift
  for log in "$@"; do
    [ -s "$log" ] || continue
    echo "--- the end of $log ---" >&2
    tail -n 15 "$log" >&2
  done
  exit 1
}
# up PART PID URL PORT LOG...: the part must be running, listen on PORT itself (not another program
# that holds it) and answer 200 at URL.
up() {
  local part=$1 pid=$2 url=$3 port=$4 seen
  shift 4
  seen=$(python3 "$parts" up "$pid" "$url" "$port" 2>&1) || fail "the $part is not up: $seen" "$@"
}
# port_of NAME LOG: the port a helper prints on its first line ("PORT n"), or fails naming the helper.
port_of() {
  for _ in $(seq 100); do grep -q '^PORT ' "$2" 2>/dev/null && break; sleep 0.1; done
  sed -n 's/^PORT //p' "$2" | grep . || fail "the $1 is not up: it printed no port" "$2"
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
gw_pid=$!
pids+=($gw_pid)
CRM_GATEWAY_URL="http://127.0.0.1:$gw_port/api/v1/" CRM_DASHBOARD_BIND_ADDR="127.0.0.1:$dash_port" \
  "$dashboard" >"$data/dashboard.log" 2>&1 &
dash_pid=$!
pids+=($dash_pid)
up gateway "$gw_pid" "http://127.0.0.1:$gw_port/api/v1/health" "$gw_port" "$data/gateway.log"
up dashboard "$dash_pid" "http://127.0.0.1:$dash_port/health" "$dash_port" "$data/dashboard.log"

# What the dashboard has no form for, through the gateway's API with a development session: the
# site's export maximum, two approved revisions (they differ in the export limit) and the site's
# managed-deployment entitlement.
export DEMO_GATEWAY="http://127.0.0.1:$gw_port/api/v1" DEMO_SECRETS="$data/sign-in.secrets"
site_id=$(python3 "$parts" seed 2>"$data/seed.log") ||
  fail "the gateway refused the demo's site: $(tail -n 1 "$data/seed.log")" "$data/gateway.log"

# The one-click sign-in: a loopback helper that only the demo's front reaches, at a location of
# the demo's rendered configuration alone (the shipped one has none). nginx keeps the link, whose
# key is in its query, out of its access log, and the location's errors (whose request lines
# carry it) in a log of their own beside nginx's others, which its worker can reopen on rotation.
python3 "$root/scripts/fleet-demo-sign-in.py" "http://127.0.0.1:$gw_port" "$data/sign-in.secrets" "/sites/$site_id" \
  >"$data/sign-in.log" 2>&1 &
pids+=($!)
sign_in_port=$(port_of "sign-in helper" "$data/sign-in.log") || exit 1
sh "$root/deploy/nginx/render.sh" "$front_dir" "127.0.0.1:$front_port" "127.0.0.1:$gw_port" "127.0.0.1:$dash_port"
cat >"$front_dir/demo-sign-in.conf" <<CONF
location = /demo/sign-in {
    access_log off;
    error_log $front_dir/logs/sign-in-front.log warn;
    proxy_pass http://127.0.0.1:$sign_in_port;
}
CONF
sed -i "s|^    location /api/v1/ {|    include $front_dir/demo-sign-in.conf;\n&|" "$front_dir/quenvor-fleet.conf"
grep -q "demo-sign-in.conf" "$front_dir/quenvor-fleet.conf" || fail "no place for the sign-in in the front"
"$nginx_bin" -p "$front_dir" -c "$front_dir/nginx.conf" 2>"$data/nginx.log" &
nginx_pid=$!
pids+=($nginx_pid)
# A dashboard page through the front: nginx is up and reaches the dashboard.
up "nginx front" "$nginx_pid" "$front/health" "$front_port" "$data/nginx.log" "$front_dir/logs/error.log"

# The monitor agent of that site, against a loopback stand-in of the node's local API.
node_peer="$root/quenvor_crm_monitor/tests/monitor/peers.py"
if [ -x "$agent" ] && [ -f "$node_peer" ]; then
  (umask 077; python3 -c 'import secrets; print(secrets.token_hex(24))' >"$data/node-credential")
  python3 "$node_peer" node --port 0 --credential-file "$data/node-credential" >"$data/node.log" 2>&1 &
  pids+=($!)
  node_port=$(port_of "node stand-in" "$data/node.log") || exit 1
  GATEWAY_URL="http://127.0.0.1:$gw_port" SITE_ID="$site_id" MONITOR_API_KEY="$monitor_key" \
    QUENVOR_NODE_URL="http://127.0.0.1:$node_port" QUENVOR_CRM_MONITOR_CREDENTIAL_FILE="$data/node-credential" \
    MONITOR_STATE_PATH="$data/monitor/state.json" ENROLLMENT_CREDENTIALS_FILE="$data/monitor/enrollment.json" \
    MONITOR_CONFIG_PATH="$data/monitor/none.toml" HEARTBEAT_INTERVAL_SECS=15 MONITOR_HEALTH_ENABLED=0 \
    "$agent" >"$data/monitor.log" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
  seen=$(python3 "$parts" agent "$site_id" "$agent_pid" 2>&1) ||
    fail "the monitor agent is not up: $seen" "$data/monitor.log" "$data/node.log"
  agent_note="monitor agent: site $site_id, against the node stand-in on 127.0.0.1:$node_port"
  relay_note="the monitor agent relays it to the node stand-in within 30 s, which applies it (reload the page)."
else
  agent_note="monitor agent: not started (build quenvor-crm-monitor first)"
  relay_note="without the monitor agent it stays issued until it expires (build quenvor-crm-monitor first)."
fi

echo
echo "QuenVOR fleet demo: open $front/demo/sign-in?key=$link_key"
echo "  (one click signs in: a development session as admin@devkit.quenvor.test, landing on the site's page)"
echo "The front: $front/ (its sign-in page offers Google only, which the demo does not set up)"
echo "Its managed-profile card offers two approved revisions: deploy one, and"
echo "  $relay_note"
echo "$agent_note"
echo "Logs: $data and $front_dir/logs (removed on exit). Ctrl-C stops everything."
wait
