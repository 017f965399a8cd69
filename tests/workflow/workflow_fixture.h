// A fresh database, a real engine over graphs from
// tests/data/workflow/workflows.json, a task runner that finishes every
// task at once, and the workflow services wired as the composition root
// wires them. Debug events are recorded in push order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db/db_test_env.h"
#include "core/store/saved_run_service.h"
#include "engine/workflow_engine.h"
#include "utils/fs.h"
#include "utils/json_codec.h"
#include "workflow/debug_manager.h"
#include "workflow/workflow_debug_service.h"
#include "workflow/workflow_log_service.h"
#include "workflow/workflow_run_starter.h"

namespace workflowtest {

using utils::Json;
using namespace std::chrono_literals;

// Polls until `done` holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is asked before the clock, so it's tested at least once even with a limit of
  // zero. It runs on the caller's thread without any lock held here and has to guard what it
  // reads.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline db::Workflow LoadWorkflow(const std::string& name) {
  // Read and parsed once per process, at the first call. A file that can't be read records a
  // failure and leaves an empty object, and at(name) below then throws for whatever name is asked.
  static const Json all = [] {
    auto text = utils::ReadFile(std::string(VELK_TEST_DATA) + "/workflow/workflows.json");
    EXPECT_TRUE(text);
    return utils::ParseJson(text.value_or("{}")).value_or(Json::object());
  }();
  db::Workflow wf;
  const Json& g = all.at(name);
  wf.workflow_id = g.at("workflowId");
  EXPECT_TRUE(utils::ReadJson(g.at("nodes"), wf.nodes)) << name;
  EXPECT_TRUE(utils::ReadJson(g.at("edges"), wf.edges)) << name;
  return wf;
}

class FakeProvider : public engine::WorkflowProvider {
 public:
  void Put(db::Workflow wf) {
    // Putting a workflow with a known id replaces the old one. The engine may ask from its own
    // threads, so every access is locked and the getters hand out copies.
    std::lock_guard l(mu_);
    workflows_[wf.workflow_id] = std::move(wf);
  }
  utils::Result<std::vector<db::Workflow>> GetAllWorkflows() override {
    std::lock_guard l(mu_);
    std::vector<db::Workflow> out;
    for (const auto& [id, w] : workflows_) out.push_back(w);
    return out;
  }
  utils::Result<db::Workflow> GetWorkflow(std::string_view id) override {
    std::lock_guard l(mu_);
    auto it = workflows_.find(std::string(id));
    // Tests compare this text: it ends the service's message "failed to get workflow nope: record
    // not found".
    if (it == workflows_.end()) return utils::Fail("record not found", utils::ErrorKind::kNotExist);
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, db::Workflow> workflows_;
};

// Every task ends at once with {"total": n} added, n counting the starts.
class InstantTaskRunner : public engine::TaskRunner {
 public:
  utils::Result<Json> GetTaskConfig(std::string_view) override { return Json(); }
  utils::Result<std::string> RunTaskWithState(std::string_view task_id, const Json& state,
                                              const engine::TaskRunOptions& options) override {
    const bool debug = options.debug;
    const std::string_view plugin_name = options.plugin_name;
    Json out = state;
    bool held = false;
    std::string error;
    {
      // One lock covers the three appends, so entry i of each list belongs to the same start. Held
      // and failing tasks are recorded as well.
      std::lock_guard l(mu_);
      started_.push_back(std::string(task_id));
      debug_flags_.push_back(debug);
      profiles_.push_back(std::string(plugin_name));
      // Taken after the append and counted over all tasks of this runner: the first start gives
      // 1.0, the third 3.0, whatever the state held before.
      out["total"] = static_cast<double>(started_.size());
      held = held_.contains(std::string(task_id));
      if (auto f = failing_.find(std::string(task_id)); f != failing_.end()) error = f->second;
    }
    // Called with mu_ released, since the engine may react by starting the next task, which locks
    // mu_ again. The end is reported before this method returns, so the engine can hear of it
    // before it gets the run id. An empty error means success.
    if (engine && !held) engine->OnTaskFinished(task_id, state.value("runId", ""), out, error);
    return state.value("runId", "");
  }
  // A run that names no profile goes to the client kAnyClient.
  static constexpr const char* kAnyClient = "Picked";
  utils::Result<std::string> RunTaskWithStateAndClient(std::string_view task_id, const Json& state,
                                                       const engine::TaskRunOptions& options,
                                                       std::string& client_name) override {
    // Only the reported client gets the fallback. The options go on unchanged, so Profiles() shows
    // an empty name for such a start.
    client_name = options.plugin_name.empty() ? kAnyClient : options.plugin_name;
    return RunTaskWithState(task_id, state, options);
  }
  // Runs of this task end failed with `error`.
  void FailWith(const std::string& task_id, const std::string& error) {
    std::lock_guard l(mu_);
    failing_[task_id] = error;
  }
  // The browser profile each start named, in start order.
  std::vector<std::string> Profiles() {
    std::lock_guard l(mu_);
    return profiles_;
  }
  // Succeeds without reporting an end, so the run of a held task closes only through what the
  // engine does itself.
  utils::Result<void> StopTask(std::string_view, std::string_view) override { return {}; }

  // Runs of this task never report an end.
  void Hold(const std::string& task_id) {
    // Looked up once, as the task starts: a hold set later doesn't affect a start already made,
    // and nothing lifts it.
    std::lock_guard l(mu_);
    held_.insert(task_id);
  }
  std::vector<std::string> Started() {
    std::lock_guard l(mu_);
    return started_;
  }
  std::vector<bool> DebugFlags() {
    std::lock_guard l(mu_);
    return debug_flags_;
  }

  // Not owned. While it's null, starts are recorded but no end is reported.
  engine::WorkflowEngine* engine = nullptr;

 private:
  std::mutex mu_;
  std::vector<std::string> started_;
  std::vector<bool> debug_flags_;
  std::vector<std::string> profiles_;
  std::set<std::string> held_;
  std::map<std::string, std::string> failing_;
};

struct DebugEvent {
  std::string session_id, type;
  Json payload;
};

class WorkflowTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    engine::EngineOptions o;
    // Both delays are zero, so the tests spend no time in them.
    o.dispatch_spacing = 0ms;
    o.finish_pause = 0ms;
    o.trace_dir = home_.path() / "traces";
    o.publish = [](std::string_view, Json) {};
    engine = std::make_unique<engine::WorkflowEngine>(runner, provider, engine::ConditionEvaluator{}, &debug, &log, o);
    // The engine is built over the runner and the runner calls the engine, so this link can be set
    // only now. The two services below exist before the engine as well and get it the same way.
    runner.engine = engine.get();
    debug_service.SetEngine(engine.get());
    run_starter.SetWorkflowEngine(engine.get());
    // The argument is the key in the data file; the provider stores the graph under its own
    // workflowId, such as wf_chain.
    provider.Put(LoadWorkflow("chain"));
    provider.Put(LoadWorkflow("no_start"));
  }
  void TearDown() override {
    // Paused runs hold engine workers; the engine waits for them.
    debug.StopAll();
    engine->WaitIdle();
    // The engine goes only when it's idle and while the database is still up, because its workers
    // read and write there until then.
    engine.reset();
    DbTest::TearDown();
  }

  std::vector<DebugEvent> Events(const std::string& type = "") {
    // Returns a copy, so a caller can go through the events while workers push more. An empty type
    // selects all of them.
    std::lock_guard l(events_mu_);
    std::vector<DebugEvent> out;
    for (const auto& e : events_)
      if (type.empty() || e.type == type) out.push_back(e);
    return out;
  }
  // Node ids of the events of one type, in push order.
  std::vector<std::string> EventNodes(const std::string& type) {
    std::vector<std::string> out;
    // Events() does the locking; holding events_mu_ here too would deadlock.
    for (const auto& e : Events(type)) out.push_back(e.payload.value("nodeId", ""));
    return out;
  }
  std::string WorkflowStatus(const std::string& root_run_id) {
    return Scalar("SELECT status FROM workflow_executions WHERE run_id = '" + root_run_id + "'");
  }
  bool WaitForStatus(const std::string& root_run_id, const std::string& status) {
    return WaitUntil([&] { return WorkflowStatus(root_run_id) == status; });
  }

  FakeProvider provider;
  InstantTaskRunner runner;
  workflow::WorkflowLogService log;
  workflow::DebugManager debug{[this](std::string_view sid, std::string_view type, const Json& payload) {
    // Pushes come from engine workers too. The mutex and the list are declared after the manager
    // and so destroyed before it; TearDown stops the sessions and drops the engine while both
    // still exist.
    std::lock_guard l(events_mu_);
    events_.push_back({std::string(sid), std::string(type), payload});
  }};
  workflow::WorkflowDebugService debug_service{&debug, &runner};
  workflow::WorkflowRunStarter run_starter;
  store::SavedRunService runs{store::kWorkflowRuns, run_starter};
  // Held by pointer because it's built in SetUp, after the base has set up, and destroyed in
  // TearDown before the base cleans up.
  std::unique_ptr<engine::WorkflowEngine> engine;

 private:
  std::mutex events_mu_;
  std::vector<DebugEvent> events_;
};

}  // namespace workflowtest
