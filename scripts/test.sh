#!/usr/bin/env bash
# Installs what is missing, checks the C++ layout (scripts/check-format.sh, before the long
# build), builds everything (Release, in build/) and runs every test, then builds and runs the
# same suite under AddressSanitizer and UBSan (scripts/test-sanitized.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --packages
scripts/check-format.sh
scripts/setup.sh build Release
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
scripts/test-sanitized.sh
