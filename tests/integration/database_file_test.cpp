// rpa.db as the user meets it: after a quit the file alone is a backup; a
// start that can't use it (or its settings, or its ports) ends with a
// failure status and says what to do; damage found while running reaches
// the caller as an error, never as an empty History.
#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/db/database.h"
#include "core/store/db_service.h"
#include "integration/program_fixture.h"
#include "support/temp_dir.h"
#include "support/test_extension.h"
#include "utils/fs.h"

namespace integration {
namespace {

namespace fs = std::filesystem;
using utils::Json;

Json OneStepTask(const std::string& id) {
  return Json{{"taskId", id},
              {"title", "Task " + id},
              {"steps", Json::array({{{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}}})}};
}

// The counts of the tables a user would miss, read from `path`.
std::map<std::string, int64_t> TableCounts(const fs::path& path) {
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  std::map<std::string, int64_t> out;
  for (const char* table : {"tasks", "task_executions", "task_logs", "workflows", "workflow_executions"})
    out[table] = raw.execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt64();
  return out;
}

int64_t TableRootPage(const fs::path& path, const std::string& table) {
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  SQLite::Statement s(raw, "SELECT rootpage FROM sqlite_schema WHERE name = ?");
  s.bind(1, table);
  return s.executeStep() ? s.getColumn(0).getInt64() : 0;
}

void ScribblePage(const fs::path& path, int64_t page) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string noise(4096, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  ASSERT_EQ(::pwrite(fd, noise.data(), noise.size(), (page - 1) * 4096), 4096);
  ::close(fd);
}

class DatabaseFileTest : public ProgramTest {
 protected:
  // Tasks saved through the API and runs reported by an extension, as a
  // user's day leaves them.
  void SaveAndRun(int tasks, int runs) {
    for (int i = 0; i < tasks; ++i) {
      Json saved =
          PostJson("/api/v1/task/SaveTask", {{"jsonContent", utils::DumpJson(OneStepTask("t" + std::to_string(i)))}});
      ASSERT_TRUE(saved.value("success", false)) << saved;
    }
    if (!ext_connected_) {
      ASSERT_TRUE(ext_connected_ = ConnectExtension(ext));
    }
    for (int i = 0; i < runs; ++i) {
      Json started = PostJson("/api/v1/task/RunTask", {{"taskId", "t0"}});
      ASSERT_TRUE(started.value("success", false)) << started;
      auto task = ext.WaitTask();
      ASSERT_TRUE(task);
      ASSERT_TRUE(ext.Status(*task, "running"));
      for (int s = 0; s < 5; ++s) ASSERT_TRUE(ext.StepComplete(*task, "s" + std::to_string(s)));
      ASSERT_TRUE(ext.Status(*task, "completed"));
    }
    ASSERT_TRUE(Eventually([&] {
      Json page = PostJson("/api/v1/task/GetTaskExecutions", {{"taskId", "t0"}, {"page", 1}, {"page_size", 100}});
      int completed = 0;
      for (const auto& row : page["data"].value("executions", Json::array()))
        completed += row.value("Status", "") == "completed";
      return completed == runs;
    }));
  }
  std::string Logs() const { return ProgramLog() + utils::ReadFile(cfg() / "app.log").value_or(""); }

  testsupport::TestExtension ext;
  bool ext_connected_ = false;
};

// What a backup of the one file keeps: every table and row the program
// holds, however the quit came.
TEST_F(DatabaseFileTest, AfterAQuitTheFileAloneHoldsEveryRow) {
  Start();
  SaveAndRun(30, 12);
  Stop();
  const auto live = TableCounts(cfg() / "rpa.db");  // through the file and whatever log it still has
  EXPECT_EQ(live.at("tasks"), 30);
  EXPECT_EQ(live.at("task_executions"), 12);
  EXPECT_GE(live.at("task_logs"), 12 * 5);

  std::error_code ec;
  EXPECT_EQ(fs::exists(cfg() / "rpa.db-wal", ec) ? fs::file_size(cfg() / "rpa.db-wal", ec) : 0u, 0u)
      << "rows were left in the write-ahead log";
  testsupport::TempDir backup;
  fs::copy_file(cfg() / "rpa.db", backup / "rpa.db");
  EXPECT_EQ(TableCounts(backup / "rpa.db"), live);
}

// Each start that can't happen ends the program with a failure status and
// a message naming the file, field or port and what to do; the user's
// files stay as they were.
TEST_F(DatabaseFileTest, ARefusedStartFailsAndSaysWhatToDo) {
  Prepare();
  const fs::path config = cfg() / "config.json", database = cfg() / "rpa.db";
  const std::string settings = utils::ReadFile(config).value_or("");
  std::unique_ptr<SQLite::Database> holder;
  int port = -1;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> said;
    fs::path untouched;
    // Said once on the program's output and once in app.log.
    std::string said_once = "";
  };
  const Case cases[] = {
      {"settings that are not an object",
       [&] { ASSERT_TRUE(utils::WriteFile(config, "[]", 0600)); },
       {config.string(), "fixed or removed"},
       config},
      {"a port another program holds",
       [&] {
         port = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         // A connection of an earlier start may still linger on the port.
         const int on = 1;
         ASSERT_EQ(::setsockopt(port, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_port = htons(6869);
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         ASSERT_EQ(::bind(port, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
         ASSERT_EQ(::listen(port, 4), 0);
       },
       {},
       {},
       "port 6869 is held by integration_tests (pid " + std::to_string(::getpid()) + ")"},
      {"a database another program holds",
       [&] {
         holder = std::make_unique<SQLite::Database>(database, SQLite::OPEN_READWRITE);
         holder->exec("BEGIN IMMEDIATE");
       },
       {database.string(), "close the other program"},
       {}},
      {"a damaged database",
       [&] {
         // Our own connection first moves every page into the file.
         ASSERT_TRUE(db::CloseDB(std::chrono::seconds(1)));
         ScribblePage(database, TableRootPage(database, "tasks"));
       },
       {database.string(), "move it aside to start empty"},
       database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    if (HasFatalFailure()) return;
    const std::string before = c.untouched.empty() ? "" : utils::ReadFile(c.untouched).value_or("");
    const std::string logged_before = utils::ReadFile(cfg() / "app.log").value_or("");
    ASSERT_TRUE(StartAndAwaitEnd(std::chrono::seconds(30))) << Logs();
    EXPECT_EQ(exit_status(), 78) << "a start that didn't happen";
    // What a terminal shows: the program's own output.
    const std::string said = ProgramLog();
    for (const auto& text : c.said) EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << said;
    if (!c.said_once.empty()) {
      const std::string logged = utils::ReadFile(cfg() / "app.log").value_or("").substr(logged_before.size());
      auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find(c.said_once); at != std::string::npos; at = text.find(c.said_once, at + 1)) ++n;
        return n;
      };
      EXPECT_EQ(count(said), 1u) << said;
      EXPECT_EQ(count(logged), 1u) << logged;
    }
    if (!c.untouched.empty()) {
      EXPECT_EQ(utils::ReadFile(c.untouched).value_or(""), before) << "the file was written";
    }
    ASSERT_TRUE(utils::WriteFile(config, settings, 0600));
    holder.reset();
    if (port >= 0) ::close(port);
    port = -1;
  }
}

// Damage that comes while the program runs (a failing disk, another tool
// writing into the file) is an error on every History route, not a History
// that reads empty.
TEST_F(DatabaseFileTest, DamageFoundWhileRunningIsAnErrorNotAnEmptyHistory) {
  SaveTask(OneStepTask("t0"));
  store::DBService store;
  ASSERT_TRUE(store.SaveWorkflow(utils::DumpJson(OneTaskWorkflow("wf-h", "t0"))));
  Start();
  SaveAndRun(0, 2);
  std::string run_id;
  {
    Json page = PostJson("/api/v1/task/GetTaskExecutions", {{"taskId", "t0"}, {"page", 1}, {"page_size", 10}});
    ASSERT_FALSE(page["data"]["executions"].empty()) << page;
    run_id = page["data"]["executions"][0].value("RunID", "");
  }
  Json ran = PostJson("/api/v1/workflow/RunWorkflow", {{"workflowId", "wf-h"}});
  ASSERT_TRUE(ran.value("success", false)) << ran;
  ASSERT_TRUE(Eventually([&] {
    return !Body(Get("/api/v1/workflow-logs/executions?workflowID=wf-h"))["data"]
                .value("executions", Json::array())
                .empty();
  }));

  // Every page in the file, then the history tables' first pages damaged
  // under the program; a commit of ours makes it read them again.
  const fs::path database = cfg() / "rpa.db";
  ASSERT_TRUE(Eventually([&] {
    auto busy = db::Run([](db::Conn& c) -> utils::Result<int64_t> {
      return c.QueryInt("PRAGMA wal_checkpoint(TRUNCATE)").value_or(1);
    });
    return busy && *busy == 0;
  }));
  for (const char* table : {"task_executions", "task_logs", "workflow_executions", "workflow_node_executions"})
    ScribblePage(database, TableRootPage(database, table));
  ASSERT_TRUE(db::Run([](db::Conn& c) -> utils::Result<void> {
    c.Exec("PRAGMA user_version = 7");
    return {};
  }));

  struct Route {
    std::string name;
    std::function<utils::HttpResponse()> call;
  };
  const Route routes[] = {
      {"task runs",
       [&] { return Post("/api/v1/task/GetTaskExecutions", R"({"taskId":"t0","page":1,"page_size":20})"); }},
      {"all runs", [&] { return Post("/api/v1/task/GetTaskExecutions", R"({"page":1,"page_size":20})"); }},
      {"a run's log",
       [&] {
         return Post("/api/v1/task/GetTaskLogs",
                     utils::DumpJson(Json{{"runId", run_id}, {"page", 1}, {"page_size", 20}}));
       }},
      {"a run's new lines",
       [&] {
         return Post("/api/v1/task/GetTaskLogsSince", utils::DumpJson(Json{{"runId", run_id}, {"lastLogId", 0}}));
       }},
      {"workflow runs", [&] { return Get("/api/v1/workflow-logs/executions?workflowID=wf-h"); }},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    Json answer = Body(r.call());
    EXPECT_FALSE(answer.value("success", true)) << answer;
    EXPECT_NE(answer.value("error", ""), "") << answer;
  }
}

}  // namespace
}  // namespace integration
