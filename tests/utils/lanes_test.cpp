#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "utils/flow_budget.h"
#include "utils/serial_lanes.h"
#include "utils/worker_pool.h"

namespace {

using namespace std::chrono_literals;

// Runs `body` on a thread of its own; a body that hangs fails the test and
// ends the process, since its threads could never be joined.
void WithinSeconds(int seconds, const std::function<void()>& body) {
  std::packaged_task<void()> task(body);
  auto done = task.get_future();
  std::thread t(std::move(task));
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "hung";
    std::_Exit(1);
  }
  t.join();
  done.get();
}

struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void Wait() const { opened.wait(); }
};

// A job on the pool's only worker posts into full lanes, its own among
// them: posting from inside the pool must not wait, or the worker would
// wait for itself.
TEST(SerialLanesTest, PostingFromInsideThePoolNeverWaitsOnAFullLane) {
  WithinSeconds(10, [] {
    utils::WorkerPool pool({.max_active = 1, .max_threads = 1, .keep_threads = true}, {});
    utils::SerialLanes lanes(pool, {.lane_capacity = 2});
    std::vector<std::string> order;  // only the one worker writes it
    lanes.Post("a", [&] {
      for (int i = 0; i < 10; ++i) {
        lanes.Post("b", [&order, i] { order.push_back("b" + std::to_string(i)); });
        lanes.Post("a", [&order, i] { order.push_back("a" + std::to_string(i)); });
      }
    });
    lanes.WaitIdle();
    std::vector<std::string> a, b;
    for (const auto& s : order) (s[0] == 'a' ? a : b).push_back(s);
    ASSERT_EQ(a.size(), 10u);
    ASSERT_EQ(b.size(), 10u);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(a[i], "a" + std::to_string(i));
      EXPECT_EQ(b[i], "b" + std::to_string(i));
    }
  });
}

// A pool whose queue is full still takes a lane's drain: the lane's jobs
// run on the pool's workers later, never on the posting thread, which may
// be a reader or a worker of another kind.
TEST(SerialLanesTest, AFullPoolQueueNeverRunsALaneOnTheCaller) {
  WithinSeconds(10, [] {
    utils::WorkerPool pool({.max_active = 1, .max_threads = 1, .max_queued = 1, .keep_threads = true}, {});
    utils::SerialLanes lanes(pool, {});
    Gate gate;
    std::promise<void> busy;
    ASSERT_TRUE(pool.Submit([&] {
      busy.set_value();
      gate.Wait();
    }));
    busy.get_future().wait();
    ASSERT_TRUE(pool.Submit([] {}));  // fills the queue
    std::atomic<std::thread::id> ran_on{};
    lanes.Post("a", [&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on.load(), std::thread::id());  // not yet, and not here
    gate.open.set_value();
    lanes.WaitIdle();
    EXPECT_NE(ran_on.load(), std::thread::id());
    EXPECT_NE(ran_on.load(), std::this_thread::get_id());
  });
}

// A lane is full at its byte bound as well as its job bound; an empty lane
// takes one job of any size. Push goes past the bound, Post waits for room
// and TryPost refuses.
TEST(SerialLanesTest, LanesAreBoundedInBytes) {
  WithinSeconds(10, [] {
    utils::WorkerPool pool({.max_active = 1, .max_threads = 1, .keep_threads = true}, {});
    utils::SerialLanes lanes(pool, {.lane_capacity = 100, .lane_bytes = 1000});
    Gate gate;
    std::atomic<int> ran{0};
    std::promise<void> started;
    lanes.Post("k", [&] {
      started.set_value();
      gate.Wait();
    });
    started.get_future().wait();  // it holds the worker; the lane is empty behind it
    EXPECT_TRUE(lanes.TryPost(
        "k", [&] { ++ran; }, 5000));  // empty: any size
    EXPECT_FALSE(lanes.TryPost(
        "k", [&] { ++ran; }, 1));
    EXPECT_TRUE(lanes.TryPost(
        "other", [&] { ++ran; }, 900));  // another key has its own bound
    lanes.Push(
        "k", [&] { ++ran; }, 1);
    std::atomic<bool> posted{false};
    std::thread poster([&] {
      lanes.Post(
          "k", [&] { ++ran; }, 10);
      posted = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(posted.load()) << "Post did not wait for room";
    gate.open.set_value();
    poster.join();
    lanes.WaitIdle();
    EXPECT_EQ(ran.load(), 4);
  });
}

// Per key the order given, across batches and with other keys between.
TEST(SerialLanesTest, EachKeyKeepsItsOrder) {
  utils::WorkerPool pool({.max_active = 3, .max_threads = 3, .keep_threads = true}, {});
  utils::SerialLanes lanes(pool, {.lane_capacity = 16, .batch = 4});
  constexpr int kKeys = 4, kJobs = 3000;
  std::vector<std::vector<int>> seen(kKeys);
  std::vector<std::thread> producers;
  for (int k = 0; k < kKeys; ++k)
    producers.emplace_back([&, k] {
      for (int i = 0; i < kJobs; ++i)
        lanes.Post(
            "k" + std::to_string(k), [&seen, k, i] { seen[k].push_back(i); }, 8);
    });
  for (auto& p : producers) p.join();
  lanes.WaitIdle();
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_EQ(seen[k].size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[k][i], i);
  }
}

// A producer over its budget waits until its own jobs are done; the last
// copy of a ticket gives the room back, and another producer is never held.
TEST(FlowBudgetTest, AProducerOverItsBoundWaitsForItsOwnWork) {
  auto mine = utils::FlowBudget::Make(2, 100);
  auto theirs = utils::FlowBudget::Make(2, 100);
  auto t1 = mine->Take(60);
  auto copy = t1;
  auto t2 = mine->Take(30);
  EXPECT_EQ(mine->Jobs(), 2u);
  auto t3 = theirs->Take(100);  // not held by `mine`
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    auto t = mine->Take(20);
    taken = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken.load());
  t1.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken.load()) << "a copy of the ticket was still held";
  copy.reset();
  waiter.join();
  EXPECT_TRUE(taken.load());
  t2.reset();
  EXPECT_EQ(mine->Jobs(), 0u);
  EXPECT_EQ(mine->Bytes(), 0u);
  auto big = mine->Take(1000);  // alone, any size passes
  EXPECT_EQ(mine->Bytes(), 1000u);
}

// A producer that had to wait resumes once a quarter of its jobs came
// back, not at each one, so it isn't woken for every job that ends.
TEST(FlowBudgetTest, AWaitingProducerResumesAfterAQuarterOfItsJobs) {
  auto budget = utils::FlowBudget::Make(8, 1000);
  std::vector<utils::FlowBudget::Ticket> held;
  for (int i = 0; i < 8; ++i) held.push_back(budget->Take(1));
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    auto t = budget->Take(1);
    taken = true;
  });
  EXPECT_TRUE(testsupport::Eventually([&] { return budget->Waiting() == 1; })) << "the waiter never waited";
  held[0].reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken.load()) << "woken by a single job";
  held[1].reset();
  waiter.join();
  EXPECT_TRUE(taken.load());
}

// On a shared cap a producer's first item no longer passes whatever the
// others hold: past the cap it waits while anyone has work in flight, and
// goes alone once none has, so the cap is overdrawn by one item at most and
// the producers never all wait on each other.
TEST(FlowBudgetTest, PastTheSharedCapAFirstItemGoesOnlyAlone) {
  utils::ByteCap cap(100);
  auto a = utils::FlowBudget::Make(4, 1000, &cap);
  auto b = utils::FlowBudget::Make(4, 1000, &cap);
  auto c = utils::FlowBudget::Make(4, 1000, &cap);
  auto held = a->Take(80);
  auto take_later = [](const std::shared_ptr<utils::FlowBudget>& budget, size_t bytes, utils::FlowBudget::Ticket& out) {
    return std::async(std::launch::async, [&out, budget, bytes] { out = budget->Take(bytes); });
  };
  utils::FlowBudget::Ticket big, small;
  auto big_taken = take_later(b, 500, big);  // more than the whole cap
  EXPECT_EQ(big_taken.wait_for(100ms), std::future_status::timeout) << "passed while another had work in flight";
  held.reset();
  ASSERT_EQ(big_taken.wait_for(2s), std::future_status::ready) << "never went on alone";
  EXPECT_EQ(cap.Used(), 500u);
  auto small_taken = take_later(c, 10, small);
  EXPECT_EQ(small_taken.wait_for(100ms), std::future_status::timeout) << "passed the overdrawn cap";
  big.reset();
  ASSERT_EQ(small_taken.wait_for(2s), std::future_status::ready);
  small.reset();
  EXPECT_EQ(cap.Used(), 0u);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Stopping a draining pool while a job runs and others wait for its slot:
// the idle worker waits for the slot instead of spinning.
TEST(WorkerPoolTest, StoppingWithAFullQueueDoesNotSpin) {
  utils::WorkerPool pool({.max_active = 1, .max_threads = 2, .keep_threads = true}, {.drain_on_shutdown = true});
  // A job that waits lets a second worker start; both stay.
  pool.Submit([&] { pool.Blocking([] { std::this_thread::sleep_for(50ms); }); });
  pool.Submit([] {});
  pool.WaitIdle();
  ASSERT_EQ(pool.ThreadCount(), 2u);
  std::atomic<int> ran{0};
  pool.Submit([&] {
    std::this_thread::sleep_for(400ms);
    ++ran;
  });
  pool.Submit([&] { ++ran; });
  std::this_thread::sleep_for(50ms);
  const double before = CpuSeconds();
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_LT(CpuSeconds() - before, 0.15);
}

}  // namespace
