#!/usr/bin/env bash
# Installs the official MCP TypeScript SDK, as pinned by node/package-lock.json,
# into the folder given as $1, once; the interop tests drive the MCP server
# with it from Node. Exits non-zero when it can't be had (no npm, no
# registry), and then doesn't try again for ten minutes.
set -euo pipefail

dest=${1:?usage: install_sdk.sh <folder>}
here=$(cd "$(dirname "$0")" && pwd)
marker="$dest/node_modules/@modelcontextprotocol/sdk/package.json"

mkdir -p "$(dirname "$dest")"
exec 9>"$dest.lock"
flock 9

if [ -f "$marker" ] && cmp -s "$here/node/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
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
cp "$here/node/package.json" "$here/node/package-lock.json" "$dest/"
if ! (cd "$dest" && timeout 240 npm ci --no-audit --no-fund --fetch-retries=1 --fetch-timeout=30000) >"$dest.log" 2>&1; then
  fail "npm ci of the MCP SDK failed (see $dest.log)"
fi
[ -f "$marker" ] || fail "npm installed no $marker"
rm -f "$dest.failed"
