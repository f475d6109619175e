#!/usr/bin/env bash
# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer (Debug, no
# benchmarks) in build-asan/, after installing what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build-asan Debug -DQUENVOR_SANITIZE=ON -DQUENVOR_BUILD_BENCHMARKS=OFF
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --timeout 900
