#!/usr/bin/env bash
# Installs the Debian packages the project needs (only the missing ones, quietly),
# then configures and builds. Usage: scripts/setup.sh [build-dir] [build-type] [cmake options...]
# (the options apply when the folder is first configured); scripts/setup.sh --packages only
# installs.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential g++ cmake ninja-build ccache pkgconf python3 mold
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev ca-certificates
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libtomlplusplus-dev libcli11-dev libfmt-dev
  libhowardhinnant-date-dev tzdata coinor-libcbc-dev coinor-cbc
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  chromium nginx-light python3-cryptography python3-aiosmtpd openssl
  git clang-format
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[ "${1:-}" != "--packages" ] || exit 0

build_dir="${1:-build}"
build_type="${2:-Release}"
shift $(( $# > 2 ? 2 : $# ))
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Paths relative to the checkout, so that another clone or work tree of the same sources hits
# the same cache entries (debug builds too).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@" >/dev/null
fi
cmake --build "$build_dir" -j"$(nproc)"
