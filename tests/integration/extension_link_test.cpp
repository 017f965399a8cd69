#include <regex>
#include <set>
#include <sstream>

#include "core/db/database.h"
#include "integration/program_fixture.h"
#include "support/test_extension.h"
#include "utils/fs.h"

namespace integration {
namespace {

using utils::Json;

Json Task(const std::string& id) {
  Json step = {{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}};
  return Json{{"taskId", id}, {"title", "Linked"}, {"steps", Json::array({step})}};
}

std::string ExecutionStatus(const std::string& run_id) {
  auto r = db::Run([&](db::Conn& c) -> utils::Result<std::string> {
    db::Stmt st = c.Prepare("SELECT status FROM task_executions WHERE run_id = ?");
    st.Bind(run_id);
    if (!st.Step()) return std::string();
    return db::Text(st.Col(0));
  });
  return r ? *r : "";
}

int64_t LogCount(const std::string& run_id) {
  auto r = db::Run([&](db::Conn& c) -> utils::Result<int64_t> {
    return c.QueryInt("SELECT COUNT(*) FROM task_logs WHERE run_id = ?", run_id).value_or(0);
  });
  return r ? *r : 0;
}

// The main road: admission, ping, a task sent over HTTP reaching the
// extension with a fresh run id, its reports becoming run records and its
// file landing in the task's run folder.
TEST_F(ProgramTest, TaskSentOverHttpRunsOnTheExtensionAndIsRecorded) {
  SaveTask(Task("t-link"));
  Start();

  testsupport::WSTestClient stranger;
  testsupport::WSDialOptions bad;
  bad.token = "wrong";
  EXPECT_FALSE(stranger.Connect(6868, bad));
  EXPECT_EQ(stranger.HandshakeStatus(), 401);
  EXPECT_EQ(stranger.HandshakeBody(), "Unauthorized\n");

  testsupport::WSTestClient ui;
  ASSERT_TRUE(ConnectUI(ui, plugin_token()));

  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext));
  ASSERT_TRUE(ext.client().Send(R"({"type":"ping"})"));
  bool ponged = false;
  for (int i = 0; i < 5 && !ponged; ++i) {
    auto m = ext.client().Receive();
    ponged = m && *m == R"({"type":"pong"})";
  }
  EXPECT_TRUE(ponged);

  auto sent = Post("/api/tasks/send", R"({"taskId":"t-link","debug":false})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body,
            R"({"success":true,"message":"Task sent to any client","data":{"debug":false,"taskId":"t-link"},)"
            R"("timestamp":"2024-01-01T12:00:00Z"})"
            "\n");

  auto task = ext.WaitTask();
  ASSERT_TRUE(task) << ProgramLog();
  const std::string run_id = task->value("runId", "");
  EXPECT_TRUE(
      std::regex_match(run_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << run_id;
  EXPECT_EQ(task->value("taskId", ""), "t-link");

  ASSERT_TRUE(ext.Status(*task, "running"));
  ASSERT_TRUE(ext.StepStart(*task, "s1"));
  ASSERT_TRUE(ext.StepComplete(*task, "s1", "title", "Example"));
  ASSERT_TRUE(ext.SaveFile(*task, "shot.txt", "captured"));
  ASSERT_TRUE(ext.Status(*task, "completed"));

  EXPECT_TRUE(Eventually([&] { return ExecutionStatus(run_id) == "completed"; })) << ExecutionStatus(run_id);
  // The UI follows along through the forwarded statistics and queues.
  ASSERT_TRUE(ext.QueueUpdate(utils::Json::array()));
  auto stats = ui.ReceiveType("task-statistics-update");
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->contains("payload"));
  EXPECT_TRUE(ui.ReceiveType("task:queue_update"));
  // Report rows are written in batches, a moment after the run's end.
  EXPECT_TRUE(Eventually([&] { return LogCount(run_id) >= 4; })) << LogCount(run_id);
  auto file = cfg() / "work" / "data" / "t-link" / "run" / "shot.txt";
  EXPECT_TRUE(Eventually([&] { return utils::ReadFile(file).value_or("") == "captured"; }))
      << file << ": " << utils::ReadFile(file).value_or("(none)");

  auto other = Post("/api/tasks/send-to-client", R"({"taskId":"t-link","clientId":"nobody","debug":false})");
  EXPECT_EQ(other.status, 500);
  EXPECT_NE(other.body.find("client nobody not found"), std::string::npos) << other.body;
}

// What a task's runs leave in its run folder stays within the runs kept,
// however many runs come: the events file holds the lines of the newest
// runs only, and so do the step files.
TEST_F(ProgramTest, TheRunFolderKeepsOnlyTheNewestRuns) {
  constexpr int kRuns = 8, kKept = 3;
  SaveTask(Task("t-many"));
  Start();
  ASSERT_EQ(PostJson("/api/v1/system/SetRunFilesConfig", Json{{"runsKeptPerTask", kKept}})["success"], true);
  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext));
  std::vector<std::string> runs;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_EQ(Post("/api/tasks/send", R"({"taskId":"t-many","debug":false})").status, 200);
    auto task = ext.WaitTask();
    ASSERT_TRUE(task) << ProgramLog();
    runs.push_back(task->value("runId", ""));
    ASSERT_TRUE(ext.Status(*task, "running"));
    ASSERT_TRUE(ext.StepStart(*task, "s1"));
    ASSERT_TRUE(ext.StepComplete(*task, "s1"));
    ASSERT_TRUE(ext.Status(*task, "completed"));
    // Each run's end is in before the next starts, as a run after a run.
    ASSERT_TRUE(Eventually([&] { return ExecutionStatus(runs.back()) == "completed"; }));
  }
  const auto dir = cfg() / "work" / "data" / "t-many" / "run";
  const std::set<std::string> newest(runs.end() - kKept, runs.end());
  auto runs_in_events = [&] {
    std::set<std::string> out;
    std::istringstream in(utils::ReadFile(dir / "debug_events.jsonl").value_or(""));
    for (std::string line; std::getline(in, line);)
      if (auto j = utils::ParseJson(line); j && !j->value("runId", "").empty()) out.insert(j->value("runId", ""));
    return out;
  };
  auto runs_in_step_files = [&] {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      for (const auto& r : runs)
        if (name.starts_with("s1." + r + ".")) out.insert(r);
    }
    return out;
  };
  EXPECT_TRUE(Eventually([&] { return runs_in_events() == newest; }))
      << utils::ReadFile(dir / "debug_events.jsonl").value_or("(no events file)");
  EXPECT_TRUE(Eventually([&] { return runs_in_step_files() == newest; }))
      << runs_in_step_files().size() << " runs keep their step files";
}

// A run an earlier process left open, which no extension ever
// acknowledged, is failed by the reconciler's first pass as ended by the
// restart: the run's error says so.
TEST_F(ProgramTest, ReconcilerFailsALostRun) {
  Prepare();
  auto old = utils::Time::Now().AddNanos(-600'000'000'000LL);
  ASSERT_TRUE(db::Run([&](db::Conn& c) -> utils::Result<int> {
    return c.Exec(
        "INSERT INTO task_executions (run_id, task_id, client_id, type, status, start_time, created_at, updated_at) "
        "VALUES (?, ?, '', 'task', 'running', ?, ?, ?)",
        std::string("lost-run"), std::string("t-lost"), old, old, old);
  }));
  Start();
  EXPECT_TRUE(Eventually([&] { return ExecutionStatus("lost-run") == "failed"; }, std::chrono::seconds(45)))
      << ExecutionStatus("lost-run");
  auto error = db::Run([](db::Conn& c) -> utils::Result<std::string> {
    db::Stmt st = c.Prepare("SELECT error FROM task_executions WHERE run_id = 'lost-run'");
    return st.Step() ? db::Text(st.Col(0)) : std::string();
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "ended by a restart of the program");
}

}  // namespace
}  // namespace integration
