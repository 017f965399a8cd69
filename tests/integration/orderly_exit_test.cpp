#include <future>
#include <thread>

#include "core/db/database.h"
#include "integration/program_fixture.h"
#include "support/proc_stats.h"
#include "support/test_extension.h"
#include "utils/format.h"
#include "utils/fs.h"

namespace integration {
namespace {

using utils::Json;

// A quit signal while an extension's reports pour in ends the program in
// order: every report it took in before the signal is stored before the
// program ends. Another connection holds the database's write lock, so the
// rows are certain to be waiting when the signal comes: the program must
// not end until they are in.
TEST_F(ProgramTest, AQuitSignalStoresEveryReportTakenIn) {
  constexpr int kReports = 500;
  Json step = {{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}};
  SaveTask(Json{{"taskId", "t-exit"}, {"title", "Exit"}, {"steps", Json::array({step})}});
  Start();
  pid_t child = -1;
  ASSERT_TRUE(Eventually([&] { return (child = testsupport::FirstChild(pid())) > 0; }));
  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext));
  ASSERT_EQ(Post("/api/tasks/send", R"({"taskId":"t-exit","debug":false})").status, 200);
  auto task = ext.WaitTask();
  ASSERT_TRUE(task);
  const std::string run = task->value("runId", "");
  ASSERT_TRUE(ext.Status(*task, "running"));
  auto count = [&](const char* sql) {
    auto r = db::Run([&](db::Conn& c) -> utils::Result<int64_t> {
      db::Stmt st = c.Prepare(sql);
      st.Bind(run);
      return st.Step() ? st.Col(0).getInt64() : 0;
    });
    return r ? *r : -1;
  };
  ASSERT_TRUE(Eventually([&] { return count("SELECT COUNT(*) FROM task_executions WHERE run_id = ?") == 1; }));

  auto other = db::Database::Open(cfg() / "rpa.db");
  ASSERT_TRUE(other);
  std::promise<void> locked, release;
  std::thread holder([&, released = release.get_future()] {
    (void)(*other)->Transaction([&](db::Conn&) -> utils::Result<void> {
      locked.set_value();
      released.wait();
      return {};
    });
  });
  locked.get_future().wait();

  for (int i = 0; i < kReports; ++i)
    ASSERT_TRUE(ext.client().Send(utils::Format(
        R"({"type":"task_step_complete","taskId":"t-exit","runId":"%s","stepId":"b%d","status":"success"})", run, i)));
  // Answered in the client's turn: every report before it has been taken in.
  ASSERT_TRUE(ext.client().Send(R"({"type":"get_connected_clients","messageId":"after-the-burst"})"));
  bool answered = false;
  while (!answered) {
    auto m = ext.client().Receive(std::chrono::seconds(10));
    if (!m) break;
    auto j = utils::ParseJson(*m);
    answered = j && j->value("messageId", "") == "after-the-burst";
  }
  EXPECT_TRUE(answered);

  ::kill(pid(), SIGTERM);
  EXPECT_TRUE(Eventually(
      [&] { return utils::ReadFile(cfg() / "app.log").value_or("").find("Received signal 15") != std::string::npos; },
      std::chrono::seconds(4)))
      << "the program's child never heard of the signal";
  auto ended = [child] {
    auto stat = utils::ReadFile("/proc/" + std::to_string(child) + "/stat");
    return !stat || stat->find(") Z") != std::string::npos;
  };
  // Well within the supervisor's grace and the store's wait for the lock.
  EXPECT_FALSE(Eventually(ended, std::chrono::milliseconds(1000))) << "the program ended with rows still to store";
  release.set_value();
  holder.join();
  Stop();

  EXPECT_EQ(count("SELECT COUNT(*) FROM task_logs WHERE run_id = ? AND step_id LIKE 'b%'"), kReports);
}

}  // namespace
}  // namespace integration
