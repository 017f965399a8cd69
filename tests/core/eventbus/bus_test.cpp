/*
 * Tests the event bus: publishing to subscribers on pool threads, ordered sequences, and requests
 * that wait for an answer. Callbacks run on other threads, so the tests hold them back with
 * latches, count with atomics, and call WaitIdle before reading what they left behind. For a
 * request, the bus publishes an id with the data, and whoever hears it answers through
 * HandleResponse with that id. A replaced RAND_bytes lets one test make id generation fail.
 */
#include "core/eventbus/bus.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "support/eventually.h"

// A random source that can be made to fail; otherwise the real one. The
// definition takes the place of the crypto library's for this test program.
static std::atomic<bool> g_random_fails{false};
// RTLD_NEXT looks for the next definition after this one, which is the library's own; a plain
// lookup by name could find this function again. The address is looked up once. Returning 0 is how
// RAND_bytes reports failure.
extern "C" int RAND_bytes(unsigned char* buf, int num) {
  using Real = int (*)(unsigned char*, int);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "RAND_bytes"));
  if (g_random_fails) return 0;
  return real(buf, num);
}

using namespace std::chrono_literals;
using eventbus::EventBus;
using eventbus::Response;
using utils::Json;

namespace {

TEST(EventBusTest, PublishRunsEverySubscriberWithoutWaitingForThem) {
  EventBus bus;
  std::latch release(1);
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<Json> seen;
  for (int i = 0; i < 2; ++i) {
    bus.Subscribe("step-update", [&](const Json& p) {
      release.wait();
      // The two callbacks may run at the same time, so the vector needs the lock.
      std::lock_guard lock(mu);
      seen.push_back(p);
      ++calls;
    });
  }
  bus.Subscribe("other", [&](const Json&) { ++calls; });

  bus.Publish("step-update", Json{{"n", 1}});
  // Both callbacks are still blocked, yet Publish has returned.
  EXPECT_EQ(calls.load(), 0);
  // This has to come before WaitIdle, which would otherwise wait for callbacks that are themselves
  // waiting for the latch.
  release.count_down();
  bus.WaitIdle();
  // Two and not three: the subscriber of the other topic was not called.
  ASSERT_EQ(calls.load(), 2);
  for (const auto& p : seen) EXPECT_EQ(p, (Json{{"n", 1}}));
}

TEST(EventBusTest, UnheardPublishIsDroppedAndNotReplayed) {
  EventBus bus;
  bus.Publish("nobody", "lost");
  std::atomic<int> calls{0};
  bus.Subscribe("nobody", [&](const Json&) { ++calls; });
  // Subscribing after the event brings nothing back, even once the bus has had time to deliver.
  bus.WaitIdle();
  EXPECT_EQ(calls.load(), 0);
  bus.Publish("nobody", "kept");
  bus.WaitIdle();
  EXPECT_EQ(calls.load(), 1);
}

TEST(EventBusTest, SameCallbackSubscribedTwiceRunsTwice) {
  EventBus bus;
  std::atomic<int> calls{0};
  // Subscriptions are not compared with each other, so the same callable counts twice.
  auto cb = [&](const Json&) { ++calls; };
  bus.Subscribe("t", cb);
  bus.Subscribe("t", cb);
  bus.Publish("t", nullptr);
  bus.WaitIdle();
  EXPECT_EQ(calls.load(), 2);
}

TEST(EventBusTest, SubscribingFromACallbackTakesEffectOnTheNextPublish) {
  EventBus bus;
  std::atomic<int> late{0};
  std::atomic<bool> added{false};
  bus.Subscribe("t", [&](const Json&) {
    // The exchange lets only the first run subscribe; otherwise the second publish would add yet
    // another subscriber. Subscribe is called here from within a delivery, so it must not wait for
    // that delivery to end.
    if (!added.exchange(true)) bus.Subscribe("t", [&](const Json&) { ++late; });
  });
  bus.Publish("t", 1);
  bus.WaitIdle();
  EXPECT_EQ(late.load(), 0);
  bus.Publish("t", 2);
  bus.WaitIdle();
  EXPECT_EQ(late.load(), 1);
}

TEST(EventBusTest, ThrowingSubscriberDoesNotStopOthers) {
  EventBus bus;
  std::atomic<int> calls{0};
  // An exception leaving a thread's function would end the whole process, so the bus has to catch
  // it around the callback.
  bus.Subscribe("t", [](const Json&) { throw std::runtime_error("boom"); });
  bus.Subscribe("t", [&](const Json&) { ++calls; });
  bus.Publish("t", 1);
  bus.Publish("t", 2);
  bus.WaitIdle();
  EXPECT_EQ(calls.load(), 2);
}

TEST(EventBusTest, BurstOfSlowDeliveriesStaysWithinTheThreadCap) {
  // The queue has room for all 40 deliveries, so none is dropped and the test sees the thread cap
  // alone.
  EventBus bus(eventbus::DeliveryPool::Limits{.max_threads = 4, .max_queued = 1000, .idle_exit = 50ms});
  std::atomic<int> running{0}, peak{0}, done{0};
  bus.Subscribe("slow", [&](const Json&) {
    int now = ++running;
    int p = peak.load();
    // Raises peak to now unless another thread has already set it higher. A failed exchange loads
    // the current value into p, so the loop stops once p is no longer below now.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(5ms);
    --running;
    ++done;
  });
  for (int i = 0; i < 40; ++i) bus.Publish("slow", i);
  bus.WaitIdle();
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(peak.load(), 4);
  EXPECT_GE(peak.load(), 2);  // deliveries do run side by side
}

TEST(EventBusTest, IdleWorkersExitAndNewOnesStartLater) {
  eventbus::DeliveryPool pool({.max_threads = 2, .max_queued = 10, .idle_exit = 20ms});
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  pool.WaitIdle();
  // A worker leaves some time after its 20ms of idleness, so the count is polled rather than read
  // once.
  EXPECT_TRUE(testsupport::Eventually([&] { return pool.ThreadCount() == 0; })) << "the idle worker stayed";
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 2);
  pool.Shutdown();
  // After Shutdown a task is refused through the return value.
  EXPECT_FALSE(pool.Submit([&] { ++done; }));
}

TEST(EventBusTest, FullQueueDropsInsteadOfBlocking) {
  eventbus::DeliveryPool pool({.max_threads = 1, .max_queued = 2, .idle_exit = 1s});
  std::latch started(1), release(1);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.Submit([&] {
    started.count_down();
    release.wait();
    ++done;
  }));
  // The first task must have left the queue before the others come; still queued, it would take up
  // one of the two places.
  started.wait();
  std::vector<bool> accepted;
  for (int i = 0; i < 4; ++i) accepted.push_back(pool.Submit([&] { ++done; }));
  // One task is running and two are waiting, so the third and fourth are turned away at once. With
  // the running one, three finish in the end.
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, false, false}));
  release.count_down();
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 3);
}

// Subscriptions under one sequence see every topic's events in the order
// published, one at a time; a slow one holds up neither the publisher nor
// a plain subscriber nor another sequence.
TEST(EventBusTest, InOrderSubscribersSeeEventsAsPublished) {
  EventBus bus;
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<int> inside{0}, overlap{0};
  auto record = [&](const Json& p) {
    // A count above 1 means that two callbacks of the sequence ran at once. The yield gives such
    // an overlap a better chance to show itself.
    if (++inside > 1) ++overlap;
    std::this_thread::yield();
    {
      std::lock_guard lock(mu);
      seen.push_back(p.get<int>());
    }
    --inside;
  };
  // Both topics feed the one sequence "ui", so the order has to hold across topics and not just
  // within each.
  bus.SubscribeInOrder("a", "ui", record);
  bus.SubscribeInOrder("b", "ui", record);
  std::latch release(1);
  std::atomic<int> plain{0}, other{0};
  bus.SubscribeInOrder("a", "stuck", [&](const Json&) { release.wait(); });
  bus.Subscribe("a", [&](const Json&) { ++plain; });
  bus.SubscribeInOrder("b", "other", [&](const Json&) { ++other; });

  constexpr int kEvents = 2000;
  // Multiples of 3 go to b, 667 of them, and the other 1333 to a. plain hears a and other hears b,
  // so together they reach 2000.
  for (int i = 0; i < kEvents; ++i) bus.Publish(i % 3 ? "a" : "b", i);
  // The stuck sequence holds its events while the rest are all delivered.
  for (int i = 0; i < 500 && (plain + other < kEvents || seen.size() < size_t(kEvents)); ++i)
    std::this_thread::sleep_for(10ms);
  // WaitIdle can't be used before this point, because the stuck sequence isn't idle until the
  // latch is released. The loop above waits about five seconds at most.
  EXPECT_EQ(plain + other, kEvents);
  release.count_down();
  bus.WaitIdle();
  std::vector<int> expected(kEvents);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(overlap.load(), 0);
}

// Publishes the requests to a fake UI that answers through HandleResponse.
struct Answerer {
  EventBus& bus;
  std::vector<Response> answers;
  std::chrono::milliseconds delay{0};
  void Attach(const std::string& topic) {
    // The callback keeps a pointer to this object, so the object must stay in place until the last
    // delivery is done.
    bus.Subscribe(topic, [this](const Json& p) {
      std::string id = p.at("requestId").get<std::string>();
      std::this_thread::sleep_for(delay);
      // The answers go out one after another under the same id, so those after the first arrive
      // when the request may already be settled.
      for (const auto& a : answers) bus.HandleResponse(id, a);
    });
  }
};

TEST(EventBusTest, PublishAndWaitCarriesRequestAndReturnsFirstAnswer) {
  EventBus bus;
  Json got;
  bus.Subscribe("mcp:update_task_step", [&](const Json& p) { got = p; });
  Answerer ui{bus, {Response{false, "", "no editor open", nullptr}, Response{true, "ok", "", nullptr}}};
  ui.Attach("mcp:update_task_step");

  // A refusal comes back as a value with success false; the error side of the result is for
  // requests that got no answer.
  auto r = bus.PublishAndWait("mcp:update_task_step", Json{{"taskId", "t1"}}, 2s);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // A refusal is an answer, and the second answer is dropped.
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error, "no editor open");
  // The recording subscriber runs apart from the one that answers, so got may not be written yet
  // when the request returns.
  bus.WaitIdle();
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got["requestId"].get<std::string>().size(), 36u);
  EXPECT_EQ(got["data"], (Json{{"taskId", "t1"}}));
}

TEST(EventBusTest, PublishAndWaitTimesOutAndIgnoresTheLateAnswer) {
  EventBus bus;
  // Carries the id out of the callback, so that an answer can be sent after the request has given
  // up.
  std::promise<std::string> id_p;
  bus.Subscribe("slow-ui", [&](const Json& p) { id_p.set_value(p["requestId"].get<std::string>()); });
  auto start = std::chrono::steady_clock::now();
  auto r = bus.PublishAndWait("slow-ui", nullptr, 50ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "request timeout after 50ms");
  EXPECT_TRUE(r.error().Is(utils::ErrorKind::kTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // Late answer: nothing waits for it and nothing breaks.
  bus.HandleResponse(id_p.get_future().get(), Response{true, "", "", nullptr});
}

// A broken random source fails the request instead of ending the process.
TEST(EventBusTest, PublishAndWaitReportsAFailingRandomSource) {
  EventBus bus;
  std::atomic<int> heard{0};
  bus.Subscribe("ask-ui", [&](const Json&) { ++heard; });
  g_random_fails = true;
  auto r = bus.PublishAndWait("ask-ui", nullptr, 50ms);
  // Switched off before the first ASSERT, which could leave the test early and let later tests run
  // with a failing random source.
  g_random_fails = false;
  ASSERT_FALSE(r.has_value());
  // rfind from position 0 only finds a match at the very start, so this checks the prefix and
  // leaves the cause after it open.
  EXPECT_EQ(r.error().What().rfind("generate request id: ", 0), 0u) << r.error().What();
  bus.WaitIdle();
  EXPECT_EQ(heard, 0) << "nothing is asked without an id";
}

// Stray answers (unknown or empty ids) reach nobody: a request waiting at
// the time still gets its own answer, not theirs.
TEST(EventBusTest, StrayAnswersReachNoWaitingRequest) {
  EventBus bus;
  std::promise<std::string> id_p;
  bus.Subscribe("ask", [&](const Json& p) { id_p.set_value(p["requestId"].get<std::string>()); });
  // PublishAndWait blocks its caller, so it runs on another thread while this one sends the
  // answers.
  auto call = std::async(std::launch::async, [&bus] { return bus.PublishAndWait("ask", nullptr, 2s); });
  // Waits until the request has been heard, so the stray answers below arrive while it is pending.
  std::string id = id_p.get_future().get();
  bus.HandleResponse("never-issued", Response{true, "", "", Json("stray")});
  bus.HandleResponse("", Response{true, "", "", Json("empty")});
  // Sent last on purpose: had either stray been taken, the data would read "stray" or "empty"
  // instead of "own".
  bus.HandleResponse(id, Response{true, "", "", Json("own")});
  auto r = call.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, Json("own"));
}

TEST(EventBusTest, ConcurrentRequestsGetTheirOwnAnswers) {
  EventBus bus;
  bus.Subscribe("echo", [&](const Json& p) {
    // Answers from within the delivery, possibly before the requesting thread has begun to wait,
    // so an early answer must not be lost.
    bus.HandleResponse(p["requestId"].get<std::string>(), Response{true, "", "", p["data"]});
  });
  std::vector<std::future<utils::Result<Response>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&bus, i] { return bus.PublishAndWait("echo", Json(i), 2s); }));
  for (int i = 0; i < 8; ++i) {
    // Request i must get i back; mixing up the ids of requests that run side by side would show as
    // a wrong number.
    auto r = calls[i].get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data, Json(i));
  }
}

TEST(EventBusTest, ResponseJsonOmitsEmptyFields) {
  // success is written even when false, while empty texts and null data are left out. The
  // comparison is on text, so the key order is fixed too.
  EXPECT_EQ(utils::DumpJson(eventbus::ToJson(Response{true, "", "", nullptr})), R"({"success":true})");
  EXPECT_EQ(utils::DumpJson(eventbus::ToJson(Response{false, "m", "e", Json{{"k", 1}}})),
            R"({"success":false,"message":"m","error":"e","data":{"k":1}})");
}

TEST(EventBusTest, GlobalInstanceIsShared) {
  EXPECT_EQ(&eventbus::GetInstance(), &eventbus::GetInstance());
  // The global bus keeps its subscribers for good: own the state and use a
  // fresh topic so a repeated run never reaches an old callback's promise.
  static int run = 0;
  std::string topic = "bus-test:global:" + std::to_string(run++);
  // The callback holds a share in the promise, because the subscription outlives this test. A
  // promise can be set only once, hence the new topic for each run.
  auto got = std::make_shared<std::promise<Json>>();
  eventbus::Subscribe(topic, [got](const Json& p) { got->set_value(p); });
  eventbus::Publish(topic, "hello");
  // Taking the future after publishing loses nothing: the promise keeps a value that was set
  // earlier.
  auto f = got->get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), Json("hello"));
}

}  // namespace
