// A hub behind a real HTTP server on a free loopback port, with a private
// event bus, and a way to dial it as an extension or the UI.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "browser/ws/ws_manager.h"
#include "core/config/config.h"
#include "core/eventbus/bus.h"
#include "host/http/http_server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/ws_test_client.h"

namespace browsertest {

inline const std::string kPluginToken = "0123456789abcdef0123456789abcdef";

// Polls until `pred` holds or `timeout` passes.
using testsupport::Eventually;

// Records the hook calls of a hub.
struct HookLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> messages;  // client id, text
  std::vector<std::string> connected, disconnected;

  void Install(browser::WSManager& hub) {
    hub.SetOnMessage([this](const std::string& id, std::string_view m) {
      std::lock_guard lock(mu);
      messages.emplace_back(id, std::string(m));
    });
    hub.SetOnClientConnected([this](const std::string& id) {
      std::lock_guard lock(mu);
      connected.push_back(id);
    });
    hub.SetOnClientDisconnected([this](const std::string& id) {
      std::lock_guard lock(mu);
      disconnected.push_back(id);
    });
  }
  size_t Count(const std::vector<std::string>& v) {
    std::lock_guard lock(mu);
    return v.size();
  }
  size_t MessageCount() {
    std::lock_guard lock(mu);
    return messages.size();
  }
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_lock lock(config::ConfigMutex());
    saved_token_ = config::GlobalConfig().plugin_token;
    config::GlobalConfig().plugin_token = kPluginToken;
  }
  void TearDown() override {
    StopHub();
    std::unique_lock lock(config::ConfigMutex());
    config::GlobalConfig().plugin_token = saved_token_;
  }

  void StartHub(browser::WSManagerOptions options = {}) {
    hub = std::make_unique<browser::WSManager>(options, &bus);
    host::HTTPServerOptions so;
    so.port = 0;
    host::HTTPServerDeps deps;
    deps.ws_manager = hub.get();
    deps.log = [](const std::string&) {};
    server = std::make_unique<host::HTTPServer>(so, deps);
    ASSERT_TRUE(server->Start().has_value());
  }

  // Ends the server and the hub, and with them every hook call; tests whose
  // hooks capture locals call it before those go.
  void StopHub() {
    server.reset();
    hub.reset();
  }

  size_t ClientTotal() const { return hub->GetClients().size() + hub->GetFrontendClients().size(); }

  // Connects and waits until the hub has filed the client (the handshake
  // completes just before that); a client replacing another under the same
  // id must be waited for by the caller.
  std::unique_ptr<testsupport::WSTestClient> Dial(const std::string& name, const std::string& client_id = "",
                                                  int receive_buffer = 0) {
    const size_t before = ClientTotal();
    bool replacing = hub->IsPluginClient(client_id);
    for (const auto& f : hub->GetFrontendClients()) replacing = replacing || f.id == client_id;
    auto c = std::make_unique<testsupport::WSTestClient>();
    testsupport::WSDialOptions o;
    o.token = kPluginToken;
    o.name = name;
    o.client_id = client_id;
    o.receive_buffer = receive_buffer;
    if (name == browser::kFrontendClientName) o.origin = testsupport::kUIOrigin;
    auto r = c->Connect(server->Port(), o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().What());
    if (r && !replacing) {
      EXPECT_TRUE(Eventually([&] { return ClientTotal() > before; }));
    }
    return c;
  }

  std::string OnlyPluginID() {
    auto clients = hub->GetClients();
    return clients.size() == 1 ? clients[0].id : "";
  }

  testsupport::ConfigHome home;  // ws.log lands here, not in a real folder
  eventbus::EventBus bus;
  HookLog calls;  // outlives the hub, whose hooks write to it
  std::unique_ptr<browser::WSManager> hub;
  std::unique_ptr<host::HTTPServer> server;

 private:
  std::string saved_token_;
};

}  // namespace browsertest
