// How a saved workflow run starts: the engine runs the workflow with the
// saved run's config as its inputs, and `clientName` set to the saved run's
// client when it names one. The saved-run service of workflow runs holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/logger/held_run_ends.h"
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
  // Read over the stored runs; set once before any call, or never.
  void SetHeldRunEnds(const logger::HeldRunEnds* held_ends) { held_ends_ = held_ends; }

  // Returns once the engine has started the run, with its root run id; the
  // log row names the saved run's client. A saved run whose profile is not
  // connected is refused (and kept as a failed start) rather than run
  // elsewhere.
  utils::Result<store::SavedRunStart> Start(const db::SavedRun& run) override;
  // A refused start is kept failed with its reason; a started one
  // "running", or already its run's final status when the run has ended.
  void SetStartStatus(db::Conn& c, const store::SavedRunStart& started, db::SavedRunLog& log) override;
  // A run whose end a full disk holds reads as ended.
  void FillStatuses(int64_t saved_run_id, std::vector<db::SavedRunLog>& logs) override;

 private:
  std::atomic<engine::WorkflowEngine*> workflow_engine_{nullptr};
  std::function<bool(const std::string&)> connected_;
  const logger::HeldRunEnds* held_ends_ = nullptr;
};

}  // namespace workflow
