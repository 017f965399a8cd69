#!/usr/bin/env bash
# Installs the official MCP TypeScript SDK, as pinned by node/package-lock.json,
# into the folder given as $1, once; the interop tests drive the MCP server
# with it from Node.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../support/install_npm_package.sh" "$here/node" "${1:?usage: install_sdk.sh <folder>}" \
  node_modules/@modelcontextprotocol/sdk/package.json
