#!/usr/bin/env bash
# Installs the MCP reference server ("everything"), as pinned by
# reference_server/package-lock.json, into the folder given as $1, once; the
# client tests run it over stdio, SSE and streamable HTTP.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../support/install_npm_package.sh" "$here/reference_server" \
  "${1:?usage: install_reference_server.sh <folder>}" \
  node_modules/@modelcontextprotocol/server-everything/dist/index.js
