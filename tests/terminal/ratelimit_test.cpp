/*
 * Checks the token bucket, the connection counter and the per-address buckets against worked
 * numbers. Two of the tests pass in a clock they move by hand, so refills are exact and nothing
 * has to sleep. The last test uses real threads, with a refill rate of zero so that the time it
 * takes cannot change its count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "terminal/ratelimit/limiter.h"

namespace {

using namespace std::chrono_literals;
using ratelimit::Clock;

struct FakeClock {
  Clock::time_point now = Clock::now();
  ratelimit::NowFunc Func() {
    // Captures this, so the FakeClock has to outlive the limiter that holds the function.
    return [this] { return now; };
  }
};

TEST(LimiterTest, BucketRefillsAtItsRate) {
  FakeClock clock;
  ratelimit::Limiter bucket(10'240, 20'480, clock.Func());
  EXPECT_TRUE(bucket.Allow(20'480));
  EXPECT_FALSE(bucket.Allow(1));
  // 0.5 s at 10,240 per second refills 5,120: one more is refused, and exactly that many empties
  // the bucket again.
  clock.now += 500ms;
  EXPECT_FALSE(bucket.Allow(5'121));  // a refused request takes nothing
  EXPECT_TRUE(bucket.Allow(5'120));
  clock.now += 1s;
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 10'240);
  clock.now += 1h;
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 20'480);
  EXPECT_FALSE(bucket.Allow(20'481));  // more than the burst never passes
}

TEST(LimiterTest, ConnectionCeilings) {
  ratelimit::ConnectionLimiter per_ip(2, 10);
  EXPECT_TRUE(per_ip.TryAcquire("a"));
  EXPECT_TRUE(per_ip.TryAcquire("a"));
  EXPECT_FALSE(per_ip.TryAcquire("a"));
  EXPECT_TRUE(per_ip.TryAcquire("b"));

  ratelimit::ConnectionLimiter total(10, 2);
  EXPECT_TRUE(total.TryAcquire("a"));
  EXPECT_TRUE(total.TryAcquire("b"));
  EXPECT_FALSE(total.TryAcquire("c"));
  total.Release("nobody");  // no entry: nothing changes
  EXPECT_EQ(total.Total(), 2);
  total.Release("a");
  total.Release("a");  // the entry went with the last connection
  EXPECT_EQ(total.Total(), 1);
  EXPECT_TRUE(total.TryAcquire("c"));
}

TEST(LimiterTest, PerAddressBucketsAndCleanup) {
  FakeClock clock;
  ratelimit::IPRateLimiter limiter(10'240, 20'480, 1h, clock.Func());
  EXPECT_TRUE(limiter.Allow("1.1.1.1", 20'480));
  EXPECT_FALSE(limiter.Allow("1.1.1.1", 1));
  EXPECT_TRUE(limiter.Allow("2.2.2.2", 20'480));  // its own bucket
  clock.now += 1s;
  limiter.Cleanup();
  EXPECT_EQ(limiter.Size(), 2u);  // half full: kept
  // After two seconds the bucket is back at 20,480. Dropping a full bucket loses nothing, since a
  // new one starts full.
  clock.now += 1s;
  limiter.Cleanup();
  EXPECT_EQ(limiter.Size(), 0u);
  EXPECT_TRUE(limiter.Allow("1.1.1.1", 20'480));  // a new full bucket
}

TEST(LimiterTest, ConcurrentFirstUseSharesOneBucket) {
  ratelimit::IPRateLimiter limiter(0, 20'480, 1h);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  // 20,480 tokens cover two requests of 10,240. A second bucket made in a race would grant more.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { granted += limiter.Allow("9.9.9.9", 10'240) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 2);
  EXPECT_EQ(limiter.Size(), 1u);
}

}  // namespace
