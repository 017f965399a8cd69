// An MCP server a user runs as a command of their own: one "echo" tool on
// its standard streams, newline-delimited JSON-RPC, no SDK to load, so it
// is ready at once however busy the machine.
import readline from "node:readline";

const send = (msg) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...msg }) + "\n");

const tools = [
  {
    name: "echo",
    description: "Repeats its text",
    inputSchema: { type: "object", properties: { text: { type: "string" } }, required: ["text"] },
  },
];

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    return;
  }
  if (req.id === undefined) return;
  switch (req.method) {
    case "initialize":
      send({
        id: req.id,
        result: {
          protocolVersion: req.params?.protocolVersion ?? "2025-06-18",
          capabilities: { tools: {} },
          serverInfo: { name: "echo", version: "1.0.0" },
        },
      });
      break;
    case "tools/list":
      send({ id: req.id, result: { tools } });
      break;
    case "tools/call":
      send({ id: req.id, result: { content: [{ type: "text", text: `echo: ${req.params?.arguments?.text}` }] } });
      break;
    case "ping":
      send({ id: req.id, result: {} });
      break;
    default:
      send({ id: req.id, error: { code: -32601, message: `no method ${req.method}` } });
  }
});
