#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "integration/program_fixture.h"
#include "support/proc_stats.h"
#include "support/test_extension.h"
#include "utils/format.h"

namespace integration {
namespace {

using utils::Json;
using Clock = std::chrono::steady_clock;

// Ten extension clients flood the program with status reports of their own
// runs (which, unlike step reports, a run's progress must keep) while one
// UI socket never reads and another reads more slowly than the floods
// send. Client ids that name another kind of lane are refused; the floods
// under plain ids slow only their own senders and give way in the UI's
// queue: another extension's step report and its run's end reach the slow
// UI within seconds, floods or not, and the same program goes on serving.
TEST_F(ProgramTest, BusyClientsAndAStalledUIDoNotHoldUpAnotherClientsReports) {
  constexpr int kBusy = 10, kReports = 50000;
  Json step = {{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}};
  SaveTask(Json{{"taskId", "t-probe"}, {"title", "Probe"}, {"steps", Json::array({step})}});
  Start();
  pid_t child = -1;
  ASSERT_TRUE(Eventually([&] { return (child = testsupport::FirstChild(pid())) > 0; }));

  testsupport::WSTestClient ui;
  // What a slow reader has not read yet waits in the program, not in a
  // large receive buffer or a backlog of its own.
  testsupport::WSDialOptions slow;
  slow.receive_buffer = 64 << 10;
  slow.max_pending = 16;
  ASSERT_TRUE(ConnectUI(ui, plugin_token(), slow));
  testsupport::WSTestClient stalled;
  testsupport::WSDialOptions as_ui;
  as_ui.token = plugin_token();
  as_ui.name = "BrowserFrontend";
  as_ui.origin = testsupport::kUIOrigin;
  as_ui.receive_buffer = 4096;
  ASSERT_TRUE(stalled.Connect(6868, as_ui));
  stalled.PauseReading();

  testsupport::TestExtension probe;
  ASSERT_TRUE(ConnectExtension(probe, "probe"));
  ASSERT_EQ(Post("/api/tasks/send", R"({"taskId":"t-probe","debug":false})").status, 200);
  auto task = probe.WaitTask();
  ASSERT_TRUE(task);
  ASSERT_TRUE(probe.Status(*task, "running"));

  for (int i = 0; i < kBusy; ++i) {
    testsupport::WSTestClient hostile;
    testsupport::WSDialOptions o;
    o.token = plugin_token();
    o.name = "busy";
    o.client_id = "debug\nt-busy-" + std::to_string(i);
    EXPECT_FALSE(hostile.Connect(6868, o).has_value());
    EXPECT_EQ(hostile.HandshakeStatus(), 400);
  }

  std::vector<std::unique_ptr<testsupport::WSTestClient>> busy;
  for (int i = 0; i < kBusy; ++i) {
    auto c = std::make_unique<testsupport::WSTestClient>();
    testsupport::WSDialOptions o;
    o.token = plugin_token();
    o.name = "busy";
    o.client_id = "debug t-busy-" + std::to_string(i);
    ASSERT_TRUE(c->Connect(6868, o));
    busy.push_back(std::move(c));
  }
  // The busy clients keep reports waiting on their sockets, far more than
  // the program takes: both probes go out while floods are still arriving,
  // and the floods end soon after.
  std::atomic<int> sent{0};
  std::atomic<bool> flooding{true};
  std::vector<std::thread> floods;
  for (int i = 0; i < kBusy; ++i)
    floods.emplace_back([&, i] {
      const std::string t = "t-busy-" + std::to_string(i);
      for (int n = 0; n < kReports && flooding; ++n) {
        while (busy[i]->Unsent() > 1000 && flooding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!busy[i]->Send(utils::Format(
                R"({"type":"task_status","taskId":"%s","runId":"r-%s","status":"running","timestamp":%d})", t, t,
                n + 1)))
          break;
        ++sent;
      }
    });

  // The UI reads about 2,000 messages a second, fewer than the floods send;
  // the probe's reports must be among them soon after they are sent.
  std::mutex seen_mu;
  std::set<std::string> seen;
  std::atomic<bool> reading{true};
  std::atomic<int> read{0};
  std::thread reader([&] {
    auto next = Clock::now();
    while (reading) {
      auto m = ui.Receive(std::chrono::milliseconds(200));
      if (!m) continue;
      ++read;
      next = std::max(next + std::chrono::microseconds(500), Clock::now() - std::chrono::milliseconds(100));
      std::this_thread::sleep_until(next);
      if (m->find("t-probe") == std::string::npos) continue;
      auto j = utils::ParseJson(*m);
      if (!j || !(*j)["payload"].is_object()) continue;
      const auto& p = (*j)["payload"];
      std::lock_guard lock(seen_mu);
      seen.insert(p.value("type", "") + " " + p.value("stepId", p.value("status", "")));
    }
  });
  auto probe_seen = [&](const std::string& step_id, std::chrono::seconds within) {
    return Eventually(
        [&] {
          std::lock_guard lock(seen_mu);
          return seen.contains(step_id);
        },
        within);
  };
  ASSERT_TRUE(Eventually([&] { return sent.load() > kBusy * 100; }));
  struct Probe {
    std::string seen_as;
    std::function<utils::Result<void>()> send;
  };
  const Probe probes[] = {
      {"task_step_start probe-step", [&] { return probe.StepStart(*task, "probe-step"); }},
      {"task_step_start probe-during", [&] { return probe.StepStart(*task, "probe-during"); }},
      {"task_status failed", [&] { return probe.Status(*task, "failed", "probe-end"); }},
  };
  for (const auto& p : probes) {
    const auto sent_at = Clock::now();
    ASSERT_TRUE(p.send());
    EXPECT_TRUE(probe_seen(p.seen_as, std::chrono::seconds(5)))
        << p.seen_as << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at).count()
        << " ms; busy reports queued so far: " << sent.load() << "; read by the UI: " << read.load();
  }
  flooding = false;
  for (auto& f : floods) f.join();
  EXPECT_EQ(Get("/api/ping").status, 200);
  reading = false;
  reader.join();
  EXPECT_EQ(testsupport::FirstChild(pid()), child) << "the program was restarted";
}

}  // namespace
}  // namespace integration
