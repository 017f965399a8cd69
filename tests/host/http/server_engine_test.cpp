#include "host/http/server_engine.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "host/http/http_client.h"

namespace {

using namespace std::chrono_literals;
using testhttp::Conn;

// Runs `body` on a thread of its own; true when it ended in time. A body
// that hangs is left behind (with whatever it holds), so the failure is
// reported instead of hanging the test program.
bool EndsWithin(std::chrono::seconds limit, std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([done, body = std::move(body)] {
    body();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

// The sweeper holds the engine's lock while it looks at the connections;
// one that ends under its eyes must not end on the sweeper's thread while
// that lock is held. Sweeping without pause while connections come and go
// makes the sweeper hold the last reference many times over.
TEST(ServerEngine, ConnectionsEndWhileTheSweeperScans) {
  host::EngineOptions o;
  o.io_threads = 2;
  o.sweep_period = 0ms;
  struct Running {
    std::unique_ptr<host::ServerEngine> engine;
    std::shared_ptr<host::Listener> listener;
    std::thread serve;
  };
  // Left behind, threads and all, when the engine hangs.
  auto* run = new Running;
  run->engine = std::make_unique<host::ServerEngine>(
      o, [](host::ResponseWriter& w, const host::Request&) { w.Write("ok"); }, nullptr);
  auto listener = run->engine->Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  run->listener = *listener;
  const std::uint16_t port = run->listener->Port();
  run->serve = std::thread([run] { run->engine->Serve(*run->listener); });

  ASSERT_TRUE(EndsWithin(30s, [port] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::vector<std::thread> churn;
    for (int t = 0; t < 3; ++t)
      churn.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
          std::vector<std::unique_ptr<Conn>> crowd;
          for (int i = 0; i < 32; ++i) crowd.push_back(std::make_unique<Conn>(port));
        }
      });
    for (auto& t : churn) t.join();
  })) << "the engine stopped accepting";
  auto answer = std::make_shared<std::optional<testhttp::Reply>>();
  ASSERT_TRUE(EndsWithin(15s, [port, answer] { *answer = testhttp::Do(port, "GET", "/"); }))
      << "the engine stopped answering";
  ASSERT_TRUE(*answer) << "the engine stopped answering";
  EXPECT_EQ((*answer)->body, "ok");

  ASSERT_TRUE(EndsWithin(20s, [run] {
    run->listener->Close();
    run->serve.join();
    run->engine.reset();
  })) << "the engine did not stop";
  delete run;
}

}  // namespace
