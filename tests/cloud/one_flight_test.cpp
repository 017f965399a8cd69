#include "cloud/one_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A leader that throws must not strand the callers waiting on its key:
// they get the same exception, and the key runs anew afterwards.
TEST(OneFlight, AThrowingCallReleasesItsWaitersAndItsKey) {
  // Held by the threads too: a waiter left blocked by a fault must not
  // outlive what it points at, and the test fails instead of hanging.
  struct Shared {
    cloud::OneFlight<int> flight;
    std::promise<void> entered, release;
    std::shared_future<void> gate{release.get_future().share()};
    std::promise<bool> leader_threw, waiter_threw;
    std::atomic<int> runs{0};
  };
  auto s = std::make_shared<Shared>();
  auto entered = s->entered.get_future();
  auto leader = s->leader_threw.get_future();
  auto waiter = s->waiter_threw.get_future();
  std::thread([s] {
    try {
      s->flight.Do("k", [&]() -> int {
        ++s->runs;
        s->entered.set_value();
        s->gate.wait();
        throw std::runtime_error("cloud went away");
      });
      s->leader_threw.set_value(false);
    } catch (const std::runtime_error&) {
      s->leader_threw.set_value(true);
    }
  }).detach();
  ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
  std::thread([s] {
    try {
      s->flight.Do("k", [&] { return ++s->runs, 7; });
      s->waiter_threw.set_value(false);
    } catch (const std::runtime_error&) {
      s->waiter_threw.set_value(true);
    }
  }).detach();
  // The waiter is parked on the leader's call before it fails.
  for (int i = 0; i < 5000 && s->flight.Waiters("k") == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s->flight.Waiters("k"), 1u);
  s->release.set_value();
  ASSERT_EQ(leader.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(leader.get());
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "the waiter was left blocked";
  EXPECT_TRUE(waiter.get()) << "the waiter did not get the leader's exception";
  EXPECT_EQ(s->runs, 1);
  EXPECT_EQ(s->flight.Waiters("k"), 0u);
  EXPECT_EQ(s->flight.Do("k", [] { return 3; }), 3) << "the key is free again";
}

TEST(OneFlight, KeysOfDifferentPartsNeverMeet) {
  struct Case {
    std::vector<std::string> a, b;
  };
  const Case cases[] = {
      {{"download", "a_b", "c"}, {"download", "a", "b_c"}},
      {{"fetch", "detail", "x"}, {"fetch_detail", "x"}},
      {{"download", "a", ""}, {"download", "a:", ""}},
      {{"download", "1:a", ""}, {"download", "1", "a"}},
  };
  for (const auto& c : cases) {
    auto key = [](const std::vector<std::string>& p) {
      switch (p.size()) {
        case 2:
          return cloud::FlightKey({p[0], p[1]});
        default:
          return cloud::FlightKey({p[0], p[1], p[2]});
      }
    };
    EXPECT_NE(key(c.a), key(c.b)) << c.a[1] << " / " << c.b[1];
  }
}

}  // namespace
