#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
VELK_WITH_BROWSER=1 bash scripts/install-deps.sh
# Debug info would cost a quarter of the build and nothing reads it here.
bash scripts/build.sh -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 300
