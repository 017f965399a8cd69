#!/usr/bin/env bash
# Figures of the local HTTP server in the real program, run by hand (never
# in CI, it needs the fixed port 6868 and the whole machine):
#   bench/http_bench.sh [path/to/velk-agent]
# Prints requests per second of GET /api/ping and of an authenticated POST
# route at 50 connections, the idle resident memory of the application
# process, and the time from start to the first answered ping. Installs wrk
# and hyperfine from Debian when they are missing (as root).
#
# Environment: CONNS (50), DURATION (10s), THREADS (4), RUNS (10),
# POST_PATH (/api/v1/flowai/GetTerminalAddress), POST_BODY ({}).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(readlink -f "${1:-$here/build/src/app/velk-agent}")
conns=${CONNS:-50} duration=${DURATION:-10s} threads=${THREADS:-4} runs=${RUNS:-10}
post_path=${POST_PATH:-/api/v1/flowai/GetTerminalAddress}
post_body=${POST_BODY:-{\}}
port=6868

[ -x "$bin" ] || { echo "no program at $bin (build the velk-agent target)" >&2; exit 1; }
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v hyperfine >/dev/null || missing+=(hyperfine)
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "missing: ${missing[*]} (run as root to install)" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
  echo "port $port is taken by another program" >&2
  exit 1
fi

t=$(mktemp -d)
export XDG_CONFIG_HOME=$t/config TMPDIR=$t/tmp
mkdir -p "$TMPDIR"
pid=
stop() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
cleanup() { stop; rm -rf "$t"; }
trap cleanup EXIT

ping_ok() { curl -s --max-time 1 "http://127.0.0.1:$port/api/ping" | grep -q pong; }
wait_ping() {
  for _ in $(seq 1 200); do ping_ok && return 0; sleep 0.05; done
  echo "no answer to /api/ping; program output:" >&2
  cat "$t/out.log" >&2
  return 1
}

# Start: a helper that launches the program detached, polls the port in a
# tight loop and returns at the first answered ping; hyperfine times it.
cat >"$t/start.sh" <<EOF
#!/usr/bin/env bash
setsid "$bin" >"$t/out.log" 2>&1 </dev/null &
echo \$! >"$t/pid"
connect() { until { exec 3<>/dev/tcp/127.0.0.1/$port; } 2>/dev/null; do :; done; }
connect
while :; do
  printf 'GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3 2>/dev/null
  while read -r line <&3 2>/dev/null; do [[ \$line == *pong* ]] && exit 0; done
  exec 3<&-
  connect
done
EOF
cat >"$t/stop.sh" <<EOF
#!/usr/bin/env bash
[ -f "$t/pid" ] && kill -TERM "\$(cat "$t/pid")" 2>/dev/null
for _ in \$(seq 1 200); do
  (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null || break
  sleep 0.05
done
while [ -f "$t/pid" ] && kill -0 "\$(cat "$t/pid")" 2>/dev/null; do sleep 0.02; done
rm -f "$t/pid"
EOF
cat >"$t/fresh.sh" <<EOF
#!/usr/bin/env bash
bash "$t/stop.sh"
rm -rf "$XDG_CONFIG_HOME"
EOF

echo "== machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== time from start to the first answered ping ($runs runs each)"
hyperfine -N --runs "$runs" --export-json "$t/first-start.json" \
  --prepare "bash $t/fresh.sh" --cleanup "bash $t/stop.sh" \
  -n "first start (empty configuration folder)" "bash $t/start.sh" 2>&1 | grep -v '^ *$'
# The configuration folder made by one start stays for the next ones.
bash "$t/start.sh"; bash "$t/stop.sh"
hyperfine -N --runs "$runs" --export-json "$t/restart.json" \
  --prepare "bash $t/stop.sh" --cleanup "bash $t/stop.sh" \
  -n "later start" "bash $t/start.sh" 2>&1 | grep -v '^ *$'

"$bin" >"$t/out.log" 2>&1 &
pid=$!
wait_ping
token=$(sed -n 's/.*"plugin_token": "\([0-9a-f]\{32\}\)".*/\1/p' "$XDG_CONFIG_HOME/velk-agent/config.json")
[ -n "$token" ] || { echo "no plugin token in config.json" >&2; exit 1; }

# Memory once the delayed start-up jobs have run and the program is idle.
sleep 8
child=$(pgrep -P "$pid" | head -n 1)
rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$1/status"; }
echo "== idle resident memory: application $(rss "$child"), supervisor $(rss "$pid")"

cat >"$t/post.lua" <<EOF
wrk.method = "POST"
wrk.body = '$post_body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
EOF
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' -d "$post_body" "http://127.0.0.1:$port$post_path")
echo "== POST $post_path answers $code"

echo "== GET /api/ping, $conns connections, $threads wrk threads, $duration"
wrk -t"$threads" -c"$conns" -d"$duration" --latency "http://127.0.0.1:$port/api/ping" | grep -v Transfer
echo "== POST $post_path with the bearer token, $conns connections, $threads wrk threads, $duration"
wrk -t"$threads" -c"$conns" -d"$duration" --latency -s "$t/post.lua" "http://127.0.0.1:$port$post_path" |
  grep -v Transfer
echo "== memory after the load: application $(rss "$child")"
echo "== load average now $(cut -d' ' -f1-3 /proc/loadavg)"
