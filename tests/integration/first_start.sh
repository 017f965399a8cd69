#!/usr/bin/env bash
# The whole program on the fixed ports: a first start creates config.json and
# secret.key privately and answers /api/ping; a second start hands off and
# exits; killing the child brings a new one; SIGTERM leaves "stopping"; a
# restart changes neither the tokens nor the key.
set -euo pipefail
bin=$1
t=$(mktemp -d)
export XDG_CONFIG_HOME=$t/config TMPDIR=$t/tmp
mkdir -p "$TMPDIR"
dir=$XDG_CONFIG_HOME/velk-agent
# The cloud is a closed port on loopback, so no run looks up an outside host.
mkdir -p "$dir" && echo '{"server_url": "http://127.0.0.1:9/api"}' >"$dir/config.json"
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$t"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# Where the script is, so a run that times out shows where it waited.
step() { echo "$(date +%T.%N | cut -c1-12) $*" >&2; }
for port in 6868; do
  if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then fail "port $port is taken by another program"; fi
done

meta() { python3 -c "import json,sys;print(json.load(open('$dir/instance-meta.json'))[sys.argv[1]])" "$1"; }
wait_ping() {
  for _ in $(seq 1 100); do
    body=$(curl -s --max-time 1 http://127.0.0.1:6868/api/ping || true)
    [ "$body" = '{"success":true,"message":"pong"}' ] && return 0
    sleep 0.1
  done
  return 1
}
start() {
  "$bin" >"$t/out.log" 2>&1 &
  pid=$!
  wait_ping || { cat "$t/out.log"; fail "no answer to /api/ping"; }
}

step "first start"
start
test "$(stat -c %a "$dir/config.json")" = 600 || fail "config.json mode"
test "$(stat -c %a "$dir/secret.key")" = 600 || fail "secret.key mode"
test "$(stat -c %s "$dir/secret.key")" = 32 || fail "secret.key size"
grep -Eq '"plugin_token": "[0-9a-f]{32}"' "$dir/config.json" || fail "plugin token"
grep -Eq '"api_token": "[0-9a-f]{32}"' "$dir/config.json" || fail "api token"
# The tokens join what the file held; nothing else is added.
keys=$(grep -o '^  "[a-z_]*"' "$dir/config.json" | tr -d ' "' | tr '\n' ' ')
test "$keys" = "server_url api_token plugin_token " || fail "config keys: $keys"
test -f "$dir/rpa.db" || fail "no database"
# A first start makes the folder and what it writes there the user's alone.
test "$(stat -c %a "$dir")" = 700 || fail "config folder mode"
test "$(stat -c %a "$dir/rpa.db")" = 600 || fail "rpa.db mode"
test "$(stat -c %a "$dir/app.log")" = 600 || fail "app.log mode"
for _ in $(seq 1 50); do [ "$(meta status)" = ready ] && break; sleep 0.1; done
test "$(meta status)" = ready || fail "status $(meta status)"
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST http://127.0.0.1:6868/api/tasks/send -d '{}')
test "$code" = 401 || fail "unauthenticated send answered $code"

# A second start hands off to the first and ends.
step "second start"
timeout 10 "$bin" || fail "second start did not hand off"

# A killed child is replaced within about a second.
step "child killed"
child=$(meta child_pid)
kill -9 "$child"
sleep 0.5
wait_ping || fail "no new child after a crash"
test "$(meta child_pid)" != "$child" || fail "child not replaced"

before=$(sha256sum "$dir/config.json" "$dir/secret.key")
step "SIGTERM"
kill -TERM "$pid"
wait "$pid" || true
pid=
test "$(meta status)" = stopping || fail "status after SIGTERM: $(meta status)"

step "restart"
start
after=$(sha256sum "$dir/config.json" "$dir/secret.key")
test "$before" = "$after" || fail "a restart changed config.json or secret.key"
echo "first start: ok"
