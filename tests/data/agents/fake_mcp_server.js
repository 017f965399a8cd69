// A scripted MCP server for the client tests, for the cases the reference
// server can't show: paged tool lists, a request of the server's own before
// an answer, lines that are not JSON, calls that never end, children that
// must die with the server, an early exit, an SSE stream that names a
// message endpoint on another host, and one whose POST answers never end.
//   node fake_mcp_server.js stdio
//   node fake_mcp_server.js sse-foreign <port-file>
//   node fake_mcp_server.js sse-bloat <port-file>
"use strict";
const mode = process.argv[2] || "stdio";

if (mode === "sse-bloat") {
  // A message endpoint whose answers to our POSTs never end.
  const http = require("http");
  const fs = require("fs");
  const server = http.createServer((req, res) => {
    if (req.method === "GET") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write("event: endpoint\ndata: /message?sessionId=x\n\n");
      return;
    }
    req.resume();
    req.on("end", () => {
      res.writeHead(202, { "Content-Type": "text/plain" });
      res.end("x".repeat(8 << 20));
    });
  });
  server.listen(0, "127.0.0.1", () => fs.writeFileSync(process.argv[3], String(server.address().port)));
  return;
}

if (mode === "sse-foreign") {
  const http = require("http");
  const fs = require("fs");
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    res.write("event: endpoint\ndata: http://192.0.2.1:9/message?sessionId=x\n\n");
  });
  server.listen(0, "127.0.0.1", () => fs.writeFileSync(process.argv[3], String(server.address().port)));
  return;
}

const { spawn } = require("child_process");
const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");
let rootsReply = null;
const repeatCursor = process.env.FAKE_REPEAT_CURSOR === "1";

process.stdout.write("this line is not JSON\n");

function tool(name) {
  return { name, description: "tool " + name, inputSchema: { type: "object", properties: { message: { type: "string" } } } };
}

function handle(m) {
  if (m.id === "srv-1") {
    rootsReply = m;
    return;
  }
  switch (m.method) {
    case "initialize":
      return send({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: "fake", version: "0" } } });
    case "notifications/initialized":
      return send({ jsonrpc: "2.0", id: "srv-1", method: "roots/list" });
    case "ping":
      return send({ jsonrpc: "2.0", id: m.id, result: {} });
    case "tools/list": {
      const cursor = m.params && m.params.cursor;
      if (!cursor || repeatCursor) return send({ jsonrpc: "2.0", id: m.id, result: { tools: [tool("a"), tool("b")], nextCursor: "p2" } });
      return send({ jsonrpc: "2.0", id: m.id, result: { tools: [tool("c")] } });
    }
    case "tools/call": {
      const { name, arguments: args } = m.params;
      const text = (t, isError) => send({ jsonrpc: "2.0", id: m.id, result: { content: [{ type: "text", text: t }], isError: !!isError } });
      if (name === "echo") return text("echo:" + args.message);
      if (name === "roots_reply") return text(JSON.stringify(rootsReply));
      if (name === "fail") return text("it broke", true);
      if (name === "spawn") return text(String(spawn("sleep", ["1000"], { stdio: "ignore" }).pid));
      if (name === "hang") return;
      if (name === "exit") {
        process.stderr.write("bye from the fake\n");
        process.exit(3);
      }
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
