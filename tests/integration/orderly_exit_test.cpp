#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "core/db/database.h"
#include "integration/program_fixture.h"
#include "integration/raw_conn.h"
#include "support/proc_stats.h"
#include "support/temp_dir.h"
#include "support/test_extension.h"
#include "utils/cmdutil/command.h"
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

// A quit signal while a request is still coming in ends the program in
// order: the server waits for it only as long as its share of the exit, so
// every later step runs and the supervisor never has to kill the child.
TEST_F(ProgramTest, AQuitSignalDuringALongRequestEndsInOrder) {
  Start();
  RawConn slow(6868);
  ASSERT_TRUE(
      slow.Send("POST /api/v1/task/GetConnectedClients HTTP/1.1\r\nHost: 127.0.0.1:6868\r\n"
                "Authorization: Bearer " +
                plugin_token() + "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"a\":"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto signalled = std::chrono::steady_clock::now();
  Stop();
  const auto took = std::chrono::steady_clock::now() - signalled;
  RecordProperty("exit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const std::string log = ProgramLog() + utils::ReadFile(cfg() / "app.log").value_or("");
  EXPECT_LT(took, std::chrono::milliseconds(4500)) << log;
  EXPECT_NE(log.find("Every exit step has run"), std::string::npos) << log;
  EXPECT_NE(log.find("Child process ended after the signal (exit status 0)"), std::string::npos) << log;
  EXPECT_EQ(log.find("ending its process tree"), std::string::npos) << "the supervisor killed the child";
}

// What the program starts for the user is the user's: the browser a
// profile opens, and what the system opener starts (a page's browser, a
// file's editor), outlive whichever quit signal ends the program, and work
// under the umask the user started it with, not the program's own.
TEST_F(ProgramTest, WhatItStartsForTheUserOutlivesTheProgram) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  const auto seen = dir / "started";
  // Stands in for the browser and for the opener's handler: says who it is
  // and its umask, then stays until ended.
  const std::string stays = "#!/bin/sh\necho \"$$ $(umask)\" >> '" + seen.string() + "'\nexec sleep 120\n";
  ASSERT_TRUE(utils::WriteFile(dir / "bin" / "chromium", stays, 0700));
  ASSERT_TRUE(utils::WriteFile(dir / "bin" / "handler", stays, 0700));
  // Stands in for xdg-open, which runs the handler and waits for it.
  ASSERT_TRUE(utils::WriteFile(dir / "bin" / "xdg-open",
                               "#!/bin/sh\n'" + (dir / "bin" / "handler").string() + "' \"$1\"\n", 0700));
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  const mode_t user_umask = ::umask(022);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(cmdutil::SignalName(sig));
    std::filesystem::remove(seen);
    Start();
    ASSERT_EQ(Post("/api/v1/browser/open", R"({"name":""})").status, 200);
    EXPECT_EQ(PostJson("/api/v1/system/open", Json{{"path", (dir / "notes.txt").string()}})["success"], true);
    std::vector<std::pair<pid_t, std::string>> started;
    ASSERT_TRUE(Eventually([&] {
      started.clear();
      std::istringstream in(utils::ReadFile(seen).value_or(""));
      pid_t pid;
      for (std::string mask; in >> pid >> mask;) started.emplace_back(pid, mask);
      return started.size() == 2;
    })) << ProgramLog();
    Stop(sig);
    for (const auto& [pid, mask] : started) {
      auto stat = utils::ReadFile("/proc/" + std::to_string(pid) + "/stat");
      EXPECT_TRUE(stat && stat->find(") Z") == std::string::npos) << "process " << pid << " ended with the program";
      EXPECT_EQ(mask, "0022");
      ::kill(pid, SIGKILL);
    }
  }
  ::umask(user_umask);
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace integration
