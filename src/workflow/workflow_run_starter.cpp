/*
 * Starts a saved workflow run on the engine and fills in the log row that records the start. Start
 * either launches the workflow or returns a refusal, and SetStartStatus then turns that outcome
 * into the row's status, error and client name. FillStatuses later lays run ends that are still
 * held in memory over rows already read.
 */
#include "workflow/workflow_run_starter.h"

#include <utility>

#include "core/db/workflow_log_repository.h"
#include "core/logger/run_reads.h"
#include "core/model/run_status.h"
#include "core/store/saved_run_service.h"
#include "utils/format.h"
#include "utils/json.h"
#include "utils/text.h"

namespace workflow {

using utils::Errorf;
using utils::Fail;
using utils::Result;

Result<store::SavedRunStart> WorkflowRunStarter::Start(const db::SavedRun& run) {
  engine::WorkflowEngine* engine = workflow_engine_.load();
  if (!engine) return Fail("workflow engine not initialized");

  const std::string profile = utils::Trim(run.client_name);
  // A refusal is returned as a successful result with an empty run id and its reason in `refused`,
  // so it can be kept as a failed start. Fail is left for a missing engine or an error from the
  // engine itself.
  if (!profile.empty() && connected_ && !connected_(profile))
    return store::SavedRunStart{"", run.client_name,
                                model::Said(utils::Format("browser '%s' is not connected", profile),
                                            model::sentence::kBrowserNotConnected, {{"name", profile}})};

  engine::RunOptions options;
  options.inputs =
      store::RunConfigObject(store::kWorkflowRuns, run.run_config, "inputs").value_or(utils::Json::object());
  if (!run.client_name.empty()) options.inputs["clientName"] = run.client_name;
  auto started = engine->RunWorkflow(run.owner_id, options);
  if (!started) return Fail(Errorf("failed to run workflow: %v", started.error()));
  return store::SavedRunStart{std::move(started->run_id), run.client_name, {}};
}

void WorkflowRunStarter::SetStartStatus(db::Conn& c, const store::SavedRunStart& started, db::SavedRunLog& log) {
  // The refusal text is what marks a refused start. It returns early because such a start has no
  // run id to look anything up by.
  if (!started.refused.text.empty()) {
    log.status = model::RunStatus::kFailed;
    log.error = started.refused.text;
    log.error_sentences = model::EncodeSentences(started.refused.sentences);
    return;
  }
  // A short run may have ended, or handed tasks to browsers, before its log
  // row exists, and then found no row to update: the row takes them here.
  if (std::string clients = db::WorkflowRunClients(c, log.run_id); !clients.empty()) log.client_name = clients;
  if (auto ended = db::FindEndedWorkflow(c, log.run_id)) {
    log.status = store::SavedRunLogStatus(ended->status, ended->error);
    log.error = ended->error;
    log.error_sentences = ended->error_sentences;
  } else {
    log.status = model::RunStatus::kRunning;
  }
}

// The saved run's id is not needed, since the held ends are applied to the given rows directly.
void WorkflowRunStarter::FillStatuses(int64_t /*saved_run_id*/, std::vector<db::SavedRunLog>& logs) {
  logger::LayHeldEnds(held_ends_, logs);
}

}  // namespace workflow
