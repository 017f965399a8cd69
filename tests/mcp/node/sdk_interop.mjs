// Drives the built-in MCP server with the official MCP TypeScript SDK over
// SSE and streamable HTTP, the way coding agents reach it. MCP_URL is the
// server's base URL, SDK_DIR the installed @modelcontextprotocol/sdk,
// TOOL_GROUPS a JSON map from path to the tool names expected there.
// Prints "ok <step>" per step; exits 1 at the first failure.
import { call, check, connect as connectTo, run, text, until } from "./sdk_client.mjs";

const base = process.env.MCP_URL;
const groups = JSON.parse(process.env.TOOL_GROUPS);
const connect = (p, onSample) => connectTo(base, p, onSample);

async function main() {
  for (const [p, expected] of Object.entries(groups)) {
    const c = await connect(p);
    const names = (await c.listTools()).tools.map((t) => t.name);
    check(JSON.stringify(names) === JSON.stringify(expected), `tools of ${p}`, names);
    await c.close();
  }
  console.log("ok tool groups");

  const task = await connect("/sse/task");
  const id = text(await call(task, "task_create", { name: "Interop task" }));
  check(/^[A-Za-z0-9]{6}$/.test(id), "task_create id", id);
  const doc = { taskId: id, title: "Interop task", description: "made by the SDK", steps: [] };
  let r = await call(task, "task_save", { task_json: JSON.stringify(doc) });
  check(!r.isError && text(r) === "Task saved successfully", "task_save", r);
  r = await call(task, "task_get", { task_id: id });
  check(JSON.parse(text(r)).description === "made by the SDK", "task_get", r);
  r = await call(task, "task_get", {});
  check(r.isError && text(r) === "task_id is required and must be a non-empty string", "task_get refusal", r);
  console.log("ok task documents");

  r = await call(task, "task_run", { task_id: id, input_data: { q: "x" } });
  const run = /run_id=([^.]+)\./.exec(text(r));
  check(!r.isError && run, "task_run", r);
  const result = await until("the run's result", async () => {
    const a = JSON.parse(text(await call(task, "task_run_result", { task_id: id, run_id: run[1] })));
    return a.status === "pending" ? null : a;
  });
  check(result.status === "success", "task_run_result", result);
  console.log("ok run and result");

  r = await call(task, "task_update_step", {
    task_id: id,
    target_step_id: "s1",
    step_data: JSON.stringify({ id: "s1", action: "click" }),
  });
  check(!r.isError && text(r) === "Updated", "task_update_step", r);
  console.log("ok step edit");

  // A second client coming and going leaves the first one's session alone.
  const other = await connect("/sse/task");
  await other.close();
  r = await call(task, "task_get", { task_id: id });
  check(!r.isError, "first session after the second closed", r);

  const samples = [];
  const dbg = await connect("/sse/task_debug", (p) => samples.push(p));
  r = await call(dbg, "task_debug_run", { task_id: id, break_step_ids: '["s1"]' });
  check(
    /^Start Debugging \(RunID: .+\)\. You will receive task updates via Sampling messages\.$/.test(text(r)),
    "task_debug_run",
    r,
  );
  await until("the final status pushed by sampling", () =>
    samples.some((s) => s.messages[0].content.text.includes("Status is 'completed'")),
  );
  const first = samples[0];
  check(first.maxTokens === 1000 && first.systemPrompt.startsWith("You are an AI debugging"), "sampling request", first);
  check(samples.some((s) => s.messages[0].content.text.includes("Step 's1' is paused")), "pause pushed", samples);
  console.log("ok debug run with sampling");

  const page = await until("the debug events", async () => {
    const p = JSON.parse(text(await call(dbg, "task_debug_get_events", { task_id: id, since_line: "0", wait_seconds: 5 })));
    return p.count >= 5 ? p : null;
  });
  const types = page.events.map((e) => e.type);
  check(types.includes("task_debug_paused") && types.includes("task_step_complete"), "event types", types);
  const done = page.events.find((e) => e.type === "task_step_complete");
  check(done.logFile && done.value === 3, "step event", done);
  r = await call(dbg, "task_debug_get_step_detail", { task_id: id, step_id: "s1", run_id: done.runId });
  check(text(r).startsWith("# Step: s1"), "step detail", r);
  const status = JSON.parse(text(await call(dbg, "task_debug_get_status", { task_id: id })));
  check(status.status === "completed" && status.session_active === false, "debug status", status);
  console.log("ok debug events");

  await dbg.close();
  await task.close();
}

run(main);
