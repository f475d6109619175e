#!/usr/bin/env bash
# Installs what is missing, builds everything (Release, in build/) and runs every test.
# scripts/test-sanitized.sh runs the same suite under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build Release
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
