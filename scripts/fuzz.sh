#!/usr/bin/env bash
# Builds the fuzz targets (clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for the given
# seconds, a few at a time, on a copy of its seed corpus in
# tests/fuzz/corpus/ (the repository is left as it was). Exits non-zero
# when a target crashed; its log and the input that did it stay in
# build-fuzz/runs/<target>/.
#
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
# VELK_FUZZ_JOBS targets run at once (default: the cores, at most 4).
# VELK_FUZZ_BUILD_ONLY=1 builds the targets and runs none.
# tests/fuzz/<target>.options adds libFuzzer flags, one a line.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
cores=$(nproc)
jobs=${VELK_FUZZ_JOBS:-$((cores < 4 ? cores : 4))}

bash scripts/install-deps.sh
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

# Line tables only: enough for the sanitizers' reports, cheap to build.
cmake -S . -B build-fuzz -G Ninja -DVELK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >/dev/null
start=$(date +%s)
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"
echo "fuzz build: $(($(date +%s) - start)) s"
[ "${VELK_FUZZ_BUILD_ONLY:-0}" = 1 ] && exit 0

run_one() {
  local t=$1 seconds=$2
  local work=build-fuzz/runs/$t
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  cp -r "tests/fuzz/corpus/$t/." "$work/corpus/"
  local extra=()
  if [ -f "tests/fuzz/$t.options" ]; then mapfile -t extra < <(grep -v '^#' "tests/fuzz/$t.options"); fi
  local rc=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build-fuzz/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/findings/" "${extra[@]}" "$work/corpus" >"$work/log" 2>&1 || rc=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    echo "fuzz_$t: ok, ${seconds} s, ${execs:-?} runs"
  else
    echo "fuzz_$t: FAILED (exit $rc), see $work/log and $work/findings/"
    grep -m1 -E 'ERROR: |runtime error|fuzz check failed|deadly signal' "$work/log" || true
  fi
  return "$rc"
}
export -f run_one
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer

start=$(date +%s)
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds" || status=1
echo "fuzz runs: $(($(date +%s) - start)) s"
exit $status
