#!/usr/bin/env bash
# The whole program's MCP endpoint on 127.0.0.1:6869: the plain JSON-RPC
# registries answer, an SSE stream names its message endpoint, requests
# from a foreign Host or browser Origin are refused, so are those without
# the MCP token (kept owner-only and never logged), and the log is written.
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
fail() { echo "FAIL: $*" >&2; [ -f "$t/out.log" ] && tail -40 "$t/out.log" >&2; exit 1; }
for port in 6868 6869; do
  if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then fail "port $port is taken by another program"; fi
done

token() { cat "$dir/mcp_token" 2>/dev/null; }
# Every caller shows the token the program keeps in its configuration folder.
rpc() {  # path, body, extra curl arguments...
  local path=$1 body=$2
  shift 2
  curl -s --max-time 5 -X POST "http://127.0.0.1:6869$path" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -H "Authorization: Bearer $(token)" -d "$body" "$@"
}

"$bin" >"$t/out.log" 2>&1 &
pid=$!
init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}'
for _ in $(seq 1 100); do
  rpc /mcp "$init" 2>/dev/null | grep -q '"protocolVersion":"2024-11-05"' && break
  sleep 0.1
done
rpc /mcp "$init" | grep -q '"protocolVersion":"2024-11-05"' || fail "no MCP endpoint on 6869"
# A notification gets 202 and no body: today's clients restart on any other.
code=$(rpc /mcp '{"jsonrpc":"2.0","method":"notifications/initialized"}' -o "$t/note" -w '%{http_code}')
test "$code" = 202 && test ! -s "$t/note" || fail "a notification answered $code"

list=$(rpc /mcp '{"jsonrpc":"2.0","id":"a","method":"tools/list"}')
for tool in task_run task_run_result task_get task_save task_create; do
  grep -q "\"name\":\"$tool\"" <<<"$list" || fail "/mcp lacks $tool"
done
rpc /http/task_debug '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' | grep -q '"name":"task_debug_get_events"' ||
  fail "/http/task_debug lacks its tools"
answer=$(rpc /mcp '{"jsonrpc":"2.0","id":12345678901234567890123,"method":"nope"}')
test "$answer" = '{"error":{"code":-32601,"data":null,"message":"Method not found"},"id":12345678901234567890123,"jsonrpc":"2.0"}' ||
  fail "unexpected answer: $answer"
answer=$(rpc /http/task '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"task_get","arguments":{}}}')
grep -q '"isError":true' <<<"$answer" || fail "a tool's refusal is not a tool result: $answer"

code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST http://127.0.0.1:6869/mcp -H 'Origin: https://evil.example' -d '{}')
test "$code" = 403 || fail "foreign Origin answered $code"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST http://127.0.0.1:6869/mcp -H 'Host: evil.example' -d '{}')
test "$code" = 403 || fail "foreign Host answered $code"

stream=$(curl -s -N --max-time 1 http://127.0.0.1:6869/sse/task -H "Authorization: Bearer $(token)" || true)
grep -Eq '^data: /message/task\?sessionId=[0-9a-f-]{36}$' <<<"$stream" || fail "no endpoint event: $stream"
stream=$(curl -s -N --max-time 1 "http://127.0.0.1:6869/sse/task?token=$(token)" || true)
grep -Eq "^data: /message/task\?sessionId=[0-9a-f-]{36}&token=$(token)\$" <<<"$stream" ||
  fail "a stream opened with ?token= names no endpoint that takes it: $stream"

test "$(stat -c %a "$dir/mcp_token")" = 600 || fail "mcp_token is not owner-only"
grep -Eqx '[0-9a-f]{64}' "$dir/mcp_token" || fail "mcp_token holds no token"
for shown in '' '-H Authorization:Bearer' "-H Authorization:Bearer_$(token)"; do
  # shellcheck disable=SC2086
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST http://127.0.0.1:6869/http/task $shown \
    -d '{"jsonrpc":"2.0","id":1,"method":"tools/list"}')
  test "$code" = 401 || fail "a call showing '$shown' answered $code"
done
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:6869/sse/task?token=0$(token)" || true)
test "$code" = 401 || fail "a stream with a wrong token answered $code"
if grep -rqF "$(token)" "$dir"/*.log "$dir/logs" 2>/dev/null; then fail "the MCP token is in a log"; fi

test -s "$dir/mcp_builtin.log" || fail "no mcp_builtin.log"
grep -q '^\[MCP-BUILTIN\] ' "$dir/mcp_builtin.log" || fail "log lines lack their prefix"
