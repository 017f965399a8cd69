#include <gtest/gtest.h>
#include <malloc.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "browser/ws/message_type.h"
#include "browser/ws/send_queue.h"
#include "browser/ws/ws_log.h"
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

// A full queue makes room from the droppable messages of the source
// holding the most, the newcomer counted with its own source; messages that
// may not be dropped are refused only once no droppable one is left.
TEST(SendQueueTest, AFullQueueDropsTheBusiestSourcesOldestProgressFirst) {
  SendQueue q(6);
  bool wake = false;
  size_t dropped = 0;
  auto push = [&](const char* text, const char* source, bool droppable) {
    return q.PushFair(Msg(text), {source, droppable}, wake, dropped);
  };
  for (const char* a : {"A1", "A2", "A3", "A4"}) ASSERT_EQ(push(a, "a", true), SendQueue::Push::kQueued);
  ASSERT_EQ(push("B1", "b", true), SendQueue::Push::kQueued);
  ASSERT_EQ(push("K1", "a", false), SendQueue::Push::kQueued);
  struct Step {
    const char* text;
    const char* source;
    bool droppable;
    SendQueue::Push result;
    size_t dropped;
  };
  const Step steps[] = {
      {"A5", "a", true, SendQueue::Push::kQueued, 1},   // a floods: its own oldest goes (A1)
      {"B2", "b", true, SendQueue::Push::kQueued, 1},   // a still holds the most (A2)
      {"K2", "b", false, SendQueue::Push::kQueued, 1},  // a status pushes out progress (A3)
      {"C1", "c", true, SendQueue::Push::kQueued, 1},   // a and b tie: a goes (A4)
      {"K3", "", false, SendQueue::Push::kQueued, 1},   // b holds the most now (B1)
      {"K4", "", false, SendQueue::Push::kQueued, 1},   // (A5)
      {"K5", "", false, SendQueue::Push::kQueued, 1},   // (B2)
      {"K6", "", false, SendQueue::Push::kQueued, 1},   // (C1)
      {"K7", "", false, SendQueue::Push::kFull, 0},     // nothing left to drop
      {"D1", "d", true, SendQueue::Push::kFull, 0},     // nor for progress
  };
  for (const auto& step : steps) {
    EXPECT_EQ(push(step.text, step.source, step.droppable), step.result) << step.text;
    EXPECT_EQ(dropped, step.dropped) << step.text;
  }
  std::vector<std::string> left;
  bool closed = false;
  while (auto m = q.TakeOrPark(closed)) left.push_back(*m);
  EXPECT_EQ(left, (std::vector<std::string>{"K1", "K2", "K3", "K4", "K5", "K6"}));
  EXPECT_EQ(q.Bytes(), 0u);

  // A byte bound is met the same way, dropping as many as it takes.
  SendQueue small(100, 8);
  for (const char* a : {"A1", "A2", "A3", "A4"}) ASSERT_EQ(small.PushFair(Msg(a), {"a", true}, wake, dropped), SendQueue::Push::kQueued);
  EXPECT_EQ(small.PushFair(Msg("KKKK"), {"b", false}, wake, dropped), SendQueue::Push::kQueued);
  EXPECT_EQ(dropped, 2u);
  left.clear();
  while (auto m = small.TakeOrPark(closed)) left.push_back(*m);
  EXPECT_EQ(left, (std::vector<std::string>{"A3", "KKKK", "A4"}));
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
      auto r = source.empty() ? q.TryPush(m, wake) : q.PushFair(m, {source, true}, wake, dropped);
      ASSERT_EQ(r, SendQueue::Push::kQueued) << c.name << ": " << op;
    }
    while (auto m = q.TakeOrPark(closed)) sent.push_back(*m);
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(q.Size(), 0u) << c.name;
    EXPECT_EQ(q.Bytes(), 0u) << c.name;
  }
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
        browser::initWSLogger();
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
