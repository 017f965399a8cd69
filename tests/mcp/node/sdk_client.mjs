// What the scripts that drive the MCP server with the official SDK share:
// loading the SDK from SDK_DIR, connecting over SSE (optionally declaring
// sampling), tool calls and polling. Every helper throws on failure.
import { pathToFileURL } from "node:url";
import path from "node:path";

const load = (p) => import(pathToFileURL(path.join(process.env.SDK_DIR, "dist/esm", p)).href);
const { Client } = await load("client/index.js");
const { SSEClientTransport } = await load("client/sse.js");
const { StreamableHTTPClientTransport } = await load("client/streamableHttp.js");
const { CreateMessageRequestSchema } = await load("types.js");

export function check(cond, what, detail) {
  if (!cond) throw new Error(`${what}${detail === undefined ? "" : ": " + JSON.stringify(detail)}`);
}
export const text = (res) => res.content.map((c) => c.text).join("");
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export async function until(what, fn, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await sleep(100);
  }
}

// The MCP token's header for every request of a script (MCP_TOKEN).
export const authHeaders = () => ({ Authorization: `Bearer ${process.env.MCP_TOKEN}` });

// A client on base + p, over streamable HTTP for /mcp and /http/<group>
// and over SSE otherwise; with onSample it declares sampling and answers
// every sampling request after handing its parameters to onSample.
export async function connect(base, p, onSample) {
  const client = new Client(
    { name: "velk-interop", version: "1.0.0" },
    { capabilities: onSample ? { sampling: {} } : {} },
  );
  if (onSample) {
    client.setRequestHandler(CreateMessageRequestSchema, async (req) => {
      onSample(req.params);
      return { role: "assistant", content: { type: "text", text: "continue" }, model: "interop" };
    });
  }
  const streamable = p === "/mcp" || p.startsWith("/http/");
  const Transport = streamable ? StreamableHTTPClientTransport : SSEClientTransport;
  await client.connect(new Transport(new URL(base + p), { requestInit: { headers: authHeaders() } }));
  return client;
}
export const call = (c, name, args) => c.callTool({ name, arguments: args });

// Exits 0 after "ok all" or 1 after "FAIL ..."; a stuck run ends with 2.
export function run(main, limitMs = 120_000) {
  setTimeout(() => {
    console.log("FAIL timeout: the scenario took too long");
    process.exit(2);
  }, limitMs).unref();
  main().then(
    () => {
      console.log("ok all");
      process.exit(0);
    },
    (e) => {
      console.log(`FAIL ${e.stack || e}`);
      process.exit(1);
    },
  );
}
