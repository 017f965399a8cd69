#!/bin/bash
# Stands in for the package tools and an agent command line when the UI
# installs an agent: linked under each name into $STUB_DIR/bin, first on
# the program's PATH. "sudo" asks for a password at the terminal as the
# real one does (with the prompt given by -p) and runs its command only
# when the password's SHA-256 is the one in $STUB_DIR/sudo.expect; the
# password itself is never written anywhere. npm's global prefix is
# $STUB_DIR/npm-global, which an ordinary user can't write to, and an
# install under --prefix puts the agent into that prefix's bin, as npm
# does; with $STUB_DIR/npm.offline present an install fails as npm does
# without a network; an install prints a request line and waits for
# $STUB_DIR/npm.go. Every call's argv goes to $STUB_DIR/<name>.log.
name=$(basename "$0")
dir=${STUB_DIR:?}
{
  printf 'ARGV'
  printf ' [%s]' "$@"
  printf '\n'
} >>"$dir/$name.log"
case "$name" in
  sudo)
    prompt='[sudo] password for velk: '
    while [ "${1#-}" != "$1" ]; do
      case "$1" in
        -p) prompt=$2; shift 2 ;;
        --) shift; break ;;
        *) shift ;;
      esac
    done
    printf '%s' "$prompt"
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
    case "$1" in
      install)
        if [ -f "$dir/npm.offline" ]; then
          sleep 0.5
          echo 'npm error code EAI_AGAIN' >&2
          echo 'npm error syscall getaddrinfo' >&2
          echo 'npm error errno EAI_AGAIN' >&2
          echo 'npm error request to https://registry.npmjs.org/@google%2fgemini-cli failed, reason: getaddrinfo EAI_AGAIN registry.npmjs.org' >&2
          exit 1
        fi
        prefix=$dir/npm-global
        while [ $# -gt 0 ]; do
          [ "$1" = --prefix ] && prefix=$2
          shift
        done
        # A request line, then quiet until the test lets it go on
        # ($STUB_DIR/npm.go), as a large download is.
        echo "npm http fetch GET 200 https://registry.npmjs.org/@anthropic-ai%2fclaude-code 40ms (cache miss)"
        for _ in $(seq 600); do [ -f "$dir/npm.go" ] && break; sleep 0.1; done
        mkdir -p "$prefix/bin" && ln -sf "$0" "$prefix/bin/claude" || exit 1
        touch "$dir/agent.installed"
        echo "added 1 package" ;;
      prefix)
        echo "$dir/npm-global" ;;
      *)
        echo 10.2.4 ;;
    esac ;;
  claude)
    [ -f "$dir/agent.installed" ] || exit 127
    echo "2.1.0 (Claude Code)" ;;
  *)
    exit 127 ;;
esac
