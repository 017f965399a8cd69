/*
 * Starts a saved task run and fills in the statuses of its past starts. Start gets the named
 * client connected, dispatches the task and hands the run id and chosen client back to its caller;
 * it writes no log row itself. FillStatuses works on log rows the caller has already read.
 */
#include "taskrun/task_run_starter.h"

#include <thread>
#include <utility>

#include "core/db/repository.h"
#include "core/logger/run_reads.h"
#include "core/store/saved_run_service.h"
#include "utils/format.h"
#include "utils/log.h"

namespace taskrun {

using utils::Errorf;
using utils::Fail;
using utils::Result;

TaskRunStarter::TaskRunStarter(engine::TaskRunner* task_service, browser::PluginHub* hub, TaskRunStarterOptions options)
    : task_service_(task_service), hub_(hub), options_(options) {}

Result<store::SavedRunStart> TaskRunStarter::Start(const db::SavedRun& run) {
  // No usable config object means JSON null here, not a failed start.
  utils::Json state = store::RunConfigObject(store::kTaskRuns, run.run_config, "run values").value_or(nullptr);
  if (!run.client_name.empty()) VELK_TRY(EnsureClient(run.client_name));

  if (!task_service_) return Fail("failed to run task: task service not initialized");
  store::SavedRunStart started;
  // The dispatch writes the chosen client into started.client, so that field means something only
  // once the call has succeeded.
  auto run_id =
      task_service_->RunTaskWithStateAndClient(run.owner_id, state, {.plugin_name = run.client_name}, started.client);
  if (!run_id) return Fail(Errorf("failed to run task: %v", run_id.error()));
  started.run_id = std::move(*run_id);
  return started;
}

void TaskRunStarter::FillStatuses(int64_t saved_run_id, std::vector<db::SavedRunLog>& logs) {
  // The history is still worth showing without its statuses.
  auto statuses = db::TaskRunLogStatuses(saved_run_id);
  if (!statuses) {
    utils::Logf("%s Warning: failed to read run statuses: %v", store::kTaskRuns.tag, statuses.error());
    return;
  }
  // Must run before the loop, which copies out of this map. held_ends_ is null when it was never
  // set.
  logger::LayHeldEnds(held_ends_, *statuses);
  // A row whose run id has no entry keeps the status it came with.
  for (auto& l : logs)
    if (auto it = statuses->find(l.run_id); it != statuses->end()) l.status = it->second;
}

bool TaskRunStarter::ClientConnected(const std::string& name) const {
  // With a null hub this is false for each name, so Start then depends on the browser path.
  return hub_ && !hub_->GetClientsByName(name).empty();
}

Result<void> TaskRunStarter::EnsureClient(const std::string& name) {
  if (ClientConnected(name)) return {};
  browser::BrowserLauncher* browser = browser_service_.load();
  if (!browser) return Fail(utils::Format("指定的客户端 '%s' 未连接，且浏览器服务不可用", name));
  utils::Logf("%s 指定的客户端 '%s' 未连接，正在尝试打开浏览器...", store::kTaskRuns.tag, name);
  if (auto r = browser->OpenBrowserWithUrl(name, ""); !r)
    return Fail(Errorf("无法打开浏览器 '%s': %v", name, r.error()));

  const auto deadline = std::chrono::steady_clock::now() + options_.client_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // One more check follows the last sleep even if that sleep ran past the deadline, so the wait
    // can exceed client_wait by up to about one client_poll.
    std::this_thread::sleep_for(options_.client_poll);
    if (ClientConnected(name)) {
      utils::Logf("%s 客户端 '%s' 已成功连接", store::kTaskRuns.tag, name);
      return {};
    }
  }
  return Fail(utils::Format("等待客户端 '%s' 连接超时（%v）", name, options_.client_wait), utils::ErrorKind::kTimeout);
}

}  // namespace taskrun
