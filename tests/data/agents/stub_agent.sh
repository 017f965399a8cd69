#!/bin/bash
# Stands in for an agent command line (claude, codex, gemini, qwen, npm,
# node, ...) in tests. Linked under the program's name into a folder put
# first on PATH. $STUB_DIR/<name>.mode picks what it does; its argv and
# standard input are appended to $STUB_DIR/<name>.log.
name=$(basename "$0")
dir=${STUB_DIR:?}
mode=$(cat "$dir/$name.mode" 2>/dev/null || echo ok)
{
  # The one variable a session sets for its agent's turns.
  if [ -n "${GEMINI_CLI_TRUST_WORKSPACE+x}" ]; then printf 'ENV GEMINI_CLI_TRUST_WORKSPACE=%s\n' "$GEMINI_CLI_TRUST_WORKSPACE"; fi
  printf 'ARGV'
  printf ' [%s]' "$@"
  printf '\n'
} >>"$dir/$name.log"
# A version file answers --version whatever the mode.
if [ "$1" = "--version" ] && [ -f "$dir/$name.version" ]; then
  cat "$dir/$name.version"
  exit 0
fi
case "$mode" in
  version)
    cat "$dir/$name.out"
    exit 0 ;;
  print)
    # Reads the prompt, then prints the prepared output.
    input=$(cat)
    printf 'STDIN %s\n' "$input" >>"$dir/$name.log"
    cat "$dir/$name.out"
    exit 0 ;;
  fail)
    # The prepared output, standard error (<name>.err, else a fixed line)
    # and exit status (<name>.status, else 3).
    cat >/dev/null
    cat "$dir/$name.out" 2>/dev/null
    if [ -f "$dir/$name.err" ]; then cat "$dir/$name.err" >&2; else echo "boom on stderr" >&2; fi
    exit "$(cat "$dir/$name.status" 2>/dev/null || echo 3)" ;;
  stall)
    # Says what went wrong on both streams, then keeps retrying silently.
    cat >/dev/null
    echo $$ >"$dir/$name.pid"
    cat "$dir/$name.out"
    cat "$dir/$name.err" >&2 2>/dev/null
    sleep 300 ;;
  hang)
    cat >/dev/null
    echo $$ >"$dir/$name.pid"
    # A grandchild that must die with the turn.
    sleep 300 &
    echo $! >"$dir/$name.grandchild"
    echo '{"type":"assistant","message":{"content":[{"type":"text","text":"partial"}]}}'
    sleep 300 ;;
  spawn)
    # Starts a helper of its own, prints the prepared output and stays.
    cat >/dev/null
    sleep 300 &
    echo $! >"$dir/$name.grandchild"
    cat "$dir/$name.out"
    sleep 300 ;;
  flood)
    # The prepared line over and over, for ever, into as large a pipe as
    # it can get, so a reader always finds a full one.
    cat >/dev/null
    echo $$ >"$dir/$name.pid"
    exec perl -e 'fcntl(STDOUT, 1031, 1 << 20); my $b = "$ARGV[0]\n" x 4096; while (1) { syswrite(STDOUT, $b) or exit 0 }' \
      "$(cat "$dir/$name.out")" ;;
  linger)
    # Prints the prepared output, closes it and stays.
    cat >/dev/null
    cat "$dir/$name.out"
    exec >&-
    sleep 300 ;;
  slow)
    cat >/dev/null
    cat "$dir/$name.out"
    sleep 1
    echo '{"type":"result","result":"late"}'
    exit 0 ;;
  drip)
    # Prints the prepared lines one at a time, each only once the reader
    # has told (a line per line in <name>.ack) that it saw the one before.
    cat >/dev/null
    n=0
    while IFS= read -r line; do
      printf '%s\n' "$line"
      n=$((n + 1))
      for _ in $(seq 200); do
        [ "$(wc -l <"$dir/$name.ack" 2>/dev/null || echo 0)" -ge "$n" ] && break
        sleep 0.05
      done
      [ "$(wc -l <"$dir/$name.ack" 2>/dev/null || echo 0)" -ge "$n" ] || { echo "line $n was not seen while running"; exit 4; }
    done <"$dir/$name.out"
    exit 0 ;;
  *)
    cat >/dev/null
    exit 0 ;;
esac
