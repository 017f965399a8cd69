// The single in-memory runner of workflow runs. A root run starts at the
// workflow's start node; every node run gets a run id of its own, task
// nodes are handed to the task service, and each reported end moves the run
// along the outgoing edges (conditions, joins, loops, finish nodes). Runs in
// flight live only in memory; their records go through the WorkflowLogger.
// Used by the composition root, the workflow services and routes, and the
// extension message router (OnTaskFinished, OnTaskTerminated).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/db/records.h"
#include "core/model/sentence.h"
#include "core/model/variable_config.h"
#include "engine/condition_evaluator.h"
#include "engine/debug_port.h"
#include "engine/param_trace.h"
#include "engine/task_pool.h"
#include "engine/task_runner.h"
#include "engine/workflow_logger.h"
#include "engine/workflow_provider.h"
#include "utils/format.h"
#include "utils/json.h"
#include "utils/log.h"

namespace engine {

// Length of the random run ids of root runs and node runs.
inline constexpr size_t kRunIdLength = 6;

struct RunOptions {
  utils::Json inputs;  // a map, or null when there are none
  bool debug = false;
  std::vector<std::string> breakpoints;
  std::string start_node_id;  // carried but not read: a run always begins at the start node
};

struct RunResult {
  std::string run_id;      // the root run id
  std::string session_id;  // the debug session; empty without debugging
};

using EventPublisher = std::function<void(std::string_view topic, utils::Json payload)>;

struct EngineOptions {
  // Pause after each task dispatch of one node end, and in a finish node's
  // completion before the run's end event.
  std::chrono::milliseconds dispatch_spacing{100};
  std::chrono::milliseconds finish_pause{50};
  EventPublisher publish;           // empty: the process event bus
  std::filesystem::path trace_dir;  // empty: ParamTrace::DefaultDir()
  TaskPool::Limits workers;
  // Draws a run id; empty: six random letters and digits. Tests force
  // collisions through it.
  std::function<std::string()> new_id;
  // How long an ended run's id stays reserved, and how many such ids are
  // kept at most: late reports of a run (a second end report, the
  // extension's "terminated" after a stop) must not reach a newer run that
  // drew the same id.
  std::chrono::milliseconds recent_id_ttl{std::chrono::minutes(10)};
  size_t recent_id_cap = 50000;
};

class WorkflowEngine {
 public:
  // The collaborators must outlive the engine; the debug manager and the
  // logger may be null, and every use of them is then skipped.
  WorkflowEngine(TaskRunner& task_runner, WorkflowProvider& workflow_provider, ConditionEvaluator evaluator,
                 DebugPort* debug_manager, WorkflowLogger* logger, EngineOptions options = {});
  // Waits for running work; runs paused by a debugger must be released
  // (their sessions stopped) first.
  ~WorkflowEngine();
  WorkflowEngine(const WorkflowEngine&) = delete;
  WorkflowEngine& operator=(const WorkflowEngine&) = delete;

  // Starts a root run and returns once the start node is done; the rest of
  // the run goes on on the engine's workers.
  utils::Result<RunResult> RunWorkflow(std::string_view workflow_id, const RunOptions& options);
  utils::Result<void> StartWorkflow(std::string_view workflow_id);

  // A node run has ended with `state` (`id` is the task id, or the node id
  // for nodes the engine ends itself). Only the first report of a run id is
  // processed, and only for runs the engine registered. Returns at once.
  // `task_error` is the task's own failure, empty when it succeeded: the
  // node is then recorded and shown as failed, and its edges are still
  // followed so that later nodes can act on the state's "_error".
  void OnTaskFinished(std::string_view id, std::string_view run_id, utils::Json state,
                      std::string_view task_error = {});
  // The task run `run_id` was terminated: its node, and the root run once
  // nothing else of it runs, end "terminated", stopped by the user or a
  // caller. Returns at once.
  void OnTaskTerminated(std::string_view task_id, std::string_view run_id);
  // The task run `run_id` was lost with its browser (`reason` says how):
  // its node fails, and the root run once nothing else of it runs, with
  // that reason. Returns at once.
  void OnTaskLost(std::string_view task_id, std::string_view run_id, model::RunError reason);
  // Stop every registered node run of the workflow, or of one root run.
  void StopWorkflow(std::string_view workflow_id);
  void StopWorkflowRun(std::string_view root_run_id);

  void RegisterRun(std::string_view run_id, std::string_view node_id, std::string_view workflow_id,
                   std::string_view root_run_id, std::string_view task_id);
  utils::Result<model::WorkflowNode> GetStartNode(std::string_view workflow_id);
  utils::Result<std::vector<model::WorkflowNode>> GetWorkflowStartSuccessors(std::string_view workflow_id);
  utils::Result<std::vector<model::VariableConfig>> GetNodeConfigSchema(std::string_view workflow_id,
                                                                        std::string_view node_id);
  // Runs one pass of a loop node for the debugger, on the caller's thread.
  void ExecuteLoopNodeFromDebug(std::string_view loop_node_id, std::string_view workflow_id,
                                std::string_view root_run_id, std::string_view run_id, utils::Json state);

  // Publishes "workflow:node_status"; `extra` (a map or null) is copied
  // over the payload's keys.
  void BroadcastNodeStatus(std::string_view node_id, model::RunStatus status, std::string_view run_id,
                           std::string_view error, const utils::Json& extra = nullptr);
  // Publishes "workflow_queue_update" and keeps the 100 newest finished runs.
  void BroadcastWorkflowQueue();

  void SetLogger(WorkflowLogger* logger) { logger_.store(logger); }

  // Waits until no engine work is queued or running (tests, shut-down).
  void WaitIdle() { pool_.WaitIdle(); }
  // What the engine holds per run and root run (tests, diagnostics).
  struct HeldState {
    size_t roots = 0;        // root runs with joins, loop counters or end marks
    size_t active_runs = 0;  // registered node runs
    size_t run_ids = 0;      // ids in use or reserved after their end
  };
  HeldState Held();

 private:
  struct RunInfo {
    std::string node_id, workflow_id, root_run_id, task_id;
    std::string loop_parent;  // the loop node containing this node, if any
    // Nodes the engine ended itself (conditions, loops that ran nothing)
    // in a row up to this one; a task in between resets it. Bounds cycles
    // that would otherwise spin without ever waiting for a task.
    int engine_hops = 0;
  };

  struct FailedNode {
    std::string node_id, task_id, error;
  };

  struct WorkflowRunStats {
    std::mutex mu;
    std::string workflow_id, root_run_id;
    model::RunStatus status = model::RunStatus::kRunning;
    int64_t start_time = 0;
    int64_t total_steps = 0;
    int64_t completed_steps = 0;
    std::vector<std::string> current_tasks;
    utils::Json input;
    std::set<std::string> completed_nodes;
    utils::Json global_state;
    std::vector<FailedNode> failed_nodes;  // in the order their tasks ended
    std::set<std::string> clients;         // the browser clients its tasks went to
  };

  struct JoinState {
    std::mutex mu;
    std::map<std::string, utils::Json> received;  // by source node id
    bool fired = false;
  };

  using WorkflowPtr = std::shared_ptr<const db::Workflow>;

  // What a loop does once none of its children is running any more: the
  // next pass with the state the last ending child reported, or stop.
  struct LoopAction {
    enum class Kind { kNextPass, kStop } kind = Kind::kNextPass;
    std::string child_node_id;
    utils::Json state;
    WorkflowPtr workflow;
    model::RunStatus status = model::RunStatus::kError;  // of a stop: an error or a termination
    model::RunError error;

    static LoopAction Stop(std::string child, model::RunStatus status, model::RunError error) {
      LoopAction a;
      a.kind = Kind::kStop;
      a.child_node_id = std::move(child);
      a.status = status;
      a.error = std::move(error);
      return a;
    }
  };

  struct LoopState {
    int64_t iteration = 0;
    int64_t total = 0;
    std::string run_id;  // the loop node's one registration for all passes
    std::optional<LoopAction> pending;
  };

  // How a node run ended that ran no end of its own: stopped, or lost
  // with its browser. The root run ends the same way unless something
  // else of it runs on.
  struct CutShort {
    model::RunStatus node_status;  // its node's
    model::RunStatus run_status;   // the root run's
    model::RunError error;
  };
  static CutShort Stopped();
  static CutShort Lost(model::RunError reason);

  // How a root run ends once nothing of it is registered: the latest node
  // run that had nothing to follow offers it.
  struct EndCandidate {
    std::optional<CutShort> cut;  // none: it ran to an end
    std::string last_id, last_run_id, last_node_id;
    utils::Json output = utils::Json::object();
  };
  struct RootEnd {
    std::optional<EndCandidate> candidate;
    model::RunError failure;  // the first node run that could not start
  };

  struct JoinResult {
    bool ready = false;
    utils::Json state;
    std::vector<std::string> sources;
  };

  // The steps of starting a root run. The start node's config schema seeds
  // the state: a list's defaults (or the inputs naming their key path or its
  // last segment), a map's keys the state lacks.
  void ApplyStartSchema(utils::Json& state, const utils::Json& schema, const utils::Json& inputs,
                        const std::string& wf_id, const std::string& root_run_id);
  // Logs, stats, registration and the "queued" broadcast of the start node.
  void RecordRunStart(const std::string& wf_id, size_t node_count, const model::WorkflowNode& start_node,
                      const std::string& run_id, const std::string& root_run_id, const utils::Json& inputs,
                      const utils::Json& state);
  // Runs the start node (pausing first at a breakpoint) and follows its edges.
  void FinishStartNode(const std::string& wf_id, const model::WorkflowNode& node, const std::string& run_id,
                       const std::string& root_run_id, bool debug, utils::Json state);

  struct NodeEnd;

  // Node completion and edge following.
  void ProcessNodeEnd(const std::string& id, const std::string& run_id, utils::Json state,
                      const std::string& task_error = {});
  void FollowEdge(NodeEnd& end, const model::WorkflowEdge& edge);
  void ConditionTarget(NodeEnd& end, const model::WorkflowEdge& edge, const model::WorkflowNode& target);
  void LoopTarget(NodeEnd& end, const model::WorkflowEdge& edge, const model::WorkflowNode& target);
  void TaskOrFinishTarget(NodeEnd& end, const model::WorkflowEdge& edge, const model::WorkflowNode& target);
  void Dispatch(NodeEnd& end, const model::WorkflowEdge& edge, const model::WorkflowNode& target, utils::Json merged,
                utils::Json schema, const std::vector<std::string>& sources);
  void Deliver(const std::string& workflow_id, const std::string& root_run_id, const std::string& source_id,
               const model::WorkflowNode& target, const std::string& run_id, utils::Json state,
               const utils::Json& schema, const utils::Json& status_extra);
  void CompleteFinish(NodeEnd& end, const model::WorkflowEdge& edge, const model::WorkflowNode& target,
                      const utils::Json& merged, const std::vector<std::string>& sources);
  void OfferPathEnd(NodeEnd& end);
  void WriteNodeOutput(const std::string& workflow_id, const std::string& node_id, const utils::Json& state);
  JoinResult CheckIncomingEdges(const std::string& workflow_id, const std::string& root_run_id,
                                const std::string& target_id, const std::string& source_id,
                                const std::vector<const model::WorkflowEdge*>& incoming, const utils::Json& state);

  // Loops.
  void ExecuteLoopNode(const std::string& loop_id, WorkflowPtr workflow, const std::string& root_run_id,
                       std::string run_id, utils::Json state);
  void StartLoopChild(const std::string& loop_id, const model::WorkflowNode& child, const std::string& workflow_id,
                      const std::string& root_run_id, const std::string& child_run_id, utils::Json child_state,
                      bool market);
  // A pass's number and the loop's count; the loop's state is made on the
  // first pass. A second registration reaching a running loop is ended and
  // `run_id` becomes the loop's own.
  struct LoopPass {
    int64_t iteration = 0, total = 0;
    std::shared_ptr<LoopState> state;
  };
  LoopPass BeginLoopPass(const std::string& key, const model::WorkflowNode& loop, std::string& run_id,
                         const utils::Json& state);
  void DispatchLoopChild(const std::string& loop_id, const model::WorkflowNode& entry, const std::string& wf_id,
                         const std::string& root_run_id, const std::string& run_id, const utils::Json& state,
                         int64_t iteration);
  void CompleteLoop(const std::string& key, const std::string& loop_id, const std::string& run_id,
                    const utils::Json& state);

  // Stopping. A termination is claimed (marked, its end offered, its
  // registration dropped) and then finished (events, row, settling).
  void ProcessTermination(const std::string& task_id, const std::string& run_id, const CutShort& how);
  std::optional<RunInfo> ClaimTermination(const std::string& task_id, const std::string& run_id, const CutShort& how);
  void FinishTermination(const std::string& run_id, const RunInfo& info, const CutShort& how);
  void StopRuns(const std::vector<std::pair<std::string, RunInfo>>& runs);
  bool IsWorkflowStillRunning(std::string_view workflow_id, std::string_view root_run_id);

  // Bookkeeping.
  // A fresh id, checked against the ids in use and those reserved after
  // their end, and reserved itself until it is released. A root run's id
  // also avoids every root run the engine still keeps statistics of.
  enum class IdKind { kNodeRun, kRootRun };
  std::string NewRunId(IdKind kind);
  // The id stays reserved for a while after its registration ends.
  void ReleaseId(const std::string& run_id);
  void ExpireIdsLocked(std::chrono::steady_clock::time_point now);
  void Register(const std::string& run_id, const RunInfo& info);
  std::optional<RunInfo> FindRun(const std::string& run_id);
  // Removes a registration and its current-task entry; the info it had.
  std::optional<RunInfo> DropRun(const std::string& run_id);
  // The two halves of DropRun: the registration, then the current-task
  // entry (which publishes the queue).
  std::optional<RunInfo> EraseRun(const std::string& run_id);
  void UntrackTask(const RunInfo& info);
  // True for the first report (end or termination) of a run id only.
  bool MarkProcessed(const std::string& run_id);
  std::shared_ptr<WorkflowRunStats> Stats(const std::string& root_run_id);
  std::optional<utils::Json> GetGlobalState(const std::string& root_run_id);
  // Ending. A node run that ends without starting anything offers how
  // its loop or its root run would end, then releases its registration, and
  // then settles: whoever releases the last registration carries out the
  // latest offer. Offering before releasing means no end is ever lost, and
  // keeping a finished run registered until its successors are means no
  // run ends while a branch is still handing on.
  void OfferEnd(const std::string& root_run_id, EndCandidate candidate);
  void RecordFailure(const std::string& root_run_id, model::RunError error);
  void OfferLoopAction(const RunInfo& child, LoopAction action);
  void Settle(const RunInfo& info);
  void SettleLoop(const std::string& root_run_id, const std::string& loop_id);
  void SettleRoot(const std::string& workflow_id, const std::string& root_run_id);
  // Drops the joins and end marks of a root run that has ended and has
  // nothing registered: no later report can reach them.
  void ForgetEndedRoot(const std::string& root_run_id);
  void EmitEnd(const std::string& workflow_id, const std::string& root_run_id, const RootEnd& end);
  // A run that reached its end although some of its tasks failed stays
  // "completed" (its end and output are the flow's own), and names them:
  // the list for the end event and the error for the run record.
  struct FailedSummary {
    utils::Json list = utils::Json::array();
    model::RunError error;
  };
  FailedSummary FailedNodes(const std::string& root_run_id);
  // A node run could not start: its registration ends, and so does the
  // loop around it or the root run when nothing else of them is left.
  void FailRun(const std::string& run_id, const RunInfo& info, model::RunError error);
  // What is said of a node that failed for `error`, by the sentence `key`
  // that names the node and its task: that its task failed, or could not
  // start.
  model::RunError SaidOfNode(std::string_view key, const std::string& workflow_id, const std::string& node_id,
                             const std::string& task_id, const std::string& error);
  // The names the user gave a node and its task, for what is said of them
  // (empty when none); `wf` saves loading the workflow again.
  struct NodeNames {
    std::string node, task;
  };
  NodeNames NamesOf(const std::string& workflow_id, const std::string& node_id, const std::string& task_id,
                    const db::Workflow* wf = nullptr);
  // A browser client took a task of the root run: recorded once per client.
  void NoteClient(const std::string& root_run_id, const std::string& client_name);
  bool LoopChildBusy(const std::string& root_run_id, const std::string& loop_id);
  // True for the first caller only: a root run ends once.
  bool ClaimEnd(const std::string& root_run_id);
  // Ends the root run with "error" now, unless it has ended already.
  void EndWithError(const std::string& workflow_id, const std::string& root_run_id, const std::string& last_id,
                    const std::string& last_run_id, const std::string& last_node_id, const model::RunError& error);
  void EmitErrorEnd(const std::string& workflow_id, const std::string& root_run_id, const std::string& last_id,
                    const std::string& last_run_id, const std::string& last_node_id, const model::RunError& error);
  // An end event's error: the text, and the sentences pages say it in.
  static void PutError(utils::Json& event, const model::RunError& error);
  std::string ActiveSession(std::string_view workflow_id);
  bool CheckAndPause(const std::string& session_id, const std::string& node_id, const std::string& run_id,
                     const std::string& root_run_id, const utils::Json& state);
  WorkflowLogger* Logger() const { return logger_.load(); }
  // The run records, through the logger when there is one. A write it
  // could not do is logged with what it lost; it never changes the run.
  void RecordNodeStart(const std::string& run_id, const std::string& root_run_id, const std::string& node_id,
                       const std::string& task_id, const utils::Json& input);
  void RecordNodeEnd(const std::string& run_id, model::RunStatus status, const utils::Json& output,
                     const model::RunError& error);
  void RecordRunEnd(const std::string& root_run_id, model::RunStatus status, const utils::Json& output,
                    const model::RunError& error, const std::string& last_node_id);
  void Publish(std::string_view topic, utils::Json payload);
  void Spawn(std::function<void()> job);

  template <class... A>
  void Trace(std::string_view workflow_id, std::string_view root_run_id, std::string_view format, const A&... args) {
    std::string text = utils::Format(format, args...);
    utils::Log(text);
    trace_.Append(workflow_id, root_run_id, text);
  }

  TaskRunner& task_runner_;
  WorkflowProvider& workflow_provider_;
  const ConditionEvaluator evaluator_;
  DebugPort* const debug_manager_;
  std::atomic<WorkflowLogger*> logger_;
  const EngineOptions options_;
  ParamTrace trace_;

  // Starts the node run's task unless a stop has ended the run already
  // (nullopt then). A stop that comes while the task is being handed over
  // leaves its stop request to this call, which sends it once the start
  // has returned: a task is sent before its stop request or not at all,
  // and no stop waits for a slow start. The run's profile is filled in
  // here.
  std::optional<utils::Result<std::string>> StartTask(const std::string& run_id, const std::string& task_id,
                                                      const utils::Json& state, TaskRunOptions options);
  // The browser profile the run was started on (its input "clientName"),
  // empty when none was picked: the task's own profile or any then runs it.
  std::string RunProfile(const std::string& root_run_id);

  // Over `starting_`, and held while a stop drops registrations, so that
  // a delivery's registration check and its entry in `starting_` happen
  // wholly before or after a stop. Never held while calling out. Taken
  // before any other.
  std::mutex delivery_mu_;
  struct Starting {
    bool stop_requested = false;
  };
  std::unordered_map<std::string, Starting> starting_;  // by run id
  // Lock order: a map lock is never held while another lock is taken,
  // except JoinState::mu -> joins_mu_ when a join fires, loops_mu_ ->
  // runs_mu_ when a loop settles, and queue_mu_ before stats_mu_ and each
  // WorkflowRunStats::mu. No lock but queue_mu_ is held while publishing,
  // and none while calling a collaborator.
  std::mutex queue_mu_;
  std::shared_mutex runs_mu_;
  std::unordered_map<std::string, RunInfo> active_runs_;
  // Every run id registered, reserved or reported lately: `claimed` once
  // its end or termination was taken up; ended ids expire in the order
  // they ended (`expiring_ids_`).
  struct RunIdState {
    bool claimed = false;
    std::chrono::steady_clock::time_point expires = std::chrono::steady_clock::time_point::max();  // max: in use
  };
  std::mutex ids_mu_;
  std::unordered_map<std::string, RunIdState> run_ids_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> expiring_ids_;
  std::mutex joins_mu_;
  std::unordered_map<std::string, std::shared_ptr<JoinState>> pending_joins_;
  std::mutex loops_mu_;
  std::unordered_map<std::string, std::shared_ptr<LoopState>> loop_states_;
  std::shared_mutex stats_mu_;
  std::unordered_map<std::string, std::shared_ptr<WorkflowRunStats>> workflow_stats_;
  std::mutex ended_mu_;
  std::unordered_set<std::string> ended_roots_;
  std::unordered_map<std::string, RootEnd> root_ends_;  // of runs not ended yet

  // Last member: destroyed first, so no job outlives the state it uses.
  TaskPool pool_;
};

}  // namespace engine
