// Drives the market and sharing tools of the task and workflow groups with
// the official MCP TypeScript SDK over SSE. MCP_URL is the server's base
// URL, SDK_DIR the installed SDK; TASK_ID and WORKFLOW_ID name market
// items, OWN_TASK and OWN_WORKFLOW local ones. Prints "ok <step>" per step
// and the market run's ids as "run <local id> <run id>"; exits 1 at the
// first failure.
import { pathToFileURL } from "node:url";
import path from "node:path";

const env = process.env;
const load = (p) => import(pathToFileURL(path.join(env.SDK_DIR, "dist/esm", p)).href);
const { Client } = await load("client/index.js");
const { SSEClientTransport } = await load("client/sse.js");

setTimeout(() => {
  console.log("FAIL timeout");
  process.exit(2);
}, 60_000).unref();

function check(cond, what, detail) {
  if (!cond) throw new Error(`${what}${detail === undefined ? "" : ": " + JSON.stringify(detail)}`);
}
const text = (res) => res.content.map((c) => c.text).join("");
// The token in the address, as for a client that can send no header: the
// message endpoint the stream names must take it too.
async function connect(p) {
  const client = new Client({ name: "velk-market", version: "1.0.0" }, { capabilities: {} });
  await client.connect(new SSEClientTransport(new URL(`${env.MCP_URL}${p}?token=${env.MCP_TOKEN}`)));
  return client;
}
async function json(c, name, args) {
  const r = await c.callTool({ name, arguments: args });
  check(!r.isError, name, text(r));
  return JSON.parse(text(r));
}

async function main() {
  const task = await connect("/sse/task");
  let r = await json(task, "task_market_search", {});
  check(r.items.some((i) => i.task_id === env.TASK_ID), "task_market_search", r);
  r = await json(task, "task_market_get", { task_id: env.TASK_ID });
  check(r.remote_task_id === env.TASK_ID && r.task_id !== env.TASK_ID, "task_market_get", r);
  r = await json(task, "task_market_run", { task_id: env.TASK_ID, input_data: { q: "x" } });
  check(r.success === true && r.run_id, "task_market_run", r);
  r = await json(task, "task_share", { task_id: env.OWN_TASK, status: "private" });
  check(r.share_key && r.status === "private", "task_share", r);
  const refused = await task.callTool({ name: "task_share", arguments: { task_id: env.OWN_TASK, status: "Public" } });
  check(refused.isError && text(refused) === "status must be one of: public, private", "task_share refusal", refused);
  await task.close();
  console.log("ok task market");

  const wf = await connect("/sse/workflow");
  r = await json(wf, "workflow_market_search", { keyword: "Shared" });
  check(r.items.length === 1 && r.items[0].workflow_id === env.WORKFLOW_ID, "workflow_market_search", r);
  r = await json(wf, "workflow_market_get", { workflow_id: env.WORKFLOW_ID });
  check(r.workflow.name === "Shared", "workflow_market_get", r);
  r = await json(wf, "workflow_share", { workflow_id: env.OWN_WORKFLOW, status: "private" });
  check(r.share_url && r.share_key && r.workflow_id === env.OWN_WORKFLOW, "workflow_share", r);
  r = await json(wf, "workflow_market_run", { workflow_id: env.WORKFLOW_ID, inputs: { q: 1 } });
  check(r.success === true && r.local_workflow_id && r.run_id, "workflow_market_run", r);
  console.log(`run ${r.local_workflow_id} ${r.run_id}`);
  await wf.close();
  console.log("ok workflow market");
}

main().then(
  () => process.exit(0),
  (e) => {
    console.log("FAIL " + e.message);
    process.exit(1);
  },
);
