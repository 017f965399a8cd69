// Fakes for the scheduler's and the saved-run service's collaborators: a
// task runner that records its calls, a hub whose extension clients a test
// sets (or lets appear after a delay) and a browser launcher that records
// its launches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "browser/ws/browser_launcher.h"
#include "browser/ws/plugin_hub.h"
#include "engine/task_runner.h"
#include "utils/error.h"
#include "utils/format.h"
#include "utils/json.h"

namespace schedtest {

// One mutex guards the recorded calls, the failure text and the chosen client, because the code
// under test may start runs on its own threads while the test reads the record.
class FakeTaskRunner : public engine::TaskRunner {
 public:
  struct Call {
    std::string task_id;
    utils::Json state;
    bool debug, market, video;
    std::string plugin_name;
  };

  utils::Result<utils::Json> GetTaskConfig(std::string_view) override { return utils::Json(); }
  utils::Result<std::string> RunTaskWithState(std::string_view task_id, const utils::Json& state,
                                              const engine::TaskRunOptions& options) override {
    std::lock_guard lock(mu_);
    // The call is recorded before the failure check below, so a run told to fail still counts for
    // WaitForCalls and still shows in Calls.
    calls_.push_back(
        {std::string(task_id), state, options.debug, options.market, options.record_video, options.plugin_name});
    cv_.notify_all();
    if (!fail_with_.empty()) return utils::Fail(fail_with_);
    // The id is the call's position, so the first call gets "run-1". A failed call uses up a
    // number too: one failure followed by one success gives "run-2".
    return utils::Format("run-%d", static_cast<int>(calls_.size()));
  }
  // Names the profile asked for, else the client set with Chooses.
  utils::Result<std::string> RunTaskWithStateAndClient(std::string_view task_id, const utils::Json& state,
                                                       const engine::TaskRunOptions& options,
                                                       std::string& client_name) override {
    // RunTaskWithState takes mu_ itself and std::mutex is not recursive, so the lock here has to
    // come after it. The client name is filled in even when the run failed.
    auto run = RunTaskWithState(task_id, state, options);
    std::lock_guard lock(mu_);
    client_name = options.plugin_name.empty() ? chosen_ : options.plugin_name;
    return run;
  }
  utils::Result<void> StopTask(std::string_view, std::string_view) override { return {}; }

  void Chooses(std::string client) {
    std::lock_guard lock(mu_);
    chosen_ = std::move(client);
  }
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(text);
  }
  // Counts calls since construction, not since the wait began, so it returns at once when n is
  // already reached. False means the timeout passed first.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  // Empty means that runs succeed, so FailWith("") ends a failure set earlier.
  std::string fail_with_;
  std::string chosen_;
};

class FakeHub : public browser::PluginHub {
 public:
  using Clock = std::chrono::steady_clock;

  void SetClients(std::vector<browser::ClientInfo> clients) {
    std::lock_guard lock(mu_);
    clients_ = std::move(clients);
  }
  // The client is listed from `delay` on.
  void Appear(browser::ClientInfo client, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    pending_.push_back({std::move(client), Clock::now() + delay});
  }

  utils::Result<void> SendToPluginClient(const std::string&, const utils::Json&) override { return {}; }
  utils::Result<browser::ClientInfo> SendToAnyPluginClient(const utils::Json&) override {
    // Not called under the lock, since GetClients takes mu_. Clients that appeared are listed
    // after those from SetClients, so back() prefers them.
    auto clients = GetClients();
    if (clients.empty()) return utils::Fail("no clients");
    return clients.back();
  }
  utils::Result<void> BroadcastToPluginClients(const utils::Json&, browser::BroadcastMode) override { return {}; }
  int GetClientCount() const override { return static_cast<int>(GetClients().size()); }
  std::vector<browser::ClientInfo> GetClients() const override {
    std::lock_guard lock(mu_);
    // Appearance is judged on each read, with no timer thread: a client added with a 50 ms delay
    // is missing at 49 ms and listed from 50 ms on. SetClients leaves such entries in place.
    std::vector<browser::ClientInfo> out = clients_;
    for (const auto& p : pending_)
      if (Clock::now() >= p.at) out.push_back(p.client);
    return out;
  }
  std::vector<browser::ClientInfo> GetClientsByName(std::string_view name) const override {
    std::vector<browser::ClientInfo> out;
    for (auto& c : GetClients())
      if (c.name == name) out.push_back(c);
    return out;
  }

 private:
  struct Pending {
    browser::ClientInfo client;
    Clock::time_point at;
  };
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<browser::ClientInfo> clients_;
  std::vector<Pending> pending_;
};

class FakeBrowser : public browser::BrowserLauncher {
 public:
  // `on_open` runs for each launch (to let a client appear, say).
  explicit FakeBrowser(std::function<void(const std::string&)> on_open = nullptr) : on_open_(std::move(on_open)) {}

  utils::Result<void> OpenBrowserWithUrl(const std::string& name, const std::string& url) override {
    {
      std::lock_guard lock(mu_);
      // The launch is noted before a failure is considered, and the lock ends with this block so
      // that on_open_ may call Opened().
      opened_.push_back(name + "|" + url);
    }
    // A failing launch returns before on_open_, so the callback sees successful launches only.
    if (!fail_with_.empty()) return utils::Fail(fail_with_);
    if (on_open_) on_open_(name);
    return {};
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::string fail_with_;

 private:
  std::function<void(const std::string&)> on_open_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

}  // namespace schedtest
