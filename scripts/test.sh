#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the Release tree in
# build/, then the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (Debug, no benchmarks) in build-asan/. The trees are built one after the other, each with
# every core.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build Release
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
scripts/setup.sh build-asan Debug -DQUENVOR_SANITIZE=ON -DQUENVOR_BUILD_BENCHMARKS=OFF
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --timeout 900
