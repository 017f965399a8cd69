// Fakes for the engine's seams and a fixture that runs an engine over
// workflow graphs from tests/data/engine/workflows.json, recording every
// event in publish order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/workflow_engine.h"
#include "support/temp_dir.h"
#include "utils/fs.h"
#include "utils/json_codec.h"

namespace enginetest {

using utils::Json;

// Bad JSON marks the test as failed but doesn't stop it: the caller goes on with null.
inline Json Any(std::string_view text) {
  auto j = utils::ParseJsonAny(text);
  EXPECT_TRUE(j) << text;
  return j.value_or(Json());
}

// One graph of the fixture file, read as the database hands it over.
inline db::Workflow LoadWorkflow(const std::string& name) {
  // Read and parsed once, on the first call, then shared by the later ones. If the file can't be
  // read this becomes an empty object, and `at` below throws for whatever name is asked.
  static const Json all = [] {
    auto text = utils::ReadFile(std::string(VELK_TEST_DATA) + "/engine/workflows.json");
    EXPECT_TRUE(text);
    return utils::ParseJson(text.value_or("{}")).value_or(Json::object());
  }();
  db::Workflow wf;
  const Json& g = all.at(name);
  // A graph without a `workflowId` goes by its name in the file. Missing nodes throw, while
  // missing edges mean none.
  wf.workflow_id = g.value("workflowId", name);
  EXPECT_TRUE(utils::ReadJson(g.at("nodes"), wf.nodes)) << name;
  EXPECT_TRUE(utils::ReadJson(g.value("edges", Json::array()), wf.edges)) << name;
  return wf;
}

// Workflows held in memory by id. The lock lets a test change them while engine workers look them
// up.
class FakeProvider : public engine::WorkflowProvider {
 public:
  void Put(db::Workflow wf) {
    std::lock_guard l(mu);
    // std::move is only a cast here: the key is read before the assignment empties `wf`. Putting
    // the same id again replaces the stored graph.
    workflows[wf.workflow_id] = std::move(wf);
  }
  void Remove(const std::string& id) {
    std::lock_guard l(mu);
    workflows.erase(id);
  }
  utils::Result<std::vector<db::Workflow>> GetAllWorkflows() override {
    std::lock_guard l(mu);
    std::vector<db::Workflow> out;
    for (const auto& [id, w] : workflows) out.push_back(w);
    return out;
  }
  utils::Result<db::Workflow> GetWorkflow(std::string_view id) override {
    std::lock_guard l(mu);
    auto it = workflows.find(std::string(id));
    // This text reaches the events: the test that starts a loop from the debugger with an unknown
    // workflow expects it as the node's error.
    if (it == workflows.end()) return utils::Fail("record not found", utils::ErrorKind::kNotExist);
    return it->second;
  }

  std::mutex mu;
  std::map<std::string, db::Workflow> workflows;
};

// One task start as the engine asked for it, with its own copy of the state, so it can be reported
// back later through Finish.
struct Dispatch {
  std::string task_id;
  Json state;
  bool debug = false;
  bool market = false;
  std::string profile;  // the browser profile named, empty for any
  // Empty when the state has no `runId`. The state must be an object, otherwise `value` throws.
  std::string RunId() const { return state.value("runId", ""); }
};

// Records each task start. With `on_run` set it answers at once, as an
// extension that finishes instantly would.
class FakeTaskRunner : public engine::TaskRunner {
 public:
  utils::Result<Json> GetTaskConfig(std::string_view task_id) override {
    std::lock_guard l(mu);
    auto it = task_configs.find(std::string(task_id));
    if (it == task_configs.end()) return utils::Fail("task not found");
    return it->second;
  }
  utils::Result<std::string> RunTaskWithState(std::string_view task_id, const Json& state,
                                              const engine::TaskRunOptions& options) override {
    std::function<void(const Dispatch&)> answer;
    Dispatch d{std::string(task_id), state, options.debug, options.market, options.plugin_name};
    {
      std::lock_guard l(mu);
      // Leaves before anything is recorded, so a start set up to fail doesn't appear in
      // Dispatches().
      if (auto f = failures.find(d.task_id); f != failures.end()) return utils::Fail(f->second);
      dispatches.push_back(d);
      // Grows together with `dispatches`, so equal indexes mean the same start until a test clears
      // one of the two.
      times.push_back(std::chrono::steady_clock::now());
      answer = on_run;
    }
    // Called on a copy and without the lock: the answer goes back into the engine, which may start
    // the next task through this same runner, and `mu` can't be locked twice by one thread. The
    // engine can therefore hear of a task's end before the call that started it returns.
    if (answer) answer(d);
    return d.RunId();
  }
  // The extension client that takes each task: `client`.
  utils::Result<std::string> RunTaskWithStateAndClient(std::string_view task_id, const Json& state,
                                                       const engine::TaskRunOptions& options,
                                                       std::string& client_name) override {
    {
      std::lock_guard l(mu);
      client_name = client;
    }
    // The lock above has to be gone by now, as this call takes it again. The client name is set
    // even if the start then fails.
    return RunTaskWithState(task_id, state, options);
  }
  utils::Result<void> StopTask(std::string_view task_id, std::string_view run_id) override {
    std::lock_guard l(mu);
    stops.emplace_back(task_id, run_id);
    return {};
  }
  std::string TaskTitle(std::string_view task_id) override {
    std::lock_guard l(mu);
    auto it = titles.find(std::string(task_id));
    return it == titles.end() ? "" : it->second;
  }

  std::vector<Dispatch> Dispatches() {
    // Hands out a copy, so a test can keep pointers into its own list while later starts are added
    // to the original.
    std::lock_guard l(mu);
    return dispatches;
  }

  std::mutex mu;
  std::map<std::string, Json> task_configs;
  std::map<std::string, std::string> failures;  // task id -> start error
  std::map<std::string, std::string> titles;    // task id -> its name
  std::vector<Dispatch> dispatches;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<std::pair<std::string, std::string>> stops;
  std::function<void(const Dispatch&)> on_run;
  std::string client;
};

struct LogCall {
  // `op` is the logger method, and `last` depends on it: the workflow id for StartWorkflow, the
  // last task for FinishWorkflow, the client for RecordClient, the node for StartNode, empty for
  // FinishNode. `id` is the root run or, for the two node calls, the node's run.
  std::string op, id, status, error, last;
  Json data;
  Json sentences = nullptr;  // FinishWorkflow's
};

class FakeLogger : public engine::WorkflowLogger {
 public:
  utils::Result<void> StartWorkflow(std::string_view root, std::string_view wf) override {
    // A refused start leaves no entry in `calls`, unlike the later writes that `write_error`
    // refuses.
    if (start_error) return std::unexpected(*start_error);
    return Add({"StartWorkflow", std::string(root), "running", "", std::string(wf), nullptr});
  }
  // Each later write is refused with `write_error` (recorded all the same).
  std::optional<utils::Error> write_error;
  utils::Result<void> FinishWorkflow(std::string_view root, model::RunStatus status, const Json& output,
                                     const model::RunError& error, std::string_view last) override {
    return Add({"FinishWorkflow", std::string(root), std::string(model::Format(status)), error.text, std::string(last),
                output, model::ToJson(error.sentences)});
  }
  utils::Result<void> RecordClient(std::string_view root, std::string_view client) override {
    return Add({"RecordClient", std::string(root), "", "", std::string(client), nullptr});
  }
  utils::Result<void> StartNode(std::string_view run, std::string_view, std::string_view node, std::string_view,
                                const Json& input) override {
    return Add({"StartNode", std::string(run), "running", "", std::string(node), input});
  }
  utils::Result<void> FinishNode(std::string_view run, model::RunStatus status, const Json& output,
                                 const model::RunError& error) override {
    return Add({"FinishNode", std::string(run), std::string(model::Format(status)), error.text, "", output,
                model::ToJson(error.sentences)});
  }

  std::vector<LogCall> Calls(const std::string& op) {
    std::lock_guard l(mu);
    std::vector<LogCall> out;
    for (const auto& c : calls)
      if (c.op == op) out.push_back(c);
    return out;
  }

  // What StartWorkflow answers instead of storing a row.
  std::optional<utils::Error> start_error;

 private:
  utils::Result<void> Add(LogCall c) {
    std::lock_guard l(mu);
    // Worked out before the move below, which takes `op` out of `c`.
    const bool refused = write_error && c.op != "StartWorkflow";
    calls.push_back(std::move(c));
    if (refused) return std::unexpected(*write_error);
    return {};
  }
  std::mutex mu;
  std::vector<LogCall> calls;
};

// Breakpoints hold the node run until Release() names it.
class FakeDebugManager : public engine::DebugPort {
 public:
  // There is one session at a time, and a new one replaces its workflow and breakpoints.
  // `released`, `paused` and `stopped` carry over, so a node released earlier won't hold again.
  std::string CreateSession(std::string_view wf, const std::vector<std::string>& bps) override {
    std::lock_guard l(mu);
    session_workflow = std::string(wf);
    breakpoints = std::set<std::string>(bps.begin(), bps.end());
    return "session-1";
  }
  void SetSessionRunning(std::string_view) override {}
  std::string GetActiveSession(std::string_view wf) override {
    std::lock_guard l(mu);
    // After Stop() no session is active, not even for its own workflow.
    return wf == session_workflow && !stopped ? "session-1" : "";
  }
  bool CheckAndPause(std::string_view, std::string_view node, std::string_view, std::string_view,
                     const Json&) override {
    std::unique_lock l(mu);
    // Goes by the node id alone: a node of the same name in another workflow would be held too.
    if (!breakpoints.contains(std::string(node))) return false;
    ++paused;
    cv.notify_all();
    // Waiting gives up `mu`, so Release() and Stop() can get in. A node released beforehand passes
    // straight through but still counts as paused, and the result is true whichever of the two
    // ended the wait.
    cv.wait(l, [&] { return released.contains(std::string(node)) || stopped; });
    return true;
  }
  bool IsBreakpoint(std::string_view wf, std::string_view node) override {
    std::lock_guard l(mu);
    return wf == session_workflow && breakpoints.contains(std::string(node));
  }
  bool WaitPaused(int n) {
    std::unique_lock l(mu);
    // Counts the pauses so far, not the nodes held now, as `paused` never goes down. Gives false
    // if the count isn't reached within five seconds.
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return paused >= n; });
  }
  void Release(const std::string& node) {
    std::lock_guard l(mu);
    released.insert(node);
    cv.notify_all();
  }
  void Stop() {
    std::lock_guard l(mu);
    stopped = true;
    cv.notify_all();
  }

  std::mutex mu;
  // Shared by WaitPaused() and CheckAndPause(), which wait for different things. Waking a single
  // waiter could pick the wrong one, hence notify_all throughout.
  std::condition_variable cv;
  std::string session_workflow;
  std::set<std::string> breakpoints, released;
  int paused = 0;
  bool stopped = false;
};

struct Event {
  std::string topic;
  Json payload;
  std::chrono::steady_clock::time_point at;
};

// Build() replaces only the engine. The fakes and the recorded events stay, so a test that builds
// or runs again clears what it wants to count afresh.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { Build({}); }
  // The engine holds on to the fakes and publishes into `events`, so it has to go before them.
  ~EngineTest() override { engine.reset(); }

  // Rebuilds the engine with other workers, a debug manager, or a pause
  // between dispatches.
  void Build(engine::TaskPool::Limits workers, bool with_debug = false,
             std::chrono::milliseconds spacing = std::chrono::milliseconds(0)) {
    // Ends the old engine first, so that two never work on the same fakes.
    engine.reset();
    engine::EngineOptions o;
    o.dispatch_spacing = spacing;
    o.finish_pause = std::chrono::milliseconds(0);
    o.trace_dir = home.path() / "traces";
    o.workers = workers;
    // Runs after the defaults, so it can change them, but `publish` is set afterwards and stays
    // the recorder. The constructor's Build comes too early for it: a test sets `configure`, then
    // calls Build again.
    if (configure) configure(o);
    o.publish = [this](std::string_view topic, Json payload) {
      // The time is taken under the same lock as the append, so `at` never goes backwards along
      // the list.
      std::lock_guard l(events_mu);
      events.push_back({std::string(topic), std::move(payload), std::chrono::steady_clock::now()});
    };
    engine = std::make_unique<engine::WorkflowEngine>(runner, provider, engine::ConditionEvaluator{},
                                                      with_debug ? &debug : nullptr, &logger, o);
  }

  std::string Run(const std::string& name, Json inputs = nullptr) {
    provider.Put(LoadWorkflow(name));
    engine::RunOptions opts;
    opts.inputs = std::move(inputs);
    auto r = engine->RunWorkflow(LoadWorkflow(name).workflow_id, opts);
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    // Idle isn't finished: without AutoFinish the run's tasks are still open here, and the test
    // ends them with Finish.
    engine->WaitIdle();
    return r ? r->run_id : "";
  }

  // Reports the end of a dispatched task run, as the message router does.
  void Finish(const Dispatch& d, Json output = Json::object()) {
    // The report is the dispatched state with `output` laid over it. {"count":7} adds or replaces
    // `count` and keeps `runId` and `rootRunId`, which tie the report to its run.
    Json state = d.state;
    for (auto it = output.begin(); it != output.end(); ++it) state[it.key()] = it.value();
    engine->OnTaskFinished(d.task_id, d.RunId(), state);
    engine->WaitIdle();
  }

  // Every task finishes at once, adding `output` to its state.
  void AutoFinish(std::map<std::string, Json> outputs = {}) {
    // Runs on the worker that dispatched the task, so unlike Finish it must not wait for idle: it
    // would be waiting for itself. `engine` is looked up at each call, so this still works after
    // another Build.
    runner.on_run = [this, outputs](const Dispatch& d) {
      Json state = d.state;
      if (auto it = outputs.find(d.task_id); it != outputs.end())
        for (auto kv = it->second.begin(); kv != it->second.end(); ++kv) state[kv.key()] = kv.value();
      engine->OnTaskFinished(d.task_id, d.RunId(), state);
    };
  }

  std::vector<Event> Events(const std::string& topic = "") {
    std::lock_guard l(events_mu);
    std::vector<Event> out;
    for (const auto& e : events)
      if (topic.empty() || e.topic == topic) out.push_back(e);
    return out;
  }

  std::vector<Json> Completions() {
    // In the order the runs ended, which needn't be the order they started.
    std::vector<Json> out;
    for (const auto& e : Events("workflow:execution_completed")) out.push_back(e.payload);
    return out;
  }

  // Node statuses as "node:status" in publish order.
  std::vector<std::string> Statuses(const std::string& node = "") {
    std::vector<std::string> out;
    for (const auto& e : Events("workflow:node_status")) {
      std::string n = e.payload["nodeId"];
      if (node.empty() || n == node) out.push_back(n + ":" + e.payload["status"].get<std::string>());
    }
    return out;
  }

  // Applied to the options of every later Build.
  std::function<void(engine::EngineOptions&)> configure;
  testsupport::ConfigHome home;
  FakeProvider provider;
  FakeTaskRunner runner;
  FakeLogger logger;
  FakeDebugManager debug;
  std::mutex events_mu;
  std::vector<Event> events;
  // Declared after the fakes it is built on, so they exist before it does.
  std::unique_ptr<engine::WorkflowEngine> engine;
};

}  // namespace enginetest
