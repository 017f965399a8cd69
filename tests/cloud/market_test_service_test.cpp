#include "cloud/market_test_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "cloud/task_remote_service.h"
#include "cloud/workflow_share_service.h"
#include "core/db/db_test_env.h"
#include "core/db/table.h"
#include "core/store/db_service.h"
#include "engine/condition_evaluator.h"
#include "engine/task_runner.h"
#include "engine/workflow_engine.h"
#include "engine/workflow_provider.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"

namespace {

using cloud::MarketTestService;
using utils::Json;
using namespace std::chrono_literals;

// Runs market tasks by writing their execution row at once with the status
// a test chose; a task can be held in its dispatch until released, as a
// slow cloud holds the task's document.
class ScriptedRunner : public engine::TaskRunner {
 public:
  utils::Result<Json> GetTaskConfig(std::string_view) override { return Json(); }
  utils::Result<void> StopTask(std::string_view task_id, std::string_view run_id) override {
    std::lock_guard lock(mu_);
    stops_.push_back(std::string(task_id) + "/" + std::string(run_id));
    return {};
  }
  utils::Result<std::string> RunTaskWithState(std::string_view task_id, const Json&,
                                              const engine::TaskRunOptions& options) override {
    EXPECT_TRUE(options.market);
    return RunMarketTaskIfWanted(task_id, [] { return true; });
  }
  utils::Result<std::string> RunMarketTaskIfWanted(std::string_view task_id,
                                                   const std::function<bool()>& wanted) override {
    const std::string id(task_id);
    std::unique_lock lock(mu_);
    ++active_;
    max_active_ = std::max(max_active_, active_);
    const int call = ++calls_[id];
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_.contains(id); });
    --active_;
    lock.unlock();
    if (!wanted()) return utils::Fail("not wanted", utils::ErrorKind::kCanceled);
    lock.lock();
    const std::string run = id + "-run-" + std::to_string(call);
    handed_.push_back(run);
    const std::string status = outcome_.contains(id) ? outcome_[id] : "completed";
    lock.unlock();
    auto r = db::Run([&](db::Conn& c) -> utils::Result<void> {
      c.Exec(
          "INSERT INTO task_executions (run_id, type, task_id, status, start_time, created_at, updated_at) "
          "VALUES (?, 'task', ?, ?, ?, ?, ?)",
          run, id, status, utils::Time::Now(), utils::Time::Now(), utils::Time::Now());
      return {};
    });
    EXPECT_TRUE(r) << r.error().What();
    return run;
  }

  void Hold(const std::string& id) {
    std::lock_guard lock(mu_);
    held_.insert(id);
  }
  void Release(const std::string& id) {
    std::lock_guard lock(mu_);
    held_.erase(id);
    cv_.notify_all();
  }
  void Outcome(const std::string& id, const std::string& status) {
    std::lock_guard lock(mu_);
    outcome_[id] = status;
  }
  // The sync before the first call makes a few requests of the fake cloud,
  // which take seconds on a loaded machine.
  bool WaitCalls(const std::string& id, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return calls_[id] >= n; });
  }
  int Calls(const std::string& id) {
    std::lock_guard lock(mu_);
    return calls_[id];
  }
  int MaxActive() {
    std::lock_guard lock(mu_);
    return max_active_;
  }
  std::vector<std::string> Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  // The runs that reached the extension.
  std::vector<std::string> Handed() {
    std::lock_guard lock(mu_);
    return handed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::map<std::string, std::string> outcome_;
  std::map<std::string, int> calls_;
  std::vector<std::string> stops_;
  std::vector<std::string> handed_;
  int active_ = 0, max_active_ = 0;
};

class MarketTestServiceTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    for (const char* id : {"mt-1", "mt-2"}) cloud_.PublishTask({{"task_id", id}, {"title", std::string("Task ") + id}});
    cloud::APIClientOptions o;
    o.base_url = [url = cloud_.BaseURL()] { return url; };
    remote_ = std::make_unique<cloud::TaskRemoteService>(nullptr, db_, nullptr, o);
    cloud::WorkflowShareOptions so;
    so.base_url = o.base_url;
    share_ = std::make_unique<cloud::WorkflowShareService>(so);
    MarketTestService::Options mo;
    mo.task_tick = 10ms;
    mo.workflow_tick = 10ms;
    mo.idle_wait = 10ms;
    mo.stop_reset = 200ms;
    market_ = std::make_unique<MarketTestService>(remote_.get(), &runner_, share_.get(), nullptr, &db_, mo);
  }
  void TearDown() override {
    market_.reset();
    DbTest::TearDown();
  }
  std::map<std::string, Json> Rows() {
    std::map<std::string, Json> out;
    auto rows = market_->GetTestProgress();
    EXPECT_TRUE(rows);
    for (const auto& r : rows.value_or(std::vector<cloud::MarketTestLogDTO>{})) out[r.remote_id] = ToJson(r);
    return out;
  }
  bool WaitIdle(std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (market_->IsRunning() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return !market_->IsRunning();
  }

  testsupport::FakeCloud cloud_;
  store::DBService db_;
  ScriptedRunner runner_;
  std::unique_ptr<cloud::TaskRemoteService> remote_;
  std::unique_ptr<cloud::WorkflowShareService> share_;
  std::unique_ptr<MarketTestService> market_;
};

TEST_F(MarketTestServiceTest, BatchOutcomesAndAFailedDownloadLeavesNoWorkflow) {
  // A workflow the store refuses (a node without an id) and one without a
  // workflow object.
  cloud_.PublishWorkflow("wf-bad", {{"workflow", {{"name", "Bad"}, {"nodes", Json::array({{{"type", "task"}}})}}}});
  cloud_.PublishWorkflow("wf-empty", {{"privateTasks", Json::array()}});
  runner_.Outcome("mt-2", "terminated");
  ASSERT_TRUE(market_->StartBatchTest(false));
  ASSERT_TRUE(WaitIdle());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows["mt-1"]["status"], "success");
  EXPECT_EQ(rows["mt-1"]["runId"], "mt-1-run-1");
  EXPECT_FALSE(rows["mt-1"]["startTime"].is_null() || rows["mt-1"]["endTime"].is_null());
  EXPECT_EQ(rows["mt-2"]["errorMessage"], "执行被终止");
  EXPECT_TRUE(rows["wf-bad"]["errorMessage"].get<std::string>().starts_with("下载失败: 保存本地工作流失败: "))
      << rows["wf-bad"];
  EXPECT_EQ(rows["wf-empty"]["errorMessage"], "下载失败: 无效的工作流数据格式");
  auto workflows = db_.GetAllWorkflows();
  ASSERT_TRUE(workflows);
  EXPECT_TRUE(workflows->empty()) << "the half-made workflow is deleted";

  // A start without force keeps finished rows; a retry runs only its row.
  ASSERT_TRUE(market_->StartBatchTest(false));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(runner_.Calls("mt-1"), 1);
  runner_.Outcome("mt-2", "completed");
  ASSERT_TRUE(market_->RetryBatchItem("mt-2"));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Rows()["mt-2"]["status"], "success");
  EXPECT_EQ(runner_.Calls("mt-2"), 2);
  EXPECT_EQ(runner_.Calls("mt-1"), 1);
  auto batch = market_->GetUnfinishedBatch().value();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->success, 2);
  EXPECT_EQ(batch->failed, 2);
  EXPECT_EQ(batch->pending, 0);
}

TEST_F(MarketTestServiceTest, RunsThatNeverEndFailByTheTimeLimit) {
  MarketTestService::Options mo;
  mo.task_tick = 10ms;
  mo.task_limit = 80ms;
  mo.idle_wait = 10ms;
  market_ = std::make_unique<MarketTestService>(remote_.get(), &runner_, share_.get(), nullptr, &db_, mo);
  runner_.Outcome("mt-1", "running");
  ASSERT_TRUE(market_->StartBatchTest(false));
  ASSERT_TRUE(WaitIdle());
  auto rows = Rows();
  EXPECT_EQ(rows["mt-1"]["errorMessage"], "执行超时");
  EXPECT_EQ(runner_.Stops(), std::vector<std::string>{"mt-1/mt-1-run-1"}) << "the run given up on is stopped";
  EXPECT_EQ(rows["mt-2"]["status"], "success") << "one item's failure never stops the batch";
}

// A stop fails the row under test and stops its run too.
TEST_F(MarketTestServiceTest, AStopEndsTheTaskRunItFails) {
  runner_.Outcome("mt-1", "running");
  ASSERT_TRUE(market_->StartBatchTest(false));
  // Stopped once its run has started: a stop before that starts no run.
  ASSERT_TRUE(testsupport::Eventually([&] { return Rows()["mt-1"]["runId"] == "mt-1-run-1"; }));
  ASSERT_TRUE(market_->StopBatchTest());
  ASSERT_TRUE(WaitIdle());
  auto rows = Rows();
  EXPECT_EQ(rows["mt-1"]["errorMessage"], "测试已被用户停止");
  // A processor slower than the forced reset stops its run after the service went idle.
  EXPECT_TRUE(testsupport::Eventually([&] { return !runner_.Stops().empty(); }));
  EXPECT_EQ(runner_.Stops(), std::vector<std::string>{"mt-1/mt-1-run-1"});
  EXPECT_EQ(runner_.Calls("mt-2"), 0);
}

// A stop while the market is being read has no processor to end it: the
// service is idle at once, not only at the forced reset.
// The same for a task row whose run never ends, with the default waits.
TEST_F(MarketTestServiceTest, AStopWritesTheTaskRowsEndAtOnce) {
  runner_.Outcome("mt-1", "running");
  market_ = std::make_unique<MarketTestService>(remote_.get(), &runner_, share_.get(), nullptr, &db_,
                                                MarketTestService::Options{});
  ASSERT_TRUE(market_->StartBatchTest(false));
  ASSERT_TRUE(runner_.WaitCalls("mt-1", 1));
  for (int i = 0; i < 500 && Rows()["mt-1"]["runId"] != "mt-1-run-1"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(market_->StopBatchTest());
  for (int i = 0; i < 150 && Rows()["mt-1"]["status"] != "failed"; ++i) std::this_thread::sleep_for(10ms);
  auto rows = Rows();
  EXPECT_EQ(rows["mt-1"]["status"], "failed") << "the stop waited for the tick";
  EXPECT_EQ(rows["mt-1"]["errorMessage"], "测试已被用户停止");
  ASSERT_TRUE(WaitIdle(15s));
  EXPECT_EQ(runner_.Stops(), std::vector<std::string>{"mt-1/mt-1-run-1"});
  EXPECT_EQ(Rows()["mt-1"]["errorMessage"], "测试已被用户停止") << "nothing wrote over the row's end";
  EXPECT_EQ(runner_.Calls("mt-2"), 0);
}

TEST_F(MarketTestServiceTest, AStopDuringTheSyncGoesIdleAtOnce) {
  MarketTestService::Options mo;
  mo.idle_wait = 10ms;
  mo.stop_reset = 20s;
  market_ = std::make_unique<MarketTestService>(remote_.get(), &runner_, share_.get(), nullptr, &db_, mo);
  cloud_.DelayPath("/market/search", 300ms);
  ASSERT_TRUE(market_->StartBatchTest(false));
  ASSERT_TRUE(cloud_.WaitFor("/market/search", 1));
  ASSERT_TRUE(market_->StopBatchTest());
  EXPECT_TRUE(WaitIdle(3s));
  EXPECT_EQ(market_->GetCurrentBatchID(), "");
  EXPECT_EQ(runner_.Calls("mt-1"), 0);
}

// A start that lands after the processor found nothing to do, but before
// it went idle, still gets its rows tested.
TEST_F(MarketTestServiceTest, AStartAsTheProcessorEndsIsNotLost) {
  MarketTestService::Options mo;
  mo.task_tick = 10ms;
  mo.idle_wait = 10ms;
  std::atomic<int> gaps{0};
  mo.before_idle = [&] {
    if (gaps++ != 0) return;
    cloud_.PublishTask({{"task_id", "mt-3"}, {"title", "Task mt-3"}});
    ASSERT_TRUE(market_->StartBatchTest(false));
    // Let the sync end, so only the wake-up can bring the processor back.
    for (int i = 0; i < 200 && !Rows().contains("mt-3"); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
  };
  market_ = std::make_unique<MarketTestService>(remote_.get(), &runner_, share_.get(), nullptr, &db_, mo);
  ASSERT_TRUE(market_->StartBatchTest(false));
  ASSERT_TRUE(runner_.WaitCalls("mt-3", 1)) << "rows left pending with no processor";
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Rows()["mt-3"]["status"], "success");
  EXPECT_EQ(runner_.Calls("mt-1"), 1);
}

// A stop while the cloud is slow to send the task starts nothing once the
// task comes: no run reaches the extension, and the row reads stopped.
TEST_F(MarketTestServiceTest, AStopWhileTheCloudIsSlowStartsNothing) {
  MarketTestService::Options mo;
  mo.task_tick = 10ms;
  mo.idle_wait = 10ms;
  mo.stop_reset = 20s;
  market_ = std::make_unique<MarketTestService>(remote_.get(), &runner_, share_.get(), nullptr, &db_, mo);
  runner_.Hold("mt-1");
  ASSERT_TRUE(market_->StartBatchTest(false));
  ASSERT_TRUE(runner_.WaitCalls("mt-1", 1));
  ASSERT_TRUE(market_->StopBatchTest());
  std::this_thread::sleep_for(100ms);
  runner_.Release("mt-1");
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(runner_.Handed().empty()) << "a run reached the extension after the stop";
  EXPECT_TRUE(runner_.Stops().empty());
  auto rows = Rows();
  EXPECT_EQ(rows["mt-1"]["status"], "failed");
  EXPECT_EQ(rows["mt-1"]["errorMessage"], "测试已被用户停止");
  EXPECT_EQ(runner_.Calls("mt-2"), 0);
}

// A processor stuck in a dispatch past the forced reset is retired: its row
// ends as stopped at the reset, the new one tests the rest alone, and the
// old one, once the cloud answers, hands no run to the extension.
TEST_F(MarketTestServiceTest, ProcessorRetiredByTheForcedResetTestsNothingMore) {
  runner_.Hold("mt-1");
  ASSERT_TRUE(market_->StartBatchTest(false));
  ASSERT_TRUE(runner_.WaitCalls("mt-1", 1));
  ASSERT_TRUE(market_->StopBatchTest());
  ASSERT_TRUE(WaitIdle(2s)) << "the forced reset";
  auto stopped = Rows()["mt-1"];
  EXPECT_EQ(stopped["status"], "failed") << "the row was left without an end";
  EXPECT_EQ(stopped["errorMessage"], "测试已被用户停止");
  EXPECT_FALSE(stopped["endTime"].is_null());

  runner_.Outcome("mt-1", "error");
  ASSERT_TRUE(market_->StartBatchTest(true));
  // The new processor takes mt-1 again and waits on it as well; the old one
  // is released first.
  ASSERT_TRUE(runner_.WaitCalls("mt-1", 2));
  runner_.Release("mt-1");
  ASSERT_TRUE(WaitIdle());
  market_.reset();  // the old processor has ended too
  EXPECT_EQ(runner_.Calls("mt-2"), 1) << "every other row is tested once";
  auto handed = runner_.Handed();
  std::ranges::sort(handed);
  EXPECT_EQ(handed, (std::vector<std::string>{"mt-1-run-2", "mt-2-run-1"})) << "the retired one started its run";
  EXPECT_TRUE(runner_.Stops().empty());
  market_ = std::make_unique<MarketTestService>(remote_.get(), &runner_, share_.get(), nullptr, &db_);
  auto rows = Rows();
  EXPECT_EQ(rows["mt-1"]["runId"], "mt-1-run-2");
  EXPECT_EQ(rows["mt-1"]["errorMessage"], "执行失败");
  EXPECT_EQ(rows["mt-2"]["status"], "success");
}

// A start while stopping takes the test up again with the same processor.
TEST_F(MarketTestServiceTest, StartWhileStoppingKeepsOneProcessor) {
  runner_.Hold("mt-1");
  ASSERT_TRUE(market_->StartBatchTest(false));
  ASSERT_TRUE(runner_.WaitCalls("mt-1", 1));
  ASSERT_TRUE(market_->StopBatchTest());
  ASSERT_TRUE(market_->StartBatchTest(false));
  runner_.Release("mt-1");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(runner_.MaxActive(), 1);
  EXPECT_EQ(runner_.Calls("mt-1"), 1);
  EXPECT_EQ(runner_.Calls("mt-2"), 1);
  auto rows = Rows();
  EXPECT_EQ(rows["mt-1"]["status"], "success");
  EXPECT_EQ(rows["mt-2"]["status"], "success");
  EXPECT_EQ(market_->GetCurrentBatchID(), "");
}

// Node runs of a workflow that never report back; stops are recorded.
class SilentRunner : public engine::TaskRunner {
 public:
  utils::Result<Json> GetTaskConfig(std::string_view) override { return Json(); }
  utils::Result<std::string> RunTaskWithState(std::string_view, const Json& state,
                                              const engine::TaskRunOptions&) override {
    ++dispatched;
    return state.value("runId", "");
  }
  utils::Result<void> StopTask(std::string_view task_id, std::string_view) override {
    std::lock_guard lock(mu);
    stopped.push_back(std::string(task_id));
    return {};
  }
  std::atomic<int> dispatched{0};
  std::mutex mu;
  std::vector<std::string> stopped;
};

// Writes the workflow execution rows the market test polls, and notes
// whether the run's workflow still existed when the run ended.
class RowLogger : public engine::WorkflowLogger {
 public:
  explicit RowLogger(store::DBService& db) : db_(db) {}
  utils::Result<void> StartWorkflow(std::string_view root, std::string_view workflow_id) override {
    return db::Run([&](db::Conn& c) -> utils::Result<void> {
      db::WorkflowExecution row;
      row.run_id = root;
      row.workflow_id = workflow_id;
      row.status = model::RunStatus::kRunning;
      row.start_time = utils::Time::Now();
      return db::Insert(c, row);
    });
  }
  utils::Result<void> FinishWorkflow(std::string_view root, model::RunStatus status, const Json&,
                                     const model::RunError& error, std::string_view) override {
    auto wf = db::Run([&](db::Conn& c) -> utils::Result<std::string> {
      db::Stmt st = c.Prepare("SELECT workflow_id FROM workflow_executions WHERE run_id = ?");
      st.Bind(std::string(root));
      return st.Step() ? db::Text(st.Col(0)) : std::string();
    });
    workflow_alive_at_end = wf && db_.GetWorkflow(*wf).has_value();
    return db::Run([&](db::Conn& c) -> utils::Result<void> {
      c.Exec("UPDATE workflow_executions SET status = ?, error = ? WHERE run_id = ?",
             std::string(model::Format(status)), error.text, std::string(root));
      return {};
    });
  }
  utils::Result<void> StartNode(std::string_view, std::string_view, std::string_view, std::string_view,
                                const Json&) override {
    return {};
  }
  utils::Result<void> FinishNode(std::string_view, model::RunStatus, const Json&, const model::RunError&) override {
    return {};
  }
  utils::Result<void> RecordClient(std::string_view, std::string_view) override { return {}; }
  std::atomic<bool> workflow_alive_at_end{false};

 private:
  store::DBService& db_;
};

// A workflow engine over the test's store whose task nodes never report
// back.
struct SilentEngine {
  SilentEngine(store::DBService& db, const std::filesystem::path& traces) : logger(db) {
    engine::EngineOptions eo;
    eo.dispatch_spacing = 1ms;
    eo.finish_pause = 1ms;
    eo.publish = [](std::string_view, Json) {};
    eo.trace_dir = traces;
    run = std::make_unique<engine::WorkflowEngine>(nodes, provider, engine::ConditionEvaluator{}, nullptr, &logger, eo);
  }
  SilentRunner nodes;
  RowLogger logger;
  engine::DBWorkflowProvider provider;
  std::unique_ptr<engine::WorkflowEngine> run;
};

// A stop during a workflow item, with the default tick and reset, wakes the
// processor at once: the row's end is written before the reset could
// retire it, the run is stopped, and the temporary workflow goes only after
// the run has ended.
TEST_F(MarketTestServiceTest, AStopEndsTheWorkflowRunBeforeItsCopyGoes) {
  const Json graph = {{"nodes", Json::array({{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                                             {{"id", "n1"}, {"type", "task"}, {"data", {{"taskId", "wt"}}}},
                                             {{"id", "end"}, {"type", "finish"}, {"data", Json::object()}}})},
                      {"edges", Json::array({{{"id", "e1"}, {"source", "start"}, {"target", "n1"}},
                                             {{"id", "e2"}, {"source", "n1"}, {"target", "end"}}})}};
  cloud_.PublishWorkflow("wf-live",
                         {{"workflow", {{"name", "Live"}, {"nodes", graph["nodes"]}, {"edges", graph["edges"]}}}});
  SilentEngine wf(db_, home_.AppDir() / "traces");
  // The workflow's tick and the reset as they ship; the two task rows
  // before it just go quickly.
  MarketTestService::Options mo;
  mo.task_tick = 10ms;
  market_ = std::make_unique<MarketTestService>(remote_.get(), &runner_, share_.get(), wf.run.get(), &db_, mo);

  ASSERT_TRUE(market_->StartBatchTest(false));
  for (int i = 0; i < 500 && wf.nodes.dispatched == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(wf.nodes.dispatched, 1);
  ASSERT_TRUE(market_->StopBatchTest());
  // Well before the 5 s tick that the old wait slept through.
  for (int i = 0; i < 150 && Rows()["wf-live"]["status"] != "failed"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Rows()["wf-live"]["status"], "failed") << "the stop waited for the tick";
  ASSERT_TRUE(WaitIdle(15s));
  {
    std::lock_guard lock(wf.nodes.mu);
    EXPECT_EQ(wf.nodes.stopped, std::vector<std::string>{"wt"}) << "the node run is stopped";
  }
  EXPECT_EQ(Rows()["wf-live"]["errorMessage"], "测试已被用户停止");
  EXPECT_TRUE(wf.logger.workflow_alive_at_end) << "the copy was deleted under the live run";
  EXPECT_TRUE(db_.GetAllWorkflows()->empty()) << "the copy goes once the run has ended";
  market_.reset();
  wf.run->WaitIdle();
}

// A stop while a workflow downloads ends its row, with or without the
// forced reset retiring the processor first, and starts no run: the
// download that comes back late leaves no run and no copy behind.
TEST_F(MarketTestServiceTest, AStopDuringADownloadEndsTheRowAndStartsNoRun) {
  const Json nodes_json = Json::array({{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                                       {{"id", "n1"}, {"type", "task"}, {"data", {{"taskId", "wt"}}}}});
  const Json package = {{"workflow", {{"name", "Slow"}, {"nodes", nodes_json}, {"edges", Json::array()}}}};
  cloud_.PublishWorkflow("wf-slow", package);
  for (const bool reset_first : {true, false}) {
    SCOPED_TRACE(reset_first ? "retired by the reset" : "stop seen after the download");
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    cloud_.Handle("GET", "/workflow/download", [released, package](const testsupport::CloudRequest&) {
      released.wait();
      return testsupport::CloudReply::Ok(package);
    });
    SilentEngine wf(db_, home_.AppDir() / "traces");
    MarketTestService::Options mo;
    mo.task_tick = 10ms;
    mo.workflow_tick = 10ms;
    mo.idle_wait = 10ms;
    mo.stop_reset = reset_first ? 50ms : 60s;
    market_ = std::make_unique<MarketTestService>(remote_.get(), &runner_, share_.get(), wf.run.get(), &db_, mo);
    cloud_.ClearRequests();
    ASSERT_TRUE(market_->StartBatchTest(true));
    ASSERT_TRUE(cloud_.WaitFor("/workflow/download", 1, 10s));
    ASSERT_TRUE(market_->StopBatchTest());
    if (reset_first) {
      ASSERT_TRUE(WaitIdle(10s)) << "the forced reset";
      auto row = Rows()["wf-slow"];
      EXPECT_EQ(row["status"], "failed") << "the row was left \"" << row["status"] << "\" with no end";
      EXPECT_EQ(row["errorMessage"], "测试已被用户停止");
      EXPECT_FALSE(row["endTime"].is_null());
    }
    release->set_value();
    // The processor that sees the stop ends its row itself and goes idle.
    ASSERT_TRUE(WaitIdle(10s));
    market_.reset();  // every processor, retired or not, has ended
    wf.run->WaitIdle();
    auto row = Rows()["wf-slow"];
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["errorMessage"], "测试已被用户停止");
    EXPECT_FALSE(row["endTime"].is_null());
    EXPECT_EQ(wf.nodes.dispatched, 0) << "a stopped test started its run";
    auto runs = db::Run([](db::Conn& c) -> utils::Result<int64_t> {
      return c.QueryInt("SELECT COUNT(*) FROM workflow_executions").value_or(-1);
    });
    EXPECT_EQ(runs.value_or(-1), 0);
    EXPECT_TRUE(db_.GetAllWorkflows()->empty()) << "the downloaded copy stayed";
  }
}

}  // namespace
