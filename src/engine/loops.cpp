// Loop nodes: each pass starts the loop's entry child; when nothing of the
// loop is running any more the next pass starts, and after the last one
// the loop node ends and the run follows its outgoing edges. A loop keeps
// one registration, under the run id it was reached with, from its first
// pass to its completion.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/model/jsonpath.h"
#include "core/model/run_status.h"
#include "engine/loop_count.h"
#include "engine/workflow_engine.h"
#include "utils/id_generator.h"

namespace engine {

using utils::Json;

// The range is tested before the cast, because casting a double outside the int64 range is
// undefined. 3.9 gives 3 and -3.9 gives -3.
std::optional<int64_t> CountFromNumber(double v) {
  if (std::isnan(v)) return std::nullopt;
  // 2^63 is the first double past the int64 range.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

// " 12abc" gives 12, while "abc" and a lone "-" give none, so the caller can keep the count it
// already has.
std::optional<int64_t> CountFromText(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  bool clamped = false;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    int d = s[i] - '0';
    // Tests for overflow before multiplying, since signed overflow is undefined. With v =
    // 922337203685477580 the digit 7 still fits and gives exactly kMax, but 8 does not. Once
    // clamped, the loop only skips the remaining digits.
    if (v > (kMax - d) / 10) {
      clamped = true;
      continue;
    }
    v = v * 10 + d;
  }
  // The text of the smallest int64 also ends here: its digits don't fit as a positive number, yet
  // the clamp returns exactly that value.
  if (clamped) return neg ? std::numeric_limits<int64_t>::min() : kMax;
  return neg ? -v : v;
}

namespace {

// The 1-based pass number, which can't pass the int64 range.
int64_t PassNumber(int64_t iteration) {
  return iteration == std::numeric_limits<int64_t>::max() ? iteration : iteration + 1;
}

// Which numbers a "${path}" may name in the state: ReadLoopCount accepts integers and floats for
// loopCount, but only floats for count.
enum class PathValue { kAnyNumber, kFloatOnly };

// Returns current whenever the value gives no count: a wrong type, a path that isn't found, NaN,
// or text without leading digits. A setting that can't be read therefore never changes the count.
int64_t ReadCountValue(const Json& v, const Json& state, PathValue path_value, int64_t current) {
  if (v.is_number()) {
    double d = v.is_number_float() ? v.get<double>() : static_cast<double>(v.get<int64_t>());
    return CountFromNumber(d).value_or(current);
  }
  if (!v.is_string()) return current;
  const std::string& s = v.get_ref<const std::string&>();
  // Four characters is the shortest form with a path in it, "${n}", whose path is the one
  // character between the braces. A bare "${}" goes on to CountFromText, which finds no digit and
  // leaves current.
  if (s.size() >= 4 && s.starts_with("${") && s.ends_with("}")) {
    auto found = model::GetValueByPath(state, std::string_view(s).substr(2, s.size() - 3));
    if (!found) return current;
    if (found->is_number_float()) return CountFromNumber(found->get<double>()).value_or(current);
    if (path_value == PathValue::kAnyNumber && found->is_number_integer())
      return CountFromNumber(static_cast<double>(found->get<int64_t>())).value_or(current);
    return current;
  }
  return CountFromText(s).value_or(current);
}

// The child a pass starts: the first child no sibling feeds (else the
// first child); null when the loop has no children.
const model::WorkflowNode* LoopEntry(const db::Workflow& workflow, const std::string& loop_id) {
  std::vector<const model::WorkflowNode*> children;
  for (const auto& n : workflow.nodes)
    if (n.parent_id == loop_id) children.push_back(&n);
  if (children.empty()) return nullptr;
  for (const auto* c : children) {
    // Only edges between children of this loop count, so an edge coming in from outside doesn't
    // disqualify a child. With children A and B and an edge A to B, A is the entry.
    bool fed_by_sibling = std::any_of(workflow.edges.begin(), workflow.edges.end(), [&](const auto& e) {
      return e.target == c->id &&
             std::any_of(children.begin(), children.end(), [&](const auto* s) { return s->id == e.source; });
    });
    if (!fed_by_sibling) return c;
  }
  // Each child is fed by another, as in a cycle, so the order of the node list decides.
  return children.front();
}

}  // namespace

int64_t ReadLoopCount(const model::NodeData& data, const Json& state) {
  int64_t count = 1;
  if (data.config_schema.is_object())
    if (auto it = data.config_schema.find("loopCount"); it != data.config_schema.end())
      count = ReadCountValue(*it, state, PathValue::kAnyNumber, count);
  // A loopCount of 1 can't be told from a missing one here: loopCount 1 with count 4 gives 4,
  // while loopCount 3 ignores count.
  if (count == 1 && !data.count.is_null()) count = ReadCountValue(data.count, state, PathValue::kFloatOnly, count);
  return count;
}

// Counts registrations, so a child is busy from its Register call until its registration is
// removed. SettleLoop calls this with loops_mu_ held, which fixes the lock order: loops_mu_ first,
// then runs_mu_. Taking them the other way round elsewhere could deadlock.
bool WorkflowEngine::LoopChildBusy(const std::string& root_run_id, const std::string& loop_id) {
  std::shared_lock lock(runs_mu_);
  for (const auto& [id, info] : active_runs_)
    if (info.root_run_id == root_run_id && info.loop_parent == loop_id) return true;
  return false;
}

// Enters a loop directly, without a finished node leading to it. It does the part LoopTarget
// otherwise does: it finds the enclosing loop and registers the run, because ExecuteLoopNode gives
// up at once on a run it can't find.
void WorkflowEngine::ExecuteLoopNodeFromDebug(std::string_view loop_node_id, std::string_view workflow_id,
                                              std::string_view root_run_id, std::string_view run_id, Json state) {
  auto wf = workflow_provider_.GetWorkflow(workflow_id);
  if (!wf) {
    utils::Logf("[DEBUG_GO] [ExecuteLoopNodeFromDebug] Failed to get workflow %s: %v", workflow_id, wf.error());
    BroadcastNodeStatus(loop_node_id, model::RunStatus::kError, run_id, wf.error().What());
    return;
  }
  auto workflow = std::make_shared<const db::Workflow>(std::move(*wf));
  std::string loop_parent;
  for (const auto& n : workflow->nodes) {
    if (n.id != loop_node_id || n.parent_id.empty()) continue;
    for (const auto& p : workflow->nodes)
      if (p.id == n.parent_id && p.type == "loop") loop_parent = p.id;
    break;
  }
  Register(std::string(run_id),
           RunInfo{std::string(loop_node_id), std::string(workflow_id), std::string(root_run_id), "", loop_parent, 0});
  ExecuteLoopNode(std::string(loop_node_id), workflow, std::string(root_run_id), std::string(run_id), std::move(state));
}

// Runs one step of the loop: it counts the pass, then either dispatches the entry child or
// completes the loop. It doesn't wait for the child; SettleLoop calls it again with the child's
// final state. run_id is taken by value because BeginLoopPass may replace it with the id the loop
// was first reached with.
void WorkflowEngine::ExecuteLoopNode(const std::string& loop_id, WorkflowPtr workflow, const std::string& root_run_id,
                                     std::string run_id, Json state) {
  const std::string& wf_id = workflow->workflow_id;
  const std::string key = root_run_id + ":" + loop_id;
  const auto& nodes = workflow->nodes;
  auto loop_it = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.id == loop_id; });
  if (loop_it == nodes.end()) {
    utils::Logf("[Workflow] ✗ Loop Error: Node %s not found", loop_id);
    BroadcastNodeStatus(loop_id, model::RunStatus::kError, run_id, "Loop node not found");
    // Marked first, so that a later end reported for this run is dropped by ProcessNodeEnd.
    MarkProcessed(run_id);
    if (auto info = FindRun(run_id))
      FailRun(run_id, *info,
              model::Said("Loop node not found", model::sentence::kLoopNodeMissing, {{"nodeId", loop_id}}));
    return;
  }
  const model::WorkflowNode& loop = *loop_it;

  // Skipped passes go round here rather than recursing.
  for (;;) {
    // A stopped loop has lost its registration: no further pass.
    if (!FindRun(run_id)) return;

    // Creates the loop's state on the first call and advances it on later ones. From here on
    // run_id is the loop's one registration.
    const auto [iteration, total, loop_state] = BeginLoopPass(key, loop, run_id, state);
    Trace(
        wf_id, root_run_id,
        "[Workflow] ↻ Loop iteration workflow=%s rootRun=%s loop=%s run=%s iteration=%d/%d inputKeys=%v inputState=%s",
        wf_id, root_run_id, loop_id, run_id, PassNumber(iteration), total, SortedStateKeys(state),
        FormatStateForLog(state));
    BroadcastNodeStatus(loop_id, model::RunStatus::kRunning, run_id, "",
                        Json{{"loopIteration", PassNumber(iteration)}, {"loopTotal", total}});

    // Passes count from 0, so a total of 3 runs passes 0, 1 and 2 and ends when the counter
    // reaches 3. A total of zero or less ends here before any child starts.
    if (iteration >= total) break;

    // A pass that can start nothing is skipped; the graph is the same for
    // every pass, so the rest would be skipped too: go straight to the
    // loop's completion instead of counting up to a count that may be huge.
    const model::WorkflowNode* entry = LoopEntry(*workflow, loop_id);
    if (!entry || entry->data.task_id.empty()) {
      if (!entry)
        utils::Logf("[Workflow] ⚠ Loop %s: No child nodes, skipping iteration", loop_id);
      else
        utils::Logf("[Workflow] ✗ Loop %s: Could not find entry child task", loop_id);
      std::lock_guard lock(loops_mu_);
      // With a total of 5 and the counter at 0 this sets 4; the next BeginLoopPass makes it 5 and
      // the loop completes. The comparison keeps the counter from moving back if another arrival
      // has advanced it meanwhile. total is at least 1 here, so the subtraction can't go below
      // zero.
      if (loop_state->iteration < total - 1) loop_state->iteration = total - 1;
      continue;
    }
    DispatchLoopChild(loop_id, *entry, wf_id, root_run_id, run_id, state, iteration);
    return;
  }
  CompleteLoop(key, loop_id, run_id, state);
}

// Advances the loop's counter under loops_mu_ and returns a snapshot of it, so that the caller
// decides on values that belong together. run_id is an in-out parameter.
WorkflowEngine::LoopPass WorkflowEngine::BeginLoopPass(const std::string& key, const model::WorkflowNode& loop,
                                                       std::string& run_id, const Json& state) {
  LoopPass pass;
  std::string extra_run;
  {
    std::lock_guard lock(loops_mu_);
    auto& slot = loop_states_[key];
    if (slot) {
      // Each further arrival counts as a pass, whether it comes from SettleLoop or along another
      // edge into the loop.
      if (slot->iteration < std::numeric_limits<int64_t>::max()) ++slot->iteration;
      if (slot->run_id != run_id) extra_run = run_id;
    } else {
      slot = std::make_shared<LoopState>();
      // The count is read once, from the state of the first pass. A child that changes the value
      // behind "${path}" later doesn't alter the number of passes.
      slot->total = ReadLoopCount(loop.data, state);
      slot->run_id = run_id;
    }
    pass = LoopPass{slot->iteration, slot->total, slot};
  }
  if (!extra_run.empty()) {
    // Reached again while in progress: both share the loop; the second
    // registration has nothing of its own to end.
    run_id = pass.state->run_id;
    RecordNodeEnd(extra_run, model::RunStatus::kSuccess, state, {});
    // The extra run ends outside the loops_mu_ scope, and its registration goes last, after its
    // end has been recorded.
    MarkProcessed(extra_run);
    DropRun(extra_run);
  }
  return pass;
}

// Prepares one pass: it gives the child its own run id and a copy of the state with the loop's
// counters, then starts it on the pool. The child is registered before anything is announced or
// spawned, so LoopChildBusy sees it and a stop can find it.
void WorkflowEngine::DispatchLoopChild(const std::string& loop_id, const model::WorkflowNode& entry,
                                       const std::string& wf_id, const std::string& root_run_id,
                                       const std::string& run_id, const Json& state, int64_t iteration) {
  Json child_state = state.is_object() ? state : Json::object();
  // loopIndex counts from 0 and loopIteration from 1: the first pass gets 0 and 1, the second 1
  // and 2.
  child_state["loopIndex"] = iteration;
  child_state["loopIteration"] = PassNumber(iteration);
  if (!entry.data.config_schema.is_null()) child_state["config_schema"] = entry.data.config_schema;
  const bool market = entry.data.source == "market";
  const std::string& task_id = entry.data.task_id;
  Trace(wf_id, root_run_id, "[Workflow] 🎯 Loop child dispatch loop=%s -> child=%s task=%s market=%v keys=%v state=%s",
        loop_id, entry.id, task_id, market, SortedStateKeys(child_state), FormatStateForLog(child_state));
  const std::string child_run = NewRunId(IdKind::kNodeRun);
  Register(child_run, RunInfo{entry.id, wf_id, root_run_id, task_id, loop_id, 0});
  {
    // The loop waited for a task: the node after it starts a fresh count.
    std::unique_lock lock(runs_mu_);
    // Without this reset, the loop's own hop count would be carried past its completion, and the
    // condition and loop nodes behind it could reach the hop limit although tasks had run in
    // between.
    if (auto it = active_runs_.find(run_id); it != active_runs_.end()) it->second.engine_hops = 0;
  }
  BroadcastNodeStatus(entry.id, model::RunStatus::kQueued, child_run, "");
  Publish("workflow:node_run", Json{{"runId", child_run}, {"nodeId", entry.id}, {"taskId", task_id}});
  child_state["runId"] = child_run;
  child_state["rootRunId"] = root_run_id;
  child_state["loopNodeId"] = loop_id;
  RecordNodeStart(child_run, root_run_id, entry.id, task_id, child_state);
  // The child node and the ids are copied into the closure, because entry points into a workflow
  // that this closure doesn't keep alive.
  Spawn([this, loop_id, child = entry, wf_id, root_run_id, child_run, child_state = std::move(child_state),
         market]() mutable {
    StartLoopChild(loop_id, child, wf_id, root_run_id, child_run, std::move(child_state), market);
  });
}

// Ends the loop after its last pass. The loop run stays registered, since ProcessNodeEnd needs
// that registration to follow the outgoing edges.
void WorkflowEngine::CompleteLoop(const std::string& key, const std::string& loop_id, const std::string& run_id,
                                  const Json& state) {
  int64_t total = 0;
  {
    std::lock_guard lock(loops_mu_);
    if (auto it = loop_states_.find(key); it != loop_states_.end()) {
      total = it->second->total;
      // Once the entry is gone, reaching the same loop again in this root run starts a new count
      // instead of continuing the old one.
      loop_states_.erase(it);
    }
  }
  utils::Logf("[Workflow] ✓ Loop %s: Complete after %d iterations", loop_id, total);
  RecordNodeEnd(run_id, model::RunStatus::kSuccess, state, {});
  Json hand_on = state.is_object() ? state : Json::object();
  // After the last pass loopIndex equals the total, one past the index the last child saw: a total
  // of 3 hands on 3, where that child had 2.
  hand_on["loopIndex"] = total;
  hand_on["loopCompleted"] = true;
  BroadcastNodeStatus(loop_id, model::RunStatus::kSuccess, run_id, "",
                      Json{{"loopIteration", total}, {"loopTotal", total}});
  Spawn([this, loop_id, run_id, hand_on = std::move(hand_on)]() mutable {
    ProcessNodeEnd(loop_id, run_id, std::move(hand_on));
  });
}

// Runs on the pool for one dispatched child: it passes the debugger's check first, then announces
// the node and starts its task. The child's later end comes in through ProcessNodeEnd; only a
// failed start is handled here.
void WorkflowEngine::StartLoopChild(const std::string& loop_id, const model::WorkflowNode& child,
                                    const std::string& workflow_id, const std::string& root_run_id,
                                    const std::string& child_run_id, Json child_state, bool market) {
  const std::string session = ActiveSession(workflow_id);
  const bool debug = !session.empty();
  bool paused = false;
  if (debug) paused = CheckAndPause(session, child.id, child_run_id, root_run_id, child_state);
  // When the run was held, the debug events have already reported the node's status, so it isn't
  // announced again.
  if (!paused) BroadcastNodeStatus(child.id, model::RunStatus::kRunning, child_run_id, "");
  const std::string& task_id = child.data.task_id;
  Trace(workflow_id, root_run_id,
        "[Workflow] 📤 Delivering loop child state loop=%s child=%s task=%s run=%s rootRun=%s keys=%v state=%s", loop_id,
        child.id, task_id, child_run_id, root_run_id, SortedStateKeys(child_state), FormatStateForLog(child_state));
  // Two results are nested: the outer one is empty when the run was stopped before the start, the
  // inner one tells whether the task started. Only the inner failure is recorded and fails the
  // run, as a stop has already ended it.
  auto sent = StartTask(child_run_id, task_id, child_state, {.debug = debug, .market = market});
  if (!sent) {
    utils::Logf("[Workflow] 🛑 Run %s of node %s was stopped before its task started", child_run_id, child.id);
    return;
  }
  const auto& started = *sent;
  if (started) return;
  const std::string error = started.error().What();
  utils::Logf("[Workflow] ✗ Loop child error: %s - %v", task_id, started.error());
  BroadcastNodeStatus(child.id, model::RunStatus::kError, child_run_id, error);
  const model::RunError failure = SaidOfNode(model::sentence::kTaskNotStarted, workflow_id, child.id, task_id, error);
  RecordNodeEnd(child_run_id, model::RunStatus::kError, nullptr, failure);
  // Marked before FailRun, so that an end the task might still report for this run is ignored.
  MarkProcessed(child_run_id);
  if (auto info = FindRun(child_run_id)) FailRun(child_run_id, *info, failure);
}

// Leaves word of what the loop should do once its children are done. A later offer replaces an
// earlier one, so with parallel branches the last one decides. When the loop isn't in progress the
// offer is dropped.
void WorkflowEngine::OfferLoopAction(const RunInfo& child, LoopAction action) {
  if (child.loop_parent.empty()) return;
  std::lock_guard lock(loops_mu_);
  auto it = loop_states_.find(child.root_run_id + ":" + child.loop_parent);
  if (it != loop_states_.end()) it->second->pending = std::move(action);
}

// Carries out the pending action once no child of the loop is registered any more. The finished
// child must have lost its registration before this call, or LoopChildBusy would still count it
// and the loop would wait.
void WorkflowEngine::SettleLoop(const std::string& root_run_id, const std::string& loop_id) {
  if (loop_id.empty()) return;
  LoopAction action;
  std::string loop_run;
  {
    std::lock_guard lock(loops_mu_);
    auto it = loop_states_.find(root_run_id + ":" + loop_id);
    // The check for busy children and the removal of the action happen under one lock, so when two
    // branches settle at the same time only one of them takes the action and starts the next pass.
    if (it == loop_states_.end() || !it->second->pending) return;
    if (LoopChildBusy(root_run_id, loop_id)) return;
    action = std::move(*it->second->pending);
    it->second->pending.reset();
    loop_run = it->second->run_id;
    // A stopped loop loses its state together with the action; a loop going into its next pass
    // keeps it, as the counter lives there.
    if (action.kind == LoopAction::Kind::kStop) loop_states_.erase(it);
  }

  if (action.kind == LoopAction::Kind::kNextPass) {
    utils::Logf("[Workflow] ↻ Loop child completed: %s, triggering next iteration of loop %s", action.child_node_id,
                loop_id);
    auto loop = FindRun(loop_run);
    if (!loop) return;  // stopped meanwhile
    Spawn([this, loop_id, w = std::move(action.workflow), root_run_id, loop_run,
           state = std::move(action.state)]() mutable {
      ExecuteLoopNode(loop_id, w, root_run_id, loop_run, std::move(state));
    });
    return;
  }

  // A child failed to start or was terminated, and nothing else of the
  // loop runs: no further pass can come, so the loop ends here.
  MarkProcessed(loop_run);
  auto loop = FindRun(loop_run);
  if (!loop) return;
  // For a nested loop the stop is passed outwards while this loop's registration still keeps the
  // outer loop busy. The call takes loops_mu_ itself, so it must stay outside the locked block
  // above.
  OfferLoopAction(*loop, LoopAction::Stop(loop->node_id, action.status, action.error));
  // Only the caller that really removes the registration reports the end, so a stop that came
  // first isn't followed by a second one.
  if (!DropRun(loop_run)) return;
  utils::Logf("[Workflow] ✗ Loop %s stopped: child %s ended with %s", loop_id, action.child_node_id,
              model::Format(action.status));
  BroadcastNodeStatus(loop_id, action.status, loop_run, action.error.text, Json{{"workflowId", loop->workflow_id}});
  RecordNodeEnd(loop_run, action.status, nullptr, action.error);
  // Goes up one level. An outer loop with other children still running stays as it is; an empty
  // loop_parent ends the recursion.
  SettleLoop(root_run_id, loop->loop_parent);
}

}  // namespace engine
