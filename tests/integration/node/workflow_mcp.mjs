// An agent's view of the running program's workflow endpoints, through the
// official MCP SDK: the tool lists, a workflow created, saved, run (its
// task node runs on the test's extension) and polled; a debug session with
// breakpoint, pause, step, resume and stop, pushed to a client that
// declared sampling; backup and restore. MCP_URL is the endpoint, SDK_DIR
// the SDK, TASK_ID a stored task, EXPECTED a JSON map from path to tools.
// Prints "ok <step>" per step.
import { authHeaders, call, check, connect as connectTo, run, text, until } from "../../mcp/node/sdk_client.mjs";

const base = process.env.MCP_URL;
const taskId = process.env.TASK_ID;
const expected = JSON.parse(process.env.EXPECTED);
const connect = (p, onSample) => connectTo(base, p, onSample);
const json = (r) => JSON.parse(text(r));

async function rpc(p, method, params) {
  const res = await fetch(base + p, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...authHeaders() },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }),
  });
  return (await res.json()).result;
}

function graph(id, name) {
  const node = (nid, type, data = {}) => ({ id: nid, type, position: { x: 0, y: 0 }, data });
  return {
    workflowId: id,
    name,
    description: "made by the SDK",
    nodes: [node("start", "start"), node("A", "task", { taskId }), node("B", "task", { taskId }), node("finish", "finish")],
    edges: [
      { id: "e1", source: "start", target: "A" },
      { id: "e2", source: "A", target: "B" },
      { id: "e3", source: "B", target: "finish" },
    ],
  };
}

async function main() {
  const names = (tools) => tools.map((t) => t.name);
  for (const p of ["/sse/workflow", "/sse/workflow_debug"]) {
    const c = await connect(p);
    check(JSON.stringify(names((await c.listTools()).tools)) === JSON.stringify(expected[p]), `tools of ${p}`);
    await c.close();
  }
  const all = await connect("/sse");
  const allNames = names((await all.listTools()).tools);
  const both = [...expected["/sse/workflow"], ...expected["/sse/workflow_debug"]];
  check(JSON.stringify(allNames.slice(-both.length)) === JSON.stringify(both), "the All server's workflow tools", allNames);
  await all.close();
  for (const p of ["/sse/workflow", "/sse/workflow_debug"]) {
    const listed = names((await rpc(p.replace("/sse", "/http"), "tools/list")).tools);
    check(JSON.stringify(listed) === JSON.stringify(expected[p]), `tools of ${p.replace("/sse", "/http")}`, listed);
  }
  console.log("ok tool lists");

  const wf = await connect("/sse/workflow");
  const id = text(await call(wf, "workflow_create", { name: "Interop workflow" }));
  check(/^[A-Za-z0-9]{6}$/.test(id), "workflow_create", id);
  let r = await call(wf, "workflow_save", { workflow_json: JSON.stringify(graph(id, "Interop workflow")) });
  check(!r.isError && text(r) === `Workflow ${id} saved successfully`, "workflow_save", r);
  check(json(await call(wf, "workflow_get", { workflow_id: id })).nodes.length === 4, "workflow_get");
  const found = json(await call(wf, "workflow_search", { keyword: "INTEROP" }));
  check(found.workflows.some((w) => w.workflowId === id), "workflow_search", found);
  r = await call(wf, "workflow_run", {});
  check(r.isError && text(r) === "workflow_id is required and must be a non-empty string", "workflow_run refusal", r);
  console.log("ok workflow documents");

  r = await call(wf, "workflow_run", { workflow_id: id, inputs: '{"q":"shoes"}' });
  const started = json(r);
  check(started.success === true && started.run_id, "workflow_run", started);
  const result = await until(
    "the run's end",
    async () => {
      const a = json(await call(wf, "workflow_run_result", { workflow_id: id, run_id: started.run_id }));
      return a.finished ? a : null;
    },
    30_000,
  );
  check(result.status === "completed", "workflow_run_result", result);
  check(result.completed_nodes.some((n) => n.nodeId === "A" && n.taskId === taskId), "the task node ran", result);
  console.log("ok run and result");

  const samples = [];
  const dbg = await connect("/sse/workflow_debug", (p) => samples.push(p));
  r = await call(dbg, "workflow_debug_run", { workflow_id: id, breakpoints: '["A"]' });
  const session = json(r);
  check(session.sessionId && session.message.endsWith("You will receive updates via Sampling messages."), "debug run", session);
  const paused = await until("the pause at A", async () => {
    const s = json(await call(dbg, "workflow_debug_get_session", { workflow_id: id }));
    return s.status === "paused" && s.pausedNodeId === "A" ? s : null;
  });
  check(paused.sessionActive && paused.samplingSupported && JSON.stringify(paused.breakpoints) === '["A"]', "session", paused);
  // The record shows A announced and queued, and not running.
  const atA = await until("A's events", async () => {
    const p = json(await call(dbg, "workflow_debug_get_events", { workflow_id: id, session_id: session.sessionId, wait_seconds: 1 }));
    const statuses = p.events.filter((e) => e.stepId === "A").map((e) => e.status);
    return statuses.includes("idle") && statuses.includes("queued") ? statuses : null;
  });
  check(!atA.includes("running"), "A waits at its breakpoint", atA);
  console.log("ok paused at the breakpoint");

  r = await call(dbg, "workflow_debug_step", { session_id: session.sessionId, timeout: 20 });
  const step = json(r);
  check(step.action === "step" && step.stepResult && step.stepResult.stepId === "A" && step.stepResult.status === "success", "step", step);
  await until("the step's stop at B", async () => {
    const s = json(await call(dbg, "workflow_debug_get_session", { workflow_id: id }));
    return s.pausedNodeId === "B";
  });
  r = await call(dbg, "workflow_debug_run_resume", { session_id: session.sessionId });
  check(json(r).action === "resume", "resume", r);
  const ended = await until(
    "the debug run's end",
    async () => {
      const s = json(await call(dbg, "workflow_debug_get_session", { workflow_id: id }));
      return s.sessionActive === false && s.status === "completed" ? s : null;
    },
    30_000,
  );
  check(ended.sessionId === "" && ended.breakpoints === null, "ended session", ended);
  await until("the completion in the record", async () => {
    const p = json(await call(dbg, "workflow_debug_get_events", { workflow_id: id, since_line: "0", wait_seconds: 1 }));
    return p.events.some((e) => e.type === "workflow_execution_completed");
  });
  console.log("ok step, resume and end");

  // One sampling message per engine event: three listeners would send
  // each signal three times with fresh sequence numbers.
  await until("the completion pushed by sampling", () =>
    samples.some((s) => s.messages[0].content.text.includes("workflow_execution_completed")),
  );
  const signals = samples.map((s) => JSON.parse(s.messages[0].content.text.split("DebugSignalJSON: ")[1]));
  const keys = signals.map((s) => [s.sessionId, s.type, s.stepId, s.status, s.runId].join("|"));
  check(new Set(keys).size === keys.length, "one sampling message per event", keys);
  check(new Set(signals.map((s) => s.seq)).size === signals.length, "distinct sequence numbers", signals);
  check(keys.some((k) => k.includes("|A|idle|")), "the breakpoint event was pushed", keys);
  console.log("ok sampling");

  r = await call(dbg, "workflow_debug_run", { workflow_id: id, breakpoints: '["A"]' });
  const second = json(r).sessionId;
  await until("the second pause", async () => json(await call(dbg, "workflow_debug_get_session", { workflow_id: id })).status === "paused");
  check(json(await call(dbg, "workflow_debug_stop", { session_id: second })).action === "stop", "stop");
  r = await call(dbg, "workflow_debug_pause", { session_id: second });
  check(r.isError && text(r) === "Failed to pause debug session: Session is already stopped", "pause after stop", r);
  r = await call(dbg, "workflow_debug_step", { session_id: "no-such-session" });
  check(r.isError && text(r) === "Failed to step debug session: Session not found", "step refusal", r);
  console.log("ok stop");

  const backup = text(await call(dbg, "workflow_backup", { workflow_id: id }));
  check(/^\d+\.json$/.test(backup), "workflow_backup", backup);
  await call(wf, "workflow_save", { workflow_json: JSON.stringify(graph(id, "Changed")) });
  const stem = backup.replace(/\.json$/, "");
  r = await call(dbg, "workflow_restore", { workflow_id: id, filename: stem });
  check(text(r) === `Workflow restored from ${stem}`, "workflow_restore", r);
  check(json(await call(wf, "workflow_get", { workflow_id: id })).name === "Interop workflow", "restored content");
  r = await call(dbg, "workflow_restore", { workflow_id: id, filename: "../../../rpa.db" });
  check(r.isError && text(r).startsWith("Failed to restore workflow: "), "restore outside the folder", r);
  console.log("ok backup and restore");

  await dbg.close();
  await wf.close();
}

run(main, 95_000);
