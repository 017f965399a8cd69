#include <gtest/gtest.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "browser/ws/message_type.h"
#include "browser/ws/send_queue.h"
#include "browser/ws/ws_log.h"
#include "utils/byte_cap.h"
#include "support/temp_dir.h"
#include "utils/fs.h"
#include "utils/log.h"

namespace {

using browser::SendQueue;

browser::WireMessage Msg(const char* s) { return std::make_shared<const std::string>(s); }

TEST(SendQueueTest, BoundedWakesAParkedWriterAndRefusesAfterClose) {
  SendQueue q(2);
  bool wake = false;
  EXPECT_EQ(q.TryPush(Msg("a"), wake), SendQueue::Push::kQueued);
  EXPECT_TRUE(wake);  // the writer starts parked
  EXPECT_EQ(q.TryPush(Msg("b"), wake), SendQueue::Push::kQueued);
  EXPECT_FALSE(wake);  // already woken
  EXPECT_EQ(q.TryPush(Msg("c"), wake), SendQueue::Push::kFull);

  bool closed = true;
  EXPECT_EQ(*q.TakeOrPark(closed), "a");
  EXPECT_EQ(*q.TakeOrPark(closed), "b");
  EXPECT_EQ(q.TakeOrPark(closed), nullptr);
  EXPECT_FALSE(closed);  // parked, not ended
  EXPECT_TRUE(q.ClaimParkedWriter());
  EXPECT_FALSE(q.ClaimParkedWriter());
  EXPECT_EQ(q.TakeOrPark(closed), nullptr);

  EXPECT_EQ(q.TryPush(Msg("d"), wake), SendQueue::Push::kQueued);
  EXPECT_TRUE(q.Close(wake));
  EXPECT_FALSE(q.Close(wake));
  // A send racing with the unregistration is refused, never queued.
  EXPECT_EQ(q.TryPush(Msg("e"), wake), SendQueue::Push::kClosed);
  EXPECT_EQ(q.PushWithin(Msg("f"), std::chrono::milliseconds(50), wake), SendQueue::Push::kClosed);
  // The writer drains what was queued before it learns of the close.
  EXPECT_EQ(*q.TakeOrPark(closed), "d");
  EXPECT_EQ(q.TakeOrPark(closed), nullptr);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(q.ClaimParkedWriter());
}

// A full queue makes room from the source holding the most, the newcomer
// counted with its own source, which loses a tie: its oldest message that
// is not kept (a run's end) goes first, a kept one only when the source
// holds nothing else. A quiet source is never refused.
TEST(SendQueueTest, AFullQueueTakesRoomFromTheBusiestSourceItsRunEndsLast) {
  SendQueue q(6);
  bool wake = false;
  size_t dropped = 0;
  auto push = [&](const char* text, const char* source, bool keep) {
    return q.PushFair(Msg(text), {source, keep}, wake, dropped);
  };
  for (const char* a : {"A1", "A2", "A3", "A4"}) ASSERT_EQ(push(a, "a", false), SendQueue::Push::kQueued);
  ASSERT_EQ(push("B1", "b", false), SendQueue::Push::kQueued);
  ASSERT_EQ(push("K1", "a", true), SendQueue::Push::kQueued);
  struct Step {
    const char* text;
    const char* source;
    bool keep;
    SendQueue::Push result;
    size_t dropped;
  };
  const Step steps[] = {
      {"A5", "a", false, SendQueue::Push::kQueued, 1},  // a floods: its own oldest goes (A1)
      {"B2", "b", false, SendQueue::Push::kQueued, 1},  // a still holds the most (A2)
      {"E1", "b", true, SendQueue::Push::kQueued, 1},   // b's run end: a gives way (A3)
      {"C1", "c", false, SendQueue::Push::kQueued, 1},  // a and b tie at three: the first goes (A4)
      {"K2", "a", true, SendQueue::Push::kQueued, 1},   // a's end ties with b: a's progress goes (A5)
      {"B3", "b", false, SendQueue::Push::kQueued, 1},  // b's own oldest progress (B1)
      {"A6", "a", false, SendQueue::Push::kFull, 0},    // a holds only ends: its progress gives way
      {"K3", "a", true, SendQueue::Push::kQueued, 1},   // an end pushes out its source's oldest end (K1)
      {"Q1", "q", true, SendQueue::Push::kQueued, 1},   // a quiet run end: b gives way (B2)
      {"Q2", "q", false, SendQueue::Push::kFull, 0},    // q ties with the most now: it loses
  };
  for (const auto& step : steps) {
    EXPECT_EQ(push(step.text, step.source, step.keep), step.result) << step.text;
    EXPECT_EQ(dropped, step.dropped) << step.text;
  }
  std::vector<std::string> left;
  bool closed = false;
  while (auto m = q.TakeOrPark(closed)) left.push_back(*m);
  EXPECT_EQ(left, (std::vector<std::string>{"K2", "E1", "C1", "Q1", "K3", "B3"}));
  EXPECT_EQ(q.Bytes(), 0u);

  // A byte bound is met the same way, dropping as many as it takes.
  SendQueue small(100, 8);
  for (const char* a : {"A1", "A2", "A3", "A4"})
    ASSERT_EQ(small.PushFair(Msg(a), {"a", false}, wake, dropped), SendQueue::Push::kQueued);
  EXPECT_EQ(small.PushFair(Msg("KKKK"), {"b", true}, wake, dropped), SendQueue::Push::kQueued);
  EXPECT_EQ(dropped, 2u);
  left.clear();
  while (auto m = small.TakeOrPark(closed)) left.push_back(*m);
  EXPECT_EQ(left, (std::vector<std::string>{"A3", "KKKK", "A4"}));
}

// Queues that share a byte cap hold their floor on their own and draw the
// rest from the cap: one queue's backlog can't take a quiet queue's floor,
// a refused push changes nothing, and what is sent or dropped goes back.
TEST(SendQueueTest, QueuesDrawBeyondTheirFloorFromOneSharedCap) {
  utils::ByteCap cap(10);
  bool wake = false, closed = false;
  size_t dropped = 0;
  auto busy = std::make_unique<SendQueue>(100, 0, &cap, 4);
  SendQueue quiet(100, 0, &cap, 4);
  ASSERT_EQ(busy->TryPush(Msg("aaaaaaaa"), wake), SendQueue::Push::kQueued);  // 4 drawn
  ASSERT_EQ(busy->TryPush(Msg("bbbbbb"), wake), SendQueue::Push::kQueued);    // 10 drawn
  EXPECT_EQ(busy->TryPush(Msg("c"), wake), SendQueue::Push::kFull);
  EXPECT_EQ(cap.Used(), 10u);
  for (const char* d : {"d", "d"})
    ASSERT_EQ(quiet.PushFair(Msg(d), {"y", false}, wake, dropped), SendQueue::Push::kQueued);
  EXPECT_EQ(quiet.TryPush(Msg("eee"), wake), SendQueue::Push::kFull);  // past its floor, and the cap is spent
  // A fair push makes room in its own queue when the cap has none.
  EXPECT_EQ(quiet.PushFair(Msg("fff"), {"x", false}, wake, dropped), SendQueue::Push::kQueued);
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(*busy->TakeOrPark(closed), "aaaaaaaa");
  EXPECT_EQ(cap.Used(), 2u);
  EXPECT_EQ(quiet.TryPush(Msg("gggggg"), wake), SendQueue::Push::kQueued);  // 10 held, 6 drawn
  EXPECT_EQ(cap.Used(), 8u);
  busy.reset();  // a queue that goes gives back what it drew
  EXPECT_EQ(cap.Used(), 6u);
  EXPECT_LE(cap.Peak(), cap.Cap());
}

// The writer takes the sources in turn, one message each, so a report of a
// quiet source is next however much a busy one has queued; each source's
// messages keep their order. "+a:X" queues X from source a ("+:X" untagged),
// "-" takes one message.
TEST(SendQueueTest, SourcesTakeTurnsAndEachKeepsItsOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> ops;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"one source is first in, first out", {"+a:1", "+a:2", "+a:3"}, {"1", "2", "3"}},
      {"a quiet source goes after one message of a flood",
       {"+a:A1", "+a:A2", "+a:A3", "+a:A4", "+b:B1"},
       {"A1", "B1", "A2", "A3", "A4"}},
      {"untagged messages are one source among the others",
       {"+a:A1", "+a:A2", "+:U1", "+:U2", "+b:B1"},
       {"A1", "U1", "B1", "A2", "U2"}},
      {"a newcomer waits only for one message of each waiting source",
       {"+a:A1", "+a:A2", "+b:B1", "+b:B2", "-", "+c:C1"},
       {"A1", "B1", "A2", "C1", "B2"}},
      {"a source that ran dry rejoins behind the others",
       {"+a:A1", "+b:B1", "+b:B2", "-", "+a:A2"},
       {"A1", "B1", "A2", "B2"}},
  };
  for (const auto& c : cases) {
    SendQueue q(100);
    bool wake = false, closed = false;
    size_t dropped = 0;
    std::vector<std::string> sent;
    for (const auto& op : c.ops) {
      if (op == "-") {
        sent.push_back(*q.TakeOrPark(closed));
        continue;
      }
      const auto colon = op.find(':');
      const std::string source = op.substr(1, colon - 1), text = op.substr(colon + 1);
      auto m = std::make_shared<const std::string>(text);
      auto r = source.empty() ? q.TryPush(m, wake) : q.PushFair(m, {source, false}, wake, dropped);
      ASSERT_EQ(r, SendQueue::Push::kQueued) << c.name << ": " << op;
    }
    while (auto m = q.TakeOrPark(closed)) sent.push_back(*m);
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(q.Size(), 0u) << c.name;
    EXPECT_EQ(q.Bytes(), 0u) << c.name;
  }
}

// Ten floods keep a UI's queue full, pushing their own oldest out; a quiet
// client's step report and run end then go out within one turn of each
// source, not behind the thousand messages queued before them, and every
// flood's survivors keep their order.
TEST(SendQueueTest, AQuietSourceIsSentWithinOneTurnOfAFullQueue) {
  constexpr size_t kCapacity = 1000, kBusy = 10, kPushes = 5000;
  SendQueue q(kCapacity);
  bool wake = false, closed = false;
  size_t dropped = 0, total_dropped = 0;
  for (size_t n = 0; n < kPushes; ++n) {
    const std::string source = "busy" + std::to_string(n % kBusy);
    auto m = std::make_shared<const std::string>(source + ":" + std::to_string(n / kBusy));
    ASSERT_EQ(q.PushFair(m, {source, false}, wake, dropped), SendQueue::Push::kQueued);
    total_dropped += dropped;
  }
  ASSERT_EQ(q.Size(), kCapacity);
  ASSERT_EQ(total_dropped, kPushes - kCapacity);
  ASSERT_EQ(q.PushFair(Msg("quiet:step"), {"quiet", false}, wake, dropped), SendQueue::Push::kQueued);
  ASSERT_EQ(q.PushFair(Msg("quiet:end"), {"quiet", true}, wake, dropped), SendQueue::Push::kQueued);

  std::vector<size_t> quiet_at;
  std::map<std::string, long> last;  // per flood, the last number sent
  size_t taken = 0;
  while (auto m = q.TakeOrPark(closed)) {
    ++taken;
    const auto colon = m->find(':');
    const std::string source = m->substr(0, colon), rest = m->substr(colon + 1);
    if (source == "quiet") {
      quiet_at.push_back(taken);
      continue;
    }
    const long n = std::stol(rest);
    auto [it, first] = last.try_emplace(source, n);
    if (!first) {
      EXPECT_GT(n, std::exchange(it->second, n)) << source;
    }
  }
  EXPECT_EQ(taken, kCapacity);
  // The two quiet messages took the room of two flood messages.
  ASSERT_EQ(quiet_at.size(), 2u);
  EXPECT_LE(quiet_at[0], kBusy + 1);
  EXPECT_LE(quiet_at[1], 2 * (kBusy + 1));
  EXPECT_EQ(q.Bytes(), 0u);
}

TEST(SendQueueTest, PushWithinWaitsForRoomUpToItsTimeout) {
  SendQueue q(1);
  bool wake = false;
  ASSERT_EQ(q.TryPush(Msg("a"), wake), SendQueue::Push::kQueued);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q.PushWithin(Msg("b"), std::chrono::milliseconds(100), wake), SendQueue::Push::kFull);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(95));

  std::thread taker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool closed;
    q.TakeOrPark(closed);
  });
  EXPECT_EQ(q.PushWithin(Msg("c"), std::chrono::seconds(5), wake), SendQueue::Push::kQueued);
  taker.join();
}

TEST(MessageTypeTest, ReadsOnlyATopLevelStringType) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"type":"ping"})", "ping"},
      {R"({"a":{"type":"inner"},"type":"task_status","b":[1,{"type":"x"}]})", "task_status"},
      {R"({"a":{"type":"inner"}})", ""},
      {R"({"type":7})", ""},
      {R"({"type":{"k":"v"}})", ""},
      {R"({"type":"a","type":"b"})", "b"},
      {R"({"type":"\u0070ing"})", "ping"},
      {R"(["type","ping"])", ""},
      {R"("ping")", ""},
      {R"({"type":"ping")", ""},
      {R"({"type":"ping"} trailing)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::MessageType(c.text), c.want) << c.text;
}

// A run's end is what a UI's queue keeps longest; the text and the parsed
// report are read alike.
TEST(MessageTypeTest, RunEndsAreFinishesCompletionsAndFinalStatuses) {
  struct Case {
    std::string text;
    bool end;
  } cases[] = {
      {R"({"type":"task_finish","taskId":"t"})", true},
      {R"({"type":"task_completed"})", true},
      {R"({"type":"task_status","status":"completed"})", true},
      {R"({"status":"failed","type":"task_status"})", true},
      {R"({"type":"task_status","status":"terminated"})", true},
      {R"({"type":"task_status","status":"running"})", false},
      {R"({"type":"task_status","payload":{"status":"failed"}})", false},
      {R"({"type":"task_status"})", false},
      {R"({"type":"task_step_complete","status":"completed"})", false},
      {R"({"type":"task_status","status":"failed")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser::IsRunEnd(std::string_view(c.text)), c.end) << c.text;
    EXPECT_EQ(browser::IsRunEnd(utils::ParseJson(c.text).value_or(utils::Json())), c.end) << c.text;
  }
}

TEST(WSLoggerTest, FileKeepsWholeLinesConsoleCutsAt256Bytes) {
  testsupport::TempDir dir;
  std::vector<std::string> console;
  {
    browser::WSLogger log(dir / "ws.log", [&](std::string_view l) { console.emplace_back(l); });
    ASSERT_TRUE(log.HasFile());
    log.Write(std::string(300, 'm'));
    log.Write("short");
  }
  auto file = utils::ReadFile(dir / "ws.log");
  ASSERT_TRUE(file);
  const std::regex date(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  std::string want_file = "DATE" + std::string(300, 'm') + "\nDATEshort\n";
  EXPECT_EQ(std::regex_replace(*file, date, "DATE"), want_file);
  ASSERT_EQ(console.size(), 2u);
  EXPECT_EQ(std::regex_replace(console[0], date, "DATE"), "[WS] DATE" + std::string(256, 'm') + "...\n");
  EXPECT_EQ(std::regex_replace(console[1], date, "DATE"), "[WS] DATEshort\n");
}

TEST(WSLoggerTest, MaskNameHidesProfileNamesButKeepsThemApart) {
  const std::string a = browser::MaskName("My Bank Profile");
  EXPECT_EQ(a.find("Bank"), std::string::npos);
  EXPECT_EQ(a, browser::MaskName("My Bank Profile"));
  EXPECT_NE(a, browser::MaskName("Other"));
  EXPECT_EQ(browser::MaskName("BrowserFrontend"), "BrowserFrontend");
}

// Detached threads (a browser's output pump, ffmpeg) may still log while
// the process exits and its static objects go: freed memory is scribbled
// over, so a logger used after its destruction would crash the child.
TEST(WSLoggerTest, LoggingFromADetachedThreadDuringExitIsSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::ConfigHome home;
  EXPECT_EXIT(
      {
        ::mallopt(M_PERTURB, 0xA5);
        browser::InitWSLogger();
        for (int i = 0; i < 4; ++i) {
          std::thread([] {
            for (;;) {
              browser::WSLogText("still pumping");
              utils::Log("still pumping");
            }
          }).detach();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
