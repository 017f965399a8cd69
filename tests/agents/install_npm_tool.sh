#!/usr/bin/env bash
# Installs one npm package into the folder given as $1, once, for tests that
# run a real peer (an MCP server, an agent command line). $2 is the package
# with its version, $3 the file under the folder that shows it is there.
# Exits non-zero when it can't be had (no npm, no registry), and then
# doesn't try again for ten minutes so that every test can skip quickly.
set -euo pipefail

dest=${1:?usage: install_npm_tool.sh <folder> <package@version> <entry>}
spec=${2:?}
entry="$dest/${3:?}"

mkdir -p "$(dirname "$dest")"
exec 9>"$dest.lock"
flock 9

[ -e "$entry" ] && exit 0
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
    --fetch-retries=1 --fetch-timeout=30000 "$spec" >"$dest.log" 2>&1; then
  fail "npm install $spec failed (see $dest.log)"
fi
[ -e "$entry" ] || fail "npm installed no $entry"
rm -f "$dest.failed"
