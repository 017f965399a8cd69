// The task list through the real program, run by hand (it uses the fixed
// ports, so under the machine's port lock):
//   ninja -C <build> task_list_bench velk-agent
//   flock /tmp/velk-ports.lock <build>/bench/task_list_bench
// Stores tasks of 12 steps (every third in a category, every tenth with a
// configuration schema and three runs) and, at each size, times the list
// over HTTP against a plain SQLite read of the same rows (the same columns,
// the category's name and the run count, newest first, every value read
// out) on its own connection, interleaved in the same run. Prints medians
// with their spread and the list's time as a multiple of the plain read.
// VELK_AGENT_BIN runs another build of the program; with VELK_AGENT_BIN_B
// too, each round runs both on the same database, one after the other, and
// the two answers must be the same bytes.
// Environment: SIZES ("100,1000,5000,10000"), ROUNDS (5), CALLS (5 a round).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/db/database.h"
#include "integration/program_fixture.h"
#include "core/store/db_service.h"
#include "utils/format.h"

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;
using utils::Json;

using bench::EnvInt;

std::vector<int> EnvSizes() {
  const char* v = std::getenv("SIZES");
  std::stringstream in(v && *v ? v : "100,1000,5000,10000");
  std::vector<int> out;
  for (std::string part; std::getline(in, part, ',');)
    if (int n = std::atoi(part.c_str()); n > 0) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(const std::vector<double>& v) { return bench::Percentile(v, 0.5); }

std::string Spread(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  return utils::Format("%.1f-%.1f", v.front(), v.back());
}

Json TaskDocument(int i) {
  Json steps = Json::array();
  steps.push_back({{"id", "s0"}, {"action", "openTab"}, {"url", "https://example.com/search"}});
  for (int k = 1; k < 12; ++k)
    steps.push_back({{"id", "s" + std::to_string(k)},
                     {"action", k % 3 == 0 ? "click" : "type"},
                     {"selector", "#form > div:nth-child(" + std::to_string(k) + ") input.field"},
                     {"text", "{{state.query}} part " + std::to_string(k)}});
  Json doc = {{"taskId", utils::Format("bench%05d", i)},
              {"title", utils::Format("Task number %d", i)},
              {"description", "Fills the search form and scrapes the result list"},
              {"schemaVersion", "1.0.0"},
              {"steps", std::move(steps)}};
  if (i % 3 == 0) doc["categoryId"] = 1 + i % 4;
  if (i % 10 == 0) doc["configSchema"] = Json::array({{{"keyPath", "query"}, {"label", "Query"}, {"type", "string"}}});
  return doc;
}

// The same rows as the list, read plainly: what the store costs on its own.
double PlainRead(const std::string& db_path, size_t& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  const auto t0 = Clock::now();
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT t.id, t.task_id, t.title, t.remote_task_id, t.category_id, t.schema_version, "
                     "t.description, t.cron_expression, t.config_schema, t.share_link, t.created_at, t.updated_at, "
                     "c.name, COALESCE(e.n, 0) FROM tasks t "
                     "LEFT JOIN categories c ON c.id = t.category_id AND c.deleted_at IS NULL "
                     "LEFT JOIN (SELECT task_id, COUNT(*) AS n FROM task_executions WHERE deleted_at IS NULL "
                     "GROUP BY task_id) e ON e.task_id = t.task_id "
                     "WHERE t.deleted_at IS NULL ORDER BY t.updated_at DESC, t.id DESC",
                     -1, &s, nullptr);
  size_t bytes = 0;
  rows = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int c = 0; c < 14; ++c) {
      sqlite3_column_text(s, c);
      bytes += static_cast<size_t>(sqlite3_column_bytes(s, c));
    }
    ++rows;
  }
  sqlite3_finalize(s);
  const double ms = Ms(Clock::now() - t0);
  sqlite3_close(db);
  return bytes > 0 ? ms : -1;
}

class TaskListBench : public ProgramTest {
 protected:
  void StoreTasks(int from, int to) {
    Prepare();
    store::DBService db;
    for (int i = from; i < to; ++i) {
      auto r = db.SaveTask(utils::DumpJson(TaskDocument(i)));
      ASSERT_TRUE(r) << r.error().What();
      if (i % 10 != 0) continue;
      auto runs = db::Run([&](db::Conn& c) -> utils::Result<void> {
        for (int k = 0; k < 3; ++k)
          c.Exec(
              "INSERT INTO task_executions (run_id, type, task_id, status, start_time, created_at, updated_at) "
              "VALUES (?, 'task', ?, 'completed', datetime('now'), datetime('now'), datetime('now'))",
              utils::Format("run-%d-%d", i, k), utils::Format("bench%05d", i));
        return {};
      });
      ASSERT_TRUE(runs) << runs.error().What();
    }
  }

  void StoreCategories() {
    Prepare();
    store::DBService db;
    for (int c = 1; c <= 4; ++c) ASSERT_TRUE(db.CreateCategory(utils::Format("Category %d", c)));
  }

  // Times CALLS lists; the answer of the last one in `answer`.
  std::vector<double> List(int calls, std::string& answer) {
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      auto r = Post("/api/v1/task/GetAllTasks", "{}");
      ms.push_back(Ms(Clock::now() - t0));
      EXPECT_EQ(r.status, 200);
      answer = std::move(r.body);
    }
    return ms;
  }
};

TEST_F(TaskListBench, TaskListBench) {
  const std::vector<int> sizes = EnvSizes();
  const int rounds = EnvInt("ROUNDS", 5);
  const int calls = EnvInt("CALLS", 5);
  const char* a_env = std::getenv("VELK_AGENT_BIN");
  const char* b_env = std::getenv("VELK_AGENT_BIN_B");
  std::vector<std::string> builds = {a_env && *a_env ? a_env : VELK_AGENT_PATH};
  if (b_env && *b_env) builds.push_back(b_env);
  const std::string db_path = (cfg() / "rpa.db").string();

  StoreCategories();
  std::printf("task list, tasks of 12 steps: the list over HTTP against a plain SQLite read of the same rows\n");
  std::printf("%8s %6s %10s %18s %18s %12s\n", "tasks", "build", "answer", "list ms (spread)", "plain ms (spread)",
              "list/plain");
  int stored = 0;
  for (int size : sizes) {
    StoreTasks(stored, size);
    stored = size;
    std::vector<std::vector<double>> list_ms(builds.size()), plain_ms(builds.size());
    std::vector<std::string> answers(builds.size());
    for (int round = 0; round < rounds; ++round) {
      for (size_t b = 0; b < builds.size(); ++b) {
        ::setenv("VELK_AGENT_BIN", builds[b].c_str(), 1);
        Start();
        std::string answer;
        List(1, answer);  // warms the program's caches and the page cache
        auto ms = List(calls, answer);
        list_ms[b].insert(list_ms[b].end(), ms.begin(), ms.end());
        for (int i = 0; i < calls; ++i) {
          size_t rows = 0;
          plain_ms[b].push_back(PlainRead(db_path, rows));
          EXPECT_EQ(rows, static_cast<size_t>(size));
        }
        Stop();
        if (round == 0) answers[b] = std::move(answer);
      }
    }
    for (size_t b = 0; b < builds.size(); ++b) {
      const double list = Median(list_ms[b]), plain = Median(plain_ms[b]);
      std::printf("%8d %6s %9.2fM %8.1f %9s %8.2f %9s %11.1fx\n", size, b == 0 ? "A" : "B",
                  static_cast<double>(answers[b].size()) / 1e6, list, Spread(list_ms[b]).c_str(), plain,
                  Spread(plain_ms[b]).c_str(), plain > 0 ? list / plain : 0.0);
    }
    if (builds.size() == 2) {
      EXPECT_TRUE(answers[0] == answers[1]) << "the two builds answer differently at " << size;
    }
  }
  if (builds.size() == 2) std::printf("A: %s\nB: %s\n", builds[0].c_str(), builds[1].c_str());
}

}  // namespace
}  // namespace integration
