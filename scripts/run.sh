#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, and runs the planning worker on a
# demo node database once the worker program exists.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build Release
if [ -x build/quenvor_worker/quenvor-worker ] && [ -x scripts/demo.sh ]; then
  exec scripts/demo.sh build
fi
echo "Built: $(find build -maxdepth 3 -type f -perm -u+x -name 'quenvor-*' -o -maxdepth 3 -name sealstamp -type f | tr '\n' ' ')"
