#include "utils/thread_start.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/in_child.h"

namespace {

std::string OwnName() {
  std::array<char, 16> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return "?";
  return buf.data();
}

// Each form names its thread, cutting a name the system would refuse, and
// runs the test hook on it before the body.
TEST(ThreadStartTest, EveryFormNamesItsThreadAndRunsTheHookFirst) {
  static thread_local bool hooked = false;
  utils::SetThreadStartHook([] { hooked = true; });
  struct Unhook {
    ~Unhook() { utils::SetThreadStartHook(nullptr); }
  } unhook;
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {"cron", "cron"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"hub-read-and-then-some", "hub-read-and-th"},
  };
  for (const auto& c : cases) {
    struct Seen {
      std::string name;
      bool hooked;
    };
    // Held by each thread too: the detached one may still be in set_value
    // when the test reads the result.
    using Report = std::shared_ptr<std::promise<Seen>>;
    auto report = [](const Report& r) { r->set_value({OwnName(), hooked}); };
    const Report joined = std::make_shared<std::promise<Seen>>(), detached = std::make_shared<std::promise<Seen>>(),
                 stoppable = std::make_shared<std::promise<Seen>>();
    auto t = utils::StartThread(c.name, [=] { report(joined); });
    ASSERT_TRUE(t) << t.error().What();
    t->join();
    ASSERT_TRUE(utils::StartDetached(c.name, [=] { report(detached); }));
    auto j = utils::StartStoppable(c.name, [=](std::stop_token) { report(stoppable); });
    ASSERT_TRUE(j) << j.error().What();

    for (const Report& r : {joined, detached, stoppable}) {
      const Seen seen = r->get_future().get();
      EXPECT_EQ(seen.name, c.shown) << c.name;
      EXPECT_TRUE(seen.hooked) << c.name;
    }
  }
}

// Destroying the jthread reaches the body's stop token, so an owner that
// lets go of it is not left waiting for ever.
TEST(ThreadStartTest, AStoppableBodyHearsItsOwnerLetGo) {
  std::atomic<bool> stopped{false};
  {
    auto j = utils::StartStoppable("stoppable", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stopped = true;
    });
    ASSERT_TRUE(j) << j.error().What();
  }
  EXPECT_TRUE(stopped);
}

// In a child process allowed no new thread, every form reports the failure
// as an error naming the thread, and no body runs. Returns what went wrong,
// empty when nothing did; "skip: ..." when the limit can't be set here.
std::string StartsWithoutThreads() {
  // Root is exempt from the limit; another user is not.
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
    return "skip: cannot leave root";
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "skip: cannot set RLIMIT_NPROC";
  std::atomic<bool> ran{false};
  auto expect_error = [](const utils::Error& e, const char* name) -> std::string {
    const std::string want = std::string("cannot start thread ") + name + ": ";
    return e.What().rfind(want, 0) == 0 ? "" : "unexpected error text: " + e.What();
  };
  auto t = utils::StartThread("no-room", [&] { ran = true; });
  if (t) {
    t->join();
    return "skip: a thread started despite RLIMIT_NPROC";
  }
  if (auto bad = expect_error(t.error(), "no-room"); !bad.empty()) return bad;
  auto d = utils::StartDetached("no-room-d", [&] { ran = true; });
  if (d) return "StartDetached succeeded";
  if (auto bad = expect_error(d.error(), "no-room-d"); !bad.empty()) return bad;
  auto j = utils::StartStoppable("no-room-j", [&](std::stop_token) { ran = true; });
  if (j) return "StartStoppable succeeded";
  if (auto bad = expect_error(j.error(), "no-room-j"); !bad.empty()) return bad;
  return ran ? "a body ran" : "";
}

TEST(ThreadStartTest, AStartTheSystemRefusesComesBackAsAnError) {
  const auto child = testsupport::InChild(StartsWithoutThreads);
  ASSERT_TRUE(child.Succeeded()) << "the child ended abnormally: " << child.status;
  if (child.report.rfind("skip: ", 0) == 0) GTEST_SKIP() << child.report;
  EXPECT_EQ(child.report, "");
}

}  // namespace
