#!/usr/bin/env bash
# Installs the MCP reference server ("everything") from npm into the folder
# given as $1, once; the client tests run it over stdio, SSE and streamable
# HTTP. Exits non-zero when it can't be had (no npm, no registry), and then
# doesn't try again for ten minutes so that every test can skip quickly.
set -euo pipefail

dest=${1:?usage: install_reference_server.sh <folder>}
version=2026.8.31
entry="$dest/node_modules/@modelcontextprotocol/server-everything/dist/index.js"

mkdir -p "$(dirname "$dest")"
exec 9>"$dest.lock"
flock 9

[ -f "$entry" ] && exit 0
if [ -n "$(find "$dest.failed" -mmin -10 2>/dev/null)" ]; then
  cat "$dest.failed" >&2
  exit 1
fi

fail() {
  echo "$1" | tee "$dest.failed" >&2
  exit 1
}
command -v node >/dev/null || fail "node is not installed"
command -v npm >/dev/null || fail "npm is not installed"

mkdir -p "$dest"
if ! timeout 240 npm install --prefix "$dest" --no-audit --no-fund --no-save \
    --fetch-retries=1 --fetch-timeout=30000 \
    "@modelcontextprotocol/server-everything@$version" >"$dest.log" 2>&1; then
  fail "npm install @modelcontextprotocol/server-everything@$version failed (see $dest.log)"
fi
[ -f "$entry" ] || fail "npm installed no $entry"
rm -f "$dest.failed"
