// How a saved workflow run starts: the engine runs the workflow with the
// saved run's config as its inputs, and `clientName` set to the saved run's
// client when it names one. The saved-run service of workflow runs holds it.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "core/store/saved_run_starter.h"
#include "engine/workflow_engine.h"
#include "utils/error.h"

namespace workflow {

class WorkflowRunStarter : public store::SavedRunStarter {
 public:
  // Set by the composition root once the engine exists; may stay unset.
  void SetWorkflowEngine(engine::WorkflowEngine* engine) { workflow_engine_ = engine; }
  // Whether a browser profile's extension is connected; set once before
  // any start. Unset, every profile counts as connected.
  void SetClientCheck(std::function<bool(const std::string& name)> connected) { connected_ = std::move(connected); }

  // Returns once the engine has started the run, with its root run id; the
  // log row names the saved run's client. A saved run whose profile is not
  // connected is refused (and kept as a failed start) rather than run
  // elsewhere.
  utils::Result<store::SavedRunStart> Start(const db::SavedRun& run) override;
  // A refused start is kept failed with its reason; a started one
  // "running", or already its run's final status when the run has ended.
  void SetStartStatus(db::Conn& c, const store::SavedRunStart& started, db::SavedRunLog& log) override;

 private:
  std::atomic<engine::WorkflowEngine*> workflow_engine_{nullptr};
  std::function<bool(const std::string&)> connected_;
};

}  // namespace workflow
