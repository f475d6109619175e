#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build Release
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
