#!/usr/bin/env bash
# The MCP reference server ("everything"), which the client tests run over
# stdio, SSE and streamable HTTP, installed into the folder given as $1.
exec bash "$(dirname "$0")/install_npm_tool.sh" "${1:?usage: install_reference_server.sh <folder>}" \
  "@modelcontextprotocol/server-everything@2026.8.31" \
  "node_modules/@modelcontextprotocol/server-everything/dist/index.js"
