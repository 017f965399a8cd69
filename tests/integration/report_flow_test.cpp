/*
 * Sends 4000 step reports through one extension connection and follows them to two ends, the UI
 * socket and the task_logs table, checking count and order at both. Meanwhile a sampler thread
 * records the program's highest thread count, and the machine's latest thread id is read before
 * and after. The baselines must be taken after start-up work has ended and before the first
 * report, or other threads would blur the comparison.
 */
#include <atomic>
#include <thread>

#include "core/db/database.h"
#include "integration/program_fixture.h"
#include "support/proc_stats.h"
#include "support/test_extension.h"
#include "utils/format.h"

namespace integration {
namespace {

using utils::Json;

// A burst of step reports from one extension reaches the UI and the
// database complete and in the order sent, and the program meets it with
// the threads it already has rather than one per message.
TEST_F(ProgramTest, ABurstOfReportsArrivesInOrderOnAFixedSetOfThreads) {
  constexpr int kReports = 4000;
  Json step = {{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}};
  SaveTask(Json{{"taskId", "t-burst"}, {"title", "Burst"}, {"steps", Json::array({step})}});
  Start();
  pid_t child = -1;
  // pid() is the supervisor; the threads to be counted are in its child.
  ASSERT_TRUE(Eventually([&] { return (child = testsupport::FirstChild(pid())) > 0; }));

  testsupport::WSTestClient ui;
  ASSERT_TRUE(ConnectUI(ui, plugin_token()));
  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext));
  ASSERT_EQ(Post("/api/tasks/send", R"({"taskId":"t-burst","debug":false})").status, 200);
  auto task = ext.WaitTask();
  ASSERT_TRUE(task);
  const std::string run = task->value("runId", "");
  ASSERT_TRUE(ext.Status(*task, "running"));
  ASSERT_TRUE(OwnMCPServersRegistered());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t threads_before = testsupport::ReadProcStats(child).threads;
  const int64_t ids_before = testsupport::LastTaskId();
  const auto burst_start = std::chrono::steady_clock::now();

  // Shared with the sampler thread, hence atomic; only the sampler writes the peak, so its
  // separate read and write cannot lose a value.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> threads_peak{0};
  std::thread sampler([&] {
    while (!stop) {
      threads_peak = std::max<int64_t>(threads_peak, testsupport::ReadProcStats(child).threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The step id carries the position, s0 to s3999, which lets both ends prove their order; even
  // reports start a step, odd ones complete one.
  for (int i = 0; i < kReports; ++i)
    ASSERT_TRUE(ext.client().Send(
        utils::Format(R"({"type":"%s","taskId":"t-burst","runId":"%s","stepId":"s%d","status":"running"})",
                      i % 2 == 0 ? "task_step_start" : "task_step_complete", run, i)));

  std::vector<int> seen;
  // Other messages and updates without a step id are skipped; ten seconds of silence end the loop,
  // and the size check below reports what is missing.
  while (static_cast<int>(seen.size()) < kReports) {
    auto m = ui.Receive(std::chrono::seconds(10));
    if (!m) break;
    auto j = utils::ParseJson(*m);
    if (!j || j->value("type", "") != "step-update") continue;
    const std::string id = (*j)["payload"].value("stepId", "");
    if (!id.empty()) seen.push_back(std::stoi(id.substr(1)));
  }
  std::vector<std::string> stored;
  EXPECT_TRUE(Eventually([&] {
    auto r = db::Run([&](db::Conn& c) -> utils::Result<std::vector<std::string>> {
      // The row id gives the order of insertion, which is the order under test.
      db::Stmt st = c.Prepare("SELECT step_id FROM task_logs WHERE run_id = ? AND step_id != '' ORDER BY id");
      st.Bind(run);
      std::vector<std::string> out;
      while (st.Step()) out.push_back(db::Text(st.Col(0)));
      return out;
    });
    // A failed read counts as no rows, so the next poll tries again.
    stored = r ? *r : std::vector<std::string>{};
    return static_cast<int>(stored.size()) >= kReports;
  }));
  // Sampling every 5 ms can miss a thread that lives shorter than that; the ids used up still show
  // it.
  const int64_t ids_spent = testsupport::LastTaskId() - ids_before;
  stop = true;
  sampler.join();
  // What the rest of the machine spends in as long, for comparison.
  const int64_t quiet_before = testsupport::LastTaskId();
  // Sleeps as long as the burst and its checks took, so both counts cover about the same time.
  std::this_thread::sleep_for(std::chrono::steady_clock::now() - burst_start);
  const int64_t others = testsupport::LastTaskId() - quiet_before;

  // The sizes are asserted first because the loop below indexes both lists up to kReports.
  ASSERT_EQ(static_cast<int>(seen.size()), kReports);
  ASSERT_EQ(static_cast<int>(stored.size()), kReports);
  for (int i = 0; i < kReports; ++i) {
    ASSERT_EQ(seen[i], i) << "UI, position " << i;
    ASSERT_EQ(stored[i], "s" + std::to_string(i)) << "database, position " << i;
  }
  // A few workers may start on first use; a thread per message would add
  // thousands, however short-lived.
  EXPECT_LE(threads_peak.load(), threads_before + 12) << "threads before: " << threads_before;
  // If the machine spends 50 ids in the quiet span, the limit is 150 + 1000 = 1150, far below the
  // 4000 that one thread per report would use.
  EXPECT_LT(ids_spent, 3 * others + kReports / 4)
      << "thread ids spent on the machine during the burst; " << others << " in as long without it";
}

}  // namespace
}  // namespace integration
