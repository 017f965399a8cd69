#include "workflow/workflow_run_starter.h"

#include <utility>

#include "core/db/workflow_log_repository.h"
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
  if (!profile.empty() && connected_ && !connected_(profile))
    return store::SavedRunStart{"", run.client_name, utils::Format("browser '%s' is not connected", profile)};

  engine::RunOptions options;
  options.inputs =
      store::RunConfigObject(store::kWorkflowRuns, run.run_config, "inputs").value_or(utils::Json::object());
  if (!run.client_name.empty()) options.inputs["clientName"] = run.client_name;
  auto started = engine->RunWorkflow(run.owner_id, options);
  if (!started) return Fail(Errorf("failed to run workflow: %v", started.error()));
  return store::SavedRunStart{std::move(started->run_id), run.client_name, ""};
}

void WorkflowRunStarter::SetStartStatus(db::Conn& c, const store::SavedRunStart& started, db::SavedRunLog& log) {
  if (!started.refused.empty()) {
    log.status = model::RunStatus::kFailed;
    log.error = started.refused;
    return;
  }
  // A short run may have ended before its log row exists, and then its end
  // found nothing to update: the row takes the final status here.
  if (auto ended = db::FindEndedWorkflow(c, log.run_id)) {
    log.status = store::SavedRunLogStatus(ended->status, ended->error);
    log.error = ended->error;
  } else {
    log.status = model::RunStatus::kRunning;
  }
}

}  // namespace workflow
