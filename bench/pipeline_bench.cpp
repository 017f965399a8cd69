// The whole road of a run's reports through the real program, run by hand
// (it uses the fixed ports, so under the machine's port lock):
//   ninja -C <build> pipeline_bench velk-agent
//   flock /tmp/velk-ports.lock <build>/bench/pipeline_bench
// A task is dispatched over HTTP to an extension client, which then sends
// REPORTS step reports of that run (task_step_start and task_step_complete
// in turn). Each is stored by the task logger, written to a step file by the
// debug coordinator and forwarded to one UI client. Prints reports per
// second, the program's thread count and resident memory before, during and
// after, the time from a report's send to its forward (p50/p99, flooded and
// paced), the
// dispatch round trip when idle, and the rate of a message type that is
// only forwarded. Then, on the same disk, the bare file work each report
// causes (one step file created and written, one line appended to the
// events file, on one thread) as a floor, and the whole road's rate as a
// share of it.
// VELK_AGENT_BIN runs another build of the program.
// Environment: REPORTS (20000), TRIPS (300), FORWARDS (200000), and a paced
// run of PACED (10000) more reports at PACE (5000) per second.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/db/database.h"
#include "integration/program_fixture.h"
#include "support/proc_stats.h"
#include "support/test_extension.h"
#include "utils/format.h"

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;
using utils::Json;

using bench::EnvInt;
using bench::Percentile;

template <class... A>
int64_t Query(const std::string& sql, const A&... args) {
  auto r = db::Run([&](db::Conn& c) -> utils::Result<int64_t> { return c.QueryInt(sql, args...).value_or(-1); });
  return r ? *r : -1;
}

// Samples the program's threads and memory until stopped.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto s = testsupport::ReadProcStats(pid_);
        {
          std::lock_guard lock(mu_);
          max_threads_ = std::max(max_threads_, s.threads);
          max_rss_ = std::max(max_rss_, s.rss_kib);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t MaxThreads() {
    std::lock_guard lock(mu_);
    return max_threads_;
  }
  int64_t MaxRss() {
    std::lock_guard lock(mu_);
    return max_rss_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int64_t max_threads_ = 0, max_rss_ = 0;
  std::thread thread_;
};

// Counts the lines appended to a file after it was made: each look reads
// only the bytes past the last one, when the size says there are any.
class EventsFollower {
 public:
  explicit EventsFollower(std::filesystem::path p) : path_(std::move(p)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) offset_ = st.st_size;
  }
  ~EventsFollower() {
    if (fd_ >= 0) ::close(fd_);
  }
  size_t NewLines() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || st.st_size <= offset_) return 0;
    if (fd_ < 0 && (fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return 0;
    size_t lines = 0;
    char buf[1 << 16];
    while (offset_ < st.st_size) {
      const ssize_t n = ::pread(fd_, buf, std::min<off_t>(sizeof buf, st.st_size - offset_), offset_);
      if (n <= 0) break;
      lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
      offset_ += n;
    }
    return lines;
  }

 private:
  std::filesystem::path path_;
  off_t offset_ = 0;
  int fd_ = -1;
};

bool WriteWhole(const std::string& path, int flags, const std::string& bytes) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// The file work the program does for each report, done bare on one thread:
// its step file created and written, its line appended to the events file
// (opened, written and closed each time). Returns reports per second.
double FileWorkFloor(const std::filesystem::path& dir, int reports, const std::string& step_text,
                     const std::string& event_line) {
  std::filesystem::create_directories(dir);
  const std::string events = (dir / "debug_events.jsonl").string();
  const auto t0 = Clock::now();
  for (int i = 0; i < reports; ++i) {
    const std::string step = (dir / utils::Format("s%d.floor-run.%06d.md", i / 2, 1 + i % 2)).string();
    if (!WriteWhole(step, O_CREAT | O_TRUNC, step_text) || !WriteWhole(events, O_CREAT | O_APPEND, event_line))
      return 0;
  }
  return reports / std::chrono::duration<double>(Clock::now() - t0).count();
}

void PrintStats(const char* when, const testsupport::ProcStats& s) {
  std::printf("  %-7s threads %3lld, resident %.1f MB\n", when, static_cast<long long>(s.threads),
              static_cast<double>(s.rss_kib) / 1024.0);
}

TEST_F(ProgramTest, PipelineBench) {
  const int reports = EnvInt("REPORTS", 20000);
  const int trips = EnvInt("TRIPS", 300);
  const int forwards = EnvInt("FORWARDS", 200000);
  const int pace = EnvInt("PACE", 5000);
  const int paced_count = EnvInt("PACED", 10000);

  Json step = {{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}};
  SaveTask(Json{{"taskId", "t-bench"}, {"title", "Bench"}, {"steps", Json::array({step})}});
  Start();
  pid_t child = -1;
  ASSERT_TRUE(Eventually([&] { return (child = testsupport::FirstChild(pid())) > 0; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto idle = testsupport::ReadProcStats(child);

  testsupport::WSTestClient ui;
  ASSERT_TRUE(ConnectUI(ui, plugin_token()));
  testsupport::TestExtension ext;
  ASSERT_TRUE(ext.Connect(6868, plugin_token()));
  auto until_ui = [&](const std::function<bool(const Json&)>& match) {
    for (;;) {
      auto m = ui.Receive(std::chrono::seconds(5));
      if (!m) return false;
      auto j = utils::ParseJson(*m);
      if (j && match(*j)) return true;
    }
  };

  // ---- dispatch round trip, idle: HTTP send, the task at the extension,
  // its "running" report forwarded to the UI ----
  std::vector<double> trip_us, delivery_us;
  Json task;
  for (int i = 0; i < trips; ++i) {
    const auto t0 = Clock::now();
    auto sent = Post("/api/tasks/send", R"({"taskId":"t-bench","debug":false})");
    ASSERT_EQ(sent.status, 200) << sent.body;
    auto got = ext.WaitTask();
    ASSERT_TRUE(got);
    const auto t1 = Clock::now();
    task = *got;
    const std::string run = task.value("runId", "");
    ASSERT_TRUE(ext.Status(task, "running"));
    ASSERT_TRUE(until_ui([&](const Json& j) {
      return j.value("type", "") == "step-update" && j["payload"].value("runId", "") == run &&
             j["payload"].value("status", "") == "running";
    }));
    trip_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    delivery_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  const std::string run_id = task.value("runId", "");

  // ---- the road: step reports of one run, numbered from `first`; a pace
  // of 0 sends as fast as the socket takes them ----
  struct Road {
    int forwarded = 0, out_of_order = 0;
    std::vector<double> latency_us;
    Clock::time_point start{}, sent{}, last_forward{};
  };
  auto drive = [&](int first, int count, int pace) {
    Road road;
    std::vector<std::atomic<int64_t>> sent_at(count);
    road.latency_us.reserve(count);
    std::thread reader([&] {
      int expect = first;
      while (road.forwarded < count) {
        auto m = ui.Receive(std::chrono::seconds(5));
        if (!m) return;
        auto j = utils::ParseJson(*m);
        if (!j || j->value("type", "") != "step-update") continue;
        const Json& p = (*j)["payload"];
        if (!p.contains("n")) continue;
        const int n = p["n"].get<int>();
        const auto now = Clock::now();
        if (n != expect) ++road.out_of_order;
        expect = n + 1;
        ++road.forwarded;
        road.last_forward = now;
        road.latency_us.push_back(
            static_cast<double>(now.time_since_epoch().count() - sent_at[n - first].load(std::memory_order_relaxed)) /
            1000.0);
      }
    });
    road.start = Clock::now();
    for (int k = 0; k < count; ++k) {
      const int i = first + k;
      if (pace > 0) std::this_thread::sleep_until(road.start + std::chrono::microseconds(1'000'000LL * k / pace));
      const char* type = i % 2 == 0 ? "task_step_start" : "task_step_complete";
      std::string m = utils::Format(
          R"({"type":"%s","taskId":"t-bench","runId":"%s","stepId":"s%d","status":"%s","n":%d,"timestamp":%d})", type,
          run_id, i / 2, i % 2 == 0 ? "running" : "success", i, 1700000000000 + i);
      sent_at[k].store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      if (!ext.client().Send(std::move(m))) break;
    }
    road.sent = Clock::now();
    reader.join();
    return road;
  };

  const auto run_dir = cfg() / "work" / "data" / "t-bench" / "run";
  const auto events_path = run_dir / "debug_events.jsonl";
  EventsFollower events(events_path);
  Sampler sampler(child);
  const int64_t ids_before = testsupport::LastTaskId();
  // Follows the events file, whose last line is the last report's file
  // work: only what was appended since the last look is read.
  Clock::time_point events_all{};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    size_t seen = 0;
    while (watching) {
      seen += events.NewLines();
      if (seen >= static_cast<size_t>(reports)) {
        events_all = Clock::now();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const std::string count_sql =
      "SELECT COUNT(*) FROM task_logs WHERE run_id = ? AND content IN ('task_step_start', 'task_step_complete')";
  // Follows the rows as they are stored, as the events watcher follows the
  // file: the newest row id is cheap to read, and once enough rows came the
  // run's own rows are counted.
  const std::string newest_sql = "SELECT COALESCE(MAX(id), 0) FROM task_logs";
  const int64_t rows_before = Query(newest_sql);
  Clock::time_point stored_all{};
  int64_t stored = 0;
  std::thread store_watcher([&] {
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < give_up) {
      if (Query(newest_sql) - rows_before >= reports && (stored = Query(count_sql, run_id)) >= reports) {
        stored_all = Clock::now();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    stored = Query(count_sql, run_id);
  });
  Road flood = drive(0, reports, 0);
  const int64_t ids_spent = testsupport::LastTaskId() - ids_before;
  const int forwarded = flood.forwarded, out_of_order = flood.out_of_order;
  const auto t0 = flood.start, sent_all = flood.sent, last_forward = flood.last_forward;
  auto& latency_us = flood.latency_us;
  store_watcher.join();
  Eventually([&] { return events_all != Clock::time_point{}; }, std::chrono::seconds(60));
  watching = false;
  watcher.join();
  sampler.Stop();
  // Rows in the order sent: the n-th row's step is step n/2.
  const int64_t misplaced = Query(
      "SELECT COUNT(*) FROM (SELECT step_id, ROW_NUMBER() OVER (ORDER BY id) - 1 AS k FROM task_logs "
      "WHERE run_id = ? AND content IN ('task_step_start', 'task_step_complete')) WHERE step_id != 's' || (k / 2)",
      run_id);
  size_t step_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(cfg() / "work" / "data" / "t-bench" / "run"))
    if (e.path().filename().string().find("." + run_id + ".") != std::string::npos) ++step_files;

  const double send_s = std::chrono::duration<double>(sent_all - t0).count();
  const double fwd_s = std::chrono::duration<double>(last_forward - t0).count();
  const double store_s = std::chrono::duration<double>(stored_all - t0).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto after = testsupport::ReadProcStats(child);

  // ---- a type the program only forwards ----
  std::atomic<int> fwd_only{0};
  Clock::time_point fwd_last{};
  std::thread counter([&] {
    while (fwd_only < forwards) {
      auto m = ui.Receive(std::chrono::seconds(5));
      if (!m) return;
      if (m->find("\"progress\"") != std::string::npos) {
        ++fwd_only;
        fwd_last = Clock::now();
      }
    }
  });
  const auto f0 = Clock::now();
  for (int i = 0; i < forwards; ++i) ASSERT_TRUE(ext.client().Send(R"({"type":"task_status","status":"progress"})"));
  counter.join();
  const double fwd_only_s = std::chrono::duration<double>(fwd_last - f0).count();
  Road paced = drive(reports, paced_count, pace);

  std::printf("\nwhole road, %d step reports of one run (8 cores)\n", reports);
  std::printf("  sent in %.3f s (%.0f/s)\n", send_s, reports / send_s);
  std::printf("  forwarded %d of %d to the UI in %.3f s: %.0f reports/s, %d out of order\n", forwarded, reports, fwd_s,
              forwarded / fwd_s, out_of_order);
  std::printf("  stored %lld of %d in %.3f s: %.0f reports/s, %lld out of order\n", static_cast<long long>(stored),
              reports, store_s, static_cast<double>(stored) / store_s, static_cast<long long>(misplaced));
  std::printf("  step files of the run: %zu\n", step_files);
  std::printf("  send -> forward: p50 %.0f us, p99 %.0f us, max %.0f us\n", Percentile(latency_us, 0.5),
              Percentile(latency_us, 0.99), Percentile(latency_us, 1.0));
  std::printf("  paced at %d/s: %d of %d forwarded, send -> forward p50 %.0f us, p99 %.0f us\n", pace, paced.forwarded,
              paced_count, Percentile(paced.latency_us, 0.5), Percentile(paced.latency_us, 0.99));
  // The end of the road: every report stored, forwarded and in the files.
  const auto road_end = std::max({stored_all, last_forward, events_all});
  const double road_rate = reports / std::chrono::duration<double>(road_end - t0).count();
  std::string step_text, event_line;
  for (const auto& e : std::filesystem::directory_iterator(run_dir)) {
    if (e.path().extension() == ".md" && step_text.empty()) {
      std::ifstream in(e.path());
      step_text.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  {
    std::ifstream in(run_dir / "debug_events.jsonl");
    std::getline(in, event_line);
    event_line += '\n';
  }
  const double floor_rate =
      FileWorkFloor(cfg() / "work" / "data" / "floor-bench" / "run", reports, step_text, event_line);
  std::printf(
      "  file-work floor on the same disk (one step file of %zu bytes + one events line of %zu bytes per report, "
      "one thread): %.0f reports/s\n",
      step_text.size(), event_line.size(), floor_rate);
  std::printf("  whole road (stored, forwarded and in the files): %.0f reports/s = %.2fx the floor\n", road_rate,
              floor_rate > 0 ? road_rate / floor_rate : 0.0);
  std::printf("program process:\n");
  PrintStats("idle", idle);
  std::printf("  %-7s threads %3lld, resident %.1f MB (peaks)\n", "during",
              static_cast<long long>(sampler.MaxThreads()), static_cast<double>(sampler.MaxRss()) / 1024.0);
  PrintStats("after", after);
  std::printf("  thread ids spent on the machine while the reports were forwarded: %lld\n",
              static_cast<long long>(ids_spent));
  std::printf("dispatch, idle, %d one at a time\n", trips);
  std::printf("  HTTP send -> task at the extension: p50 %.0f us, p99 %.0f us\n", Percentile(delivery_us, 0.5),
              Percentile(delivery_us, 0.99));
  std::printf("  ... -> its report forwarded to the UI: p50 %.0f us, p99 %.0f us\n", Percentile(trip_us, 0.5),
              Percentile(trip_us, 0.99));
  std::printf("forward only: %d of %d in %.3f s: %.0f messages/s\n", fwd_only.load(), forwards, fwd_only_s,
              fwd_only / fwd_only_s);
  EXPECT_EQ(forwarded, reports);
  EXPECT_EQ(stored, reports);
}

}  // namespace
}  // namespace integration
