#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the test programs,
# then every fuzz target briefly on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
VELK_WITH_BROWSER=1 bash scripts/install-deps.sh
bash scripts/format.sh
# Debug info would cost a quarter of the build and nothing reads it here;
# -O1 compiles a quarter faster than -O2, and the tests run as fast.
bash scripts/build.sh -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DVELK_PREFETCH_TEST_TOOLS=ON
bash scripts/naming.sh
# The fuzz targets build at the lowest priority beside the tests, on the
# time that the whole-program tests, one at a time, leave idle.
VELK_FUZZ_BUILD_ONLY=1 setsid nice -n 19 bash scripts/fuzz.sh >build/fuzz-build.log 2>&1 &
fuzz_build=$!
trap 'kill -- "-$fuzz_build" 2>/dev/null || true' EXIT
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300)
wait "$fuzz_build" || {
  cat build/fuzz-build.log
  exit 1
}
# A check of the seeds and a short search: four targets at a time even on
# a small machine, where each then gets a share of a core.
VELK_FUZZ_JOBS=${VELK_FUZZ_JOBS:-4} bash scripts/fuzz.sh 15
