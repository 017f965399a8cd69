#include "desktop/bridge/event_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "browser/ws/ws_manager.h"
#include "core/config/config.h"
#include "host/builtin/builtin_routes.h"
#include "host/http/http_server.h"
#include "host/process/handoff.h"
#include "support/ws_test_client.h"

namespace app {
namespace {

using utils::Json;

struct RecordingEmitter : ports::EventEmitter {
  void Emit(const std::string& name, const Json& payload) override {
    std::lock_guard lock(mu);
    got.emplace_back(name, payload);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> got;
};

TEST(EventBridge, TopicTable) {
  std::set<std::string_view> distinct(kBridgedTopics.begin(), kBridgedTopics.end());
  EXPECT_EQ(distinct.size(), 35u);
  EXPECT_EQ(kBridgedTopics.front(), "flow-ai-stream");
  EXPECT_EQ(kBridgedTopics[22], "app:deeplink");
  EXPECT_EQ(kBridgedTopics.back(), "mcp-servers-updated");
  for (auto unbridged : {"mcp:task_created", "mcp:workflow_updated", "mcp:debug_get_session"})
    EXPECT_EQ(distinct.count(unbridged), 0u) << unbridged;
}

TEST(EventBridge, ForwardsEveryTopicUnchangedToWindowAndUIClients) {
  std::mutex mu;
  std::vector<Json> sent;
  eventbus::EventBus bus;  // after what its subscribers use
  EventBridge bridge([&](const Json& m) {
    std::lock_guard lock(mu);
    sent.push_back(m);
  }, &bus);
  bridge.SubscribeToBus();

  // Before the window exists only the UI clients get the events.
  bus.Publish("show-plugin-install-guide", nullptr);
  bus.WaitIdle();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(utils::DumpJson(sent[0]), R"({"type":"show-plugin-install-guide","payload":null})");

  RecordingEmitter emitter;
  bridge.SetEventEmitter(&emitter);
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
      EXPECT_EQ(m["payload"].type(), payload.type()) << topic;  // a text stays a text
    }
    EXPECT_TRUE(found) << topic;
  }
}

// A second start's hand-off reaches a connected UI client as "app:deeplink".
TEST(EventBridge, HandedOverDeepLinkReachesUISockets) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  std::string saved;
  {
    std::unique_lock lock(config::ConfigMutex());
    saved = std::exchange(config::GlobalConfig().plugin_token, token);
  }
  eventbus::EventBus bus;
  service::WSManager hub({}, &bus);
  EventBridge bridge([&](const Json& m) { hub.BroadcastToFrontend(m); }, &bus);
  bridge.SubscribeToBus();

  service::BuiltinRouteDeps deps;
  deps.publish_deeplink = [&](const std::string& url) { bus.Publish("app:deeplink", url); };
  service::BuiltinRoutes routes(std::move(deps));
  service::HTTPServerOptions opts;
  opts.port = 0;
  service::HTTPServerDeps server_deps;
  server_deps.ws_manager = &hub;
  server_deps.plugin_token = [&] { return token; };
  server_deps.routes = {&routes};
  service::HTTPServer server(opts, std::move(server_deps));
  ASSERT_TRUE(server.Start());

  testsupport::WSTestClient ui;
  testsupport::WSDialOptions dial;
  dial.token = token;
  dial.name = "BrowserFrontend";
  ASSERT_TRUE(ui.Connect(server.Port(), dial));
  for (int i = 0; i < 100 && hub.GetFrontendClients().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  host::HandoffTarget target;
  target.port = server.Port();
  target.timeout = std::chrono::seconds(5);
  auto posted = host::PostDeeplink(target, "velkhub://market/t/42");
  ASSERT_TRUE(posted) << posted.error().What();
  EXPECT_TRUE(*posted);
  auto msg = ui.ReceiveType("app:deeplink");
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["payload"], "velkhub://market/t/42");
  EXPECT_TRUE(server.Stop());
  std::unique_lock lock(config::ConfigMutex());
  config::GlobalConfig().plugin_token = saved;
}

}  // namespace
}  // namespace app
