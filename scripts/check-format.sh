#!/usr/bin/env bash
# Fails (exit 1) when clang-format would change a C++ source or header, naming the files and the
# command that fixes them. Usage: scripts/check-format.sh [FILE...]: with no files, every *.cpp,
# *.hpp, *.h and *.cc that git tracks in the work tree of the current folder.
# The tree is laid out by clang-format 14 (Debian 12's); other major versions place some code
# differently, so on one of them the check is skipped with a message instead of failing files
# that are fine. Exit 2: no clang-format, or no git work tree to list. $CLANG_FORMAT names the
# program (default clang-format).
set -euo pipefail

clang_format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check-format: $clang_format not found; scripts/setup.sh installs it (Debian package clang-format)" >&2
  exit 2
fi
version="$("$clang_format" --version)"
major="$(sed -n 's/.*clang-format version \([0-9]*\)\..*/\1/p' <<<"$version" | head -n 1)"
if [ "$major" != 14 ]; then
  echo "check-format: skipped: the tree is laid out by clang-format 14 and this is '$version'" >&2
  exit 0
fi

if [ $# -eq 0 ]; then
  if ! top="$(git rev-parse --show-toplevel 2>/dev/null)"; then
    echo "check-format: $PWD is not in a git work tree; name the files to check" >&2
    exit 2
  fi
  cd "$top"
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc')
else
  files=("$@")
fi
[ ${#files[@]} -gt 0 ] || exit 0

missing=()
for f in "${files[@]}"; do [ -f "$f" ] || missing+=("$f"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "check-format: no such file: ${missing[*]}" >&2
  exit 2
fi

# clang-format in parallel batches; --dry-run --Werror reports "FILE:LINE:COL: error: code should
# be clang-formatted" for the first place of each file it would change.
report="$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 32 -P "$(nproc)" "$clang_format" --dry-run --Werror --ferror-limit=1 2>&1)" && status=0 || status=$?
mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" |
  sort -u)
if [ ${#unformatted[@]} -gt 0 ]; then
  {
    echo "check-format: ${#unformatted[@]} file(s) not laid out as .clang-format says:"
    printf '  %s\n' "${unformatted[@]}"
    echo "Fix each with: clang-format -i FILE (clang-format 14), here:"
    echo "  clang-format -i ${unformatted[*]}"
  } >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  printf 'check-format: %s failed:\n%s\n' "$clang_format" "$report" >&2
  exit 2
fi
