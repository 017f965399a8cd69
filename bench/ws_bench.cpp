// Measures the WebSocket hub on loopback, run by hand:
//   ninja -C <build> ws_bench && <build>/bench/ws_bench [messages] [ui-clients] [round-trips]
// 1. Intake: one extension client sends small progress messages; the
//    message hook only counts them.
// 2. Throughput: the same, with the hook forwarding each to every UI client
//    as the router does ({"type":"step-update","payload":...}); counts what
//    the UI clients get (a UI client whose queue is full misses messages).
// 3. Round trip: a task dispatched through TaskClientService to the
//    extension client, which answers with a task_status that the hook
//    picks up; one at a time on an idle hub.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser/dispatch/task_client_service.h"
#include "browser/ws/ws_manager.h"
#include "core/config/config.h"
#include "host/http/http_server.h"
#include "support/ws_test_client.h"
#include "utils/json.h"
#include "utils/log.h"

using Clock = std::chrono::steady_clock;
using testsupport::WSDialOptions;
using testsupport::WSTestClient;

namespace {

// Both kinds of client present the same token text as kToken, which main stores in the
// configuration before the server starts. The UI clients add an origin to these options
// themselves.
WSDialOptions Opts(std::string name) {
  WSDialOptions o;
  o.token = "0123456789abcdef0123456789abcdef";
  o.name = std::move(name);
  return o;
}

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Takes the samples by value, so sorting leaves the caller's order alone. The rank p * (n - 1) is
// rounded to the nearest index: for 5000 samples and p 0.99, 4949.01 gives index 4949. The empty
// case returns first because size() - 1 would wrap around.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int ui_count = argc > 2 ? std::atoi(argv[2]) : 2;
  const int trips = argc > 3 ? std::atoi(argv[3]) : 5000;

  // mkdtemp writes the final name into this array, so it must be writable, and dir points into it
  // until the folder is removed at the end.
  char dir_template[] = "/tmp/ws-bench-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) return 1;
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  utils::SetLogOutputs({[](std::string_view) {}});
  {
    // The lock covers just this write: the block ends before the server and its clients start.
    std::unique_lock lock(config::ConfigMutex());
    config::GlobalConfig().plugin_token = kToken;
  }

  // Declared before the server, which gets a pointer to it, so it is also destroyed after it.
  browser::WSManager hub;
  host::HTTPServerOptions so;
  // Port 0 lets the system pick a free port; the clients ask server.Port() for it.
  so.port = 0;
  host::HTTPServerDeps deps;
  deps.ws_manager = &hub;
  deps.log = [](const std::string&) {};
  host::HTTPServer server(so, deps);
  if (auto r = server.Start(); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().What().c_str());
    return 1;
  }

  // Hook: counts only while measuring intake; otherwise the router's
  // forward of progress, and the round-trip signal.
  std::mutex rt_mu;
  std::condition_variable rt_cv;
  std::string rt_seen;
  std::atomic<bool> intake_only{true};
  std::atomic<long> taken{0};
  hub.SetOnMessage([&](const std::string&, std::string_view msg) {
    // Returns before any parsing, so the intake figure holds no JSON or broadcast cost.
    if (intake_only) {
      taken.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto j = utils::ParseJson(msg);
    if (!j) return;
    const std::string type = j->value("type", "");
    if (type == "task_status") {
      // The id changes under the mutex that the waiting round trip holds while it checks, so the
      // wake-up can't fall between its check and its sleep.
      std::lock_guard lock(rt_mu);
      rt_seen = j->value("runId", "");
      rt_cv.notify_all();
      return;
    }
    hub.BroadcastToFrontend({{"type", "step-update"}, {"payload", std::move(*j)}});
  });

  WSTestClient ext;
  if (auto r = ext.Connect(server.Port(), Opts("bench")); !r) {
    std::fprintf(stderr, "connect: %s\n", r.error().What().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<WSTestClient>> uis;
  for (int i = 0; i < ui_count; ++i) {
    auto c = std::make_unique<WSTestClient>();
    auto o = Opts("BrowserFrontend");
    o.origin = testsupport::kUIOrigin;
    if (auto r = c->Connect(server.Port(), o); !r) return 1;
    uis.push_back(std::move(c));
  }
  // Waits until the hub itself lists the clients: a UI client not yet listed would miss the first
  // forwarded messages and lower the delivered count.
  while (hub.GetFrontendClients().size() < static_cast<size_t>(ui_count) || hub.GetClientCount() < 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const auto send_all = [&] {
    for (int i = 0; i < messages; ++i) {
      ext.Send(
          R"({"type":"task_step_progress","taskId":"Ab3dE9","runId":"5d0f6f0e-2f5c-4c47-9a47-1b7b7d3c1a10","stepId":"s1","percent":)" +
          std::to_string(i % 100) + "}");
    }
  };

  // ---- intake: extension to the hook ----
  {
    // The clock starts before the sending, so the rate includes it. If messages go missing, the
    // wait ends 60 seconds after this point and the line shows how many arrived.
    const auto t0 = Clock::now();
    send_all();
    while (taken.load() < messages && Clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("intake: %ld of %d messages from 1 extension reached the hook in %.3f s: %.0f messages/s\n",
                taken.load(), messages, secs, taken.load() / secs);
  }
  // Must come before the second send_all, or the hook would go on counting and forward nothing.
  intake_only = false;

  // ---- throughput: extension to the UI clients ----
  std::atomic<long> received{0};
  std::vector<std::thread> counters;
  std::atomic<bool> stop{false};
  for (auto& c : uis)
    counters.emplace_back([&, c = c.get()] {
      // The 200 ms limit on Receive lets each thread look at stop again even when nothing arrives,
      // so the join below can finish.
      while (!stop) {
        if (c->Receive(std::chrono::milliseconds(200))) received.fetch_add(1, std::memory_order_relaxed);
      }
    });

  const auto t0 = Clock::now();
  send_all();
  // The cast comes before the multiplication, so where long is 64 bits wide a large product
  // doesn't overflow int.
  const long want = static_cast<long>(messages) * ui_count;
  auto last_change = Clock::now();
  long last = -1;
  // Since full queues drop messages, the full count may never come: two seconds without a new one
  // also end the wait. Starting last at -1 makes the first pass count as a change.
  while (received.load() < want && Clock::now() - last_change < std::chrono::seconds(2)) {
    long now = received.load();
    if (now != last) {
      last = now;
      last_change = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto t1 = Clock::now();
  stop = true;
  for (auto& t : counters) t.join();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  if (received.load() < want) secs -= 2.0;  // the idle wait that ended the count
  const long got = received.load();
  std::printf("forward: %d messages from 1 extension to %d UI clients\n", messages, ui_count);
  std::printf("  delivered %ld of %ld (%.1f%%) in %.3f s\n", got, want, 100.0 * got / want, secs);
  // Both rates come from deliveries: 400000 received by 2 clients in 2 s print as 100000 in and
  // 200000 out. Lost messages lower both.
  std::printf("  %.0f extension messages/s in, %.0f UI messages/s out\n", got / static_cast<double>(ui_count) / secs,
              got / secs);

  // ---- dispatch round trip ----
  std::thread answerer([&] {
    // Ends at the first Receive that gives nothing, for instance after two seconds of silence.
    for (;;) {
      auto m = ext.Receive(std::chrono::seconds(2));
      if (!m) return;
      auto j = utils::ParseJson(*m);
      if (!j || !j->contains("runId")) continue;
      ext.Send(utils::DumpJson({{"type", "task_status"}, {"runId", (*j)["runId"]}, {"status", "running"}}));
    }
  });
  while (ext.Pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  browser::TaskClientService dispatch(&hub, nullptr, nullptr);
  std::vector<double> micros;
  micros.reserve(trips);
  const utils::Json doc = utils::ParseJson(R"({"schemaVersion":"1","taskId":"Ab3dE9","title":"bench",
      "targetUrl":"https://example.com","steps":[{"id":"s1","action":"click","selector":"#go"}],
      "initialState":{}})")
                              .value();
  for (int i = 0; i < trips; ++i) {
    utils::Json task = doc;
    const std::string run_id = "run-" + std::to_string(i);
    task["runId"] = run_id;
    // Starts after the document is copied and given its own run id, so that work is not timed.
    const auto start = Clock::now();
    auto r = dispatch.SendTaskData(task, browser::RunMode::kNormal, nullptr);
    if (!r.status) {
      std::fprintf(stderr, "dispatch: %s\n", r.status.error().What().c_str());
      break;
    }
    std::unique_lock lock(rt_mu);
    // The predicate is tested before sleeping, so an answer that came before this line still
    // counts. Comparing ids keeps a late answer to an earlier trip from ending this one.
    if (!rt_cv.wait_for(lock, std::chrono::seconds(2), [&] { return rt_seen == run_id; })) {
      std::fprintf(stderr, "round trip %d timed out\n", i);
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // After a failed or timed-out trip, the figures cover the trips completed before it.
  std::printf("round trip: %zu dispatches, one at a time\n", micros.size());
  std::printf("  p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us\n", Percentile(micros, 0.5),
              Percentile(micros, 0.9), Percentile(micros, 0.99), Percentile(micros, 1.0));

  ext.Close();
  answerer.join();
  for (auto& c : uis) c->Close();
  (void)server.Stop();
  std::error_code ec;
  // With an error_code, a failed removal doesn't throw at the end of the run.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
