// Task storage and run-log intake on a file database, run by hand:
//   ninja -C <build> store_bench && <build>/bench/store_bench [tasks] [reports]
// Works in a temporary configuration folder with the real facade (documents
// encrypted with a fresh key) and the real task logger fed with the raw
// reports an extension sends. Prints saves and loads per second, the time
// of one load, and step reports per second on one thread.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/eventbus/bus.h"
#include "core/logger/task_logger.h"
#include "core/store/db_service.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using utils::Json;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the whole process (every thread), in seconds.
double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A task as users build them: a page, a few inputs, a loop that scrapes.
std::string TaskDocument(const std::string& id) {
  Json steps = Json::array();
  steps.push_back({{"id", "s0"}, {"action", "openTab"}, {"url", "https://example.com/search"}});
  for (int i = 1; i <= 12; ++i) {
    steps.push_back({{"id", "s" + std::to_string(i)},
                     {"action", i % 3 == 0 ? "click" : "type"},
                     {"selector", "#form > div:nth-child(" + std::to_string(i) + ") input.field"},
                     {"text", "{{state.query}} part " + std::to_string(i)},
                     {"timeout", 5000}});
  }
  steps.push_back({{"id", "loop"},
                   {"action", "loop"},
                   {"selector", ".result-item"},
                   {"steps", Json::array({{{"id", "l1"}, {"action", "scrape"}, {"schema", {{"title", ".title"}}}},
                                          {{"id", "l2"}, {"action", "scrape"}, {"schema", {{"price", ".price"}}}}})}});
  Json doc = {{"schemaVersion", "1.0"},
              {"taskId", id},
              {"title", "Search and collect " + id},
              {"description", "Opens the search page, fills the form and collects every result."},
              {"targetUrl", "https://example.com/"},
              {"settings", {{"timeout", 30000}}},
              {"initialState", {{"query", "laptops"}}},
              {"steps", steps}};
  return utils::DumpJson(doc);
}

long PeakRssKb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int Fail(const std::string& what, const utils::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.What().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int reports = argc > 2 ? std::atoi(argv[2]) : 50000;
  utils::SetLogOutputs({[](std::string_view) {}});

  char tmpl[] = "/tmp/velk-store-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  utils::InitKeyFile(dir);
  if (auto r = db::InitDB(dir / "rpa.db"); !r) return Fail("open database", r.error());

  store::DBService svc;
  std::vector<std::string> ids;
  for (int i = 0; i < tasks; ++i) ids.push_back("task" + std::to_string(i));
  std::vector<std::string> docs;
  for (const auto& id : ids) docs.push_back(TaskDocument(id));

  auto t0 = Clock::now();
  for (const auto& doc : docs)
    if (auto r = svc.SaveTask(doc); !r) return Fail("save", r.error());
  double save_s = Seconds(Clock::now() - t0);

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, tasks - 1);
  const int loads = tasks * 5;
  t0 = Clock::now();
  for (int i = 0; i < loads; ++i)
    if (auto r = svc.GetTask(ids[pick(rng)]); !r) return Fail("load", r.error());
  double load_s = Seconds(Clock::now() - t0);

  // Step reports: a handful of runs open, each step started and completed.
  eventbus::EventBus bus;
  logger::TaskLogger logger(db::Handle(), &bus);
  const int runs = 10;
  for (int r = 0; r < runs; ++r) {
    Json status = {{"type", "task_status"},
                   {"taskId", ids[r % tasks]},
                   {"runId", "run-" + std::to_string(r)},
                   {"status", "running"}};
    logger.ProcessLogNoEmit("client-1", utils::DumpJson(status));
  }
  std::vector<std::string> messages;
  for (int i = 0; i < 2 * runs * 20; ++i) {
    Json m = {{"type", i % 2 ? "task_step_complete" : "task_step_start"},
              {"taskId", ids[(i / 2) % runs % tasks]},
              {"runId", "run-" + std::to_string((i / 2) % runs)},
              {"stepId", "s" + std::to_string(i % 20)},
              {"status", i % 2 ? "completed" : "running"},
              {"timestamp", 1735000000000 + i}};
    if (i % 4 == 3) {
      m["outputVar"] = "title";
      m["outputValue"] = "A result title of moderate length";
    }
    messages.push_back(utils::DumpJson(m));
  }
  bus.WaitIdle();
  double cpu0 = CpuSeconds();
  t0 = Clock::now();
  for (int i = 0; i < reports; ++i) logger.ProcessLogNoEmit("client-1", messages[i % messages.size()]);
  logger.Flush();  // counted until the last row is stored
  double report_s = Seconds(Clock::now() - t0);
  double report_cpu = CpuSeconds() - cpu0;

  auto rows = db::Run([](db::Conn& c) -> utils::Result<int64_t> {
    return c.QueryInt("SELECT COUNT(*) FROM task_logs WHERE content LIKE 'task_step_%'").value_or(0);
  });
  std::printf("tasks saved:   %d in %.3f s = %.0f saves/s\n", tasks, save_s, tasks / save_s);
  std::printf("tasks loaded:  %d in %.3f s = %.0f loads/s (%.1f us per load)\n", loads, load_s, loads / load_s,
              load_s / loads * 1e6);
  std::printf("step reports:  %d in %.3f s = %.0f reports/s (%lld rows written), %.2f cores busy\n", reports, report_s,
              reports / report_s, static_cast<long long>(rows ? *rows : -1), report_cpu / report_s);
  std::printf("peak memory:   %ld KiB\n", PeakRssKb());
  std::filesystem::remove_all(dir);
  return 0;
}
