#include "scheduler/cron_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/eventually.h"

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

// A system out of threads loses the firing, not the process; the entry
// fires again once threads can be had.
TEST(CronEngineTest, AFiringWithoutAThreadIsLostNotFatal) {
  std::atomic<bool> out_of_threads{true};
  std::atomic<int> refused{0};
  CronEngine engine([&](std::function<void()> body) -> utils::Result<std::thread> {
    if (out_of_threads) {
      ++refused;
      return utils::Fail("cannot start a thread: Resource temporarily unavailable");
    }
    return utils::StartThread("cron-job", std::move(body));
  });
  std::atomic<int> fired{0};
  ASSERT_TRUE(engine.AddFunc("* * * * * *", "tick", [&] { ++fired; }));
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(Eventually([&] { return refused.load() >= 2; }, 3500ms));
  EXPECT_EQ(fired.load(), 0);
  out_of_threads = false;
  EXPECT_TRUE(Eventually([&] { return fired.load() >= 1; }, 2500ms));
  engine.Stop();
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
