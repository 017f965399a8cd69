// The engine's step function: the end of a node run moves its root run
// along the outgoing edges.
#include <algorithm>

#include "core/config/config.h"
#include "core/db/database.h"
#include "core/model/run_status.h"
#include "engine/state_passing.h"
#include "engine/workflow_engine.h"
#include "utils/fs.h"
#include "utils/full_disk.h"
#include "utils/id_generator.h"
#include "utils/time.h"
#include "utils/text.h"

namespace engine {

using utils::Json;

namespace {

using utils::Trim;

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The pointer leads into wf.nodes and is valid only as long as that workflow is.
const model::WorkflowNode* FindNode(const db::Workflow& wf, std::string_view id) {
  for (const auto& n : wf.nodes)
    if (n.id == id) return &n;
  return nullptr;
}

// The loop node that contains `node`, if it lies in one.
std::string LoopParent(const db::Workflow& wf, const model::WorkflowNode& node) {
  if (node.parent_id.empty()) return {};
  const auto* parent = FindNode(wf, node.parent_id);
  return parent && parent->type == "loop" ? parent->id : std::string();
}

Json StringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// What one call of ProcessNodeEnd hands to its helpers. The target methods set the three flags
// while the edges are followed, and ProcessNodeEnd then reads them to decide whether the path has
// ended here.
struct WorkflowEngine::NodeEnd {
  std::string id;  // the first argument: a task id, or a node id
  std::string run_id;
  Json state;
  // A copy of the registration, so it stays usable after the run itself has been erased.
  RunInfo info;
  // Keeps the graph alive for node and for the loop that LoopTarget spawns with it.
  WorkflowPtr workflow;
  const model::WorkflowNode* node = nullptr;  // the finished node, when the graph still has it
  std::string branch;                         // of a finished condition node
  // Upper bound for condition and loop nodes reached in a row without a task between them.
  int hop_limit = 0;
  bool followed = false;      // an edge led somewhere, a waiting join included
  bool started = false;       // a next node was started
  bool join_waiting = false;  // a join took the state in and waits for others
};

// Moves the work to the pool, so the caller doesn't wait for it. The views are copied into strings
// because the closure can outlive what they point to.
void WorkflowEngine::OnTaskFinished(std::string_view id, std::string_view run_id, Json state,
                                    std::string_view task_error) {
  Spawn([this, id = std::string(id), run_id = std::string(run_id), state = std::move(state),
         task_error = std::string(task_error)]() mutable { ProcessNodeEnd(id, run_id, std::move(state), task_error); });
}

// Handles the end of one node run in a fixed order: claim the end, record it, load the graph,
// follow the edges, offer a path end if nothing was started, and only then give up the
// registration. Tasks, condition nodes and completed loops all pass through here. A failed task
// still has its edges followed; the failure is kept in the stats and the record.
void WorkflowEngine::ProcessNodeEnd(const std::string& id, const std::string& run_id, Json state,
                                    const std::string& task_error) {
  if (!state.is_object()) state = Json::object();
  // Values a task reports under the empty key belong at the top level.
  if (auto nested = state.find(""); nested != state.end() && nested->is_object()) {
    // Copied, so that the walk doesn't depend on an iterator into state while keys are added to
    // state. Keys already at the top level win: {"a":1, "":{"a":2,"b":3}} gains b = 3 and keeps a
    // = 1.
    Json inner = *nested;
    for (auto it = inner.begin(); it != inner.end(); ++it)
      if (!state.contains(it.key())) state[it.key()] = it.value();
  }

  // A run's end is processed once. Paths that end a run themselves mark it too, so a late report
  // from the task stops here. An empty run id has nothing to mark and goes on.
  if (!run_id.empty() && !MarkProcessed(run_id)) return;

  NodeEnd end;
  end.id = id;
  end.run_id = run_id;
  const bool failed = !task_error.empty();
  const model::RunStatus node_status = failed ? model::RunStatus::kError : model::RunStatus::kSuccess;
  std::optional<RunInfo> info;
  if (!run_id.empty()) info = FindRun(run_id);
  if (info) {
    end.info = *info;
    auto stats = Stats(info->root_run_id);
    if (stats) {
      std::lock_guard lock(stats->mu);
      auto& tasks = stats->current_tasks;
      if (auto t = std::find(tasks.begin(), tasks.end(), info->node_id); t != tasks.end()) tasks.erase(t);
      // The set makes a node count as one step however often it runs, as the children of a loop
      // do. A failed node counts as completed too.
      if (stats->completed_nodes.insert(info->node_id).second) ++stats->completed_steps;
      if (failed) stats->failed_nodes.push_back({info->node_id, info->task_id, task_error});
    }
    model::RunError said;
    if (failed)
      said = SaidOfNode(info->task_id.empty() ? model::sentence::kNodeFailed : model::sentence::kTaskFailed,
                        info->workflow_id, info->node_id, info->task_id, task_error);
    RecordNodeEnd(run_id, node_status, state, said);
    if (stats) BroadcastWorkflowQueue();
  }
  // The registration stays until the next nodes are registered, so that a
  // parallel branch never sees the root run empty in between and ends it.
  auto release = [&] {
    if (info) EraseRun(run_id);
  };

  // A reference, not a copy: the root run id filled in further down is seen through ri as well.
  const RunInfo& ri = end.info;
  Trace(ri.workflow_id, ri.root_run_id,
        "[Workflow] ✅ Node finished workflow=%s rootRun=%s node=%s run=%s outputKeys=%v output=%s", ri.workflow_id,
        ri.root_run_id, ri.node_id, run_id, SortedStateKeys(state), FormatStateForLog(state));

  // The graph is asked for at each node end and not kept with the run, so the finished node may be
  // missing from it; end.node is then null.
  auto all = workflow_provider_.GetAllWorkflows();
  std::optional<utils::Error> lost;
  if (!all) {
    utils::Logf("[Workflow] ❌ Failed to load workflows: %v", all.error());
    lost = all.error();
  } else {
    for (auto& w : *all) {
      if (w.workflow_id == ri.workflow_id) {
        end.workflow = std::make_shared<const db::Workflow>(std::move(w));
        break;
      }
    }
    if (!end.workflow) lost = db::ErrRecordNotFound();
  }
  // Without a registration the run was stopped or is unknown, so no edge is followed from it.
  if (!info) return;
  if (!end.workflow) {
    // Nothing can follow without the graph; a run left without any node
    // would otherwise stay "running" for good.
    model::RunError error =
        model::Said(utils::Format("failed to get workflow %s: %v", ri.workflow_id, *lost),
                    model::sentence::kWorkflowUnreadable, {{"workflowId", ri.workflow_id}, {"error", lost->What()}});
    // The loop action, the failure and the end candidate are all left before the registration is
    // released, so a branch that settles at the same moment finds them.
    OfferLoopAction(ri, LoopAction::Stop(ri.node_id, model::RunStatus::kError, error));
    RecordFailure(ri.root_run_id, std::move(error));
    OfferEnd(ri.root_run_id, EndCandidate{std::nullopt, id, run_id, ri.node_id, Json::object()});
    release();
    Settle(ri);
    return;
  }
  end.state = std::move(state);

  if (failed)
    utils::Logf("[Workflow] ❌ Task of node %s failed (run %s): %s; its edges are still followed", ri.node_id, run_id,
                task_error);
  BroadcastNodeStatus(ri.node_id, node_status, run_id, task_error, Json{{"workflowId", ri.workflow_id}});
  // A run without a root gets an id of its own here, because the keys of joins and loops are built
  // from it.
  if (end.info.root_run_id.empty()) end.info.root_run_id = utils::GenerateID(kRunIdLength);
  // Written before any edge is followed, so the file is attempted before a following node starts.
  WriteNodeOutput(ri.workflow_id, ri.node_id, end.state);

  const db::Workflow& wf = *end.workflow;
  end.node = FindNode(wf, ri.node_id);
  // With two condition nodes and one loop node the limit is 3. A chain through each of them once
  // uses hops 1, 2 and 3; a fourth hop means that one was reached twice without a task in between.
  end.hop_limit = static_cast<int>(std::count_if(
      wf.nodes.begin(), wf.nodes.end(), [](const auto& n) { return n.type == "condition" || n.type == "loop"; }));
  if (end.node && end.node->type == "condition") {
    utils::Logf("[Workflow] 🔍 Evaluating condition node: %s", ri.node_id);
    bool result = false;
    // Evaluate returns true for an empty expression, but a condition node without one takes the
    // "false" branch, hence this check. An expression that fails to evaluate takes "false" as
    // well.
    if (!end.node->data.expression.empty()) {
      auto r = evaluator_.Evaluate(end.node->data.expression, end.state);
      if (!r)
        utils::Logf("[Workflow] ❌ Condition evaluation error for source %s: %v", ri.node_id, r.error());
      else
        result = *r;
    }
    end.branch = result ? "true" : "false";
    utils::Logf("[Workflow] Source %s is condition node, branch: %s", ri.node_id, end.branch);
  }

  // Edges are followed in the order of the workflow's list, one after the other on this thread, so
  // a pause inside Dispatch also delays the edges behind it.
  for (const auto& edge : wf.edges) FollowEdge(end, edge);

  // Nothing followed, or only a join that waits for branches that may
  // never come: a path end.
  if (!end.followed || (!end.started && end.join_waiting)) OfferPathEnd(end);
  // Must come before Settle: LoopChildBusy counts a run as long as it is registered, so a loop
  // child that settled first would hold up its own loop.
  release();
  Settle(end.info);
}

// Writes the node's output state to work/data/<workflow>/run/<node>.json under the config
// directory. The path holds no run id, so later runs and later loop passes write to the same file.
// This is best effort: a failure is logged at most and never stops the run.
void WorkflowEngine::WriteNodeOutput(const std::string& workflow_id, const std::string& node_id, const Json& state) {
  // Both ids become parts of a path, and one with a separator in it would lead to another
  // directory.
  if (!utils::IsPlainPathElement(workflow_id) || !utils::IsPlainPathElement(node_id)) {
    utils::Logf("[Workflow] ⚠️ Node output file skipped: %q / %q is not a plain file name", workflow_id, node_id);
    return;
  }
  auto config_dir = config::GetAppConfigDir();
  if (!config_dir) return;
  auto dir = *config_dir / "work" / "data" / workflow_id / "run";
  if (auto r = utils::MakeDirs(dir, 0755); !r) {
    utils::Logf("[WorkflowEngine] Failed to create flow dir: %v", r.error());
    return;
  }
  // The error is logged here only when TellDiskFull returns false for it.
  if (auto r = utils::WriteFile(dir / (node_id + ".json"), utils::DumpJson(state), 0644);
      !r && !utils::TellDiskFull("node output files", r.error()))
    utils::Logf("[WorkflowEngine] Node output file of %s not written: %v", node_id, r.error());
}

// Decides whether the edge leaves the finished node and hands it on by the type of its target. An
// edge that isn't taken leaves the flags of end untouched, so a node whose edges all drop out
// becomes a path end.
void WorkflowEngine::FollowEdge(NodeEnd& end, const model::WorkflowEdge& edge) {
  const std::string& node_id = end.info.node_id;
  bool leaves = edge.source == node_id;
  // Some edges name their source by the word "start" and not by the node's id; they belong to the
  // node of type start, whatever its id is.
  if (!leaves && end.node && end.node->type == "start" && edge.source == "start") {
    utils::Logf("[Workflow] 🔌 Matched legacy 'start' edge: %s -> %s", edge.source, edge.target);
    leaves = true;
  }
  if (!leaves) return;
  // A condition node only follows edges whose handle, without surrounding blanks, is exactly
  // "true" or "false" as its branch says.
  if (end.node && end.node->type == "condition" && Trim(edge.source_handle) != end.branch) return;

  const model::WorkflowNode* target = FindNode(*end.workflow, edge.target);
  if (target && target->type == "condition") return ConditionTarget(end, edge, *target);
  if (target && target->type == "loop") return LoopTarget(end, edge, *target);
  if (target && (!target->data.task_id.empty() || target->type == "finish"))
    return TaskOrFinishTarget(end, edge, *target);
  // The target is missing from the graph or has no task to run. The edge isn't counted as
  // followed.
  utils::Logf("[Workflow] Skipping node %s (Type: %s): No TaskID", edge.target, target ? target->type : "");
}

// Gives a condition node a run of its own and ends it at once, as there is no task to wait for.
// The branch is picked when ProcessNodeEnd evaluates the expression again on the same mapped
// input; the result computed here only goes to the logs.
void WorkflowEngine::ConditionTarget(NodeEnd& end, const model::WorkflowEdge& edge, const model::WorkflowNode& target) {
  const RunInfo& ri = end.info;
  // Set before the hop check, so that a cycle ends with its error and isn't offered as an ordinary
  // path end as well.
  end.followed = end.started = true;
  // The count travels in the registration: each condition or loop node adds one to that of the run
  // leading to it, and a dispatched task starts again at 0.
  const int hops = ri.engine_hops + 1;
  if (hops > end.hop_limit) {
    EndWithError(ri.workflow_id, ri.root_run_id, target.id, end.run_id, target.id,
                 model::Said(utils::Format("condition nodes form a cycle at node %s", target.id),
                             model::sentence::kConditionCycle, {{"node", target.data.label}, {"nodeId", target.id}}));
    return;
  }
  utils::Logf("[Workflow] ⚡ Encountered Condition Node: %s", target.id);
  Trace(ri.workflow_id, ri.root_run_id,
        "[Workflow] 🔁 Param transfer source=%s -> target=%s(type=condition) handle=%s mapping={%s}", ri.node_id,
        target.id, edge.source_handle, Join(SortedMappingPairs(edge.data.state_mapping), ", "));
  // The expression sees the state as mapped by this edge, and that mapped state is what the nodes
  // behind the condition receive.
  MappedState input = BuildConditionInput(edge, end.state);
  Trace(ri.workflow_id, ri.root_run_id,
        "[Workflow] 📦 Condition input prepared source=%s target=%s details=[%s] keys=%v state=%s", ri.node_id,
        target.id, Join(input.details, "; "), SortedStateKeys(input.state), FormatStateForLog(input.state));
  const std::string& expr = target.data.expression;
  Trace(ri.workflow_id, ri.root_run_id, "[Workflow] 🧪 Evaluating condition node=%s expr=%q keys=%v state=%s",
        target.id, expr, SortedStateKeys(input.state), FormatStateForLog(input.state));
  bool result = false;
  if (!expr.empty()) {
    auto r = evaluator_.Evaluate(expr, input.state);
    if (!r)
      utils::Logf("[Workflow] ❌ Condition evaluation error: %v", r.error());
    else
      result = *r;
  }
  const std::string branch = result ? "true" : "false";

  const std::string cond_run = NewRunId(IdKind::kNodeRun);
  // Registered before a breakpoint can hold it, so a stop meanwhile finds
  // it; a stopped branch goes no further.
  Register(cond_run, RunInfo{target.id, ri.workflow_id, ri.root_run_id, "", LoopParent(*end.workflow, target), hops});
  if (auto session = ActiveSession(ri.workflow_id); !session.empty()) {
    CheckAndPause(session, target.id, cond_run, ri.root_run_id, end.state);
    if (!FindRun(cond_run)) {
      utils::Logf("[Workflow] 🛑 Run %s of condition node %s was stopped at its breakpoint", cond_run, target.id);
      return;
    }
  }
  BroadcastNodeStatus(
      target.id, model::RunStatus::kSuccess, cond_run, "",
      Json{{"workflowId", ri.workflow_id}, {"sourceNodeId", ri.node_id}, {"sourceHandle", edge.source_handle}});
  utils::Logf("[Workflow] Condition '%s' evaluated to %v, taking '%s' branch", expr, result, branch);
  // Its own end processing takes the branch, or reaches the path end when
  // the branch has no edge, so the run can still finish.
  Spawn([this, id = target.id, cond_run, state = std::move(input.state)]() mutable {
    ProcessNodeEnd(id, cond_run, std::move(state));
  });
}

// Registers a run for the loop node and starts its first pass on the pool. The loop gets the whole
// end state, without applying the edge's mapping, and keeps this registration until it completes
// or stops.
void WorkflowEngine::LoopTarget(NodeEnd& end, const model::WorkflowEdge& edge, const model::WorkflowNode& target) {
  const RunInfo& ri = end.info;
  end.followed = end.started = true;
  const int hops = ri.engine_hops + 1;
  // Catches loops that lead back to themselves without a task, such as two empty loops in a
  // circle, which would otherwise go round forever. DispatchLoopChild sets the count back to 0, so
  // loops that do run tasks aren't affected.
  if (hops > end.hop_limit) {
    EndWithError(ri.workflow_id, ri.root_run_id, target.id, end.run_id, target.id,
                 model::Said(utils::Format("loop node %s is reached again without running a task", target.id),
                             model::sentence::kLoopReachedAgain, {{"node", target.data.label}, {"nodeId", target.id}}));
    return;
  }
  const std::string loop_run = NewRunId(IdKind::kNodeRun);
  Register(loop_run, RunInfo{target.id, ri.workflow_id, ri.root_run_id, "", LoopParent(*end.workflow, target), hops});
  bool paused = false;
  if (auto session = ActiveSession(ri.workflow_id); !session.empty())
    paused = CheckAndPause(session, target.id, loop_run, ri.root_run_id, end.state);
  if (!paused)
    BroadcastNodeStatus(
        target.id, model::RunStatus::kRunning, loop_run, "",
        Json{{"workflowId", ri.workflow_id}, {"sourceNodeId", ri.node_id}, {"sourceHandle", edge.source_handle}});
  RecordNodeStart(loop_run, ri.root_run_id, target.id, target.data.task_id, end.state);
  Trace(ri.workflow_id, ri.root_run_id,
        "[Workflow] 🚚 Param transfer source=%s -> target=%s(type=loop) run=%s keys=%v state=%s", ri.node_id, target.id,
        loop_run, SortedStateKeys(end.state), FormatStateForLog(end.state));
  // The state is copied and not moved, since the remaining edges of the finished node still need
  // it. The shared workflow pointer keeps the graph alive until the pass runs.
  Spawn([this, id = target.id, wf = end.workflow, root = ri.root_run_id, loop_run, state = end.state]() mutable {
    ExecuteLoopNode(id, wf, root, loop_run, std::move(state));
  });
}

// Takes an edge to a task or finish node in three steps: test the edge's condition, hand the
// mapped state to the join, and once the join is complete settle the schema and start the target.
// Only the delivery that completes the join goes past the middle step.
void WorkflowEngine::TaskOrFinishTarget(NodeEnd& end, const model::WorkflowEdge& edge,
                                        const model::WorkflowNode& target) {
  const RunInfo& ri = end.info;
  if (!edge.data.condition.empty()) {
    utils::Logf("[Workflow] ❓ Evaluating edge condition %s->%s: %s", edge.source, edge.target, edge.data.condition);
    auto r = evaluator_.Evaluate(edge.data.condition, end.state);
    // A false condition and one that can't be evaluated both drop the edge before followed is set.
    // The condition is tested on the unmapped state, so it names the source's own keys.
    if (!r || !*r) return;
  }
  MappedState input = BuildTaskInput(edge, end.state, GetGlobalState(ri.root_run_id));
  Trace(ri.workflow_id, ri.root_run_id,
        "[Workflow] 🚚 Param transfer source=%s -> target=%s(type=%s task=%s) handle=%s details=[%s] keys=%v state=%s",
        ri.node_id, target.id, target.type, target.data.task_id, edge.source_handle, Join(input.details, "; "),
        SortedStateKeys(input.state), FormatStateForLog(input.state));

  std::vector<const model::WorkflowEdge*> incoming;
  // Gathers each edge into the target, whether or not its source has run; the join needs the full
  // list to know what to wait for.
  for (const auto& e : end.workflow->edges)
    if (e.target == target.id) incoming.push_back(&e);
  JoinResult join = CheckIncomingEdges(ri.workflow_id, ri.root_run_id, target.id, ri.node_id, incoming, input.state);
  // Set for a waiting join as well. ProcessNodeEnd then tells by join_waiting and started that
  // this path went no further.
  end.followed = true;
  if (!join.ready) {
    end.join_waiting = true;
    return;
  }
  end.started = true;

  // Explicitly mapped keys may override the target's schema defaults.
  std::set<std::string> explicit_keys;
  // The mappings of all incoming edges are gathered, not just this one's, because the merged state
  // holds values that came over the others too.
  for (const auto* e : incoming)
    for (const auto& [key, source] : e->data.state_mapping)
      if (!Trim(key).empty()) explicit_keys.insert(key);

  const std::string& task_id = target.data.task_id;
  std::string parse_error;
  auto list = SchemaList(target.data.config_schema, &parse_error);
  if (!parse_error.empty())
    utils::Logf("[Workflow] Failed to parse configSchema string for node %s: %v", target.id, parse_error);
  // An empty list is treated as no list, so that the task's own definition gets a chance to supply
  // one.
  if (list && list->empty()) list.reset();
  // A finish node has no task whose schema could stand in.
  if (!list && !task_id.empty()) {
    Trace(ri.workflow_id, ri.root_run_id,
          "[Workflow] 📐 ConfigSchema fallback source=%s target=%s task=%s: node schema empty, fetching task definition",
          ri.node_id, target.id, task_id);
    auto fetched = pool_.Blocking([&] { return task_runner_.GetTaskConfig(task_id); });
    if (!fetched) {
      // A failed fetch doesn't hold the node back; it starts without a schema list.
      utils::Logf("[Workflow] ⚠️ ConfigSchema fallback failed for task %s: %v", task_id, fetched.error());
    } else if (!fetched->is_null()) {
      parse_error.clear();
      list = SchemaList(*fetched, &parse_error);
      if (!parse_error.empty())
        utils::Logf("[Workflow] Failed to parse configSchema string for %s: %v", task_id, parse_error);
      if (list)
        Trace(ri.workflow_id, ri.root_run_id, "[Workflow] 📐 ConfigSchema fallback loaded for task=%s items=%d", task_id,
              list->size());
      if (list && list->empty()) list.reset();
    }
  }
  Json schema;
  if (list) {
    auto details = OverrideSchemaDefaults(*list, join.state, explicit_keys);
    // Stored only after OverrideSchemaDefaults has run, so the state holds the same list that is
    // passed on as schema.
    join.state["config_schema"] = *list;
    if (!details.empty())
      Trace(ri.workflow_id, ri.root_run_id,
            "[Workflow] 🧩 ConfigSchema overrides source=%s target=%s task=%s details=[%s]", ri.node_id, target.id,
            task_id, Join(details, "; "));
    else
      Trace(ri.workflow_id, ri.root_run_id,
            "[Workflow] 🧩 ConfigSchema no dynamic override source=%s target=%s task=%s items=%d", ri.node_id,
            target.id, task_id, list->size());
    schema = std::move(*list);
  } else {
    Trace(ri.workflow_id, ri.root_run_id, "[Workflow] 🧩 ConfigSchema unavailable source=%s target=%s task=%s",
          ri.node_id, target.id, task_id);
    // Without a usable list the node's raw setting is passed on as it is, and the state gets no
    // config_schema from here.
    schema = target.data.config_schema;
  }

  if (target.type == "finish")
    CompleteFinish(end, edge, target, join.state, join.sources);
  else
    Dispatch(end, edge, target, std::move(join.state), std::move(schema), join.sources);
}

// Announces a task node as queued and leaves its start to Deliver on the pool. The registration is
// made here, while the finished node's own is still held, so the root run always has at least one
// entry during the hand-over.
void WorkflowEngine::Dispatch(NodeEnd& end, const model::WorkflowEdge& edge, const model::WorkflowNode& target,
                              Json merged, Json schema, const std::vector<std::string>& sources) {
  const RunInfo& ri = end.info;
  const std::string& task_id = target.data.task_id;
  const bool market = target.data.source == "market";
  Trace(ri.workflow_id, ri.root_run_id,
        "[Workflow] 🎯 Next node dispatch source=%s target=%s task=%s market=%v stateKeys=%v state=%s", ri.node_id,
        target.id, task_id, market, SortedStateKeys(merged), FormatStateForLog(merged));
  const std::string run_id = NewRunId(IdKind::kNodeRun);
  Register(run_id, RunInfo{target.id, ri.workflow_id, ri.root_run_id, task_id, LoopParent(*end.workflow, target), 0});
  Json extra = {{"workflowId", ri.workflow_id},
                {"sourceNodeId", ri.node_id},
                {"sourceNodeIds", StringList(sources)},
                {"sourceHandle", edge.source_handle}};
  BroadcastNodeStatus(target.id, model::RunStatus::kQueued, run_id, "", extra);
  Publish("workflow:node_run",
          Json{{"runId", run_id}, {"nodeId", target.id}, {"taskId", task_id}, {"workflowId", ri.workflow_id}});
  // target is copied into the closure, because the finished node's graph may be gone by the time
  // Deliver runs.
  Spawn([this, wf = ri.workflow_id, root = ri.root_run_id, source = ri.node_id, target, run_id,
         state = std::move(merged), schema = std::move(schema), extra = std::move(extra)]() mutable {
    Deliver(wf, root, source, target, run_id, std::move(state), schema, extra);
  });
  // Spaces out the starts when several edges leave one node. It delays the following edge, not the
  // task just spawned.
  pool_.SleepFor(options_.dispatch_spacing);
}

// Starts the task of one dispatched node: debugger check, record of the start, status, defaults,
// then StartTask. If the start works, the next event for this run is its end in ProcessNodeEnd; if
// it fails, the run is ended here.
void WorkflowEngine::Deliver(const std::string& workflow_id, const std::string& root_run_id,
                             const std::string& source_id, const model::WorkflowNode& target, const std::string& run_id,
                             Json state, const Json& schema, const Json& status_extra) {
  const std::string& task_id = target.data.task_id;
  bool paused = false;
  if (auto session = ActiveSession(workflow_id); !session.empty())
    paused = CheckAndPause(session, target.id, run_id, root_run_id, state);
  // The ids are added after the pause, so the state shown to the debugger doesn't hold them yet,
  // while the recorded and delivered states do.
  state["runId"] = run_id;
  state["rootRunId"] = root_run_id;
  RecordNodeStart(run_id, root_run_id, target.id, task_id, state);
  if (!paused) BroadcastNodeStatus(target.id, model::RunStatus::kRunning, run_id, "", status_extra);
  // Asked again because the run may have been held for a long time and the session may have
  // stopped since.
  const bool debug = !ActiveSession(workflow_id).empty();
  // Applied after RecordNodeStart, so the recorded input is the state before this call.
  ApplyDeliveryDefaults(state, schema);
  Trace(workflow_id, root_run_id,
        "[Workflow] 📤 Delivering state source=%s -> target=%s task=%s run=%s rootRun=%s keys=%v state=%s", source_id,
        target.id, task_id, run_id, root_run_id, SortedStateKeys(state), FormatStateForLog(state));
  const bool market = target.data.source == "market";
  // Stopped while it waited (for a debug resume, or for a worker): the
  // stop has already ended this node run, so its task must not start now.
  auto sent = StartTask(run_id, task_id, state, {.debug = debug, .market = market});
  if (!sent) {
    utils::Logf("[Workflow] 🛑 Run %s of node %s was stopped before its task started", run_id, target.id);
    return;
  }
  const auto& started = *sent;
  // The inner result: the task is running and nothing is left to do here.
  if (started) return;

  const std::string error = started.error().What();
  utils::Logf("[Workflow] Task error: %s - %v", task_id, started.error());
  BroadcastNodeStatus(target.id, model::RunStatus::kError, run_id, error, Json{{"workflowId", workflow_id}});
  const model::RunError failure = SaidOfNode(model::sentence::kTaskNotStarted, workflow_id, target.id, task_id, error);
  RecordNodeEnd(run_id, model::RunStatus::kError, nullptr, failure);
  // As in StartLoopChild, the run is marked before it is failed, and FailRun is only called when a
  // stop hasn't already taken the registration.
  MarkProcessed(run_id);
  if (auto info = FindRun(run_id)) FailRun(run_id, *info, failure);
}

// Ends the whole root run: it builds the output, announces the finish node's steps, publishes the
// completion and records it. There is no task behind a finish node, so all its states are reported
// from here, one after the other.
void WorkflowEngine::CompleteFinish(NodeEnd& end, const model::WorkflowEdge& edge, const model::WorkflowNode& target,
                                    const Json& merged, const std::vector<std::string>& sources) {
  const RunInfo& ri = end.info;
  // The first finish node reached ends the run; a later one changes nothing.
  if (!ClaimEnd(ri.root_run_id)) {
    utils::Logf("[Workflow] Finish node %s reached after run %s ended", target.id, ri.root_run_id);
    return;
  }
  const std::string run_id = NewRunId(IdKind::kNodeRun);
  Register(run_id, RunInfo{target.id, ri.workflow_id, ri.root_run_id, "", LoopParent(*end.workflow, target), 0});
  const Json extra = {{"workflowId", ri.workflow_id},
                      {"sourceNodeId", ri.node_id},
                      {"sourceNodeIds", StringList(sources)},
                      {"sourceHandle", edge.source_handle}};
  // Events carry the fixed node id "finish", whatever the node's own id is, while the
  // registration, the step count and the run record use target.id.
  BroadcastNodeStatus("finish", model::RunStatus::kQueued, run_id, "", extra);
  BroadcastNodeStatus("finish", model::RunStatus::kRunning, run_id, "", extra);
  Publish("step-update", Json{{"type", "task_step_start"},
                              {"nodeId", "finish"},
                              {"stepId", "finish"},
                              {"status", model::Format(model::RunStatus::kRunning)},
                              {"runId", run_id},
                              {"workflowId", ri.workflow_id},
                              {"timestamp", utils::NowMillis()}});
  Json output = BuildFinishOutput(target.data.output_mapping, merged, OutputRead::kFinishNode);
  Publish("step-update", Json{{"type", "task_step_complete"},
                              {"nodeId", "finish"},
                              {"stepId", "finish"},
                              {"status", model::Format(model::RunStatus::kSuccess)},
                              {"runId", run_id},
                              {"workflowId", ri.workflow_id},
                              {"timestamp", utils::NowMillis()},
                              {"output", output}});
  BroadcastNodeStatus("finish", model::RunStatus::kSuccess, run_id, "", extra);
  // Leaves a gap between the finish node's success and the event that completes the run.
  pool_.SleepFor(options_.finish_pause);
  // Failed nodes don't keep the run from completing: it ends as completed, with the failures
  // listed in the event and the error stored in the record.
  FailedSummary failures = FailedNodes(ri.root_run_id);
  Json completed = {{"workflowId", ri.workflow_id},
                    {"rootRunId", ri.root_run_id},
                    {"status", model::Format(model::RunStatus::kCompleted)},
                    {"lastTaskId", "finish"},
                    {"lastRunId", run_id},
                    {"output", output},
                    {"failedNodes", failures.list}};
  PutError(completed, failures.error);
  Publish("workflow:execution_completed", std::move(completed));
  MarkProcessed(run_id);
  // Removed before the stats are updated and the queue is broadcast, so the finish run no longer
  // counts as active by then.
  EraseRun(run_id);
  if (auto stats = Stats(ri.root_run_id)) {
    {
      std::lock_guard lock(stats->mu);
      stats->status = model::RunStatus::kCompleted;
      if (stats->completed_nodes.insert(target.id).second) ++stats->completed_steps;
      auto& tasks = stats->current_tasks;
      if (auto t = std::find(tasks.begin(), tasks.end(), target.id); t != tasks.end()) tasks.erase(t);
    }
    BroadcastWorkflowQueue();
  }
  RecordNodeEnd(run_id, model::RunStatus::kSuccess, output, {});
  RecordRunEnd(ri.root_run_id, model::RunStatus::kCompleted, output, failures.error, target.id);
}

// Records that a path stops at this node, without ending anything itself. Inside a running loop
// that means a next pass; elsewhere it is a candidate for the end of the root run. Both offers are
// made while the node is still registered.
void WorkflowEngine::OfferPathEnd(NodeEnd& end) {
  const RunInfo& ri = end.info;
  if (!ri.loop_parent.empty()) {
    bool in_loop;
    {
      std::lock_guard lock(loops_mu_);
      // A child can also run while its loop isn't in progress; its end then counts as an ordinary
      // path end. The lock covers only this lookup, because OfferLoopAction takes it again.
      in_loop = loop_states_.contains(ri.root_run_id + ":" + ri.loop_parent);
    }
    if (in_loop) {
      LoopAction next;
      next.child_node_id = ri.node_id;
      // The next pass starts from this state, so what one pass produces is visible to the
      // following one.
      next.state = end.state;
      next.workflow = end.workflow;
      OfferLoopAction(ri, std::move(next));
      return;
    }
  }
  // The output stays unset unless the id belongs to a finish node of the graph. end.id may be a
  // task id, in which case no node is normally found and the candidate has no output.
  EndCandidate candidate{std::nullopt, end.id, end.run_id, end.id, Json::object()};
  if (const auto* last = FindNode(*end.workflow, end.id); last && last->type == "finish")
    candidate.output = BuildFinishOutput(last->data.output_mapping, end.state, OutputRead::kPathEnd);
  OfferEnd(ri.root_run_id, std::move(candidate));
}

// Collects the states arriving at a node with several incoming edges and returns ready, with the
// merged state, to the one delivery that completes the set. The others get an empty result. The
// key holds the root run id, so parallel runs of the same workflow don't mix.
WorkflowEngine::JoinResult WorkflowEngine::CheckIncomingEdges(
    const std::string& workflow_id, const std::string& root_run_id, const std::string& target_id,
    const std::string& source_id, const std::vector<const model::WorkflowEdge*>& incoming, const Json& state) {
  if (incoming.size() < 2) return JoinResult{true, state, {source_id}};

  std::set<std::string> required;
  // A set of sources, not of edges: edges from A, A and B need two deliveries, one from A and one
  // from B.
  for (const auto* e : incoming) required.insert(e->source);
  const std::string key = root_run_id + ":" + target_id;

  for (;;) {
    std::shared_ptr<JoinState> join;
    {
      // joins_mu_ is released before the join's own lock is taken. Further down it is taken again
      // while join->mu is held, so holding both here in the opposite order could deadlock.
      std::lock_guard lock(joins_mu_);
      auto& slot = pending_joins_[key];
      if (!slot) slot = std::make_shared<JoinState>();
      join = slot;
    }
    std::lock_guard join_lock(join->mu);
    // It fired between our lookup and our lock: this delivery starts a new
    // round of the join.
    if (join->fired) continue;

    auto [it, inserted] = join->received.try_emplace(source_id, state);
    // The same source delivered again before the others came. Its newer values replace the older
    // ones key by key, and it still counts as one source.
    if (!inserted) {
      if (!it->second.is_object()) it->second = Json::object();
      for (auto kv = state.begin(); kv != state.end(); ++kv) it->second[kv.key()] = kv.value();
    }

    std::vector<std::string> received;
    for (const auto& [src, s] : join->received) received.push_back(src);
    // Numbers are compared, not names: a start node is received under its own id even when the
    // edge calls it "start", and still fills that place.
    if (received.size() < required.size()) {
      Trace(workflow_id, root_run_id,
            "[Workflow] ⏳ Join waiting workflow=%s rootRun=%s target=%s latestSource=%s required=%v received=%v "
            "latestState=%s",
            workflow_id, root_run_id, target_id, source_id, std::vector<std::string>(required.begin(), required.end()),
            received, FormatStateForLog(state));
      return JoinResult{};
    }

    Json merged = Json::object();
    for (const auto& [src, s] : join->received) {  // sorted by source id
      if (!s.is_object()) continue;
      for (auto kv = s.begin(); kv != s.end(); ++kv) {
        // Arrays under the same key are joined in order of source id; for anything else the later
        // source wins. A with {"x":[1],"y":1} and B with {"x":[2],"y":2} give x = [1,2] and y = 2,
        // in whatever order they arrived.
        auto held = merged.find(kv.key());
        if (held != merged.end() && held->is_array() && kv.value().is_array()) {
          Json joined = *held;
          for (const auto& e : kv.value()) joined.push_back(e);
          *held = std::move(joined);
        } else {
          merged[kv.key()] = kv.value();
        }
      }
    }
    // Set under the join's lock, so a delivery that already holds this pointer and is waiting for
    // the lock sees that the round is over.
    join->fired = true;
    {
      std::lock_guard lock(joins_mu_);
      // Compares the pointer as well, so only this round's own entry is removed and never a newer
      // one under the same key.
      if (auto slot = pending_joins_.find(key); slot != pending_joins_.end() && slot->second == join)
        pending_joins_.erase(slot);
    }
    Trace(workflow_id, root_run_id,
          "[Workflow] ➜ Join ready workflow=%s rootRun=%s target=%s sources=%v mergedKeys=%v mergedState=%s",
          workflow_id, root_run_id, target_id, received, SortedStateKeys(merged), FormatStateForLog(merged));
    return JoinResult{true, std::move(merged), std::move(received)};
  }
}

}  // namespace engine
