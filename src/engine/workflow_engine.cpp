/*
 * Starts workflow runs and keeps the books on them until they end. RunWorkflow builds the first
 * state, registers the start node's run and passes its end to ProcessNodeEnd on a worker. Each
 * node run sits in active_runs_ while it lasts; before it is erased it offers a candidate for how
 * the whole run ended, and Settle emits that end once no run of the same root is active. Stats,
 * ids, runs and ends have separate mutexes, and events and records go out after the stats lock is
 * released.
 */
#include "engine/workflow_engine.h"

#include <algorithm>

#include "core/eventbus/bus.h"
#include "core/model/jsonpath.h"
#include "core/model/run_status.h"
#include "utils/full_disk.h"
#include "utils/id_generator.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/time.h"

namespace engine {

using utils::Json;

namespace {

// Finished runs beyond this number lose their stats in BroadcastWorkflowQueue, after which Stats()
// and GetGlobalState() find nothing for them.
constexpr size_t kKeptFinishedRuns = 100;

// What is said of a node run that failed: the user's names, and the ids
// to look things up.
model::Sentence NodeSentence(std::string_view key, const std::string& node_id, const std::string& task_id,
                             const std::string& node_name, const std::string& task_name, const std::string& error) {
  // The task values are left out for a node without a task, for which FailedNodes picks the
  // kNodeFailed sentence instead of kTaskFailed.
  model::Sentence s{std::string(key), {{"node", node_name}, {"nodeId", node_id}, {"error", error}}};
  if (!task_id.empty()) {
    s.values["task"] = task_name;
    s.values["taskId"] = task_id;
  }
  return s;
}

// An independent copy; values are shared only when the map can't be
// written as JSON.
Json DeepCopyState(const Json& state) {
  if (state.is_null()) return state;
  if (auto copy = model::DeepCopyMap(state)) return *copy;
  return state;
}

}  // namespace

WorkflowEngine::WorkflowEngine(TaskRunner& task_runner, WorkflowProvider& workflow_provider,
                               ConditionEvaluator evaluator, DebugPort* debug_manager, WorkflowLogger* logger,
                               EngineOptions options)
    : task_runner_(task_runner),
      workflow_provider_(workflow_provider),
      evaluator_(evaluator),
      debug_manager_(debug_manager),
      logger_(logger),
      options_(std::move(options)),
      trace_(options_.trace_dir.empty() ? ParamTrace::DefaultDir() : options_.trace_dir),
      pool_(options_.workers) {}

// Joins the workers before any member is destroyed, since their jobs use this object.
WorkflowEngine::~WorkflowEngine() { pool_.Shutdown(); }

void WorkflowEngine::Spawn(std::function<void()> job) {
  if (!pool_.Submit(std::move(job))) utils::Log("[Workflow] ⚠️ engine is shutting down, work dropped");
}

namespace {
// A run record the logger did not store: a full disk is told in the
// program's one line about it, anything else here.
void NotRecorded(const utils::Result<void>& r, const std::string& what) {
  if (r || utils::TellDiskFull(what, r.error())) return;
  utils::Logf("[Workflow] ⚠️ %s is not recorded: %v", what, r.error());
}
}  // namespace

// The three Record functions do nothing without a logger, and a record that can't be stored is
// only logged: the run goes on. The one record that can refuse a run is the first, in RunWorkflow.
void WorkflowEngine::RecordNodeStart(const std::string& run_id, const std::string& root_run_id,
                                     const std::string& node_id, const std::string& task_id, const Json& input) {
  if (auto* logger = Logger())
    NotRecorded(logger->StartNode(run_id, root_run_id, node_id, task_id, input),
                utils::Format("the start of node %s (run %s)", node_id, run_id));
}

void WorkflowEngine::RecordNodeEnd(const std::string& run_id, model::RunStatus status, const Json& output,
                                   const model::RunError& error) {
  if (auto* logger = Logger())
    NotRecorded(logger->FinishNode(run_id, status, output, error),
                utils::Format("the end of node run %s (%s)", run_id, model::Format(status)));
}

void WorkflowEngine::RecordRunEnd(const std::string& root_run_id, model::RunStatus status, const Json& output,
                                  const model::RunError& error, const std::string& last_node_id) {
  if (auto* logger = Logger())
    NotRecorded(logger->FinishWorkflow(root_run_id, status, output, error, last_node_id),
                utils::Format("the end of workflow run %s (%s)", root_run_id, model::Format(status)));
}

void WorkflowEngine::Publish(std::string_view topic, Json payload) {
  if (options_.publish)
    options_.publish(topic, std::move(payload));
  else
    eventbus::Publish(topic, std::move(payload));
}

utils::Result<void> WorkflowEngine::StartWorkflow(std::string_view workflow_id) {
  VELK_TRY(RunWorkflow(workflow_id, RunOptions{}));
  return {};
}

// Without debugging, the start node is finished on the caller's thread before this returns; with
// it, that too is left to a worker. In both cases what follows the start node runs on workers, so
// a returned result means started, not completed.
utils::Result<RunResult> WorkflowEngine::RunWorkflow(std::string_view workflow_id, const RunOptions& options) {
  auto loaded = workflow_provider_.GetWorkflow(workflow_id);
  if (!loaded) return utils::Fail(utils::Errorf("failed to get workflow %s: %v", workflow_id, loaded.error()));
  const db::Workflow& wf = *loaded;
  const std::string wf_id(workflow_id);

  // Looked up before any session is made, so a run that can't start
  // leaves no debug session behind.
  auto start = std::find_if(wf.nodes.begin(), wf.nodes.end(), [](const auto& n) { return n.type == "start"; });
  if (start == wf.nodes.end()) return utils::Fail(utils::Format("start node not found in workflow %s", wf_id));
  const model::WorkflowNode& start_node = *start;

  // The first id names the start node's own run, the second the whole workflow run that all its
  // node runs share.
  const std::string run_id = NewRunId(IdKind::kNodeRun);
  const std::string root_run_id = NewRunId(IdKind::kRootRun);
  // A run its History would never show is refused here, where the caller
  // still hears why, before anything of it exists.
  if (auto* logger = Logger()) {
    if (auto r = logger->StartWorkflow(root_run_id, wf_id); !r) {
      if (!utils::TellDiskFull("workflow run records", r.error()))
        utils::Logf("[Workflow] run of %s not started, its record could not be stored: %v", wf_id, r.error());
      return utils::Fail(utils::RunNotRecorded(r.error()));
    }
  }

  std::string session_id;
  // Without a debug manager a debug request runs like a normal one and returns an empty session
  // id.
  if (options.debug && debug_manager_) {
    session_id = debug_manager_->CreateSession(wf_id, options.breakpoints);
    debug_manager_->SetSessionRunning(session_id);
  }

  if (auto path = trace_.Init(wf_id, root_run_id); !path.empty())
    Trace(wf_id, root_run_id, "[Workflow] 🧾 Param trace file initialized: %s", path.string());

  Json state = Json::object();
  state["runId"] = run_id;
  state["rootRunId"] = root_run_id;
  if (options.debug && !session_id.empty()) state["debugSessionId"] = session_id;
  // Inputs that are no map count as empty for the state, while RecordRunStart gets them as they
  // were given.
  const Json inputs = options.inputs.is_object() ? options.inputs : Json::object();
  for (auto it = inputs.begin(); it != inputs.end(); ++it) state[it.key()] = it.value();
  // Applied after the inputs are in the state, because a schema given as a map fills only keys
  // that are still missing.
  ApplyStartSchema(state, start_node.data.config_schema, inputs, wf_id, root_run_id);

  Trace(wf_id, root_run_id,
        "[Workflow] 🚀 Starting workflow run workflow=%s rootRun=%s startNode=%s initialKeys=%v initialState=%s", wf_id,
        root_run_id, start_node.id, SortedStateKeys(state), FormatStateForLog(state));
  RecordRunStart(wf_id, wf.nodes.size(), start_node, run_id, root_run_id, options.inputs, state);

  // A debugged start node may pause at a breakpoint: the caller gets its
  // answer at once and the run waits on a worker instead.
  auto finish_start = [this, wf_id, node = start_node, run_id, root_run_id, debug = options.debug,
                       state = std::move(state)]() mutable {
    FinishStartNode(wf_id, node, run_id, root_run_id, debug, std::move(state));
  };
  if (options.debug && debug_manager_)
    Spawn(std::move(finish_start));
  else
    finish_start();
  return RunResult{root_run_id, session_id};
}

// Takes the start node's schema in two shapes. A list has entries with a keyPath and a
// defaultValue, which an input may override; a map is read as plain key and default pairs. The
// schema itself is also kept in the state under "config_schema".
void WorkflowEngine::ApplyStartSchema(Json& state, const Json& schema, const Json& inputs, const std::string& wf_id,
                                      const std::string& root_run_id) {
  if (schema.is_null()) return;
  state["config_schema"] = schema;
  if (schema.is_array()) {
    for (size_t i = 0; i < schema.size(); ++i) {
      const Json& el = schema[i];
      if (!el.is_object()) continue;
      auto kp = el.find("keyPath");
      if (kp == el.end() || !kp->is_string() || kp->get_ref<const std::string&>().empty()) continue;
      const std::string key_path = kp->get<std::string>();
      Json value = el.contains("defaultValue") ? el["defaultValue"] : Json();
      bool overridden = false;
      // The last part of the path: "address.city" gives "city". Without a dot rfind returns npos,
      // adding 1 wraps to 0, and the whole path is taken.
      const std::string segment = key_path.substr(key_path.rfind('.') + 1);
      // The full path is tried before its last part. With keyPath "address.city" and inputs
      // {"city": "Oslo"}, the second lookup matches and "Oslo" is written at address.city; an
      // input named "address.city" would have won over it.
      if (auto in = inputs.find(key_path); in != inputs.end()) {
        value = *in;
        overridden = true;
      } else if (auto in2 = inputs.find(segment); in2 != inputs.end()) {
        value = *in2;
        overridden = true;
      }
      if (overridden) {
        // The schema stored in the state carries the value that won.
        if (state["config_schema"].is_array() && i < state["config_schema"].size() &&
            state["config_schema"][i].is_object())
          state["config_schema"][i]["defaultValue"] = value;
        Trace(wf_id, root_run_id, "[Workflow] 🎯 StartNode Config Override: %s -> %v", key_path, value);
      }
      // An entry with neither a default nor an input sets nothing. An input of null also ends
      // here, after replacing the default in the stored schema.
      if (value.is_null()) continue;
      if (auto r = model::SetValueByPath(state, key_path, value); !r) {
        utils::Logf("[Workflow] ⚠️ Failed to set StartNode default for %s: %v", key_path, r.error());
      } else if (overridden) {
        Trace(wf_id, root_run_id, "[Workflow] ⚙️ Applied StartNode Config Override: %s = %v", key_path, value);
      } else {
        Trace(wf_id, root_run_id, "[Workflow] ⚙️ Applied StartNode Config Default: %s = %v", key_path, value);
      }
    }
  } else if (schema.is_object()) {
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      // Keys already present win: the run's ids, "config_schema" and whatever the inputs set.
      if (state.contains(it.key())) continue;
      state[it.key()] = it.value();
      Trace(wf_id, root_run_id, "[Workflow] ⚙️ Applied StartNode Config Default (Map): %s = %v", it.key(),
            it.value());
    }
  }
}

// Makes the run visible: its node record, its stats, then its entry among the active runs. The
// stats must be stored before RegisterRun, since Register adds the node to current_tasks and sends
// the queue only when it finds them.
void WorkflowEngine::RecordRunStart(const std::string& wf_id, size_t node_count, const model::WorkflowNode& start_node,
                                    const std::string& run_id, const std::string& root_run_id, const Json& inputs,
                                    const Json& state) {
  RecordNodeStart(run_id, root_run_id, start_node.id, start_node.data.task_id, state);

  auto stats = std::make_shared<WorkflowRunStats>();
  stats->workflow_id = wf_id;
  stats->root_run_id = root_run_id;
  stats->status = model::RunStatus::kRunning;
  stats->start_time = utils::NowMillis();
  stats->total_steps = static_cast<int64_t>(node_count);
  stats->input = inputs;
  // Copied so that later changes to the travelling state don't reach the initial state that
  // GetGlobalState hands out.
  stats->global_state = DeepCopyState(state);
  {
    std::unique_lock lock(stats_mu_);
    workflow_stats_[root_run_id] = std::move(stats);
  }

  RegisterRun(run_id, start_node.id, wf_id, root_run_id, start_node.data.task_id);

  Publish(
      "workflow:node_run",
      Json{{"runId", run_id}, {"nodeId", start_node.id}, {"taskId", start_node.data.task_id}, {"workflowId", wf_id}});
  const Json extra = {{"workflowId", wf_id}};
  BroadcastNodeStatus(start_node.id, model::RunStatus::kQueued, run_id, "", extra);
}

// The start node has no work of its own, so it goes from running to success in one go, with a
// start and a complete step event in between. Its output is the state it was given.
void WorkflowEngine::FinishStartNode(const std::string& wf_id, const model::WorkflowNode& node,
                                     const std::string& run_id, const std::string& root_run_id, bool debug,
                                     Json state) {
  const Json extra = {{"workflowId", wf_id}};
  bool paused = false;
  if (debug) {
    if (auto session = ActiveSession(wf_id); !session.empty())
      paused = CheckAndPause(session, node.id, run_id, root_run_id, state);
  }
  // After a pause the running status is not sent from here.
  if (!paused) BroadcastNodeStatus(node.id, model::RunStatus::kRunning, run_id, "", extra);

  for (const char* type : {"task_step_start", "task_step_complete"}) {
    bool first = std::string_view(type) == "task_step_start";
    Publish("step-update",
            Json{{"type", type},
                 {"nodeId", node.id},
                 {"stepId", "start"},
                 {"status", model::Format(first ? model::RunStatus::kRunning : model::RunStatus::kSuccess)},
                 {"runId", run_id},
                 {"workflowId", wf_id},
                 {"timestamp", utils::NowMillis()}});
  }

  BroadcastNodeStatus(node.id, model::RunStatus::kSuccess, run_id, "", extra);
  RecordNodeEnd(run_id, model::RunStatus::kSuccess, state, {});

  // Always a new job, even when already on a worker, so that RunWorkflow's caller never runs the
  // nodes that follow.
  Spawn([this, id = node.id, run_id, state = std::move(state)]() mutable {
    ProcessNodeEnd(id, run_id, std::move(state));
  });
}

void WorkflowEngine::RegisterRun(std::string_view run_id, std::string_view node_id, std::string_view workflow_id,
                                 std::string_view root_run_id, std::string_view task_id) {
  Register(std::string(run_id), RunInfo{std::string(node_id), std::string(workflow_id), std::string(root_run_id),
                                        std::string(task_id), "", 0});
}

// Draws ids until one is free and reserves it in run_ids_ in the same locked step, so two callers
// can't get the same one. A root id is also checked against the stats, because a finished run can
// still be listed there after its id has expired.
std::string WorkflowEngine::NewRunId(IdKind kind) {
  for (;;) {
    std::string id = options_.new_id ? options_.new_id() : utils::GenerateID(kRunIdLength);
    if (kind == IdKind::kRootRun && Stats(id)) continue;
    std::lock_guard lock(ids_mu_);
    ExpireIdsLocked(std::chrono::steady_clock::now());
    if (run_ids_.try_emplace(id).second) return id;
  }
}

// Ends the use of an id but keeps it known for recent_id_ttl, so a late or repeated report of the
// run is still recognized by MarkProcessed. An unknown id is ignored.
void WorkflowEngine::ReleaseId(const std::string& run_id) {
  const auto now = std::chrono::steady_clock::now();
  const auto expires = now + options_.recent_id_ttl;
  std::lock_guard lock(ids_mu_);
  auto it = run_ids_.find(run_id);
  if (it == run_ids_.end()) return;
  it->second.expires = expires;
  expiring_ids_.emplace_back(expires, run_id);
  ExpireIdsLocked(now);
}

// Drops ended ids from the oldest on, once their time is up or the list exceeds its cap: with a
// cap of 2 and three ended ids, the first goes even if its time has not come. Ids in use are not
// affected, as their expiry matches no list entry. Needs ids_mu_ held.
void WorkflowEngine::ExpireIdsLocked(std::chrono::steady_clock::time_point now) {
  while (!expiring_ids_.empty() &&
         (expiring_ids_.front().first <= now || expiring_ids_.size() > options_.recent_id_cap)) {
    auto& [expires, id] = expiring_ids_.front();
    // An id registered again since is in use: only its latest end counts.
    if (auto it = run_ids_.find(id); it != run_ids_.end() && it->second.expires == expires) run_ids_.erase(it);
    expiring_ids_.pop_front();
  }
}

void WorkflowEngine::Register(const std::string& run_id, const RunInfo& info) {
  {
    std::unique_lock lock(runs_mu_);
    active_runs_[run_id] = info;
  }
  {
    // Ids handed in from outside were not drawn here.
    std::lock_guard lock(ids_mu_);
    // The furthest possible expiry marks the id as in use and keeps an older entry in
    // expiring_ids_ from removing it.
    run_ids_[run_id].expires = std::chrono::steady_clock::time_point::max();
  }
  // A run whose root has no stats is tracked as active but does not show in the queue.
  if (auto stats = Stats(info.root_run_id)) {
    {
      std::lock_guard lock(stats->mu);
      stats->current_tasks.push_back(info.node_id);
    }
    BroadcastWorkflowQueue();
  }
}

// Returns a copy, which stays usable after another thread erases the run.
std::optional<WorkflowEngine::RunInfo> WorkflowEngine::FindRun(const std::string& run_id) {
  std::shared_lock lock(runs_mu_);
  auto it = active_runs_.find(run_id);
  if (it == active_runs_.end()) return std::nullopt;
  return it->second;
}

// EraseRun plus the queue update. Terminations call the two halves apart, so that claiming under
// delivery_mu_ does not publish anything.
std::optional<WorkflowEngine::RunInfo> WorkflowEngine::DropRun(const std::string& run_id) {
  auto info = EraseRun(run_id);
  if (info) UntrackTask(*info);
  return info;
}

// Takes the run out under an exclusive lock, so of several callers only one gets its info; that
// one goes on to finish the run. The id is released afterwards, not forgotten at once.
std::optional<WorkflowEngine::RunInfo> WorkflowEngine::EraseRun(const std::string& run_id) {
  std::optional<RunInfo> info;
  {
    std::unique_lock lock(runs_mu_);
    auto it = active_runs_.find(run_id);
    if (it == active_runs_.end()) return std::nullopt;
    info = std::move(it->second);
    active_runs_.erase(it);
  }
  ReleaseId(run_id);
  return info;
}

void WorkflowEngine::UntrackTask(const RunInfo& info) {
  auto stats = Stats(info.root_run_id);
  if (!stats) return;
  {
    std::lock_guard lock(stats->mu);
    auto& tasks = stats->current_tasks;
    // Removes a single entry: a node that is running twice is listed twice, and ["a", "a"] has to
    // become ["a"] when one of them ends.
    if (auto t = std::find(tasks.begin(), tasks.end(), info.node_id); t != tasks.end()) tasks.erase(t);
  }
  BroadcastWorkflowQueue();
}

// True for the first report of an id and false for repeats while the id is remembered. Ids drawn
// by NewRunId or registered already have an entry, so for them only the claimed flag decides.
bool WorkflowEngine::MarkProcessed(const std::string& run_id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(ids_mu_);
  ExpireIdsLocked(now);
  auto [it, inserted] = run_ids_.try_emplace(run_id);
  if (inserted) {
    // Not one of ours (a plain task run's report): remembered only for a
    // while, so that its repeats are ignored too.
    it->second.expires = now + options_.recent_id_ttl;
    expiring_ids_.emplace_back(it->second.expires, run_id);
  }
  if (it->second.claimed) return false;
  it->second.claimed = true;
  return true;
}

// Claims the end of a run for a caller that ends it now, without waiting for its other node runs.
// The candidate and failure offered so far are dropped, and later offers are refused while the
// root stays in ended_roots_.
bool WorkflowEngine::ClaimEnd(const std::string& root_run_id) {
  std::lock_guard lock(ended_mu_);
  if (!ended_roots_.insert(root_run_id).second) return false;
  root_ends_.erase(root_run_id);
  return true;
}

// The shared pointer keeps the stats alive even if the queue trims them meanwhile. Fields that
// change during the run are read and written under stats->mu.
std::shared_ptr<WorkflowEngine::WorkflowRunStats> WorkflowEngine::Stats(const std::string& root_run_id) {
  std::shared_lock lock(stats_mu_);
  auto it = workflow_stats_.find(root_run_id);
  return it == workflow_stats_.end() ? nullptr : it->second;
}

std::optional<Json> WorkflowEngine::GetGlobalState(const std::string& root_run_id) {
  auto stats = Stats(root_run_id);
  if (!stats) return std::nullopt;
  std::lock_guard lock(stats->mu);
  return stats->global_state;
}

std::string WorkflowEngine::ActiveSession(std::string_view workflow_id) {
  return debug_manager_ ? debug_manager_->GetActiveSession(workflow_id) : std::string();
}

bool WorkflowEngine::CheckAndPause(const std::string& session_id, const std::string& node_id, const std::string& run_id,
                                   const std::string& root_run_id, const Json& state) {
  if (!debug_manager_ || session_id.empty()) return false;
  // The debug manager may hold the run here for long; Blocking frees the worker's slot for other
  // jobs meanwhile.
  return pool_.Blocking([&] { return debug_manager_->CheckAndPause(session_id, node_id, run_id, root_run_id, state); });
}

// An empty root id asks about any run of the workflow, otherwise only about that one.
bool WorkflowEngine::IsWorkflowStillRunning(std::string_view workflow_id, std::string_view root_run_id) {
  std::shared_lock lock(runs_mu_);
  for (const auto& [id, info] : active_runs_)
    if (info.workflow_id == workflow_id && (root_run_id.empty() || info.root_run_id == root_run_id)) return true;
  return false;
}

utils::Result<model::WorkflowNode> WorkflowEngine::GetStartNode(std::string_view workflow_id) {
  auto wf = workflow_provider_.GetWorkflow(workflow_id);
  if (!wf) return utils::Fail(utils::Errorf("failed to get workflow: %w", wf.error()));
  for (const auto& n : wf->nodes)
    if (n.type == "start") return n;
  return utils::Fail("start node not found in workflow");
}

utils::Result<std::vector<model::WorkflowNode>> WorkflowEngine::GetWorkflowStartSuccessors(
    std::string_view workflow_id) {
  auto wf = workflow_provider_.GetWorkflow(workflow_id);
  if (!wf) return utils::Fail(utils::Errorf("failed to get workflow: %w", wf.error()));
  auto start = std::find_if(wf->nodes.begin(), wf->nodes.end(), [](const auto& n) { return n.type == "start"; });
  if (start == wf->nodes.end()) return utils::Fail("start node not found in workflow");
  std::vector<model::WorkflowNode> out;
  // Follows the order of the edges. An edge to a node that doesn't exist is skipped, and two edges
  // to the same node list it twice.
  for (const auto& e : wf->edges) {
    if (e.source != start->id) continue;
    auto t = std::find_if(wf->nodes.begin(), wf->nodes.end(), [&](const auto& n) { return n.id == e.target; });
    if (t != wf->nodes.end()) out.push_back(*t);
  }
  return out;
}

utils::Result<std::vector<model::VariableConfig>> WorkflowEngine::GetNodeConfigSchema(std::string_view workflow_id,
                                                                                      std::string_view node_id) {
  VELK_ASSIGN_OR_RETURN(auto wf, workflow_provider_.GetWorkflow(workflow_id));
  auto node = std::find_if(wf.nodes.begin(), wf.nodes.end(), [&](const auto& n) { return n.id == node_id; });
  if (node == wf.nodes.end())
    return utils::Fail(utils::Format("node %s not found in workflow %s", node_id, workflow_id));
  std::vector<model::VariableConfig> out;
  // Through JSON text, as a stored schema reads.
  VELK_ASSIGN_OR_RETURN(Json parsed, utils::ParseJson(utils::DumpJson(node->data.config_schema)));
  VELK_TRY(utils::ReadJson(parsed, out));
  return out;
}

void WorkflowEngine::BroadcastNodeStatus(std::string_view node_id, model::RunStatus status, std::string_view run_id,
                                         std::string_view error, const Json& extra) {
  Json payload = {
      {"nodeId", node_id}, {"status", model::Format(status)}, {"runId", run_id}, {"timestamp", utils::NowMillis()}};
  if (!error.empty()) payload["error"] = error;
  // The extra values go in last and replace fields of the same name.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
  // The lookup works only while the run is active, so a caller that has already erased it must
  // give the workflow id in `extra`, as FinishTermination does.
  if (!(payload.contains("workflowId") && payload["workflowId"].is_string()) && !run_id.empty()) {
    if (auto info = FindRun(std::string(run_id))) payload["workflowId"] = info->workflow_id;
  }
  if (debug_manager_ && payload.contains("workflowId") && payload["workflowId"].is_string())
    payload["isBreakpoint"] = debug_manager_->IsBreakpoint(payload["workflowId"].get<std::string>(), node_id);
  Publish("workflow:node_status", std::move(payload));
}

// Sends all known runs in three lists, newest first, and trims old finished ones. It locks the mu
// of each run's stats in turn, so a caller that still holds one of them would deadlock; hence the
// inner blocks around status changes elsewhere.
void WorkflowEngine::BroadcastWorkflowQueue() {
  // Snapshots are published in the order they are taken, so the last queue
  // a listener sees is the newest. Publishing only hands the payload over.
  std::lock_guard queue_lock(queue_mu_);
  std::vector<std::shared_ptr<WorkflowRunStats>> all;
  {
    std::shared_lock lock(stats_mu_);
    all.reserve(workflow_stats_.size());
    // Only the pointers are collected here, so stats_mu_ is free again before the single runs are
    // locked and turned into JSON.
    for (const auto& [root, stats] : workflow_stats_) all.push_back(stats);
  }
  struct Entry {
    int64_t start_time;
    std::string root_run_id;
    Json json;
  };
  std::vector<Entry> running, queued, finished;
  for (const auto& stats : all) {
    std::lock_guard lock(stats->mu);
    Json tasks = Json::array();
    for (const auto& t : stats->current_tasks) tasks.push_back(t);
    Entry e{stats->start_time, stats->root_run_id,
            Json{{"workflow_id", stats->workflow_id},
                 {"rootRunId", stats->root_run_id},
                 {"status", model::Format(stats->status)},
                 {"startTime", stats->start_time},
                 {"totalSteps", stats->total_steps},
                 {"completedSteps", stats->completed_steps},
                 {"input", stats->input},
                 {"currentTasks", std::move(tasks)}}};
    const model::RunStatus s = stats->status;
    if (s == model::RunStatus::kRunning)
      running.push_back(std::move(e));
    else if (model::EndsWorkflowRun(s))
      finished.push_back(std::move(e));
    else
      queued.push_back(std::move(e));
  }
  auto newest_first = [](const Entry& a, const Entry& b) { return a.start_time > b.start_time; };
  for (auto* list : {&running, &queued, &finished}) std::sort(list->begin(), list->end(), newest_first);
  if (finished.size() > kKeptFinishedRuns) {
    std::unique_lock lock(stats_mu_);
    // The list is sorted newest first, so the oldest go: of 103 finished runs those at positions
    // 100, 101 and 102 are erased and then cut from the list.
    for (size_t i = kKeptFinishedRuns; i < finished.size(); ++i) workflow_stats_.erase(finished[i].root_run_id);
    finished.resize(kKeptFinishedRuns);
  }
  auto to_json = [](std::vector<Entry>& list) {
    Json a = Json::array();
    for (auto& e : list) a.push_back(std::move(e.json));
    return a;
  };
  Publish("workflow_queue_update",
          Json{{"running", to_json(running)}, {"queued", to_json(queued)}, {"finished", to_json(finished)}});
}

// The latest offer replaces earlier ones, so the run's end is told by the node that offered last.
// Offers for a root that has already ended are ignored.
void WorkflowEngine::OfferEnd(const std::string& root_run_id, EndCandidate candidate) {
  std::lock_guard lock(ended_mu_);
  if (ended_roots_.contains(root_run_id)) return;
  root_ends_[root_run_id].candidate = std::move(candidate);
}

// Unlike the candidate, the first failure stays: when branch A fails and then branch B, the run
// reports A's error. An error with an empty text counts as none and can be replaced.
void WorkflowEngine::RecordFailure(const std::string& root_run_id, model::RunError error) {
  std::lock_guard lock(ended_mu_);
  if (ended_roots_.contains(root_run_id)) return;
  auto& failure = root_ends_[root_run_id].failure;
  if (failure.text.empty()) failure = std::move(error);
}

// Called after a run was erased. The loop is settled first, so that a run it registers already
// counts when SettleRoot looks for active ones.
void WorkflowEngine::Settle(const RunInfo& info) {
  SettleLoop(info.root_run_id, info.loop_parent);
  SettleRoot(info.workflow_id, info.root_run_id);
}

// Emits the end when no run of this root is left and a candidate was offered. Two last runs may
// both get past the first check; the insert into ended_roots_ succeeds for one of them, so the end
// goes out once.
void WorkflowEngine::SettleRoot(const std::string& workflow_id, const std::string& root_run_id) {
  if (IsWorkflowStillRunning(workflow_id, root_run_id)) return;
  std::optional<RootEnd> end;
  {
    std::lock_guard lock(ended_mu_);
    auto it = root_ends_.find(root_run_id);
    if (it != root_ends_.end() && it->second.candidate && ended_roots_.insert(root_run_id).second) {
      end = std::move(it->second);
      root_ends_.erase(it);
    }
  }
  // Outside ended_mu_, since this publishes events, writes records and may ask for node and task
  // names.
  if (end) EmitEnd(workflow_id, root_run_id, *end);
  ForgetEndedRoot(root_run_id);
}

// Drops what is still held for an ended root, but only once its last node run is gone. Until then
// the root stays in ended_roots_, so that runs finishing late can't offer a second end.
void WorkflowEngine::ForgetEndedRoot(const std::string& root_run_id) {
  {
    std::shared_lock lock(runs_mu_);
    for (const auto& [id, info] : active_runs_)
      if (info.root_run_id == root_run_id) return;
  }
  {
    std::lock_guard lock(ended_mu_);
    // Zero means the root has not ended, or another thread is already cleaning up after it.
    if (ended_roots_.erase(root_run_id) == 0) return;
    root_ends_.erase(root_run_id);
  }
  // The colon keeps similar ids apart: the prefix "ab:" matches "ab:n1" but not "abc:n1".
  const std::string prefix = root_run_id + ":";
  auto of_root = [&](const auto& entry) { return entry.first.starts_with(prefix); };
  {
    std::lock_guard lock(joins_mu_);
    std::erase_if(pending_joins_, of_root);
  }
  {
    // A loop of a run that ended elsewhere (a finish node, a stop) has
    // nothing left to start its next pass.
    std::lock_guard lock(loops_mu_);
    std::erase_if(loop_states_, of_root);
  }
  ReleaseId(root_run_id);
}

// Counts what the engine still keeps in memory. A root is counted once even if ends, joins and
// loops all hold something for it. The locks are taken one after another, so under load the
// numbers need not belong to the same moment.
WorkflowEngine::HeldState WorkflowEngine::Held() {
  HeldState held;
  std::set<std::string> roots;
  // Join and loop keys begin with the root id and a colon: "r1:n4" gives "r1".
  auto root_of = [](const std::string& key) { return key.substr(0, key.find(':')); };
  {
    std::lock_guard lock(ended_mu_);
    roots.insert(ended_roots_.begin(), ended_roots_.end());
    for (const auto& [root, end] : root_ends_) roots.insert(root);
  }
  {
    std::lock_guard lock(joins_mu_);
    for (const auto& [key, join] : pending_joins_) roots.insert(root_of(key));
  }
  {
    std::lock_guard lock(loops_mu_);
    for (const auto& [key, loop] : loop_states_) roots.insert(root_of(key));
  }
  held.roots = roots.size();
  {
    std::shared_lock lock(runs_mu_);
    held.active_runs = active_runs_.size();
  }
  std::lock_guard lock(ids_mu_);
  ExpireIdsLocked(std::chrono::steady_clock::now());
  held.run_ids = run_ids_.size();
  return held;
}

// Picks one of three ends, in this order: cut short by a stop or a lost task, failed because of a
// recorded failure, or completed. A cut therefore wins over a failure. The candidate must be set,
// which SettleRoot checks, and the root must already be claimed.
void WorkflowEngine::EmitEnd(const std::string& workflow_id, const std::string& root_run_id, const RootEnd& end) {
  const EndCandidate& c = *end.candidate;
  if (c.cut) {
    const CutShort& how = *c.cut;
    if (how.run_status == model::RunStatus::kTerminated)
      utils::Logf("[Workflow] 🛑 Workflow %s (Root: %s) stopped due to termination of last active task", workflow_id,
                  root_run_id);
    else
      utils::Logf("[Workflow] ❌ Workflow %s (Root: %s) failed: node %s lost its task: %s", workflow_id, root_run_id,
                  c.last_node_id, how.error.text);
    if (auto stats = Stats(root_run_id)) {
      {
        std::lock_guard lock(stats->mu);
        stats->status = how.run_status;
      }
      BroadcastWorkflowQueue();
    }
    Json ended = {{"workflowId", workflow_id},
                  {"rootRunId", root_run_id},
                  {"status", model::Format(how.run_status)},
                  {"lastTaskId", c.last_id},
                  {"lastRunId", c.last_run_id}};
    // A stop says nothing more; a lost browser says what happened.
    if (how.run_status != model::RunStatus::kTerminated) PutError(ended, how.error);
    Publish("workflow:execution_completed", std::move(ended));
    RecordRunEnd(root_run_id, how.run_status, nullptr, how.error, c.last_node_id);
    return;
  }
  if (!end.failure.text.empty()) {
    // A branch could not start its task: the run did not complete.
    EmitErrorEnd(workflow_id, root_run_id, c.last_id, c.last_run_id, c.last_node_id, end.failure);
    return;
  }
  utils::Logf("[Workflow] ✓ Completed: %s", workflow_id);
  // Nodes that failed without ending the run don't change its status: it is completed, and they
  // are listed in the event and in the record's error.
  FailedSummary failures = FailedNodes(root_run_id);
  Json completed = {{"workflowId", workflow_id},
                    {"rootRunId", root_run_id},
                    {"status", model::Format(model::RunStatus::kCompleted)},
                    {"lastTaskId", c.last_id},
                    {"lastRunId", c.last_run_id},
                    {"output", c.output},
                    {"failedNodes", failures.list}};
  PutError(completed, failures.error);
  Publish("workflow:execution_completed", std::move(completed));
  if (auto stats = Stats(root_run_id)) {
    {
      std::lock_guard lock(stats->mu);
      stats->status = model::RunStatus::kCompleted;
    }
    BroadcastWorkflowQueue();
  }
  RecordRunEnd(root_run_id, model::RunStatus::kCompleted, c.output, failures.error, c.last_node_id);
}

// Describes the failed nodes in three forms: a JSON list for the event, one text joined with "; ",
// and a sentence for each node. Without failures all three are empty, so PutError adds nothing.
WorkflowEngine::FailedSummary WorkflowEngine::FailedNodes(const std::string& root_run_id) {
  FailedSummary out;
  auto stats = Stats(root_run_id);
  if (!stats) return out;
  std::vector<FailedNode> failed;
  std::string workflow_id;
  {
    // Copied, because looking up the names calls the workflow provider and the task service, which
    // should not happen under the stats lock.
    std::lock_guard lock(stats->mu);
    failed = stats->failed_nodes;
    workflow_id = stats->workflow_id;
  }
  if (failed.empty()) return out;
  // The names the user gave: the node's title and the task's name, with
  // the ids after them only to look things up.
  auto wf = workflow_provider_.GetWorkflow(workflow_id);
  std::string& text = out.error.text;
  for (const auto& f : failed) {
    Json entry = {{"nodeId", f.node_id}, {"error", f.error}};
    if (!f.task_id.empty()) entry["taskId"] = f.task_id;
    out.list.push_back(std::move(entry));
    const auto [label, title] = NamesOf(workflow_id, f.node_id, f.task_id, wf ? &*wf : nullptr);
    out.error.sentences.push_back(
        NodeSentence(f.task_id.empty() ? model::sentence::kNodeFailed : model::sentence::kTaskFailed, f.node_id,
                     f.task_id, label, title, f.error));
    if (!text.empty()) text += "; ";
    // With node "Login", task "Sign in", ids n3 and t7 and the error "timeout" this gives: "Login"
    // (task "Sign in") failed: timeout [node n3, task t7]. If one name is missing its id stands in
    // for it; if both are, the text is: node n3 (task t7) failed: timeout.
    if (label.empty() && title.empty())
      text += f.task_id.empty() ? utils::Format("node %s failed: %s", f.node_id, f.error)
                                : utils::Format("node %s (task %s) failed: %s", f.node_id, f.task_id, f.error);
    else if (f.task_id.empty())
      text += utils::Format("\"%s\" failed: %s [node %s]", label, f.error, f.node_id);
    else
      text += utils::Format("\"%s\" (task \"%s\") failed: %s [node %s, task %s]", label.empty() ? f.node_id : label,
                            title.empty() ? f.task_id : title, f.error, f.node_id, f.task_id);
  }
  return out;
}

// A caller with many nodes passes the workflow in, so it is not loaded for each of them. Names
// that can't be found stay empty and the callers fall back to ids.
WorkflowEngine::NodeNames WorkflowEngine::NamesOf(const std::string& workflow_id, const std::string& node_id,
                                                  const std::string& task_id, const db::Workflow* wf) {
  NodeNames names;
  // Owns the workflow loaded here, so that `wf` stays valid to the end of the function.
  std::optional<db::Workflow> loaded;
  if (!wf)
    if (auto found = workflow_provider_.GetWorkflow(workflow_id)) wf = &loaded.emplace(std::move(*found));
  if (wf)
    for (const auto& n : wf->nodes)
      if (n.id == node_id) {
        names.node = n.data.label;
        break;
      }
  if (!task_id.empty()) names.task = task_runner_.TaskTitle(task_id);
  return names;
}

void WorkflowEngine::NoteClient(const std::string& root_run_id, const std::string& client_name) {
  if (client_name.empty()) return;
  if (auto stats = Stats(root_run_id)) {
    std::lock_guard lock(stats->mu);
    // The insert fails for a client already noted, so each client is recorded once per run however
    // many tasks it gets.
    if (!stats->clients.insert(client_name).second) return;
  }
  if (auto* logger = Logger())
    NotRecorded(logger->RecordClient(root_run_id, client_name),
                utils::Format("the browser %s of workflow run %s", client_name, root_run_id));
}

model::RunError WorkflowEngine::SaidOfNode(std::string_view key, const std::string& workflow_id,
                                           const std::string& node_id, const std::string& task_id,
                                           const std::string& error) {
  const auto [label, title] = NamesOf(workflow_id, node_id, task_id);
  return {error, {NodeSentence(key, node_id, task_id, label, title, error)}};
}

// Ends a node run that could not go on. The loop action, the failure and the candidate are all set
// before DropRun, because from then on another run's Settle may emit the end. The candidate
// carries no cut, so EmitEnd reports the failure. Only the caller that really removed the run
// settles it.
void WorkflowEngine::FailRun(const std::string& run_id, const RunInfo& info, model::RunError error) {
  OfferLoopAction(info, LoopAction::Stop(info.node_id, model::RunStatus::kError, error));
  RecordFailure(info.root_run_id, std::move(error));
  OfferEnd(info.root_run_id, EndCandidate{std::nullopt, info.task_id.empty() ? info.node_id : info.task_id, run_id,
                                          info.node_id, Json::object()});
  if (DropRun(run_id)) Settle(info);
}

// Ends the whole run at once, even if other node runs are still active. Does nothing when its end
// has already been claimed.
void WorkflowEngine::EndWithError(const std::string& workflow_id, const std::string& root_run_id,
                                  const std::string& last_id, const std::string& last_run_id,
                                  const std::string& last_node_id, const model::RunError& error) {
  if (!ClaimEnd(root_run_id)) return;
  EmitErrorEnd(workflow_id, root_run_id, last_id, last_run_id, last_node_id, error);
}

// Sends and records the error end without checking for an earlier one. Its callers have claimed
// the root first, through ClaimEnd or in SettleRoot.
void WorkflowEngine::EmitErrorEnd(const std::string& workflow_id, const std::string& root_run_id,
                                  const std::string& last_id, const std::string& last_run_id,
                                  const std::string& last_node_id, const model::RunError& error) {
  utils::Logf("[Workflow] ❌ Workflow %s (Root: %s) failed: %s", workflow_id, root_run_id, error.text);
  if (auto stats = Stats(root_run_id)) {
    {
      std::lock_guard lock(stats->mu);
      stats->status = model::RunStatus::kError;
    }
    BroadcastWorkflowQueue();
  }
  Json ended = {{"workflowId", workflow_id},
                {"rootRunId", root_run_id},
                {"status", model::Format(model::RunStatus::kError)},
                {"lastTaskId", last_id},
                {"lastRunId", last_run_id}};
  PutError(ended, error);
  Publish("workflow:execution_completed", std::move(ended));
  RecordRunEnd(root_run_id, model::RunStatus::kError, nullptr, error, last_node_id);
}

// An error without text adds neither key, so a listener can take the presence of "error" as the
// sign that something failed.
void WorkflowEngine::PutError(Json& event, const model::RunError& error) {
  if (error.text.empty()) return;
  event["error"] = error.text;
  event["errorSentences"] = model::ToJson(error.sentences);
}

}  // namespace engine
