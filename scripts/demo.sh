#!/usr/bin/env bash
# Demo of the planning worker on a fresh node database: seed it as the node's main service
# would, start the worker, let it run the forecast jobs, queue tomorrow's forward plan, wait
# for it, print it, stop the worker cleanly.
# Usage: scripts/demo.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
worker="$build/quenvor_worker/quenvor-worker"
demo="$build/tools/quenvor-demo"
data="$(mktemp -d "${TMPDIR:-/tmp}/quenvor-demo.XXXXXX")"
log="$data/worker.log"
trap 'rm -rf "$data"' EXIT

"$demo" seed "$data"
"$worker" --data-dir "$data" --time-zone Europe/Prague --shutdown-timeout-secs 30 >"$log" 2>&1 &
pid=$!
status=0
"$demo" plan "$data" 300 && "$demo" show "$data" 300 || status=$?
kill -TERM "$pid" 2>/dev/null || true
worker_status=0
wait "$pid" || worker_status=$?
echo
echo "Worker log (last lines):"
tail -n 8 "$log"
echo "Worker exit status: $worker_status"
[ "$status" -eq 0 ] && [ "$worker_status" -eq 0 ]
