#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the test programs,
# then every fuzz target briefly on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
VELK_WITH_BROWSER=1 bash scripts/install-deps.sh
# Debug info would cost a quarter of the build and nothing reads it here.
bash scripts/build.sh -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300)
bash scripts/fuzz.sh 15
