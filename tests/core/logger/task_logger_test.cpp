#include "core/logger/task_logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "core/db/schema.h"
#include "core/db/table.h"
#include "support/temp_dir.h"
#include "utils/flow_budget.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/reserved_file.h"

using namespace std::chrono_literals;
using logger::TaskLogger;
using utils::Json;

namespace {

class TaskLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = db::Database::Open(dir_ / "rpa.db");
    ASSERT_TRUE(h) << h.error().What();
    db_ = *h;
    ASSERT_TRUE(db_->Transaction([](db::Conn& c) { return db::SyncSchema(c); }));
    // In the order published, as the UI's bridge listens: "oldest first"
    // below means it.
    bus_.SubscribeInOrder("task-statistics-update", "logger", [this](const Json& p) { Record("stats", p); });
    bus_.SubscribeInOrder("task:queue_update", "logger", [this](const Json& p) { Record("queues", p); });
    bus_.SubscribeInOrder("step-update", "logger", [this](const Json& p) { Record("step", p); });
    logger_ = std::make_unique<TaskLogger>(db_, &bus_, TaskLogger::Options{.stats_interval = 50ms});
  }
  void TearDown() override {
    logger_.reset();
    bus_.WaitIdle();
  }

  void Record(const std::string& topic, const Json& payload) {
    std::lock_guard lock(mu_);
    published_.emplace_back(topic, payload);
  }
  // Payloads published on a topic so far, oldest first.
  std::vector<Json> Published(const std::string& topic) {
    if (logger_) logger_->WaitStatistics();
    bus_.WaitIdle();
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& [t, p] : published_)
      if (t == topic) out.push_back(p);
    return out;
  }

  void Report(const std::string& client, const Json& msg) { logger_->ProcessLogNoEmit(client, utils::DumpJson(msg)); }

  void Exec(const std::string& sql) {
    auto r = db_->Run([&](db::Conn& c) -> utils::Result<void> {
      c.Raw().exec(sql);
      return {};
    });
    ASSERT_TRUE(r) << r.error().What();
  }
  // Ends the run of task "t" failed for a reason long enough to make its
  // row outgrow its page.
  void FailWithALongReason(const std::string& run_id) {
    Report("c", {{"type", "task_status"},
                 {"taskId", "t"},
                 {"runId", run_id},
                 {"status", "failed"},
                 {"error", std::string(3000, 'x')}});
  }
  // The database can grow no more, as on a full disk.
  void FillTheDisk() {
    Exec("PRAGMA max_page_count = 1");  // as small as it goes: the size it has
    // Runs of another task fill the pages the runs table has.
    for (int n = 0;; ++n) {
      ASSERT_LT(n, 100000);
      auto r = logger_->LogTaskStartParams(utils::Format("fill-%05d", n), "other", "");
      if (r) continue;
      EXPECT_TRUE(r.error().What().starts_with("disk full")) << r.error().What();
      break;
    }
  }
  // Reads go straight to the database, so they first let the logger store
  // what it has queued.
  void Settle() {
    if (logger_) logger_->Flush();
  }
  db::TaskExecution Row(const std::string& run_id) {
    Settle();
    auto r = db_->Run([&](db::Conn& c) { return db::First<db::TaskExecution>(c, "WHERE run_id = ?", run_id); });
    EXPECT_TRUE(r) << run_id;
    return r ? *r : db::TaskExecution{};
  }
  std::vector<db::TaskLog> Logs(const std::string& run_id) {
    Settle();
    auto r = db_->Run([&](db::Conn& c) { return db::Select<db::TaskLog>(c, "WHERE run_id = ? ORDER BY id", run_id); });
    EXPECT_TRUE(r);
    return r ? *r : std::vector<db::TaskLog>{};
  }
  int64_t Count(const std::string& sql) {
    Settle();
    auto r = db_->Run([&](db::Conn& c) -> utils::Result<int64_t> { return c.QueryInt(sql).value_or(-1); });
    return r ? *r : -1;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  // Declared before the bus, which may still be delivering when it ends.
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> published_;
  eventbus::EventBus bus_;
  std::unique_ptr<TaskLogger> logger_;
};

Json Status(const std::string& run, const std::string& task, const std::string& status) {
  return {{"type", "task_status"}, {"taskId", task}, {"runId", run}, {"status", status}};
}

TEST_F(TaskLoggerTest, StatusReportsFollowTheRunFromDispatchToRevival) {
  ASSERT_TRUE(logger_->LogTaskStartParams("run-1", "task-a", R"([{"keyPath":"k"}])"));
  auto row = Row("run-1");
  EXPECT_EQ(row.status, "pending");
  EXPECT_EQ(row.type, "task");
  EXPECT_EQ(row.client_id, "");
  EXPECT_EQ(row.config_schema, R"([{"keyPath":"k"}])");

  // A queued report for a run the dispatch opened changes nothing.
  Report("c1", Status("run-1", "task-a", "queued"));
  EXPECT_EQ(Row("run-1").status, "pending");
  EXPECT_EQ(Row("run-1").client_id, "");

  // "starting" is stored as running; a report without configSchema keeps the stored schema.
  std::this_thread::sleep_for(5ms);
  Report("c1", Status("run-1", "task-a", "starting"));
  row = Row("run-1");
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.client_id, "c1");
  EXPECT_EQ(row.config_schema, R"([{"keyPath":"k"}])");
  EXPECT_GT(row.start_time, Row("run-1").created_at);
  EXPECT_EQ(logger_->GetActiveRunID("c1", "task-a"), "run-1");

  Report("c1", Status("run-1", "task-a", "completed"));
  auto ended = Row("run-1");
  EXPECT_EQ(ended.status, "completed");
  ASSERT_TRUE(ended.end_time.has_value());
  EXPECT_FALSE(logger_->GetActiveRunID("c1", "task-a"));

  // A late "running" revives the row with a new start; the end time stays.
  std::this_thread::sleep_for(5ms);
  Report("c1", Status("run-1", "task-a", "running"));
  auto revived = Row("run-1");
  EXPECT_EQ(revived.status, "running");
  EXPECT_GT(revived.start_time, ended.start_time);
  EXPECT_EQ(revived.end_time, ended.end_time);

  // Every status report with a run id leaves a log row.
  auto logs = Logs("run-1");
  ASSERT_EQ(logs.size(), 4u);
  for (const auto& l : logs) {
    EXPECT_EQ(l.content, "task_status");
    EXPECT_EQ(l.level, "info");
    EXPECT_EQ(l.task_execution_id, row.id);
  }
  auto details = utils::ParseJson(logs[0].details);
  ASSERT_TRUE(details);
  EXPECT_EQ(logs[0].details.rfind(R"({"configSchema":null,"status":"queued","timestamp":)", 0), 0u) << logs[0].details;
  EXPECT_EQ(logs[1].client_id, "c1");
}

TEST_F(TaskLoggerTest, QueuedReportOpensARunAndSchemaIsStoredAsText) {
  Json queued = Status("", "task-b", "queued");
  queued.erase("runId");
  Report("c2", queued);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_executions WHERE task_id = 'task-b' AND status = 'pending' "
                  "AND client_id = 'c2' AND length(run_id) = 36"),
            1);

  Json running = Status("run-2", "task-b", "running");
  running["configSchema"] = Json::parse(R"([{"label":"Kw","keyPath":"initialState.kw","type":"string","extra":1}])");
  Report("c2", running);
  EXPECT_EQ(Row("run-2").config_schema,
            R"([{"keyPath":"initialState.kw","label":"Kw","type":"string","required":false}])");

  // A schema that is not a list counts as none: the status still applies
  // and the stored schema stays.
  Json bad = Status("run-2", "task-b", "completed");
  bad["configSchema"] = "not a list";
  Report("c2", bad);
  EXPECT_EQ(Row("run-2").status, "completed");
  Json again = Status("run-2", "task-b", "running");
  Report("c2", again);
  EXPECT_EQ(Row("run-2").config_schema,
            R"([{"keyPath":"initialState.kw","label":"Kw","type":"string","required":false}])");
}

TEST_F(TaskLoggerTest, EndingAnOlderRunKeepsTheNewerActiveRun) {
  ASSERT_TRUE(logger_->StartExecution("old", "t", "c", "", ""));
  ASSERT_TRUE(logger_->StartExecution("new", "t", "c", "", ""));
  EXPECT_EQ(logger_->GetActiveRunID("c", "t"), "new");
  ASSERT_TRUE(logger_->EndExecution("old", model::RunStatus::kTerminated));
  EXPECT_EQ(logger_->GetActiveRunID("c", "t"), "new");
  Report("c", {{"type", "log"}, {"taskId", "t"}, {"message", "kept"}});
  EXPECT_FALSE(Logs("new").empty());
  ASSERT_TRUE(logger_->EndExecution("new", model::RunStatus::kCompleted));
  EXPECT_FALSE(logger_->GetActiveRunID("c", "t"));
}

TEST_F(TaskLoggerTest, FreeLogLines) {
  ASSERT_TRUE(logger_->StartExecution("r", "t", "c", "", ""));
  struct Case {
    Json msg;
    std::string step, parent, level, content, details;
  };
  const std::vector<Case> cases = {
      {{{"type", "log"},
        {"runId", "r"},
        {"stepId", "s1"},
        {"nodeId", "n1"},
        {"parentNodeId", "p1"},
        {"level", "debug"},
        {"message", "hello"},
        {"details", "plain <text>"}},
       "s1",
       "p1",
       "debug",
       "hello",
       "plain <text>"},
      // Without a run id the client's active run of the task is used.
      {{{"type", "log"},
        {"taskId", "t"},
        {"nodeId", "n2"},
        {"parentStepId", "ps"},
        {"details", {{"b", 2}, {"a", {1, 2.5}}}}},
       "n2",
       "ps",
       "info",
       "log",
       R"({"a":[1,2.5],"b":2})"},
      {{{"runId", "r"}}, "", "", "info", "", ""},
  };
  for (const auto& c : cases) Report("c", c.msg);
  auto logs = Logs("r");
  ASSERT_EQ(logs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logs[i].step_id, cases[i].step);
    EXPECT_EQ(logs[i].parent_step_id, cases[i].parent);
    EXPECT_EQ(logs[i].level, cases[i].level);
    EXPECT_EQ(logs[i].content, cases[i].content);
    EXPECT_EQ(logs[i].details, cases[i].details);
    EXPECT_EQ(logs[i].task_id, "t");
    EXPECT_EQ(logs[i].client_id, "c");
  }
  // No run at all: dropped.
  Report("c", {{"type", "log"}, {"taskId", "other"}, {"message", "x"}});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs"), static_cast<int64_t>(cases.size()));
}

TEST_F(TaskLoggerTest, StepReports) {
  ASSERT_TRUE(logger_->StartExecution("r", "t", "c", "", ""));
  Report("c", {{"type", "task_step_start"},
               {"runId", "r"},
               {"stepId", "s1"},
               {"status", "running"},
               {"timestamp", 1700000000000}});
  Report("c", {{"type", "task_step_complete"},
               {"runId", "r"},
               {"stepId", "s1"},
               {"status", "error"},
               {"timestamp", 1700000000500}});
  Report("c", {{"type", "task_step_complete"},
               {"runId", "r"},
               {"stepId", "s2"},
               {"error", "boom"},
               {"outputVar", "out"},
               {"outputValue", {{"z", 1}, {"a", "x"}}}});
  // Without a run id, or for a run nobody opened: dropped.
  Report("c", {{"type", "task_step_start"}, {"taskId", "t"}, {"stepId", "s3"}});
  Report("c", {{"type", "task_step_start"}, {"runId", "ghost"}, {"stepId", "s3"}});

  auto logs = Logs("r");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].level, "info");
  EXPECT_EQ(logs[0].content, "task_step_start");
  EXPECT_EQ(logs[0].details, R"({"status":"running","timestamp":1700000000000,"type":"task_step_start"})");
  EXPECT_EQ(logs[1].level, "error");
  EXPECT_EQ(logs[1].content, "task_step_complete");
  EXPECT_EQ(logs[2].level, "error");
  EXPECT_EQ(logs[2].content, "boom");
  EXPECT_EQ(logs[2].step_id, "s2");
  EXPECT_EQ(
      logs[2].details,
      R"({"outputValue":{"a":"x","z":1},"outputVar":"out","status":"","timestamp":0,"type":"task_step_complete"})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs"), 3);
}

// A failed run keeps its reason (with its sentences when the program gave
// it) and the step that failed last; a run that fails before any step keeps
// the reason alone; other ends keep neither.
TEST_F(TaskLoggerTest, AFailedRunKeepsItsErrorAndFailingStep) {
  const std::string gone = R"([{"key":"extensionGone","values":{}}])";
  struct Case {
    const char* run;
    std::vector<Json> steps;
    const char* status;
    const char* error;
    const char* want_error;
    const char* want_step;
    std::string sentences = "";
    std::string want_sentences = "";
  };
  const std::vector<Case> cases = {
      {"r-step",
       {{{"type", "task_step_complete"}, {"stepId", "s1"}, {"status", "failed"}, {"error", "first, continued"}},
        {{"type", "task_step_complete"}, {"stepId", "s2"}, {"status", "completed"}},
        {{"type", "task_step_complete"}, {"stepId", "s3"}, {"status", "failed"}, {"error", "click failed"}}},
       "failed",
       "click failed",
       "click failed",
       "s3"},
      {"r-window", {}, "failed", "No current window", "No current window", ""},
      {"r-lost", {}, "failed", "gone", "gone", "", gone, gone},
      {"r-done",
       {{{"type", "task_step_complete"}, {"stepId", "s1"}, {"error", "x"}}},
       "completed",
       "ignored",
       "",
       "",
       gone,
       ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(logger_->StartExecution(c.run, "t", "c", "", ""));
    for (Json step : c.steps) {
      step.update({{"runId", c.run}, {"taskId", "t"}});
      Report("c", step);
    }
    Json end = Status(c.run, "t", c.status);
    end["error"] = c.error;
    if (!c.sentences.empty()) end["errorSentences"] = Json::parse(c.sentences);
    Report("c", end);
    auto row = Row(c.run);
    EXPECT_EQ(row.status, c.status) << c.run;
    EXPECT_EQ(row.error, c.want_error) << c.run;
    EXPECT_EQ(row.error_step_id, c.want_step) << c.run;
    EXPECT_EQ(row.error_sentences, c.want_sentences) << c.run;
  }
  // The run record's status line says why.
  auto logs = Logs("r-window");
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().details.find(R"("error":"No current window")"), std::string::npos) << logs.back().details;
  logs = Logs("r-lost");
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().details.find(R"("errorSentences":)" + gone), std::string::npos) << logs.back().details;
}

// Report rows are stored in batches by a writer of their own; none may be
// lost or reordered, whoever looks and whenever the logger goes.
TEST_F(TaskLoggerTest, QueuedReportRowsKeepTheirOrderAndSurviveTheLogger) {
  ASSERT_TRUE(logger_->StartExecution("r", "t", "c", "", ""));
  constexpr int kSteps = 3000;
  for (int i = 0; i < kSteps; ++i)
    Report("c", {{"type", "task_step_start"}, {"runId", "r"}, {"stepId", "s" + std::to_string(i)}});
  // A direct line and the end of the run come after every queued row.
  ASSERT_TRUE(logger_->Log("r", "info", "", "", "direct", nullptr));
  Report("c", Status("r", "t", "completed"));
  auto page = logger_->GetTaskLogsSince("r", 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, kSteps + 2);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(page->rows[i].step_id, "s" + std::to_string(i));

  for (int i = 0; i < kSteps; ++i)
    Report("c", {{"type", "log"}, {"runId", "r"}, {"message", "late " + std::to_string(i)}});
  logger_.reset();  // stores what is still queued
  auto logs = Logs("r");
  ASSERT_EQ(logs.size(), static_cast<size_t>(2 * kSteps + 2));
  EXPECT_EQ(logs[kSteps].content, "direct");
  EXPECT_EQ(logs[kSteps + 1].content, "task_status");
  EXPECT_EQ(logs.back().content, "late " + std::to_string(kSteps - 1));
}

// A client's rows stay charged to its budget until they are stored and
// never wait in the logger's queue, so a client past its share stops at
// its own door; rows nobody is charged for wait once the queue holds its
// bytes. The writer is held up by a database call that doesn't end.
TEST_F(TaskLoggerTest, RowsAreChargedToTheirClientUntilStoredAndTheQueueIsBoundedInBytes) {
  ASSERT_TRUE(logger_->StartExecution("r", "t", "c", "", ""));
  std::promise<void> held, release;
  auto released = release.get_future().share();
  std::thread holder([&] {
    auto r = db_->Run([&](db::Conn&) -> utils::Result<void> {
      held.set_value();
      released.wait();
      return {};
    });
    EXPECT_TRUE(r);
  });
  held.get_future().wait();

  auto budget = utils::FlowBudget::Make(100, size_t{1} << 40);
  const std::string big(8u << 20, 'x');
  constexpr size_t kRows = 9;  // more than the queue's byte bound
  auto charged = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < kRows; ++i) {
      auto ticket = budget->Take(big.size());
      utils::FlowBudget::Charging charging(ticket);
      Report("c", {{"type", "log"}, {"runId", "r"}, {"message", big}});
    }
  });
  // A charged row that waited would wait until the release below: the bound only
  // leaves room for nine 8 MiB rows on a busy machine.
  EXPECT_EQ(charged.wait_for(60s), std::future_status::ready) << "a charged row waited in the queue";
  EXPECT_EQ(budget->Jobs(), kRows);  // held by the queued rows
  auto uncharged = std::async(std::launch::async, [&] {
    Report("c", {{"type", "log"}, {"runId", "r"}, {"message", "free"}});
  });
  EXPECT_EQ(uncharged.wait_for(300ms), std::future_status::timeout) << "the queue is past its byte bound";

  release.set_value();
  holder.join();
  uncharged.get();
  Settle();
  EXPECT_EQ(budget->Jobs(), 0u);
  EXPECT_EQ(Logs("r").size(), kRows + 1);
}

TEST_F(TaskLoggerTest, MalformedMessagesAreIgnored) {
  for (const char* raw : {"", "garbage", "[1,2]", R"({"type":5})", R"({"type":"task_status","status":7,"runId":"r"})",
                          R"({"type":"task_queue_update","data":"x"})"})
    logger_->ProcessLogNoEmit("c", raw);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_executions"), 0);
  EXPECT_TRUE(logger_->GetClientQueues().empty());
  EXPECT_TRUE(Published("stats").empty());
}

TEST_F(TaskLoggerTest, LogForAnUnknownRunFailsAndWritesNothing) {
  auto r = logger_->Log("nope", "info", "", "", "x", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(db::IsNotFound(r.error()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_logs"), 0);
}

TEST_F(TaskLoggerTest, ProcessLogRepublishesTheRawText) {
  std::string raw = R"({"type":"task_step_start","runId":"x"})";
  logger_->ProcessLog("c", raw);
  auto steps = Published("step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0], Json(raw));
}

TEST_F(TaskLoggerTest, QueueSnapshotsAndTheirPublishedFigures) {
  Report("c1", {{"type", "task_queue_update"},
                {"data",
                 {{"running", {{{"taskId", "t1"}, {"runId", "r1"}, {"status", "running"}, {"totalSteps", 3}}}},
                  {"queued", {{{"taskId", "t2"}, {"status", "queued"}}, {{"taskId", "t3"}, {"status", "queued"}}}}}}});
  Report("c2", {{"type", "response"},
                {"data", {{"finished", {{{"taskId", "t4"}, {"status", "completed"}, {"result", {{"n", 1}}}}}}}}});

  // Publications are coalesced and deliveries run on threads of their own:
  // look for the payloads taken after both snapshots.
  auto parsed = [&](const std::string& topic) {
    std::vector<Json> out;
    for (const auto& p : Published(topic)) {
      EXPECT_TRUE(p.is_string());  // JSON text, not an object
      auto j = utils::ParseJson(p.get<std::string>());
      EXPECT_TRUE(j);
      if (j) out.push_back(*j);
    }
    return out;
  };
  auto stats = parsed("stats");
  ASSERT_GE(stats.size(), 1u);
  ASSERT_LE(stats.size(), 2u);
  auto both = std::find_if(stats.begin(), stats.end(), [](const Json& s) { return s["finishedQueue"] == 1; });
  ASSERT_NE(both, stats.end());
  const Json& s = *both;
  EXPECT_EQ(s["runningTasks"], 1);
  EXPECT_EQ(s["queuedTasks"], 2);
  EXPECT_EQ(s["finishedQueue"], 1);

  auto queues = parsed("queues");
  auto full = std::find_if(queues.begin(), queues.end(), [](const Json& q) { return q.size() == 2; });
  ASSERT_NE(full, queues.end());
  const Json& q = *full;
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(utils::DumpJson(q["c1"]["Queue"]["running"]),
            R"([{"taskId":"t1","runId":"r1","status":"running","totalSteps":3}])");
  EXPECT_TRUE(q["c1"]["Queue"]["finished"].is_null());
  EXPECT_EQ(utils::DumpJson(q["c2"]["Queue"]["finished"]),
            R"([{"taskId":"t4","status":"completed","result":{"n":1}}])");
  EXPECT_TRUE(utils::Time::Parse(q["c1"]["LastUpdated"].get<std::string>()));

  // A snapshot without data replaces the old one with three absent lists.
  Report("c1", {{"type", "task_queue_update"}});
  auto after = logger_->GetTodayStatistics();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->running_tasks, 0);
  EXPECT_EQ(after->queued_tasks, 0);
  EXPECT_EQ(after->finished_queue, 1);
  EXPECT_FALSE(logger_->GetClientQueues().at("c1").queue.queued.has_value());

  // A client that went away no longer counts, and the figures say so.
  std::this_thread::sleep_for(60ms);  // past the interval: the next publication is its own
  size_t published = Published("stats").size();
  logger_->ForgetClientQueue("c2");
  EXPECT_EQ(logger_->GetTodayStatistics()->finished_queue, 0);
  EXPECT_FALSE(logger_->GetClientQueues().contains("c2"));
  auto latest = parsed("queues");
  EXPECT_EQ(Published("stats").size(), published + 1);
  EXPECT_TRUE(
      std::any_of(latest.begin(), latest.end(), [](const Json& q) { return q.size() == 1 && q.contains("c1"); }));
  logger_->ForgetClientQueue("never-seen");
  EXPECT_EQ(Published("stats").size(), published + 1);
}

// Statistics count today's runs by local midnight, in a zone that is not
// UTC so a UTC midnight would give other figures.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(TaskLoggerTest, TodayStatisticsAndRecentActivity) {
  ScopedTZ tz("XST-8");
  constexpr int32_t kOffset = 8 * 3600;
  int64_t now = utils::Time::NowUtc().UnixSeconds();
  int64_t midnight = (now + kOffset) / 86400 * 86400 - kOffset;
  auto at = [&](int64_t sec) { return db::FormatTime(utils::Time::FromUnix(sec, 0, kOffset)); };
  auto add = [&](const std::string& run, const std::string& task, const std::string& status, int64_t sec) {
    Exec(
        utils::Format("INSERT INTO task_executions (run_id, type, task_id, status, start_time, created_at, updated_at) "
                      "VALUES ('%s', 'task', '%s', '%s', '%s', '%s', '%s')",
                      run, task, status, at(sec), at(sec), at(sec)));
  };
  add("y", "t1", "completed", midnight - 60);  // yesterday 23:59
  add("a", "t2", "completed", midnight);       // at midnight counts
  add("b", "t1", "failed", midnight + 60);
  add("c", "t1", "terminated", midnight + 120);
  add("d", "t1", "error", midnight + 180);      // counted nowhere
  add("e", "t1", "running", midnight - 86400);  // older than the five latest
  Exec("INSERT INTO tasks (task_id, title) VALUES ('t1', 'Title 1')");
  Exec("INSERT INTO tasks (task_id, title, deleted_at) VALUES ('t2', 'Gone', '2020-01-01 00:00:00+00:00')");
  Exec("INSERT INTO workflows (workflow_id, name) VALUES ('w1', 'Flow')");
  Exec(
      utils::Format("INSERT INTO workflow_executions (run_id, workflow_id, status, start_time) VALUES "
                    "('wr1', 'w1', 'completed', '%s'), ('wr2', 'w9', 'running', '%s')",
                    at(midnight + 10), at(midnight + 20)));

  auto s = logger_->GetTodayStatistics();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total_tasks, 1);
  EXPECT_EQ(s->total_workflows, 1);
  EXPECT_EQ(s->completed, 1);
  EXPECT_EQ(s->failed, 1);
  EXPECT_EQ(s->terminated, 1);

  std::vector<std::string> recent;
  for (const auto& r : s->recent_tasks)
    recent.push_back(r.task_id + "/" + r.description + "/" + std::string(r.status.Word()));
  EXPECT_EQ(recent, (std::vector<std::string>{"t1/Title 1/error", "t1/Title 1/terminated", "t1/Title 1/failed",
                                              "t2/t2/completed", "t1/Title 1/completed"}));
  ASSERT_EQ(s->recent_workflows.size(), 2u);
  EXPECT_EQ(s->recent_workflows[0].description, "w9");
  EXPECT_EQ(s->recent_workflows[1].description, "Flow");
  EXPECT_EQ(s->recent_workflows[1].type, "workflow");

  Json j = logger::ToJson(*s);
  EXPECT_EQ(j["recentTasks"][0]["executedAt"], utils::Time::FromUnix(midnight + 180, 0, kOffset).Format());
  EXPECT_TRUE(logger::ToJson(logger::TaskStats{})["recentTasks"].is_null());
}

TEST_F(TaskLoggerTest, PagedQueries) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(logger_->StartExecution(utils::Format("r%d", i), i % 2 ? "odd" : "even", "c", "", ""));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(logger_->EndExecution("r4", model::RunStatus::kFailed));
  auto all = logger_->GetTaskExecutions("", "", "", 1, 2);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 5);
  ASSERT_EQ(all->rows.size(), 2u);
  EXPECT_EQ(all->rows[0].run_id, "r4");  // newest first
  EXPECT_EQ(all->rows[1].run_id, "r3");
  auto page3 = logger_->GetTaskExecutions("", "", "", 3, 2);
  ASSERT_TRUE(page3);
  ASSERT_EQ(page3->rows.size(), 1u);
  EXPECT_EQ(page3->rows[0].run_id, "r0");
  auto even = logger_->GetTaskExecutions("even", "task", "running", 1, 20);
  ASSERT_TRUE(even);
  EXPECT_EQ(even->total, 2);  // r0 and r2; r4 has failed

  auto rows = logger_->ListNonTerminalTaskExecutions();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);

  ASSERT_TRUE(db_->Transaction([](db::Conn& c) -> utils::Result<void> {
    for (int i = 0; i < 2600; ++i)
      c.Exec("INSERT INTO task_logs (task_execution_id, run_id, content) VALUES (1, 'r0', ?)", std::to_string(i));
    return {};
  }));
  auto since = logger_->GetTaskLogsSince("r0", 100);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->total, 2600);
  ASSERT_EQ(since->rows.size(), 1000u);
  EXPECT_EQ(since->rows.front().id, 101);
  EXPECT_EQ(since->rows.back().id, 1100);

  ASSERT_TRUE(logger_->Log("r1", "info", "", "", "second", nullptr));
  ASSERT_TRUE(logger_->Log("r1", "info", "", "", "third", nullptr));
  auto logs = logger_->GetTaskLogs("r1", 1, 1);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->total, 2);
  ASSERT_EQ(logs->rows.size(), 1u);
  EXPECT_EQ(logs->rows[0].content, "second");
}

TEST_F(TaskLoggerTest, ConcurrentOpeningOfOneRunMakesOneRow) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (i % 2)
        Report("c", Status("same", "t", "queued"));
      else if (!logger_->LogTaskStartParams("same", "t", ""))
        ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_executions WHERE run_id = 'same'"), 1);
}

TEST_F(TaskLoggerTest, StartUpReconciliation) {
  Exec(
      "INSERT INTO workflow_executions (run_id, workflow_id, status, end_time) VALUES "
      "('w-run', 'w', 'running', NULL), ('w-queued', 'w', 'queued', '2024-01-01 10:00:00+00:00'), "
      "('w-done', 'w', 'completed', NULL)");
  Exec(
      "INSERT INTO workflow_node_executions (run_id, workflow_run_id, node_id, status) VALUES "
      "('n1', 'w-run', 'n', 'running'), ('n2', 'w-run', 'n', 'completed')");
  for (const char* run : {"alive", "dead", "done"})
    ASSERT_TRUE(logger_->StartExecution(run, "t", std::string("c-") + run, "", ""));
  ASSERT_TRUE(logger_->EndExecution("done", model::RunStatus::kCompleted));

  logger_->ReconcileInterrupted(1s);
  // During the delay one run reports, and runs are dispatched that no
  // extension has taken yet: those belong to this process and stay open.
  ASSERT_TRUE(logger_->Log("alive", "info", "", "", "still here", nullptr));
  ASSERT_TRUE(logger_->LogTaskStartParams("late", "t", ""));
  ASSERT_TRUE(logger_->StartExecution("late-running", "t", "c", "", ""));
  EXPECT_EQ(Row("dead").status, "running");

  // Workflow rows were ended at once.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_executions WHERE status = 'failed' "
                  "AND error = 'interrupted: client restarted' AND end_time IS NOT NULL"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_executions WHERE run_id = 'w-queued' "
                  "AND end_time = '2024-01-01 10:00:00+00:00'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_node_executions WHERE status = 'error' "
                  "AND error_sentences = '[{\"key\":\"interrupted\",\"values\":{}}]'"),
            1)
      << "an interrupted node says so in the page's language, as its run does";

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Row("dead").status != "failed" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Row("alive").status, "running");
  EXPECT_EQ(Row("dead").status, "failed");
  EXPECT_EQ(Row("dead").error, "ended by a restart of the program");
  EXPECT_TRUE(Row("dead").end_time.has_value());
  EXPECT_EQ(Row("late").status, "pending");
  EXPECT_EQ(Row("late-running").status, "running");
  EXPECT_EQ(Row("done").status, "completed");
}

TEST_F(TaskLoggerTest, PendingReconciliationStopsWithTheLogger) {
  ASSERT_TRUE(logger_->StartExecution("r", "t", "c", "", ""));
  logger_->ReconcileInterrupted(1h);
  auto start = std::chrono::steady_clock::now();
  logger_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(Row("r").status, "running");
}

TEST(TaskLoggerNoDb, WorksWithoutADatabase) {
  eventbus::EventBus bus;
  TaskLogger logger(nullptr, &bus);
  logger.ReconcileInterrupted(0s);
  EXPECT_FALSE(logger.StartExecution("r", "t", "c", "", ""));
  EXPECT_FALSE(logger.Log("r", "info", "", "", "x", nullptr));
  auto s = logger.GetTodayStatistics();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total_tasks, 0);
  EXPECT_EQ(logger.GenerateRunID().size(), 36u);
}

// Flush waits for the rows queued before it, not for rows that keep coming:
// under a steady stream of reports it still returns, with its rows stored.
TEST_F(TaskLoggerTest, FlushReturnsUnderSteadyReports) {
  ASSERT_TRUE(logger_->StartExecution("r", "t", "c", "", ""));
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; !stop; ++i)
        Report("c" + std::to_string(p), {{"type", "task_step_start"}, {"runId", "r"}, {"stepId", "bg"}});
    });
  std::this_thread::sleep_for(100ms);
  Report("c", {{"type", "task_step_start"}, {"runId", "r"}, {"stepId", "marker"}});
  auto flushed = std::async(std::launch::async, [&] { logger_->Flush(); });
  bool returned = flushed.wait_for(5s) == std::future_status::ready;
  int64_t marker = -1;
  if (returned) {
    auto n = db_->Run([&](db::Conn& c) -> utils::Result<int64_t> {
      return c.QueryInt("SELECT COUNT(*) FROM task_logs WHERE step_id = 'marker'").value_or(-1);
    });
    marker = n ? *n : -1;
  }
  stop = true;
  for (auto& t : producers) t.join();
  flushed.wait();
  EXPECT_TRUE(returned) << "Flush waited for rows queued after it";
  EXPECT_EQ(marker, 1);
}

// A burst of status reports asks for statistics each time; they go out a
// few times at most, and the last publication carries the final figures.
TEST_F(TaskLoggerTest, StatisticsOfABurstAreCoalescedAndEndCurrent) {
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    const std::string run = "r" + std::to_string(i);
    Report("c", Status(run, "t", "running"));
    Report("c", Status(run, "t", "completed"));
  }
  auto stats = Published("stats");
  // One publication per 50 ms interval at most, however long the burst took.
  const auto intervals = (std::chrono::steady_clock::now() - started) / 50ms;
  ASSERT_FALSE(stats.empty());
  EXPECT_LE(stats.size(), static_cast<size_t>(intervals) + 2) << intervals << " intervals";
  EXPECT_LT(stats.size(), 400u);
  auto last = utils::ParseJson(stats.back().get<std::string>()).value();
  EXPECT_EQ(last["completed"], 200);
}

// The recent-runs and today's queries read an index instead of sorting or
// scanning every run.
TEST_F(TaskLoggerTest, RecentRunQueriesUseIndexes) {
  const std::vector<std::string> queries = {
      "SELECT * FROM task_executions WHERE deleted_at IS NULL ORDER BY julianday(start_time) DESC, id DESC LIMIT 5",
      "SELECT * FROM workflow_executions ORDER BY julianday(start_time) DESC, id DESC LIMIT 5",
      "SELECT COUNT(*) FROM task_executions WHERE status = 'completed' AND julianday(start_time) >= "
      "julianday('2026-01-01T00:00:00Z') AND deleted_at IS NULL",
      "SELECT * FROM task_executions WHERE deleted_at IS NULL ORDER BY julianday(created_at) DESC, id DESC "
      "LIMIT 20 OFFSET 0",
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    auto plan = db_->Run([&](db::Conn& c) -> utils::Result<std::string> {
      std::string out;
      db::Stmt st = c.Prepare("EXPLAIN QUERY PLAN " + q);
      while (st.Step()) out += db::Text(st.Col(3)) + "\n";
      return out;
    });
    ASSERT_TRUE(plan);
    EXPECT_NE(plan->find("USING INDEX"), std::string::npos) << *plan;
    EXPECT_EQ(plan->find("TEMP B-TREE"), std::string::npos) << *plan;
  }
}

}  // namespace

namespace {

// A database that can't grow stands in for a full disk: a run that can't be
// recorded is refused with "disk full", the writes lost meanwhile are told
// in one line, a run whose end can't be written reads as ended all the
// same, and its end is written once there is room again.
TEST_F(TaskLoggerTest, AFullDiskIsToldOnceAndARefusedEndIsWrittenLater) {
  ASSERT_TRUE(logger_->StartExecution("r1", "t", "c", "task", ""));
  std::mutex lines_mu;
  std::vector<std::string> lines;
  utils::SetLogOutputs({[&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  }});
  auto count = [&](std::string_view needle) {
    std::lock_guard lock(lines_mu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  // Newer than the runs that fill the disk, so Home lists it.
  Exec("UPDATE task_executions SET start_time = '2999-01-01 00:00:00+00:00' WHERE run_id = 'r1'");
  FillTheDisk();
  // One more of the same size can't be stored either.
  auto refused = logger_->LogTaskStartParams("r2-0000000", "other", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().What().starts_with("disk full")) << refused.error().What();
  for (int i = 0; i < 50; ++i)
    Report("c",
           {{"type", "task_step_complete"}, {"taskId", "t"}, {"runId", "r1"}, {"stepId", "s" + std::to_string(i)}});
  FailWithALongReason("r1");
  Settle();
  EXPECT_EQ(count("disk full"), 1);
  auto open = logger_->ListNonTerminalTaskExecutions();
  ASSERT_TRUE(open);
  EXPECT_FALSE(std::any_of(open->begin(), open->end(), [](const auto& r) { return r.run_id == "r1"; }))
      << "the ended run is still open";
  auto page = logger_->GetTaskExecutions("t", "", "", 1, 20);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].status, "failed");
  auto home = logger_->GetTodayStatistics();
  ASSERT_TRUE(home);
  auto recent = std::find_if(home->recent_tasks.begin(), home->recent_tasks.end(),
                             [](const auto& r) { return r.task_id == "t"; });
  ASSERT_NE(recent, home->recent_tasks.end());
  EXPECT_EQ(recent->status, "failed") << "Home reads the held end too";

  Exec("PRAGMA max_page_count = 1073741823");
  ASSERT_TRUE(logger_->LogTaskStartParams("r3", "t", ""));
  for (int i = 0; i < 100 && Row("r1").status != "failed"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Row("r1").status, "failed");
  EXPECT_EQ(Row("r1").error.size(), 3000u);
  EXPECT_EQ(count("disk full"), 1);
  utils::SetLogOutputs({});
}

// An end the full disk refused is kept in the room its file set aside, so
// a quit doesn't lose it: the next logger stores it before the runs a quit
// left open are judged, and the run stays as it ended.
TEST_F(TaskLoggerTest, AnEndHeldForAFullDiskOutlivesTheLogger) {
  const auto held = dir_ / "held_run_ends";
  auto with_held_file = [&] {
    return std::make_unique<TaskLogger>(
        db_, &bus_,
        TaskLogger::Options{.stats_interval = 50ms, .held_ends = std::make_shared<logger::HeldRunEnds>(db_, held)});
  };
  logger_ = with_held_file();
  Report("c", {{"type", "task_status"}, {"taskId", "t"}, {"runId", "r1"}, {"status", "running"}});
  Settle();
  FillTheDisk();
  FailWithALongReason("r1");
  Settle();
  logger_.reset();  // the quit, the disk still full
  EXPECT_EQ(Row("r1").status, "running");

  Exec("PRAGMA max_page_count = 1073741823");
  logger_ = with_held_file();
  logger_->ReconcileInterrupted(0s);
  const auto row = Row("r1");
  EXPECT_EQ(row.status, "failed");
  EXPECT_TRUE(row.end_time.has_value());
  EXPECT_EQ(row.error, std::string(512, 'x')) << "the held end keeps the start of its reason";
  EXPECT_EQ(utils::ReservedFile::Open(held, 1).value().Read().value_or("?"), "") << "a stored end is still held";
}

}  // namespace
