#!/usr/bin/env bash
# What a person at a terminal sees: "velk-agent help" prints the usage and
# starts nothing; a start from a terminal prints the UI's address and no log
# line (the log goes to app.log); -v shows the log there as well; a second
# start while one runs prints the same address again, and --address prints
# it for a script.
set -euo pipefail
bin=$1
t=$(mktemp -d)
export XDG_CONFIG_HOME=$t/config TMPDIR=$t/tmp HOME=$t
unset VELK_VERBOSE DISPLAY WAYLAND_DISPLAY
mkdir -p "$TMPDIR"
dir=$XDG_CONFIG_HOME/velk-agent
# The cloud is a closed port on loopback, so no run looks up an outside host.
mkdir -p "$dir" && echo '{"server_url": "http://127.0.0.1:9/api"}' >"$dir/config.json"
trap 'rm -rf "$t"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
if (exec 3<>/dev/tcp/127.0.0.1/6868) 2>/dev/null; then fail "port 6868 is taken by another program"; fi

out=$(timeout 5 "$bin" help) || fail "help exited $?"
grep -q '^Usage: velk-agent' <<<"$out" || fail "help printed: $out"
grep -q -- '--verbose' <<<"$out" || fail "help does not name -v"
if out=$(timeout 5 "$bin" start 2>&1); then fail "a stray word started the agent"; fi
grep -q "unexpected argument 'start'" <<<"$out" || fail "stray word: $out"
test ! -e "$dir/instance-meta.json" || fail "asking for help touched the instance files"

# Runs the program on a pseudo-terminal until `until` shows (then `linger`
# seconds more, for what a start prints late) and stops it; the terminal's text.
on_terminal() {
  python3 - "$bin" "$@" <<'PY'
import os, pty, select, signal, sys, time
binary, until, linger, args = sys.argv[1], sys.argv[2].encode(), float(sys.argv[3]), sys.argv[4:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(binary, [binary] + args)
out, seen, deadline = b"", None, time.time() + 40
while time.time() < deadline and (seen is None or time.time() < seen + linger):
    if select.select([fd], [], [], 0.2)[0]:
        try:
            out += os.read(fd, 65536)
        except OSError:
            break
    if seen is None and until in out:
        seen = time.time()
os.kill(pid, signal.SIGTERM)
end = time.time() + 10
while time.time() < end and os.waitpid(pid, os.WNOHANG) == (0, 0):
    try:
        while select.select([fd], [], [], 0.1)[0] and os.read(fd, 65536):
            pass
    except OSError:
        time.sleep(0.1)
sys.stdout.write(out.decode("utf-8", "replace").replace("\r", ""))
PY
}

# Long enough for the start's late lines (the update check, the article sync).
screen=$(on_terminal 'VELK Agent UI:' 8)
grep -Eq '^VELK Agent UI: http://127\.0\.0\.1:9345/#/token/[0-9a-f]{32}$' <<<"$screen" || fail "no UI address on the terminal: $screen"
others=$(grep -v '^VELK Agent UI: ' <<<"$screen" | grep -v '^$' || true)
test -z "$others" || fail "the terminal shows more than the address: $others"
for line in '[Supervisor] Starting child process...' 'Assets server ready on :9345' 'MCP server listening on 127.0.0.1:6869'; do
  grep -qF "$line" "$dir/app.log" || fail "app.log lacks: $line"
done
if grep -q '#/token/' "$dir/app.log"; then fail "the signed-in address reached app.log"; fi

out=$(timeout 5 "$bin" --address) || fail "--address exited $?"
token=$(sed -n 's/.*"plugin_token": *"\([0-9a-f]*\)".*/\1/p' "$dir/config.json")
test -n "$token" || fail "config.json has no local token"
test "$out" = "http://127.0.0.1:9345/#/token/$token" || fail "--address printed: $out"
if out=$(XDG_CONFIG_HOME=$t/none timeout 5 "$bin" --address 2>&1); then fail "--address without a token: $out"; fi
test ! -e "$t/none" || fail "--address made a configuration folder"

# A second start on a terminal while the first runs: it hands over, exits 0
# and prints the address (headless there is no window to bring forward).
second=$(python3 - "$bin" <<'PY'
import os, pty, select, signal, sys, time
binary = sys.argv[1]
def start():
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(binary, [binary])
    return pid, fd
def read_until(fd, done, limit):
    out, end = b"", time.time() + limit
    while time.time() < end and not done(out):
        if select.select([fd], [], [], 0.2)[0]:
            try:
                out += os.read(fd, 65536)
            except OSError:
                break
    return out
first, ffd = start()
try:
    if b"VELK Agent UI:" not in read_until(ffd, lambda o: b"VELK Agent UI:" in o, 40):
        print("first start printed no address")
        sys.exit(0)
    pid, fd = start()
    out = b""
    end = time.time() + 20
    status = None
    while time.time() < end:
        if select.select([fd], [], [], 0.2)[0]:
            try:
                out += os.read(fd, 65536)
            except OSError:
                pass
        got, st = os.waitpid(pid, os.WNOHANG)
        if got:
            status = os.waitstatus_to_exitcode(st)
            # What it wrote just before it ended is still in the terminal.
            out += read_until(fd, lambda o: False, 1)
            break
    if status is None:
        os.kill(pid, signal.SIGKILL)
    print("exit=%s" % status)
    sys.stdout.write(out.decode("utf-8", "replace").replace("\r", ""))
finally:
    os.kill(first, signal.SIGTERM)
    end = time.time() + 10
    while time.time() < end and os.waitpid(first, os.WNOHANG) == (0, 0):
        try:
            while select.select([ffd], [], [], 0.1)[0] and os.read(ffd, 65536):
                pass
        except OSError:
            time.sleep(0.1)
PY
)
grep -qx 'exit=0' <<<"$second" || fail "the second start: $second"
grep -qx "VELK Agent UI: http://127.0.0.1:9345/#/token/$token" <<<"$second" || fail "the second start printed: $second"

screen=$(on_terminal 'VELK Agent UI:' 1 -v)
grep -q 'main.cpp:[0-9]*: Assets server ready on :9345' <<<"$screen" || fail "-v shows no log: $screen"
grep -q '^VELK Agent UI: ' <<<"$screen" || fail "-v lost the address: $screen"
echo "terminal output: ok"
