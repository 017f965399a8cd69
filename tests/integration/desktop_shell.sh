#!/usr/bin/env bash
# The desktop shell of the whole program. Without a display: the UI tree is
# served on 127.0.0.1:9345. Under a virtual display (Xvfb): the WebKitGTK
# window maps, its page reports "frontend-ready" (the instance reads
# "ready"), a second start with a deep link hands over and exits, and
# SIGTERM ends the program. Exits 77 (skipped) where this build has no such
# shell or does not start it.
set -euo pipefail
bin=$1
t=$(mktemp -d)
export XDG_CONFIG_HOME=$t/config XDG_DATA_HOME=$t/data TMPDIR=$t/tmp
mkdir -p "$TMPDIR"
dir=$XDG_CONFIG_HOME/velk-agent
# The cloud is a closed port on loopback, so no run looks up an outside host.
mkdir -p "$dir" && echo '{"server_url": "http://127.0.0.1:9/api"}' >"$dir/config.json"
pid= xvfb=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$t"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$t/out.log" ] && tail -n 40 "$t/out.log" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
for port in 6868 9345; do
  if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then fail "port $port is taken by another program"; fi
done

meta() { python3 -c "import json,sys;print(json.load(open('$dir/instance-meta.json'))[sys.argv[1]])" "$1" 2>/dev/null || true; }
wait_for() {  # tries, command...
  local n=$1; shift
  for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
pinged() { [ "$(curl -s --max-time 1 http://127.0.0.1:6868/api/ping || true)" = '{"success":true,"message":"pong"}' ]; }
ready() { [ "$(meta status)" = ready ]; }
stop() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}

# Headless.
env -u DISPLAY -u WAYLAND_DISPLAY "$bin" >"$t/out.log" 2>&1 &
pid=$!
wait_for 100 pinged || fail "no answer to /api/ping"
ui=$(curl -s --max-time 2 http://127.0.0.1:9345/ || true)
[ -n "$ui" ] || skip "this build does not start the UI asset server"
grep -q "<title>VELK Agent</title>" <<<"$ui" || fail "9345 does not serve the UI: $ui"
wait_for 100 ready || fail "headless start never became ready"
stop

# Under Xvfb.
command -v Xvfb >/dev/null || skip "Xvfb is not installed"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$t/display" 2>/dev/null &
xvfb=$!
wait_for 50 test -s "$t/display" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$t/display")
"$bin" >"$t/out.log" 2>&1 &
pid=$!
wait_for 100 pinged || fail "no answer to /api/ping under Xvfb"
grep -q "window shell: WebKitGTK" "$t/out.log" || skip "this build runs without the WebKitGTK shell"
wait_for 300 ready || fail "the page never reported frontend-ready (status $(meta status))"
xwininfo -name "VELK Agent" | grep -q "Map State: IsViewable" || fail "the window is not mapped"

# A second start hands its deep link to the first and ends.
timeout 10 "$bin" "velkhub://market/t/42" || fail "second start did not hand off"
grep -q "Received deeplink from second instance: \"velkhub://market/t/42\"" "$t/out.log" || fail "deep link not received"

stop
[ "$(meta status)" = stopping ] || fail "status after SIGTERM: $(meta status)"
echo "desktop shell: ok"
