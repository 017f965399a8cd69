#!/usr/bin/env bash
# Builds the C++ test programs under AddressSanitizer and UBSan into
# build-asan/ and runs them. Usage: scripts/sanitize.sh [ctest -R regex]
# Skipped: the browser tests (Node drives uninstrumented chromium, nothing of
# ours is checked) and the two Xvfb shell tests (WebKitGTK leaks and trips
# ASan in its own libraries).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${VELK_JOBS:-$(nproc)}
san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

# Reports go to files: the program under test and the tools it starts often
# have their stderr taken by a log or thrown away, and a fault there counts.
reports=$root/build-asan/sanitizer-reports
rm -rf "$reports" && mkdir -p "$reports"
log="log_path=$reports/report"
# Also set for the build: test discovery runs the programs.
export ASAN_OPTIONS="$log:halt_on_error=1:print_stacktrace=1:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="$log:halt_on_error=1:print_stacktrace=1:suppressions=$root/scripts/sanitize/ubsan.supp"
export LSAN_OPTIONS="$log:print_suppressions=0:suppressions=$root/scripts/sanitize/lsan.supp"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_CXX_FLAGS="$san" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DVELK_JEMALLOC=OFF >/dev/null
mapfile -t targets < <(ninja -C build-asan -t targets | sed -n 's/^\([a-z_0-9]*_tests\):.*/\1/p' | sort -u)
ninja -C build-asan -j "$jobs" "${targets[@]}"
cd build-asan
rc=0
ctest --output-on-failure -j "$jobs" --timeout 600 -E '^(e2e\.|desktop\.gtk_shell_under_xvfb$|integration\.desktop_shell$)' \
  ${1:+-R "$1"} || rc=$?
for f in "$reports"/*; do
  [ -e "$f" ] || continue
  echo "=== $f"
  cat "$f"
  rc=1
done
exit $rc
