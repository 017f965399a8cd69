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
  service::OneFlight<int> flight;
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  std::atomic<int> runs{0};
  auto leader = std::async(std::launch::async, [&] {
    return flight.Do("k", [&]() -> int {
      ++runs;
      entered.set_value();
      gate.wait();
      throw std::runtime_error("cloud went away");
    });
  });
  entered.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] { return flight.Do("k", [&] { return ++runs, 7; }); });
  // The waiter has to be parked on the leader's call before it fails.
  std::this_thread::sleep_for(50ms);
  release.set_value();
  EXPECT_THROW(leader.get(), std::runtime_error);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "the waiter was left blocked";
  EXPECT_THROW(waiter.get(), std::runtime_error);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(flight.Do("k", [] { return 3; }), 3) << "the key is free again";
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
        case 2: return service::FlightKey({p[0], p[1]});
        default: return service::FlightKey({p[0], p[1], p[2]});
      }
    };
    EXPECT_NE(key(c.a), key(c.b)) << c.a[1] << " / " << c.b[1];
  }
}

}  // namespace
