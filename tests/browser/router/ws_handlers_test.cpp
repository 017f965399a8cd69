#include "browser/router/ws_handlers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "browser/router/router_fakes.h"
#include "core/eventbus/bus.h"

namespace routertest {
namespace {

using std::chrono::seconds;

// The installed handlers over fakes, with a settable clock and the
// reconciler's one-shot timers kept for the test to fire.
struct Handlers {
  Fakes f;
  // Declared before the bus, which may still be delivering when it ends.
  std::mutex mu;
  std::vector<Json> published;
  eventbus::EventBus bus;
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> timers;
  std::atomic<int64_t> clock_ms{1'700'000'000'000};
  std::unique_ptr<browser::WSHandlers> h;

  explicit Handlers(browser::TaskReconciler::ListExecutions list = nullptr) {
    bus.Subscribe("clients-updated", [this](const Json& p) {
      std::lock_guard l(mu);
      published.push_back(p);
    });
    auto s = f.Services();
    s.bus = &bus;
    browser::WSHandlerOptions o;
    o.now = [this] { return utils::Time::FromUnixMillis(clock_ms.load()); };
    o.after = [this](std::chrono::nanoseconds d, std::function<void()> job) {
      std::lock_guard l(mu);
      timers.emplace_back(d, std::move(job));
    };
    h = browser::SetupWSHandlers(&f.emitter, s, std::move(list), o);
  }
  std::vector<Json> Published() {
    bus.WaitIdle();
    std::lock_guard l(mu);
    return published;
  }
};

// A reader may have copied the hooks just before they were removed: its
// call then reaches nothing, rather than a router that is gone.
TEST(SetupWSHandlersTest, InstallsTheHubHooksAndRemovesThemAtTheEnd) {
  Handlers h;
  ASSERT_TRUE(h.f.hub.onMessage && h.f.hub.onConnected && h.f.hub.onDisconnected);
  h.f.hub.onMessage("c1", R"({"type":"get_connected_clients","messageId":"m"})");
  h.h->router().WaitIdle();
  EXPECT_EQ(h.f.trace.Lines().size(), 1u);
  auto late_message = h.f.hub.onMessage;
  auto late_disconnect = h.f.hub.onDisconnected;
  h.h.reset();
  EXPECT_FALSE(h.f.hub.onMessage || h.f.hub.onConnected || h.f.hub.onDisconnected);
  late_message("c1", R"({"type":"get_connected_clients","messageId":"late"})");
  late_disconnect("c1");
  EXPECT_EQ(h.f.trace.Lines().size(), 1u);
}

// An extension is asked for its queue at once; the UI is not. Both
// republish the client list.
TEST(SetupWSHandlersTest, ConnectingClientsArePublishedAndExtensionsAsked) {
  Handlers h;
  h.f.hub.onConnected("c1");
  h.f.hub.onConnected("ui1");
  EXPECT_EQ(h.f.trace.Lines(), std::vector<std::string>{R"(plugin c1 {"type":"get_running_tasks"})"});
  auto pub = h.Published();
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(utils::DumpJson(pub[0]),
            R"([{"id":"c1","name":"work"},{"id":"c2","name":"home"},{"id":"ui1","name":"BrowserFrontend"}])");
}

// A run whose extension goes away and stays away is ended through the
// router 50 s after the disconnect: the task logger gets the synthetic
// report on that client's lane and the engine hears of it.
TEST(SetupWSHandlersTest, ARunOfAClientThatStaysAwayIsFailedThroughTheRouter) {
  const int64_t t0 = 1'700'000'000'000;
  Handlers h([t0] {
    db::TaskExecution e;
    e.run_id = "r1";
    e.task_id = "t1";
    e.client_id = "c9";
    e.status = model::RunStatus::kRunning;
    e.start_time = utils::Time::FromUnixMillis(t0 - 600'000);
    return utils::Result<std::vector<db::TaskExecution>>(std::vector<db::TaskExecution>{e});
  });
  h.f.hub.onDisconnected("c9");
  EXPECT_EQ(h.f.trace.Lines(), std::vector<std::string>{"approval cancel-client c9"});
  EXPECT_EQ(h.Published().size(), 1u);
  ASSERT_EQ(h.timers.size(), 1u);
  EXPECT_EQ(h.timers[0].first, seconds(50));

  h.clock_ms = t0 + 50'000;
  h.timers[0].second();
  auto reports = h.f.logger.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "c9");
  EXPECT_EQ(utils::ParseJson(reports[0].second).value()["status"], "failed");
  h.h->router().WaitIdle();
  auto lines = h.f.trace.Lines();
  EXPECT_NE(
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("engine lost t1 r1"); }),
      lines.end());
}

}  // namespace
}  // namespace routertest
