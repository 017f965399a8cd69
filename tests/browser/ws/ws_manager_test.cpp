#include "browser/ws/ws_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "browser/ws/hub_fixture.h"
#include "core/i18n/i18n.h"
#include "host/http/local_door.h"
#include "host/http/page_sessions.h"
#include "host/http/program_proof.h"
#include "support/proc_stats.h"
#include "support/slowdown.h"
#include "utils/thread_start.h"

namespace browsertest {
namespace {

using browser::BroadcastMode;
using browser::WSManagerOptions;
using testsupport::WSDialOptions;
using testsupport::WSTestClient;
using utils::Json;

WSDialOptions Opts(std::string token, std::string name, std::string authorization = "") {
  WSDialOptions o;
  o.token = std::move(token);
  o.name = std::move(name);
  o.authorization = std::move(authorization);
  return o;
}

TEST_F(HubTest, AdmitsOnlyWithAToken) {
  StartHub();
  const std::string login = "cloud-login-token-of-the-signed-in-user";
  hub->SetAuthService([&] { return login; });
  struct Case {
    std::string name, query, header;
    bool admitted;
  } cases[] = {
      {"no token", "", "", false},
      {"wrong token", "ffffffffffffffffffffffffffffffff", "", false},
      {"plugin token in query", kPluginToken, "", true},
      {"plugin token behind Bearer in header", "", "Bearer " + kPluginToken, true},
      {"Bearer prefix in the query is dropped too", "Bearer " + kPluginToken, "", true},
      {"lower-case bearer is part of the token", "", "bearer " + kPluginToken, false},
      {"login token", login, "", true},
  };
  for (const auto& c : cases) {
    WSTestClient client;
    auto r = client.Connect(server->Port(), Opts(c.query, "p", c.header));
    EXPECT_EQ(r.has_value(), c.admitted) << c.name;
    if (!c.admitted) {
      EXPECT_EQ(client.HandshakeStatus(), 401) << c.name;
      EXPECT_EQ(client.HandshakeBody(), "Unauthorized\n") << c.name;
    }
  }
}

// A client id becomes a map key, a lane key and a log field: one that could
// forge a log line or name another kind of lane is refused before the
// upgrade, and nothing is registered.
TEST_F(HubTest, ClientIdsAreCheckedAtTheUpgrade) {
  StartHub();
  struct Case {
    std::string name, id;
    bool admitted;
  } cases[] = {
      {"line feed", "debug\nt-1", false},
      {"carriage return", "a\rb", false},
      {"tab", "a\tb", false},
      {"nul", std::string("a\0b", 3), false},
      {"delete", "a\x7f", false},
      {"too long", std::string(257, 'x'), false},
      {"longest", std::string(256, 'x'), true},
      {"blanks and other scripts", "work profile – 档案", true},
  };
  std::vector<std::unique_ptr<WSTestClient>> admitted;
  for (const auto& c : cases) {
    auto client = std::make_unique<WSTestClient>();
    WSDialOptions o = Opts(kPluginToken, "p");
    o.client_id = c.id;
    auto r = client->Connect(server->Port(), o);
    EXPECT_EQ(r.has_value(), c.admitted) << c.name;
    if (!c.admitted)
      EXPECT_EQ(client->HandshakeStatus(), 400) << c.name;
    else
      admitted.push_back(std::move(client));
  }
  EXPECT_TRUE(Eventually([&] { return hub->GetClients().size() == 2; }));
  for (const auto& info : hub->GetClients()) EXPECT_EQ(info.id.find_first_of("\n\r\t"), std::string::npos);
}

TEST_F(HubTest, EmptyStoredTokensAdmitNobody) {
  StartHub();
  {
    std::unique_lock lock(config::ConfigMutex());
    config::GlobalConfig().plugin_token = "";
  }
  std::string login;
  hub->SetAuthService([&] { return login; });
  WSTestClient none;
  EXPECT_FALSE(none.Connect(server->Port(), Opts("", "p")).has_value());
  EXPECT_EQ(none.HandshakeStatus(), 401);

  // A login token of exactly "Bearer " is the token itself, not a prefix.
  login = "Bearer ";
  WSTestClient bearer;
  EXPECT_TRUE(bearer.Connect(server->Port(), Opts("Bearer ", "")).has_value());
  ASSERT_TRUE(Eventually([&] { return hub->GetClientCount() == 1; }));
  // Unnamed clients get the translated default name.
  EXPECT_EQ(hub->GetClients().at(0).name, i18n::T("ws.unnamedClient"));
}

TEST_F(HubTest, PingIsAnsweredWithExactlyPongAndStillForwarded) {
  StartHub();
  calls.Install(*hub);
  auto ext = Dial("profile-a");
  ASSERT_TRUE(ext->Send(R"({"type":"ping"})").has_value());
  auto reply = ext->Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"type":"pong"})");
  ASSERT_TRUE(Eventually([&] { return calls.MessageCount() == 1; }));
  EXPECT_EQ(calls.messages[0].second, R"({"type":"ping"})");
  EXPECT_EQ(calls.messages[0].first, OnlyPluginID());
}

TEST_F(HubTest, FilesClientsByKindAndSendsToEach) {
  StartHub();
  calls.Install(*hub);
  auto ui = Dial("BrowserFrontend");
  auto ext = Dial("profile-a", "ext-1");
  auto odd = Dial("browserfrontend", "ext-2");  // other letter case: an extension

  EXPECT_EQ(hub->GetClientCount(), 2);
  EXPECT_TRUE(hub->HasActiveWorker());
  ASSERT_EQ(hub->GetFrontendClients().size(), 1u);
  const std::string ui_id = hub->GetFrontendClients()[0].id;
  EXPECT_EQ(ui_id.size(), 36u);  // a fresh UUID
  EXPECT_FALSE(hub->IsPluginClient(ui_id));
  EXPECT_TRUE(hub->IsPluginClient("ext-1"));
  EXPECT_EQ(hub->GetClientsByName("profile-a"), (std::vector<browser::ClientInfo>{{"ext-1", "profile-a"}}));
  // Profile names differ in more than letter case: a slip still finds it.
  EXPECT_EQ(hub->GetClientsByName("Profile-A"), (std::vector<browser::ClientInfo>{{"ext-1", "profile-a"}}));
  EXPECT_TRUE(hub->GetClientsByName("profile-b").empty());
  EXPECT_TRUE(Eventually([&] { return calls.Count(calls.connected) == 3; }));

  // Targeted sends look in their own registry only.
  auto miss = hub->SendToPluginClient(ui_id, Json{{"type", "x"}});
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().What(), "client " + ui_id + " not found");
  EXPECT_FALSE(hub->SendToFrontendClient("ext-1", Json{{"type", "x"}}));
  EXPECT_FALSE(hub->SendToClientAuto("nobody", Json{{"type", "x"}}));

  ASSERT_TRUE(hub->SendToPluginClient("ext-1", Json{{"type", "a"}}));
  ASSERT_TRUE(hub->SendToFrontendClient(ui_id, Json{{"type", "b"}}));
  ASSERT_TRUE(hub->SendToClientAuto("ext-2", Json{{"type", "c"}}));
  ASSERT_TRUE(hub->SendToClientAuto(ui_id, Json{{"type", "d"}}));
  EXPECT_EQ(ext->Receive(), R"({"type":"a"})");
  EXPECT_EQ(ui->Receive(), R"({"type":"b"})");
  EXPECT_EQ(odd->Receive(), R"({"type":"c"})");
  EXPECT_EQ(ui->Receive(), R"({"type":"d"})");

  // Broadcasts reach their kind only.
  ASSERT_TRUE(hub->BroadcastToPluginClients(Json{{"type", "all-ext"}}, BroadcastMode::kSkipFull));
  hub->BroadcastToFrontend(Json{{"type", "all-ui"}, {"payload", {{"k", 1}}}});
  EXPECT_EQ(ext->Receive(), R"({"type":"all-ext"})");
  EXPECT_EQ(odd->Receive(), R"({"type":"all-ext"})");
  EXPECT_EQ(ui->Receive(), R"({"type":"all-ui","payload":{"k":1}})");
  EXPECT_FALSE(ui->Receive(std::chrono::milliseconds(100)));

  // Any-client send goes to exactly one extension.
  ASSERT_TRUE(hub->SendToAnyPluginClient(Json{{"type", "one"}}));
  int got =
      (ext->Receive(std::chrono::milliseconds(300)) ? 1 : 0) + (odd->Receive(std::chrono::milliseconds(300)) ? 1 : 0);
  EXPECT_EQ(got, 1);

  ext->Close();
  EXPECT_TRUE(Eventually([&] { return hub->GetClientCount() == 1; }));
  EXPECT_TRUE(Eventually([&] { return calls.Count(calls.disconnected) == 1; }));
  EXPECT_EQ(calls.disconnected[0], "ext-1");
}

// Older profiles may still differ only in case: the exact name wins.
TEST_F(HubTest, AnExactNameWinsOverOnesAlikeButForCase) {
  StartHub();
  auto lower = Dial("shop", "ext-1");
  auto upper = Dial("Shop", "ext-2");
  ASSERT_TRUE(Eventually([&] { return hub->GetClientCount() == 2; }));
  EXPECT_EQ(hub->GetClientsByName("Shop"), (std::vector<browser::ClientInfo>{{"ext-2", "Shop"}}));
  EXPECT_EQ(hub->GetClientsByName("shop"), (std::vector<browser::ClientInfo>{{"ext-1", "shop"}}));
  EXPECT_EQ(hub->GetClientsByName("SHOP").size(), 2u);
}

// A request one page must carry out reaches the latest page only, and the
// one before when the latest has gone.
TEST_F(HubTest, OneFrontendSendReachesOnlyTheLatestPage) {
  StartHub();
  EXPECT_FALSE(hub->SendToOneFrontend(Json{{"type", "none"}}));
  auto first = Dial("BrowserFrontend");
  auto second = Dial("BrowserFrontend");
  auto ext = Dial("profile-a", "ext-1");
  ASSERT_TRUE(hub->SendToOneFrontend(Json{{"type", "edit"}}));
  EXPECT_EQ(second->Receive(), R"({"type":"edit"})");
  EXPECT_FALSE(first->Receive(std::chrono::milliseconds(200)));
  EXPECT_FALSE(ext->Receive(std::chrono::milliseconds(50)));

  second->Close();
  ASSERT_TRUE(Eventually([&] { return hub->GetFrontendClients().size() == 1; }));
  ASSERT_TRUE(hub->SendToOneFrontend(Json{{"type", "again"}}));
  EXPECT_EQ(first->Receive(), R"({"type":"again"})");
}

TEST_F(HubTest, ASecondConnectionWithTheSameIdTakesOver) {
  StartHub();
  calls.Install(*hub);
  auto first = Dial("profile-a", "same");
  auto second = Dial("profile-a", "same");
  ASSERT_TRUE(Eventually([&] { return calls.Count(calls.connected) == 2; }));
  EXPECT_EQ(hub->GetClientCount(), 1);

  ASSERT_TRUE(hub->SendToPluginClient("same", Json{{"type", "hello"}}));
  EXPECT_EQ(second->Receive(), R"({"type":"hello"})");
  EXPECT_FALSE(first->Receive(std::chrono::milliseconds(100)));

  first->Close();
  ASSERT_TRUE(Eventually([&] { return calls.Count(calls.disconnected) == 1; }));
  EXPECT_TRUE(hub->IsPluginClient("same"));
  ASSERT_TRUE(hub->SendToPluginClient("same", Json{{"type", "still"}}));
  EXPECT_EQ(second->Receive(), R"({"type":"still"})");

  second->Close();
  EXPECT_TRUE(Eventually([&] { return calls.Count(calls.disconnected) == 2; }));
  EXPECT_EQ(hub->GetClientCount(), 0);
}

TEST_F(HubTest, BadInputIsForwardedOrDroppedAndTheConnectionGoesOn) {
  StartHub();
  calls.Install(*hub);
  auto bad = Dial("profile-a", "bad");

  // Not JSON, no type, a non-string type: forwarded as they came.
  const std::vector<std::string> odd = {"not json", "{}", R"({"type":7})", "[1,2]", ""};
  for (const auto& m : odd) ASSERT_TRUE(bad->Send(m));
  // Exactly at the limit is a message like any other; one byte more is
  // dropped without ending the connection.
  const std::string at_limit = R"({"type":"big","x":")" + std::string((16u << 20) - 21, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 16u << 20);
  ASSERT_TRUE(bad->Send(at_limit));
  ASSERT_TRUE(bad->Send(at_limit + " "));
  ASSERT_TRUE(bad->Send(R"({"type":"after"})"));
  ASSERT_TRUE(Eventually([&] { return calls.MessageCount() == odd.size() + 2; }, std::chrono::seconds(20)));
  for (size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(calls.messages[i].second, odd[i]);
  EXPECT_EQ(calls.messages[odd.size()].second.size(), at_limit.size());
  EXPECT_EQ(calls.messages.back().second, R"({"type":"after"})");

  ASSERT_TRUE(bad->Send(R"({"type":"ping"})"));
  EXPECT_EQ(bad->Receive(), R"({"type":"pong"})");
  EXPECT_TRUE(hub->IsPluginClient("bad"));
  EXPECT_EQ(calls.Count(calls.disconnected), 0u);
}

// A client that sends its first frame in the same packet as its upgrade
// request loses nothing: the bytes after the request open the WebSocket.
TEST_F(HubTest, AFrameSentWithTheUpgradeRequestArrives) {
  StartHub();
  calls.Install(*hub);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string payload = R"({"type":"early"})";
  std::string packet = "GET /ws?token=" + std::string(kPluginToken) +
                       "&name=raw&clientId=raw HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                       "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // One masked text frame (a client's frames are always masked).
  const unsigned char mask[4] = {1, 2, 3, 4};
  packet += static_cast<char>(0x81);
  packet += static_cast<char>(0x80 | payload.size());
  packet.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) packet += static_cast<char>(payload[i] ^ mask[i % 4]);
  ASSERT_EQ(::send(fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  EXPECT_TRUE(Eventually([&] { return calls.MessageCount() == 1; }));
  {
    std::lock_guard lock(calls.mu);
    ASSERT_EQ(calls.messages.size(), 1u);
    EXPECT_EQ(calls.messages[0], (std::pair<std::string, std::string>{"raw", payload}));
  }
  ::close(fd);
}

// A message over the limit that carries a "messageId" (at its start or its
// end) is answered with an error naming the limit; without one it is only
// dropped. Either way the connection goes on.
TEST_F(HubTest, AnOversizedRequestIsAnsweredWithTheLimit) {
  browser::WSManagerOptions o;
  o.max_message_bytes = 256u << 10;
  StartHub(o);
  calls.Install(*hub);
  auto c = Dial("profile-a", "big");
  const std::string filler(300u << 10, 'x');
  struct Case {
    std::string name, message, id;
  };
  const std::vector<Case> cases = {
      {"id first", R"({"type":"save_file","messageId":"m-1","data":")" + filler + "\"}", "m-1"},
      {"id last", R"({"type":"save_file","data":")" + filler + R"(","messageId":"m\"2"})", "m\"2"},
      {"no id", R"({"type":"save_file","data":")" + filler + "\"}", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c->Send(k.message));
    ASSERT_TRUE(c->Send(R"({"type":"ping"})"));
    auto first = c->Receive();
    ASSERT_TRUE(first);
    if (k.id.empty()) {
      EXPECT_EQ(*first, R"({"type":"pong"})");
      continue;
    }
    auto reply = utils::ParseJson(*first).value();
    EXPECT_EQ(reply["type"], "response");
    EXPECT_EQ(reply["messageId"], k.id);
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply["error"], utils::Format("message of %d bytes exceeds the limit of %d bytes", k.message.size(),
                                            o.max_message_bytes));
    EXPECT_EQ(c->Receive(), R"({"type":"pong"})");
  }
  EXPECT_TRUE(hub->IsPluginClient("big"));
}

TEST_F(HubTest, OneClientsMessagesArriveInOrderAndASlowHookHoldsUpOnlyThatClient) {
  StartHub();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> fast_seen;
  hub->SetOnMessage([&](const std::string& id, std::string_view m) {
    if (id == "slow") {
      released.wait();
      return;
    }
    std::lock_guard lock(mu);
    fast_seen.emplace_back(m);
  });
  auto slow = Dial("profile-a", "slow");
  auto fast = Dial("profile-b", "fast");
  ASSERT_TRUE(slow->Send(R"({"type":"blocker"})"));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(fast->Send(utils::DumpJson(Json{{"type", "n"}, {"i", i}})));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return fast_seen.size() == 500;
  }));
  for (int i = 0; i < 500; ++i) EXPECT_EQ(fast_seen[i], utils::DumpJson(Json{{"type", "n"}, {"i", i}}));
  // The blocked client's writer still works.
  ASSERT_TRUE(hub->SendToPluginClient("slow", Json{{"type", "hi"}}));
  EXPECT_EQ(slow->Receive(), R"({"type":"hi"})");
  release.set_value();
  StopHub();  // the hook uses this test's locals
}

// A peer that stops reading: its queue fills, sends to it fail at once
// with the channel-full text, and everyone else is served as before.
TEST_F(HubTest, AFullQueueRefusesAndTheHubStaysResponsive) {
  WSManagerOptions o;
  o.queue_capacity = 8;
  o.force_wait = std::chrono::milliseconds(300);
  StartHub(o);
  auto stalled = Dial("profile-a", "a-stalled", 4096);
  auto healthy = Dial("profile-b", "b-healthy");
  stalled->PauseReading();
  ASSERT_TRUE(hub->SendToPluginClient("a-stalled", Json{{"type", "last-read"}}));
  ASSERT_EQ(stalled->Receive(), R"({"type":"last-read"})");  // nothing is read after this

  const Json big = {{"type", "bulk"}, {"data", std::string(256 << 10, 'z')}};
  utils::Result<void> r;
  int sent = 0;
  while (sent < 2000 && (r = hub->SendToPluginClient("a-stalled", big))) ++sent;
  ASSERT_FALSE(r) << "queue never filled";
  EXPECT_EQ(r.error().What(), "failed to send task to client a-stalled: channel full");

  // Other clients and the hub's own replies go on.
  ASSERT_TRUE(healthy->Send(R"({"type":"ping"})"));
  EXPECT_EQ(healthy->Receive(), R"({"type":"pong"})");
  // "any" skips a full client. The stalled one's writer can free a slot
  // now and then (socket buffers grow), which makes it a fair choice again:
  // refill and retry until the send meets it full.
  bool skipped = false;
  for (int attempt = 0; attempt < 10 && !skipped; ++attempt) {
    for (int more = 0; more < 2000 && hub->SendToPluginClient("a-stalled", big); ++more) {
    }
    auto chosen = hub->SendToAnyPluginClient(Json{{"type", "any"}});
    ASSERT_TRUE(chosen);
    skipped = chosen->id != "a-stalled";
  }
  ASSERT_TRUE(skipped);
  EXPECT_EQ(healthy->Receive(), R"({"type":"any"})");
  ASSERT_TRUE(hub->BroadcastToPluginClients(Json{{"type", "plain"}}, BroadcastMode::kSkipFull));
  EXPECT_EQ(healthy->Receive(), R"({"type":"plain"})");
  EXPECT_TRUE(hub->IsPluginClient("a-stalled"));

  // The forced broadcast waits its bounded time, drops the stalled peer
  // and still succeeds. The writer may take a message off the queue between
  // the refill and the broadcast (socket buffers grow), which then has room
  // and is sent to: refill and retry until a broadcast drops the peer, and
  // judge the wait by that broadcast, not by one a busy machine made slow.
  std::chrono::steady_clock::duration took{};
  for (int attempt = 0; attempt < 10 && hub->IsPluginClient("a-stalled"); ++attempt) {
    for (int more = 0; more < 2000 && hub->SendToPluginClient("a-stalled", big); ++more) {
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(hub->BroadcastToPluginClients(Json{{"type", "STOP_TASK"}}, BroadcastMode::kForceClose));
    took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(healthy->Receive(), R"({"type":"STOP_TASK"})");
    Eventually([&] { return !hub->IsPluginClient("a-stalled"); }, std::chrono::seconds(1));
  }
  ASSERT_FALSE(hub->IsPluginClient("a-stalled")) << "the forced broadcast never met the queue full";
  EXPECT_GE(took, std::chrono::milliseconds(290)) << "the stalled peer was dropped without its bounded wait";
  auto gone = hub->SendToPluginClient("a-stalled", Json{{"type", "late"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().What(), "client a-stalled not found");
}

// Forwards to the UI never wait: a UI that stopped reading misses what its
// bounded queue can't hold, while the forwarding caller goes on at once and
// a UI that reads still gets what comes next.
TEST_F(HubTest, ForwardsToAUIThatDoesNotReadNeverWait) {
  WSManagerOptions o;
  o.frontend_queue_capacity = 16;
  o.frontend_queue_bytes = 64 << 10;
  StartHub(o);
  auto stalled = Dial("BrowserFrontend", "", 4096);
  auto reading = Dial("BrowserFrontend");
  stalled->PauseReading();
  const Json bulk = {{"type", "step-update"}, {"payload", std::string(8 << 10, 'z')}};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) hub->ForwardToFrontends(bulk);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2) * testsupport::kSlowdown);
  // Drain what the reading UI got, then one more forward reaches it.
  while (reading->Receive(std::chrono::milliseconds(300))) {
  }
  hub->ForwardToFrontends(Json{{"type", "probe"}});
  EXPECT_EQ(reading->Receive(), R"({"type":"probe"})");
  EXPECT_EQ(hub->GetFrontendClients().size(), 2u);
}

// Past the connection cap an upgrade is refused with a clear answer, and
// a connection that ends gives its place back.
TEST_F(HubTest, ConnectionsPastTheCapAreRefused) {
  WSManagerOptions o;
  o.max_connections = 2;
  o.frontend_slots = 1;
  StartHub(o);
  auto a = Dial("p1", "a");
  auto b = Dial("BrowserFrontend");
  WSTestClient refused;
  EXPECT_FALSE(refused.Connect(server->Port(), Opts(kPluginToken, "p3")).has_value());
  EXPECT_EQ(refused.HandshakeStatus(), 503);
  EXPECT_EQ(ClientTotal(), 2u);

  a.reset();
  std::unique_ptr<WSTestClient> later;
  EXPECT_TRUE(Eventually([&] {
    later = std::make_unique<WSTestClient>();
    return later->Connect(server->Port(), Opts(kPluginToken, "p4")).has_value();
  }));
}

// A connection is the UI's only when the UI's own page opened it: the name
// alone, which any holder of the token can give, files it as an extension,
// so extensions can't take the slots kept for the UI.
TEST_F(HubTest, OnlyTheUIsOwnPageIsFiledAsTheUI) {
  WSManagerOptions o;
  o.max_connections = 3;
  o.frontend_slots = 1;
  StartHub(o);
  host::SetOwnExtensionKey("AAAA");
  const std::string extension_origin = "chrome-extension://" + host::ExtensionIDFromKey("AAAA");
  struct Case {
    std::string name, origin;
    bool ui;
  } cases[] = {
      {"BrowserFrontend", "http://127.0.0.1:9345", true},
      {"BrowserFrontend", "", false},
      {"BrowserFrontend", extension_origin, false},
      {"profile", "http://127.0.0.1:9345", false},
  };
  for (const auto& c : cases) {
    WSDialOptions d = Opts(kPluginToken, c.name);
    d.origin = c.origin;
    WSTestClient client;
    ASSERT_TRUE(client.Connect(server->Port(), d)) << c.name << " from " << c.origin;
    EXPECT_TRUE(Eventually([&] { return ClientTotal() == 1; }));
    EXPECT_EQ(hub->GetFrontendClients().size(), c.ui ? 1u : 0u) << c.name << " from " << c.origin;
    EXPECT_EQ(hub->GetClientCount(), c.ui ? 0 : 1) << c.name << " from " << c.origin;
    client.Close();
    EXPECT_TRUE(Eventually([&] { return ClientTotal() == 0; }));
  }

  // With the extensions' slots taken, an extension calling itself the UI
  // is refused and the UI still gets in.
  auto a = Dial("p1", "a");
  auto b = Dial("p2", "b");
  for (const std::string& origin : {std::string(), extension_origin}) {
    WSDialOptions d = Opts(kPluginToken, "BrowserFrontend");
    d.origin = origin;
    WSTestClient pretender;
    EXPECT_FALSE(pretender.Connect(server->Port(), d).has_value()) << origin;
    EXPECT_EQ(pretender.HandshakeStatus(), 503) << origin;
  }
  auto ui = Dial("BrowserFrontend");
  EXPECT_EQ(hub->GetFrontendClients().size(), 1u);
  host::SetOwnExtensionKey("");
}

// At the production connection cap, extensions fill only the slots that
// aren't kept for the UI: past them an extension is refused and a UI still
// connects. Peers that stop reading fill their queues until the shared byte
// cap (small here) refuses more; it is never passed, a reading client still
// gets its messages within its floor, and its large request, which the cap
// can't hold, is answered instead of buffered.
TEST_F(HubTest, ExtensionsLeaveTheUISlotsAndTheByteCapHolds) {
  WSManagerOptions o;
  o.total_bytes = 4u << 20;
  o.floor_bytes = 64u << 10;
  StartHub(o);
  calls.Install(*hub);
  const size_t extension_slots = o.max_connections - o.frontend_slots;
  std::vector<std::unique_ptr<WSTestClient>> extensions;
  for (size_t i = 0; i < extension_slots; ++i)
    extensions.push_back(Dial("profile", "e" + std::to_string(i), i < 4 ? 4096 : 0));
  ASSERT_EQ(hub->GetClientCount(), static_cast<int>(extension_slots));
  WSTestClient refused;
  EXPECT_FALSE(refused.Connect(server->Port(), Opts(kPluginToken, "one-too-many")).has_value());
  EXPECT_EQ(refused.HandshakeStatus(), 503);
  auto ui = Dial("BrowserFrontend");
  EXPECT_EQ(hub->GetFrontendClients().size(), 1u);

  // Four stalled peers take what the cap has.
  const Json bulk = {{"type", "bulk"}, {"data", std::string(256u << 10, 'z')}};
  for (int i = 0; i < 4; ++i) extensions[i]->PauseReading();
  auto fill = [&] {
    for (int i = 0; i < 4; ++i)
      for (int n = 0; n < 1000 && hub->SendToPluginClient("e" + std::to_string(i), bulk); ++n) {
      }
  };
  fill();
  EXPECT_GT(hub->Memory().Used(), o.total_bytes / 2);
  EXPECT_LE(hub->Memory().Peak(), o.total_bytes);

  auto& quiet = *extensions[4];
  ASSERT_TRUE(hub->SendToPluginClient("e4", Json{{"type", "small"}}));
  EXPECT_EQ(quiet.Receive(), R"({"type":"small"})");
  fill();
  ASSERT_TRUE(quiet.Send(R"({"type":"save_file","messageId":"big","data":")" + std::string(4u << 20, 'x') + R"("})"));
  auto reply = quiet.ReceiveType("response");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["messageId"], "big");
  EXPECT_EQ((*reply)["error"], "server busy: buffers full, try again later");
  ASSERT_TRUE(quiet.Send(R"({"type":"ping"})"));
  EXPECT_EQ(quiet.Receive(), R"({"type":"pong"})");
  hub->ForwardToFrontends(Json{{"type", "step-update"}});
  EXPECT_EQ(ui->Receive(), R"({"type":"step-update"})");
  EXPECT_LE(hub->Memory().Peak(), o.total_bytes);

  // Stalled peers that go give their bytes back.
  for (int i = 0; i < 4; ++i) extensions[i].reset();
  EXPECT_TRUE(Eventually([&] { return hub->Memory().Used() == 0; }));
}

// A server and its hub destroyed right after the start, while the threads
// they started have not run yet: none of those threads may outlive them,
// since it would reach the freed hub.
TEST_F(HubTest, AServerAndHubDestroyedAtOnceLeaveNoThreadOnThem) {
  auto threads = [] { return testsupport::ReadProcStats(::getpid()).threads; };
  StartHub();  // whatever starts once per process starts here
  StopHub();
  const auto before = threads();
  utils::SetThreadStartHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); });
  struct Unhook {
    ~Unhook() { utils::SetThreadStartHook(nullptr); }
  } unhook;
  for (int i = 0; i < 10; ++i) {
    StartHub();
    StopHub();
    EXPECT_LE(threads(), before) << "round " << i;
  }
}

struct FakeLauncher : browser::BrowserLauncher {
  std::function<utils::Result<void>(const std::string&)> launch;
  std::vector<std::string> names;
  utils::Result<void> OpenBrowserWithUrl(const std::string& name, const std::string& url) override {
    names.push_back(name);
    EXPECT_EQ(url, "");
    return launch(name);
  }
};

TEST_F(HubTest, AnyClientSendWithNoExtensionShowsTheGuideAndTriesALaunch) {
  WSManagerOptions o;
  o.launch_wait = std::chrono::milliseconds(400) * testsupport::kSlowdown;
  StartHub(o);
  std::atomic<int> guides{0};
  bus.Subscribe("show-plugin-install-guide", [&](const Json& payload) {
    EXPECT_TRUE(payload.is_null());
    ++guides;
  });
  auto ui = Dial("BrowserFrontend");  // UI clients don't count

  auto none = hub->SendToAnyPluginClient(Json{{"type", "t"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no clients connected");

  FakeLauncher failing;
  failing.launch = [](const std::string&) { return utils::Fail("no browser"); };
  hub->SetBrowserService(&failing);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(hub->SendToAnyPluginClient(Json{{"type", "t"}, {"pluginName", "work"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));  // no wait after a failed launch
  EXPECT_EQ(failing.names, std::vector<std::string>{"work"});

  // A launch whose extension connects during the wait gets the message.
  std::unique_ptr<WSTestClient> late;
  std::thread connector;
  FakeLauncher working;
  working.launch = [&](const std::string&) {
    connector = std::thread([&] { late = Dial("work"); });
    return utils::Result<void>{};
  };
  hub->SetBrowserService(&working);
  const bool sent = hub->SendToAnyPluginClient(Json{{"type", "t"}, {"pluginName", 5}}).has_value();
  connector.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(working.names, std::vector<std::string>{""});  // a non-string name means the default profile
  EXPECT_EQ(late->Receive(), R"({"type":"t","pluginName":5})");
  EXPECT_TRUE(Eventually([&] { return guides == 3; }));
}

TEST_F(HubTest, APeerThatStopsAnsweringPingsIsDropped) {
  WSManagerOptions o;
  o.read_deadline = std::chrono::milliseconds(600);
  o.ping_period = std::chrono::milliseconds(150);
  StartHub(o);
  auto lively = Dial("profile-a", "lively");
  auto silent = Dial("profile-b", "silent");
  silent->PauseReading();
  ASSERT_TRUE(hub->SendToPluginClient("silent", Json{{"type", "last-read"}}));
  ASSERT_EQ(silent->Receive(), R"({"type":"last-read"})");  // no pongs from here on

  EXPECT_TRUE(Eventually([&] { return !hub->IsPluginClient("silent"); }, std::chrono::seconds(3)));
  // The other one answers pings (its reads pong back) and stays well past
  // the deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_TRUE(hub->IsPluginClient("lively"));
  EXPECT_GE(lively->PingsReceived(), 3);
}

// A client that must know it reached the program asks for a proof first:
// the hub's first message answers its challenge, under the local token (or
// the page key for a UI page), and nothing is filed or forwarded until the
// client's hello carries what the address carries otherwise.
TEST_F(HubTest, AProvingConnectionIsAnsweredFirstAndFiledOnlyAfterItsHello) {
  StartHub();
  calls.Install(*hub);
  host::PageSessions sessions(host::PageSessions::Options{.local_token = [] { return kPluginToken; }});
  hub->SetPageSessions(&sessions);
  const std::string challenge = *host::NewChallenge();

  WSTestClient ext;
  ASSERT_TRUE(ext.Connect(server->Port(), {}, "/ws?challenge=" + challenge));
  auto proof = ext.ReceiveType("proof");
  ASSERT_TRUE(proof);
  EXPECT_EQ((*proof)["proof"], host::ProgramProof(kPluginToken, challenge));
  EXPECT_EQ(ClientTotal(), 0u);
  ASSERT_TRUE(ext.Send(R"({"type":"hello","token":")" + kPluginToken + R"(","name":"profile-a","clientId":"c-1"})"));
  ASSERT_TRUE(Eventually([&] { return hub->IsPluginClient("c-1"); }));
  EXPECT_EQ(hub->GetClientsByName("profile-a").size(), 1u);
  ASSERT_TRUE(ext.Send(R"({"type":"ping"})"));
  EXPECT_EQ(ext.Receive(), R"({"type":"pong"})");
  ASSERT_TRUE(Eventually([&] { return calls.MessageCount() == 1; }));
  EXPECT_EQ(calls.messages[0], std::make_pair(std::string("c-1"), std::string(R"({"type":"ping"})")));

  // The UI: proven under its page key, admitted with its session key.
  auto nonce = sessions.Prove(challenge);
  auto session = sessions.Open(nonce->nonce, host::PageAnswer(host::PageKey(kPluginToken), nonce->nonce));
  ASSERT_TRUE(session);
  WSTestClient ui;
  WSDialOptions d;
  d.origin = testsupport::kUIOrigin;
  ASSERT_TRUE(ui.Connect(server->Port(), d, "/ws?challenge=" + challenge + "&key=page"));
  proof = ui.ReceiveType("proof");
  ASSERT_TRUE(proof);
  EXPECT_EQ((*proof)["proof"], host::ProgramProof(host::PageKey(kPluginToken), challenge));
  ASSERT_TRUE(ui.Send(R"({"type":"hello","token":")" + *session + R"(","name":"BrowserFrontend"})"));
  EXPECT_TRUE(Eventually([&] { return hub->GetFrontendClients().size() == 1; }));
  hub->SetPageSessions(nullptr);
}

// What waits for its hello has shown no token: few such connections at
// once, a small hello, a short wait, one message, and nothing filed for
// one that doesn't come right.
TEST_F(HubTest, AProvingConnectionIsBoundedInNumberSizeAndTime) {
  WSManagerOptions o;
  o.max_proving = 2;
  o.max_hello_bytes = 256;
  o.hello_deadline = std::chrono::milliseconds(400);
  StartHub(o);
  calls.Install(*hub);
  const std::string path = "/ws?challenge=" + std::string(64, '0');
  const std::string good = R"({"type":"hello","token":")" + kPluginToken + R"(","name":"p"})";
  struct Case {
    std::string name, hello;
  } cases[] = {
      {"wrong token", R"({"type":"hello","token":"ffffffffffffffffffffffffffffffff","name":"p"})"},
      {"no hello", R"({"type":"task_status","token":")" + kPluginToken + R"("})"},
      {"not JSON", "hello"},
      {"a type of another kind", R"({"type":5})"},
      {"too large", R"({"type":"hello","name":")" + std::string(300, 'x') + R"(","token":")" + kPluginToken + R"("})"},
      {"silence", ""},
  };
  for (const auto& c : cases) {
    WSTestClient client;
    ASSERT_TRUE(client.Connect(server->Port(), {}, path)) << c.name;
    ASSERT_TRUE(client.ReceiveType("proof")) << c.name;
    const auto start = std::chrono::steady_clock::now();
    if (!c.hello.empty()) {
      ASSERT_TRUE(client.Send(c.hello)) << c.name;
    }
    // Well within the minute a silent peer otherwise has.
    EXPECT_TRUE(client.WaitClosed(std::chrono::seconds(10))) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(ClientTotal(), 0u) << c.name;
  }
  EXPECT_EQ(calls.Count(calls.connected), 0u);
  EXPECT_EQ(calls.MessageCount(), 0u);

  // A challenge that is not one is refused at the upgrade.
  WSTestClient bad;
  EXPECT_FALSE(bad.Connect(server->Port(), {}, "/ws?challenge=xyz"));
  EXPECT_EQ(bad.HandshakeStatus(), 400);

  // Past the cap a new one is refused; once the waiting ones are gone
  // (their wait ran out), there is room again.
  WSTestClient a, b, refused;
  ASSERT_TRUE(a.Connect(server->Port(), {}, path));
  ASSERT_TRUE(b.Connect(server->Port(), {}, path));
  EXPECT_FALSE(refused.Connect(server->Port(), {}, path));
  EXPECT_EQ(refused.HandshakeStatus(), 503);
  EXPECT_TRUE(a.WaitClosed(std::chrono::seconds(10)));
  EXPECT_TRUE(b.WaitClosed(std::chrono::seconds(10)));
  std::unique_ptr<WSTestClient> later;
  ASSERT_TRUE(Eventually([&] {
    later = std::make_unique<WSTestClient>();
    return later->Connect(server->Port(), {}, path).has_value();
  }));
  ASSERT_TRUE(later->ReceiveType("proof"));
  ASSERT_TRUE(later->Send(good));
  EXPECT_TRUE(Eventually([&] { return hub->GetClientCount() == 1; }));
}

}  // namespace
}  // namespace browsertest
