// A small MCP server over standard streams for the registry tests: it shows
// the arguments and environment it was started with, answers in the shapes
// a tool result can take, and can stay silent or die.
//   node probe_mcp_server.js [args...]     ("--silent": never answers)
"use strict";
const args = process.argv.slice(2);
const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");
const silent = args.includes("--silent");

const tools = [
  { name: "probe", description: "what the server was started with",
    inputSchema: { type: "object", properties: { x: { type: "string" } }, required: ["x"], additionalProperties: false, $schema: "http://json-schema.org/draft-07/schema#" } },
  { name: "texts", description: "two text items around an image", inputSchema: { type: "object" } },
  { name: "fail_quiet", description: "an error without text", inputSchema: { type: "object" } },
  { name: "fail_loud", description: "an error with text", inputSchema: { type: "object" } },
  { name: "die", description: "exits during the call", inputSchema: { type: "object" } },
  { name: "hang", description: "never answers", inputSchema: { type: "object" } },
];

function handle(m) {
  if (silent) return;
  const reply = (result) => send({ jsonrpc: "2.0", id: m.id, result });
  switch (m.method) {
    case "initialize":
      return reply({ protocolVersion: m.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: "probe", version: "1" } });
    case "ping":
      return reply({});
    case "tools/list":
      return reply({ tools });
    case "tools/call": {
      const name = m.params.name;
      if (name === "probe")
        return reply({ content: [{ type: "text", text: JSON.stringify({ args, probe: process.env.PROBE_VAR || null, pid: process.pid, x: m.params.arguments.x }) }] });
      if (name === "texts")
        return reply({ content: [{ type: "text", text: "a" }, { type: "image", data: "AAAA", mimeType: "image/png" }, { type: "text", text: "b" }] });
      if (name === "fail_quiet") return reply({ content: [], isError: true });
      if (name === "fail_loud") return reply({ content: [{ type: "text", text: "bad " }, { type: "text", text: "input" }], isError: true });
      if (name === "die") process.exit(7);
      if (name === "hang") return;
      return send({ jsonrpc: "2.0", id: m.id, error: { code: -32602, message: "unknown tool " + name } });
    }
    default:
      if (m.id !== undefined) send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "Method not found" } });
  }
}

let buf = "";
process.stdin.on("data", (chunk) => {
  buf += chunk;
  let nl;
  while ((nl = buf.indexOf("\n")) >= 0) {
    const line = buf.slice(0, nl);
    buf = buf.slice(nl + 1);
    if (line.trim()) handle(JSON.parse(line));
  }
});
