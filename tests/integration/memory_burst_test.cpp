#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/program_fixture.h"
#include "support/proc_stats.h"
#include "support/test_extension.h"

namespace integration {
namespace {

constexpr int64_t kMiB = 1024;  // in KiB, as /proc counts
// The hub's byte cap as the program ships it.
constexpr int64_t kCapKiB = 512 * kMiB;

// About 8 MiB of a report whose parsed form costs more than its text: many
// short strings.
std::string BigReport(int n) {
  std::string s = R"({"type":"task_step_start","stepId":"s)" + std::to_string(n) + R"(","debugInfo":[)";
  const std::string item = "\"" + std::string(96, 'a' + n % 26) + "\"";
  while (s.size() < (8u << 20)) {
    s += item;
    s += ',';
  }
  s.back() = ']';
  s += '}';
  return s;
}

// Extensions send large reports to UIs that never read. The program's
// memory stays within about twice its byte cap, and within 5 s of the
// sockets' end it gives the heap back, near its size before the first burst:
// when they close in order, and when they drop with reports still unread.
TEST_F(ProgramTest, MemoryOfABurstOfLargeMessagesComesBack) {
  constexpr int kExtensions = 64;
  constexpr int kReportsEach = 2;
  Start();
  pid_t child = -1;
  ASSERT_TRUE(Eventually([&] { return (child = testsupport::FirstChild(pid())) > 0; }));
  ASSERT_TRUE(OwnMCPServersRegistered());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t idle = testsupport::ReadProcStats(child).rss_kib;

  struct Round {
    const char* what;
    bool close;
  };
  for (const Round round : {Round{"closed", true}, Round{"dropped", false}}) {
    SCOPED_TRACE(round.what);
    std::vector<std::unique_ptr<testsupport::WSTestClient>> uis;
    for (int i = 0; i < 2; ++i) {
      auto ui = std::make_unique<testsupport::WSTestClient>();
      testsupport::WSDialOptions stalled;
      stalled.receive_buffer = 4096;
      ASSERT_TRUE(ConnectUI(*ui, plugin_token(), stalled));
      ui->PauseReading();
      uis.push_back(std::move(ui));
    }
    std::vector<std::unique_ptr<testsupport::TestExtension>> exts;
    for (int i = 0; i < kExtensions; ++i) {
      exts.push_back(std::make_unique<testsupport::TestExtension>());
      ASSERT_TRUE(exts.back()->Connect(6868, plugin_token(), "burst-" + std::to_string(i)));
    }
    ASSERT_TRUE(ExtensionsListed(kExtensions));

    std::atomic<bool> stop{false};
    std::atomic<int64_t> peak{0};
    std::thread sampler([&] {
      while (!stop) {
        peak = std::max<int64_t>(peak, testsupport::ReadProcStats(child).rss_kib);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    // A dropped connection's last message stays unsent, and a program that
    // stops reading never takes it: either ends the wait with a failure
    // instead of a hang. Two cores take the burst in about 13 s.
    std::atomic<int> dropped{0}, stuck{0};
    const auto started = std::chrono::steady_clock::now();
    const auto give_up = started + std::chrono::seconds(60);
    std::vector<std::thread> senders;
    for (int i = 0; i < kExtensions; ++i)
      senders.emplace_back([&, i] {
        auto& c = exts[i]->client();
        for (int n = 0; n < kReportsEach; ++n) {
          if (!c.Send(BigReport(i + n))) return;
          // One message of the test's own in memory per extension at a time.
          while (c.Unsent() > 0) {
            if (c.WaitClosed(std::chrono::milliseconds(5))) return void(++dropped);
            if (std::chrono::steady_clock::now() > give_up) return void(++stuck);
          }
        }
      });
    for (auto& t : senders) t.join();
    std::printf(
        "%s: burst taken in %lld ms\n", round.what,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
    EXPECT_EQ(dropped.load(), 0) << "extensions dropped during the burst";
    EXPECT_EQ(stuck.load(), 0) << "extensions whose reports the program had not taken in after a minute";
    // Sent is not handled: a drop leaves the program the reports it read
    // but has not yet worked through.
    if (round.close) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      for (auto& e : exts) e->client().Close();
      for (auto& u : uis) u->Close();
    }
    exts.clear();
    uis.clear();

    int64_t after = 0;
    const auto ended = std::chrono::steady_clock::now();
    const bool back = Eventually(
        [&] {
          after = testsupport::ReadProcStats(child).rss_kib;
          return after <= idle + 64 * kMiB;
        },
        std::chrono::seconds(5));
    stop = true;
    sampler.join();
    std::printf(
        "%s: idle %lld MiB, peak %lld MiB, after %lld MiB, back in %lld ms\n", round.what,
        static_cast<long long>(idle / kMiB), static_cast<long long>(peak / kMiB), static_cast<long long>(after / kMiB),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended).count()));
    EXPECT_LT(peak - idle, 2 * kCapKiB) << "the burst took more than twice the cap";
    EXPECT_TRUE(back) << "idle " << idle / kMiB << " MiB, still " << after / kMiB << " MiB after the burst";
  }
}

}  // namespace
}  // namespace integration
