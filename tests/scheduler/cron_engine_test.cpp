#include "scheduler/cron_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "utils/format.h"
#include "utils/time.h"

namespace schedtest {
namespace {

using namespace std::chrono_literals;
using scheduler::CronEngine;

using testsupport::Eventually;

TEST(CronEngineTest, FiresEverySecondUntilRemoved) {
  CronEngine engine;
  std::atomic<int> fired{0};
  auto id = engine.AddFunc("*/1 * * * * *", "tick", [&] { ++fired; });
  ASSERT_TRUE(id) << id.error().What();
  // Registered before Start: waits for it.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(fired.load(), 0);

  engine.Start();
  ASSERT_TRUE(Eventually([&] { return fired.load() >= 2; }, 3500ms));
  engine.Remove(*id);
  const int at_remove = fired.load();
  std::this_thread::sleep_for(1300ms);
  EXPECT_LE(fired.load(), at_remove + 1);  // at most one firing already under way
  EXPECT_TRUE(engine.Entries().empty());
}

size_t ThreadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Ten thousand saved runs due in the same second: each runs once, on no
// more threads than the pool's bound.
TEST(CronEngineTest, ManyRunsDueAtOnceShareTheBoundedPool) {
  constexpr int kRuns = 10000;
  CronEngine engine;
  // Once a year, at a second shortly after the start.
  const auto due = utils::Time::Now().AddNanos(3'000'000'000LL).ToCivil();
  const std::string spec = utils::Format("%d %d %d %d %d *", due.second, due.minute, due.hour, due.day, due.month);
  std::vector<std::atomic<int>> ran(kRuns);
  std::atomic<int> total{0};
  std::atomic<size_t> most{0};
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(engine.AddFunc(spec, "run " + std::to_string(i), [&, i] {
      ++ran[i];
      const size_t now = ThreadsNow();
      size_t seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(100us);
      ++total;
    }));
  }
  const size_t before = ThreadsNow();
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(Eventually([&] { return total.load() == kRuns; }, 20s)) << total.load() << " of " << kRuns << " ran";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(total.load(), kRuns);
  for (int i = 0; i < kRuns; ++i) ASSERT_EQ(ran[i].load(), 1) << "run " << i;
  // The clock's own thread and the workers.
  EXPECT_LE(most.load(), before + 1 + CronEngine::kWorkers);
  RecordProperty("most_threads", static_cast<int>(most.load()));
  RecordProperty("threads_before", static_cast<int>(before));
  engine.Stop();
}

// Firings that fall due together are handed over in due order: with one
// worker they run in exactly that order.
TEST(CronEngineTest, FiringsRunInDueOrder) {
  CronEngine engine(1);
  const auto due = utils::Time::Now().AddNanos(3'000'000'000LL).ToCivil();
  const std::string spec = utils::Format("%d %d %d %d %d *", due.second, due.minute, due.hour, due.day, due.month);
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(engine.AddFunc(spec, "run", [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return order.size() == 50;
      },
      5s));
  std::lock_guard lock(mu);
  EXPECT_TRUE(std::ranges::is_sorted(order));
}

TEST(CronEngineTest, RefusesBadExpressionsWithoutRegistering) {
  CronEngine engine;
  for (const char* spec : {"", "0 */5 * * *", "61 * * * * *", "@every", "@sometimes", "* * * * * * *"}) {
    EXPECT_FALSE(engine.AddFunc(spec, "bad", [] {})) << spec;
  }
  EXPECT_TRUE(engine.Entries().empty());
}

TEST(CronEngineTest, StopIsPromptIdempotentAndFinal) {
  CronEngine engine;
  std::atomic<int> fired{0};
  std::atomic<bool> release{false};
  // A job far slower than its interval, still busy when Stop comes.
  ASSERT_TRUE(engine.AddFunc("* * * * * *", "slow", [&] {
    ++fired;
    while (!release) std::this_thread::sleep_for(5ms);
  }));
  std::atomic<int> quick{0};
  ASSERT_TRUE(engine.AddFunc("* * * * * *", "quick", [&] { ++quick; }));

  engine.Start();
  engine.Start();
  ASSERT_TRUE(Eventually([&] { return fired.load() >= 1 && quick.load() >= 1; }, 2500ms));

  const auto t0 = std::chrono::steady_clock::now();
  engine.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  engine.Stop();
  engine.Start();  // no restart

  std::this_thread::sleep_for(100ms);  // a firing that began before Stop may still land
  const int quick_at_stop = quick.load(), slow_at_stop = fired.load();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(quick.load(), quick_at_stop);
  EXPECT_EQ(fired.load(), slow_at_stop);
  release = true;
}

// A job that outlasts its interval: each firing runs beside the ones still
// busy, none skipped or queued.
TEST(CronEngineTest, OverlappingFiringsRunSideBySide) {
  CronEngine engine;
  std::atomic<int> running{0}, most{0}, started{0};
  ASSERT_TRUE(engine.AddFunc("* * * * * *", "slow", [&] {
    ++started;
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(2200ms);
    --running;
  }));
  engine.Start();
  std::this_thread::sleep_for(4500ms);
  engine.Stop();
  EXPECT_GE(most.load(), 2);
  EXPECT_GE(started.load(), 3);  // one a second
}

TEST(CronEngineTest, ThrowingJobDoesNotStopTheClock) {
  CronEngine engine;
  std::atomic<int> fired{0};
  ASSERT_TRUE(engine.AddFunc("* * * * * *", "throws", [&] {
    ++fired;
    throw std::runtime_error("boom");
  }));
  engine.Start();
  EXPECT_TRUE(Eventually([&] { return fired.load() >= 2; }, 3500ms));
}

}  // namespace
}  // namespace schedtest
