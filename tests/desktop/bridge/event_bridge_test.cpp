/*
 * Follows events from the bus through the bridge to the places that show them: the window, reached
 * through an emitter, and the UI clients, reached through a broadcast callback. The tests publish,
 * call WaitIdle so that delivery is done, and only then look at what was recorded. They cover the
 * topic list, unchanged payloads, order across topics and the requests meant for a single page.
 * The last test puts a real HTTP server and socket hub around the bridge to follow a deep link
 * from end to end.
 */
#include "desktop/bridge/event_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "browser/ws/ws_manager.h"
#include "core/config/config.h"
#include "host/builtin/builtin_routes.h"
#include "host/http/http_server.h"
#include "host/http/proof_routes.h"
#include "host/process/handoff.h"
#include "support/ws_test_client.h"

namespace desktop {
namespace {

using utils::Json;

// Stands in for the window. The mutex covers deliveries made off the test's thread, while the
// tests read `got` without it because they wait for the bus to go idle first.
struct RecordingEmitter : ports::EventEmitter {
  void Emit(const std::string& name, const Json& payload) override {
    std::lock_guard lock(mu);
    got.emplace_back(name, payload);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> got;
};

TEST(EventBridge, TopicTable) {
  // The set folds repeats, so a topic listed twice in place of another would bring the count below
  // 35.
  std::set<std::string_view> distinct(kBridgedTopics.begin(), kBridgedTopics.end());
  EXPECT_EQ(distinct.size(), 35u);
  EXPECT_EQ(kBridgedTopics.front(), "flow-ai-stream");
  EXPECT_EQ(kBridgedTopics[22], "app:deeplink");
  EXPECT_EQ(kBridgedTopics.back(), "mcp-servers-updated");
  for (auto unbridged : {"mcp:task_created", "mcp:workflow_updated", "mcp:debug_get_session"})
    EXPECT_EQ(distinct.count(unbridged), 0u) << unbridged;
}

TEST(EventBridge, ForwardsEveryTopicUnchangedToWindowAndUIClients) {
  // Locals are destroyed in reverse order, so the bridge goes first, then the bus, and last the
  // list and mutex that the callback writes through.
  std::mutex mu;
  std::vector<Json> sent;
  eventbus::EventBus bus;  // after what its subscribers use
  EventBridge bridge(
      [&](const Json& m) {
        std::lock_guard lock(mu);
        sent.push_back(m);
      },
      &bus);
  bridge.SubscribeToBus();

  // Before the window exists only the UI clients get the events.
  bus.Publish("show-plugin-install-guide", nullptr);
  bus.WaitIdle();
  ASSERT_EQ(sent.size(), 1u);
  // A null payload is still written out as a key, so clients find "payload" in the message even
  // when there is nothing to say.
  EXPECT_EQ(utils::DumpJson(sent[0]), R"({"type":"show-plugin-install-guide","payload":null})");

  RecordingEmitter emitter;
  bridge.SetEventEmitter(&emitter);
  // Drops the event from before the window existed, so that both recorders start level and can be
  // held to the same count.
  sent.clear();
  // Payload shapes the publishers use: text (also JSON in a text), objects,
  // an integer, a list, null.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"update-available", R"({"version":"v3.2.7"})"},
      {"app:deeplink", "velkhub://market/t/42"},
      {"workflow:node_status", Json{{"nodeId", "n1"}, {"status", "running"}}},
      {"requirement:unread_count_updated", 3},
      {"clients-updated", Json::array({Json{{"id", "c1"}, {"name", "Default"}}})},
      {"chrome-restart-required", nullptr},
      {"ai-stream-complete", ""},
      {"mcp:task_created", Json::object()},  // not bridged
  };
  for (const auto& [topic, payload] : cases) bus.Publish(topic, payload);
  bus.WaitIdle();

  std::set<std::string> window_topics;
  for (const auto& [name, payload] : emitter.got) window_topics.insert(name);
  // One of the eight cases has a topic that isn't bridged, so seven events must reach each side.
  EXPECT_EQ(emitter.got.size(), cases.size() - 1);
  EXPECT_EQ(window_topics.count("mcp:task_created"), 0u);
  ASSERT_EQ(sent.size(), cases.size() - 1);
  for (const auto& [topic, payload] : cases) {
    if (topic == "mcp:task_created") continue;
    bool found = false;
    for (const auto& m : sent) {
      if (m["type"] != topic) continue;
      found = true;
      EXPECT_EQ(m["payload"], payload) << topic;
      // Equality alone is too weak here, since JSON numbers compare by value: 3 equals 3.0, and
      // only the type shows that an integer became a float.
      EXPECT_EQ(m["payload"].type(), payload.type()) << topic;  // a text stays a text
    }
    EXPECT_TRUE(found) << topic;
  }
}

// A node's statuses reach the UI in the order the engine published them,
// whatever the topic: a late "running" must not overwrite its "success".
TEST(EventBridge, UIClientsGetEventsInTheOrderPublished) {
  std::mutex mu;
  std::vector<int> order;
  eventbus::EventBus bus;
  EventBridge bridge(
      [&](const Json& m) {
        std::lock_guard lock(mu);
        order.push_back(m["payload"]["n"].get<int>());
      },
      &bus);
  bridge.SubscribeToBus();
  constexpr int kEvents = 3000;
  // Odd numbers go out on one topic and even ones on the other, so a separate queue for each topic
  // could keep its own order and still mix up 0, 1, 2. The size check below rules out lost events,
  // which a sorted list would hide.
  for (int n = 0; n < kEvents; ++n)
    bus.Publish(n % 2 ? "workflow:node_status" : "workflow:execution_completed", Json{{"n", n}});
  bus.WaitIdle();
  ASSERT_EQ(order.size(), size_t(kEvents));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// A step-edit request is applied by whichever page gets it, so it goes to
// one page: a socket client when one takes it, else the window, else (no
// window either) every client.
TEST(EventBridge, StepEditRequestsGoToOnePage) {
  struct Case {
    bool page_takes, window;
    int to_one, to_all, to_window;
  };
  // The single-page sender is tried first in each case, so `to_one` is 1 even when it declines.
  // With {false, true} the refusal passes the request to the window, and with {false, false} it
  // falls through to the broadcast.
  for (const Case& c : {Case{true, true, 1, 0, 0}, Case{false, true, 1, 0, 1}, Case{false, false, 1, 1, 0}}) {
    eventbus::EventBus bus;
    std::mutex mu;
    int to_one = 0, to_all = 0;
    EventBridge bridge(
        [&](const Json&) {
          std::lock_guard lock(mu);
          ++to_all;
        },
        &bus,
        [&](const Json& m) {
          std::lock_guard lock(mu);
          // The ordinary event published below would fail this check if it were sent by the
          // single-page route.
          EXPECT_EQ(m["type"], "mcp:insert_task_steps");
          EXPECT_EQ(m["payload"]["requestId"], "r1");
          ++to_one;
          return c.page_takes;
        });
    bridge.SubscribeToBus();
    RecordingEmitter window;
    if (c.window) bridge.SetEventEmitter(&window);
    bus.Publish("mcp:insert_task_steps", Json{{"requestId", "r1"}, {"data", Json::object()}});
    bus.Publish("mcp:task_updated", Json{{"taskId", "t1"}});  // an ordinary event still goes everywhere
    bus.WaitIdle();
    SCOPED_TRACE(testing::Message() << "page takes " << c.page_takes << ", window " << c.window);
    EXPECT_EQ(to_one, c.to_one);
    // The extra one is "mcp:task_updated", which goes to the clients in every case and to the
    // window if there is one. In the second case the window therefore ends with two events: the
    // declined request and the update.
    EXPECT_EQ(to_all, c.to_all + 1);
    EXPECT_EQ(static_cast<int>(window.got.size()), c.to_window + (c.window ? 1 : 0));
  }
}

// A second start's hand-off reaches a connected UI client as "app:deeplink".
TEST(EventBridge, HandedOverDeepLinkReachesUISockets) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  std::string saved;
  {
    // The config is shared by the whole process, so the earlier token is kept for the last lines
    // to put back. The braces release the mutex before the server and hub start, so they can't be
    // blocked by it.
    std::unique_lock lock(config::ConfigMutex());
    saved = std::exchange(config::GlobalConfig().plugin_token, token);
  }
  eventbus::EventBus bus;
  browser::WSManager hub({}, &bus);
  EventBridge bridge([&](const Json& m) { hub.BroadcastToFrontend(m); }, &bus);
  bridge.SubscribeToBus();

  host::BuiltinRouteDeps deps;
  // The route's only link to the UI is the bus: a posted link is published here, picked up by the
  // bridge and broadcast by the hub.
  deps.publish_deeplink = [&](const std::string& url) { bus.Publish("app:deeplink", url); };
  host::BuiltinRoutes routes(std::move(deps));
  host::PageSessions sessions;
  host::ProofRoutes proofs(sessions, [&] { return token; });
  host::HTTPServerOptions opts;
  opts.port = 0;
  host::HTTPServerDeps server_deps;
  // The server gets plain pointers to the hub and the routes, so these are declared before it and
  // outlive it.
  server_deps.ws_manager = &hub;
  server_deps.plugin_token = [&] { return token; };
  server_deps.routes = {&routes, &proofs};
  host::HTTPServer server(opts, std::move(server_deps));
  ASSERT_TRUE(server.Start());

  testsupport::WSTestClient ui;
  testsupport::WSDialOptions dial;
  dial.token = token;
  dial.name = "BrowserFrontend";
  dial.origin = testsupport::kUIOrigin;
  ASSERT_TRUE(ui.Connect(server.Port(), dial));
  // The hub may list the client a little after Connect returns, and a broadcast sent before that
  // would miss it. The wait is at most 100 rounds of 20 ms, about two seconds.
  for (int i = 0; i < 100 && hub.GetFrontendClients().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Plays the part of the second start, which knows only the port and the token of the running
  // program.
  host::HandoffTarget target;
  target.port = server.Port();
  target.timeout = std::chrono::seconds(5);
  target.local_token = token;
  auto posted = host::TryReachablePrimaryHandoff("velkhub://market/t/42", target);
  ASSERT_TRUE(posted) << posted.error().What();
  EXPECT_EQ(*posted, host::HandoffResult::kHandedOver);
  auto msg = ui.ReceiveType("app:deeplink");
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["payload"], "velkhub://market/t/42");
  EXPECT_TRUE(server.Stop());
  std::unique_lock lock(config::ConfigMutex());
  config::GlobalConfig().plugin_token = saved;
}

}  // namespace
}  // namespace desktop
