/*
 * Checks the history buffer with a table of writes, and a session's states and ownership mostly
 * with real shells. A session goes from Initializing through Start() to Active and through Close()
 * to Closed, and the tests check which calls each state refuses. The current disconnect signal
 * stands for the connection that owns the session: Reconnect() replaces it, and Read() and
 * CloseIfAttached() turn away a caller that holds an old one. Output is read in the background
 * while the test writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "terminal/output_collector.h"
#include "terminal/session/ring_buffer.h"
#include "terminal/session/session.h"

namespace {

using namespace std::chrono_literals;

TEST(RingBufferTest, KeepsTheNewestBytes) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::string> writes;
    std::string all;
  };
  const Case cases[] = {
      {"not full", 4, {"ab"}, "ab"},
      {"wraps oldest first", 4, {"ab", "cde"}, "bcde"},
      {"exact fill wraps", 4, {"ab", "cd"}, "abcd"},
      {"after exact fill", 4, {"ab", "cd", "e"}, "bcde"},
      {"one write larger than the buffer", 4, {"abcdefg"}, "defg"},
      {"many small writes", 3, {"a", "b", "c", "d", "e"}, "cde"},
      {"empty writes", 4, {"", "ab", ""}, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session::RingBuffer rb(c.size);
    // Write reports the whole input even when part of it is lost: "abcdefg" returns 7 though only
    // "defg" stays.
    for (const auto& w : c.writes) EXPECT_EQ(rb.Write(w), w.size());
    EXPECT_EQ(rb.ReadAll(), c.all);
    EXPECT_EQ(rb.Len(), c.all.size());
  }
}

TEST(SessionTest, NewSessionDefaultsAndListing) {
  // Zero columns and rows become 80 by 24. The negative buffer size and the missing close callback
  // must be accepted as well.
  auto s = session::NewSession("t1", "/bin/sh", "", 0, 0, -5, nullptr);
  auto info = s->GetInfo();
  EXPECT_EQ(info.cols, 80);
  EXPECT_EQ(info.rows, 24);
  EXPECT_EQ(info.status, "Initializing");
  EXPECT_EQ(info.buffer_len, 0u);
  utils::Json j = session::ToJson(info);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The order of the keys is compared too, so the JSON type has to keep them as they were
  // inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "shell", "cwd", "cols", "rows", "status", "created_at",
                                            "last_active_at", "buffer_len"}));
  EXPECT_TRUE(utils::Time::Parse(j["created_at"].get<std::string>()).has_value());
  EXPECT_EQ(session::StatusText(static_cast<session::SessionStatus>(7)), "Unknown");
}

TEST(SessionTest, StatesGuardTheOperations) {
  std::atomic<int> closes{0};
  auto s = session::NewSession("t2", "/bin/sh", "", 80, 24, 1024, [&] { ++closes; });
  // A call in the wrong state returns an error that names the state, and the session can still be
  // started afterwards.
  EXPECT_EQ(s->Write("x").error().What(), "cannot write to session in Initializing state");
  EXPECT_EQ(s->Read().error().What(), "cannot read from session in Initializing state");
  EXPECT_EQ(s->Resize(10, 10).error().What(), "cannot resize session in Initializing state");
  EXPECT_EQ(s->Reconnect().error().What(), "cannot reconnect session in Initializing state");

  ASSERT_TRUE(s->Start().has_value());
  EXPECT_EQ(s->Start().error().What(), "cannot start session in Active state");

  termtest::OutputCollector out([&] { return s->Read(); });
  ASSERT_TRUE(s->Write("echo he''llo\n").has_value());
  ASSERT_TRUE(out.WaitFor("hello"));
  EXPECT_NE(s->GetBufferedOutput().find("hello"), std::string::npos);
  EXPECT_GT(s->GetInfo().buffer_len, 0u);

  ASSERT_TRUE(s->Close().has_value());
  // A second Close() succeeds but must not run the callback again, as the count of 1 shows.
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(s->GetInfo().status, "Closed");
  EXPECT_EQ(s->Reconnect().error().What(), "cannot reconnect closed session");
  EXPECT_EQ(s->Write("x").error().What(), "cannot write to session in Closed state");
  // Closing has to end a Read() that is waiting, or the collector would never finish.
  EXPECT_TRUE(out.WaitEnded());
}

TEST(SessionTest, StartFailureLeavesItInitializing) {
  auto s = session::NewSession("t3", "/nonexistent/shell", "", 80, 24, 0, nullptr);
  auto started = s->Start();
  ASSERT_FALSE(started.has_value());
  // Only the start of the message is compared, because the rest is the cause of the failure.
  EXPECT_TRUE(started.error().What().starts_with("failed to start PTY: ")) << started.error().What();
  EXPECT_EQ(s->GetInfo().status, "Initializing");
}

// The reconnect hands out a new signal and fires the old one; only the
// connection holding the current signal may close the session.
TEST(SessionTest, ReconnectMovesTheAttachment) {
  std::atomic<int> closes{0};
  auto s = session::NewSession("t4", "/bin/sh", "", 80, 24, 0, [&] { ++closes; });
  ASSERT_TRUE(s->Start().has_value());
  // Taken before the reconnect, as afterwards the session hands out the new signal.
  auto first = s->GetDisconnectCh();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    first->Wait();
    woke = true;
  });
  auto second = s->Reconnect();
  ASSERT_TRUE(second.has_value());
  // Returns only once the old signal has fired; without that the test would hang here.
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_NE(*second, first);
  EXPECT_FALSE((*second)->Fired());
  EXPECT_EQ(s->GetDisconnectCh(), *second);

  // The old signal no longer owns the session, so this must neither close it nor run the callback.
  EXPECT_FALSE(s->CloseIfAttached(first));
  EXPECT_EQ(s->GetInfo().status, "Active");
  EXPECT_EQ(closes.load(), 0);
  EXPECT_TRUE(s->CloseIfAttached(*second));
  EXPECT_EQ(s->GetInfo().status, "Closed");
  // Even the current signal gets false once the session is closed, so the callback has still run
  // just once.
  EXPECT_FALSE(s->CloseIfAttached(*second));
  EXPECT_EQ(closes.load(), 1);
}

// The previous connection's reader must not take output meant for the
// connection that took the session over.
TEST(SessionTest, TakeOverEndsTheOldReader) {
  auto s = session::NewSession("t5", "/bin/sh", "", 80, 24, 0, nullptr);
  ASSERT_TRUE(s->Start().has_value());
  auto first = s->GetDisconnectCh();
  auto old_reader = std::async(std::launch::async, [&] {
    // Reads until the first error and returns its text. Output that arrives before the take-over
    // is thrown away.
    for (;;)
      if (auto r = s->Read(first); !r) return r.error().What();
  });
  std::this_thread::sleep_for(200ms);  // the prompt is read; the reader waits
  auto second = s->Reconnect();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(old_reader.wait_for(2s), std::future_status::ready);
  const std::string why = old_reader.get();
  // Which message comes depends on timing: a read that was waiting is interrupted, while one that
  // starts after the take-over finds its signal out of date. The read below always starts late, so
  // it has one possible answer.
  EXPECT_TRUE(why == "read interrupted" || why == "session taken over by another connection") << why;
  EXPECT_EQ(s->Read(first).error().What(), "session taken over by another connection");

  termtest::OutputCollector out([&] { return s->Read(*second); });
  ASSERT_TRUE(s->Write("echo n''ew\n").has_value());
  EXPECT_TRUE(out.WaitFor("new\r\n"));
  ASSERT_TRUE(s->Close().has_value());
}

}  // namespace
