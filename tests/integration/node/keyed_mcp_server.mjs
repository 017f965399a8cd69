// An outside MCP server as a user would add it to the registry: one "echo"
// tool over SSE (GET /sse, POST /messages) and over streamable HTTP
// (POST /mcp), each answering only requests that carry the header
// X-Api-Key: $API_KEY. Listens on a free port of 127.0.0.1 and prints it;
// SDK_DIR is the SDK.
import http from "node:http";
import path from "node:path";
import { pathToFileURL } from "node:url";

const load = (p) => import(pathToFileURL(path.join(process.env.SDK_DIR, "dist/esm", p)).href);
const { McpServer } = await load("server/mcp.js");
const { SSEServerTransport } = await load("server/sse.js");
const { StreamableHTTPServerTransport } = await load("server/streamableHttp.js");
const { z } = await import(pathToFileURL(path.join(process.env.SDK_DIR, "../../zod/index.js")).href);

function newServer() {
  const server = new McpServer({ name: "keyed", version: "1.0.0" });
  server.tool("echo", "Repeats its text", { text: z.string() }, async ({ text }) => ({
    content: [{ type: "text", text: `echo: ${text}` }],
  }));
  return server;
}

const sse = new Map();
const body = (req) =>
  new Promise((resolve) => {
    let data = "";
    req.on("data", (c) => (data += c));
    req.on("end", () => resolve(data ? JSON.parse(data) : undefined));
  });

http
  .createServer(async (req, res) => {
    if (req.headers["x-api-key"] !== process.env.API_KEY) {
      res.writeHead(401).end("wrong key");
      return;
    }
    const url = new URL(req.url, "http://127.0.0.1");
    try {
      if (req.method === "GET" && url.pathname === "/sse") {
        const transport = new SSEServerTransport("/messages", res);
        sse.set(transport.sessionId, transport);
        res.on("close", () => sse.delete(transport.sessionId));
        await newServer().connect(transport);
      } else if (req.method === "POST" && url.pathname === "/messages") {
        const transport = sse.get(url.searchParams.get("sessionId"));
        if (!transport) {
          res.writeHead(404).end();
          return;
        }
        await transport.handlePostMessage(req, res, await body(req));
      } else if (url.pathname === "/mcp" && req.method === "POST") {
        const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
        res.on("close", () => transport.close());
        await newServer().connect(transport);
        await transport.handleRequest(req, res, await body(req));
      } else {
        res.writeHead(url.pathname === "/mcp" ? 405 : 404).end();
      }
    } catch (e) {
      if (!res.headersSent) res.writeHead(500).end(String(e));
    }
  })
  .listen(0, "127.0.0.1", function () {
    console.log(`listening ${this.address().port}`);
  });
