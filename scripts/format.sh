#!/usr/bin/env bash
# Checks that every C++ file of ours is as clang-format 14 writes it; with
# --fix, rewrites them. The version is pinned: another one lays out lines
# differently and would fail a tree that this one passes.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format-14}
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc' ':!:vendor/')
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$fmt" -i
  exit 0
fi
log=$(mktemp)
# Each file that differs gets its lines named on stderr.
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$fmt" --dry-run -Werror 2>"$log"; then
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' "$log" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /' >&2
  rm -f "$log"
  echo "run: bash scripts/format.sh --fix" >&2
  exit 1
fi
rm -f "$log"
echo "format: ${#files[@]} files as $fmt writes them"
