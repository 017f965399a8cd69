#!/usr/bin/env bash
# Installs what is missing, builds, and starts the agent in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec ./build/src/app/velk-agent "$@"
