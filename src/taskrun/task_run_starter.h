// How a saved task run starts: when it names a browser profile whose
// extension is not connected, the profile's browser is opened first and its
// extension awaited; then the task is dispatched with the run values of the
// saved run's config. The saved-run service of task runs holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "browser/ws/browser_launcher.h"
#include "browser/ws/plugin_hub.h"
#include "core/logger/held_run_ends.h"
#include "core/store/saved_run_starter.h"
#include "engine/task_runner.h"
#include "utils/error.h"

namespace taskrun {

struct TaskRunStarterOptions {
  // How long a run waits for its profile's extension after opening the
  // browser, and how often it looks.
  std::chrono::milliseconds client_wait{20000};
  std::chrono::milliseconds client_poll{1000};
};

class TaskRunStarter : public store::SavedRunStarter {
 public:
  // `task_service` starts the runs; `hub` tells which extensions are
  // connected (null: none is).
  TaskRunStarter(engine::TaskRunner* task_service, browser::PluginHub* hub, TaskRunStarterOptions options = {});

  // May stay unset: a profile that is not connected then fails the run.
  void SetBrowserService(browser::BrowserLauncher* browser) { browser_service_ = browser; }
  // Read over the stored runs; set once before any call, or never.
  void SetHeldRunEnds(const logger::HeldRunEnds* held_ends) { held_ends_ = held_ends; }

  // Blocks while it waits for a profile's extension. The log row names the
  // client the dispatch chose (empty when none did).
  utils::Result<store::SavedRunStart> Start(const db::SavedRun& run) override;
  // Each start shows the status of its run's live execution row; empty
  // when there is none.
  void FillStatuses(int64_t saved_run_id, std::vector<db::SavedRunLog>& logs) override;

 private:
  bool ClientConnected(const std::string& name) const;
  utils::Result<void> EnsureClient(const std::string& name);

  engine::TaskRunner* const task_service_;
  browser::PluginHub* const hub_;
  const TaskRunStarterOptions options_;
  std::atomic<browser::BrowserLauncher*> browser_service_{nullptr};
  const logger::HeldRunEnds* held_ends_ = nullptr;
};

}  // namespace taskrun
