#!/usr/bin/env bash
# A first start creates config.json and secret.key privately; a second start
# changes neither.
set -euo pipefail
bin=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
XDG_CONFIG_HOME=$t "$bin"
dir=$t/velk-agent
test "$(stat -c %a "$dir/config.json")" = 600
test "$(stat -c %a "$dir/secret.key")" = 600
test "$(stat -c %s "$dir/secret.key")" = 32
grep -Eq '"plugin_token": "[0-9a-f]{32}"' "$dir/config.json"
grep -Eq '"api_token": "[0-9a-f]{32}"' "$dir/config.json"
keys=$(grep -o '^  "[a-z_]*"' "$dir/config.json" | tr -d ' "' | tr '\n' ' ')
test "$keys" = "ai_providers mcps server_url api_token plugin_token "
before=$(sha256sum "$dir/config.json" "$dir/secret.key"; stat -c %Y "$dir/config.json")
sleep 1
XDG_CONFIG_HOME=$t "$bin"
after=$(sha256sum "$dir/config.json" "$dir/secret.key"; stat -c %Y "$dir/config.json")
test "$before" = "$after"
echo "first start: ok"
