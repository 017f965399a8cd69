#!/bin/bash
# Stands in for the package tools and an agent command line when the UI
# installs an agent: linked under each name into $STUB_DIR/bin, first on
# the program's PATH. "sudo" asks for a password at the terminal as the
# real one does and runs its command only when the password's SHA-256 is
# the one in $STUB_DIR/sudo.expect; the password itself is never written
# anywhere. Every call's argv goes to $STUB_DIR/<name>.log.
name=$(basename "$0")
dir=${STUB_DIR:?}
{
  printf 'ARGV'
  printf ' [%s]' "$@"
  printf '\n'
} >>"$dir/$name.log"
case "$name" in
  sudo)
    printf '[sudo] password for velk: '
    IFS= read -rs pw
    printf '\n'
    if [ "$(printf '%s' "$pw" | sha256sum | cut -d' ' -f1)" != "$(cat "$dir/sudo.expect")" ]; then
      echo 'Sorry, try again.'
      exit 1
    fi
    touch "$dir/sudo.accepted"
    exec "$@" ;;
  apt-get)
    sleep 0.5
    echo "apt-get $*: done"
    [ "$1" = install ] && touch "$dir/node.installed"
    exit 0 ;;
  node)
    [ -f "$dir/node.installed" ] || exit 127
    echo v20.11.0 ;;
  npm)
    [ -f "$dir/node.installed" ] || exit 127
    if [ "$1" = install ]; then
      sleep 1
      touch "$dir/agent.installed"
      echo "added 1 package"
    else
      echo 10.2.4
    fi ;;
  claude)
    [ -f "$dir/agent.installed" ] || exit 127
    echo "2.1.0 (Claude Code)" ;;
  *)
    exit 127 ;;
esac
