#!/usr/bin/env bash
# Installs the npm packages pinned by <manifest folder>/package-lock.json into
# <folder>, once, for tests that drive the program with a tool from npm.
# <marker> is a file below <folder> that exists once the install is whole.
# Exits non-zero when it can't be had (no npm, no registry), and then
# doesn't try again for ten minutes.
set -euo pipefail

src=${1:?usage: install_npm_package.sh <manifest folder> <folder> <marker>}
dest=${2:?usage: install_npm_package.sh <manifest folder> <folder> <marker>}
marker="$dest/${3:?usage: install_npm_package.sh <manifest folder> <folder> <marker>}"

mkdir -p "$(dirname "$dest")"
exec 9>"$dest.lock"
flock 9

if [ -e "$marker" ] && cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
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
cp "$src/package.json" "$src/package-lock.json" "$dest/"
if ! (cd "$dest" && timeout 480 npm ci --no-audit --no-fund --fetch-retries=1 --fetch-timeout=30000) >"$dest.log" 2>&1; then
  fail "npm ci in $dest failed (see $dest.log)"
fi
[ -e "$marker" ] || fail "npm installed no $marker"
rm -f "$dest.failed"
