// Stopping runs, and task runs that ended by termination.
#include "engine/workflow_engine.h"

#include "core/model/run_status.h"
#include "utils/text.h"

namespace engine {

using utils::Json;

namespace {
constexpr const char* kTerminatedError = "Task terminated by user";
}  // namespace

// The node's status comes first and the run's second. ClaimTermination and EmitEnd tell a user's
// stop from a lost task by run_status alone, so it has to stay kTerminated here and differ in
// Lost().
WorkflowEngine::CutShort WorkflowEngine::Stopped() {
  return {model::RunStatus::kTerminated, model::RunStatus::kTerminated,
          model::Said(kTerminatedError, model::sentence::kTerminatedByUser)};
}

// The node failed like one whose task could not go on; the run reads as
// failed for the same reason its task run gives.
WorkflowEngine::CutShort WorkflowEngine::Lost(model::RunError reason) {
  return {model::RunStatus::kError, model::RunStatus::kFailed, std::move(reason)};
}

// Copies the matching runs under a shared lock and stops them after releasing it. StopRuns erases
// runs and takes runs_mu_ exclusively for that, so calling it with the lock still held would
// deadlock.
void WorkflowEngine::StopWorkflow(std::string_view workflow_id) {
  utils::Logf("[Workflow] 🛑 Stopping workflow: %s", workflow_id);
  std::vector<std::pair<std::string, RunInfo>> runs;
  {
    std::shared_lock lock(runs_mu_);
    for (const auto& [id, info] : active_runs_)
      if (info.workflow_id == workflow_id) runs.emplace_back(id, info);
  }
  StopRuns(runs);
}

void WorkflowEngine::StopWorkflowRun(std::string_view root_run_id) {
  utils::Logf("[Workflow] 🛑 Stopping workflow run: %s", root_run_id);
  std::vector<std::pair<std::string, RunInfo>> runs;
  {
    std::shared_lock lock(runs_mu_);
    for (const auto& [id, info] : active_runs_)
      if (info.root_run_id == root_run_id) runs.emplace_back(id, info);
  }
  StopRuns(runs);
}

// Works on a snapshot, so a run may have ended since: ClaimTermination then gives nothing and no
// end is reported twice, but the stop request for its task still goes out.
void WorkflowEngine::StopRuns(const std::vector<std::pair<std::string, RunInfo>>& runs) {
  // Claimed before any stop request goes out and before returning: a
  // delivery then either finds its run gone and sends nothing, or is
  // handing its task over now and sends the stop request itself after it.
  std::vector<std::pair<std::string, RunInfo>> claimed;
  // Points into `runs`, which outlives this call's use of it.
  std::vector<const std::pair<std::string, RunInfo>*> to_stop;
  {
    std::lock_guard guard(delivery_mu_);
    for (const auto& run : runs) {
      const auto& [run_id, info] = run;
      utils::Logf("[Workflow] 🛑 Terminating run %s for workflow %s", run_id, info.workflow_id);
      if (auto taken = ClaimTermination(info.task_id, run_id, Stopped()))
        claimed.emplace_back(run_id, std::move(*taken));
      if (info.task_id.empty()) continue;
      // A run listed in starting_ is between the two locked parts of StartTask. The service may
      // not know it yet, so the flag leaves the stop to StartTask.
      if (auto starting = starting_.find(run_id); starting != starting_.end())
        starting->second.stop_requested = true;
      else
        to_stop.push_back(&run);
    }
  }
  // Sent after delivery_mu_ is released, so a slow task service does not hold up deliveries of
  // other runs.
  for (const auto* run : to_stop) {
    const auto& [run_id, info] = *run;
    utils::Logf("[Workflow] 🛑 Stopping task %s (RunID: %s)", info.task_id, run_id);
    // Only this run: other runs of the same task (other workflows, plain
    // task runs) go on.
    if (auto r = task_runner_.StopTask(info.task_id, run_id); !r)
      utils::Logf("[Workflow] ⚠️ Failed to stop task %s: %v", info.task_id, r.error());
  }
  // Every claim is made by now, so the first job to settle no longer sees the other stopped runs
  // as active.
  for (auto& [run_id, info] : claimed)
    Spawn([this, run_id = run_id, info = std::move(info)] { FinishTermination(run_id, info, Stopped()); });
}

// Gives no value when the run was gone before its task was handed over, else the service's own
// result, even if a stop arrived during the call.
std::optional<utils::Result<std::string>> WorkflowEngine::StartTask(const std::string& run_id,
                                                                    const std::string& task_id, const Json& state,
                                                                    TaskRunOptions options) {
  std::string root_run_id;
  {
    // Finding the run and listing it in starting_ form one step under the lock StopRuns holds. A
    // stop therefore comes either before, and the run is gone, or after, and it finds the entry.
    std::lock_guard guard(delivery_mu_);
    auto info = FindRun(run_id);
    if (!info) return std::nullopt;
    starting_[run_id] = {};
    root_run_id = info->root_run_id;
    options.plugin_name = RunProfile(root_run_id);
  }
  std::string client;
  auto started =
      pool_.Blocking([&] { return task_runner_.RunTaskWithStateAndClient(task_id, state, options, client); });
  if (started) NoteClient(root_run_id, client);
  bool stop_requested;
  {
    // Reading the flag and removing the entry belong together: a stop that comes later finds no
    // entry and sends its request itself.
    std::lock_guard guard(delivery_mu_);
    auto it = starting_.find(run_id);
    stop_requested = it->second.stop_requested;
    starting_.erase(it);
  }
  // A start that failed left nothing to stop.
  if (stop_requested && started) {
    utils::Logf("[Workflow] 🛑 Stopping task %s (RunID: %s)", task_id, run_id);
    if (auto r = pool_.Blocking([&] { return task_runner_.StopTask(task_id, run_id); }); !r)
      utils::Logf("[Workflow] ⚠️ Failed to stop task %s: %v", task_id, r.error());
  }
  return started;
}

// The extension client asked for in the run's inputs, trimmed: {"clientName": " Office "} gives
// "Office". Missing stats, inputs that are no map, or a value that is no string give "", which
// means any client.
std::string WorkflowEngine::RunProfile(const std::string& root_run_id) {
  auto stats = Stats(root_run_id);
  if (!stats) return "";
  std::lock_guard lock(stats->mu);
  const Json& input = stats->input;
  if (!input.is_object()) return "";
  auto it = input.find("clientName");
  if (it == input.end() || !it->is_string()) return "";
  return utils::Trim(it->get<std::string>());
}

// The ids are copied into the job because the views may not outlive this call.
void WorkflowEngine::OnTaskTerminated(std::string_view task_id, std::string_view run_id) {
  Spawn([this, task_id = std::string(task_id), run_id = std::string(run_id)] {
    ProcessTermination(task_id, run_id, Stopped());
  });
}

void WorkflowEngine::OnTaskLost(std::string_view task_id, std::string_view run_id, model::RunError reason) {
  Spawn([this, task_id = std::string(task_id), run_id = std::string(run_id), reason = std::move(reason)]() mutable {
    ProcessTermination(task_id, run_id, Lost(std::move(reason)));
  });
}

void WorkflowEngine::ProcessTermination(const std::string& task_id, const std::string& run_id, const CutShort& how) {
  if (auto info = ClaimTermination(task_id, run_id, how)) FinishTermination(run_id, *info, how);
}

// Makes the caller the one that ends this run, or gives nothing when the id is empty, was already
// reported or is not active. It leaves the rest to FinishTermination, so StopRuns can call it
// under delivery_mu_.
std::optional<WorkflowEngine::RunInfo> WorkflowEngine::ClaimTermination(const std::string& task_id,
                                                                        const std::string& run_id,
                                                                        const CutShort& how) {
  if (how.run_status == model::RunStatus::kTerminated)
    utils::Logf("[Workflow] 🛑 OnTaskTerminated: Task %s (RunID: %s)", task_id, run_id);
  else
    utils::Logf("[Workflow] ❌ Task %s lost (RunID: %s): %s", task_id, run_id, how.error.text);
  if (run_id.empty() || !MarkProcessed(run_id)) return std::nullopt;
  auto info = FindRun(run_id);
  if (!info) return std::nullopt;
  // The node, not its task: what the user placed and named.
  OfferEnd(info->root_run_id, EndCandidate{how, task_id, run_id, info->node_id, Json::object()});
  OfferLoopAction(*info, LoopAction::Stop(info->node_id, how.node_status, how.error));
  // Erased last: once the run is gone, another run's SettleRoot may find the root idle and needs
  // the candidate offered above.
  if (!EraseRun(run_id)) return std::nullopt;
  return info;
}

// Second half of a termination, for the caller that got `info` from ClaimTermination. The run is
// already erased, so the workflow id is passed in the event instead of being looked up. Settle
// comes last, so the node's end is recorded before the run's.
void WorkflowEngine::FinishTermination(const std::string& run_id, const RunInfo& info, const CutShort& how) {
  UntrackTask(info);
  BroadcastNodeStatus(info.node_id, how.node_status, run_id, how.error.text, Json{{"workflowId", info.workflow_id}});
  // The row would otherwise read "running" until the next start.
  RecordNodeEnd(run_id, how.node_status, nullptr, how.error);
  Settle(info);
}

}  // namespace engine
