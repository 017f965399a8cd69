/*
 * Exercises AcquirePrimaryInstance, which ends with the lock's guard, with the launch handed to a
 * running instance, or with an error. Each test sets up three things: who holds the lock, what the
 * holder's files say, and what answers on the port. The port is asked even when the lock is free.
 * When the lock is held, a healthy starting holder is waited for, a ready one gets the launch, and
 * one that doesn't answer is ended and replaced if it proves to be the same program.
 */
#include "host/process/primary_instance.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "host/process/fake_instance.h"
#include "host/process/helper_process.h"
#include "host/process/process_identity.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeInstance;

const std::string kHolderToken(32, 'c');

struct Boxes {
  std::vector<std::string> titles;
};

// Messages are collected in boxes and not shown. The callback keeps the pointer, so boxes must
// outlive the returned options.
AcquireOptions Fast(int port, Boxes* boxes) {
  AcquireOptions o;
  o.target.port = port;
  // Fakes answer at once; the budget is for a busy machine, and a lapse
  // would send a second activate.
  o.target.timeout = 5s;
  o.target.local_token = kHolderToken;
  // With a poll every 10 ms, each of these waits allows about fifteen tries and keeps the failing
  // cases short.
  o.wait = 150ms;
  o.metadata_wait = 150ms;
  o.recovery_wait = 150ms;
  o.poll = 10ms;
  o.show_message = [boxes](const std::string& title, const std::string&) { boxes->titles.push_back(title); };
  return o;
}

// The fake is destroyed on return, after its port has been read, so the number refers to a port
// without a listener.
int UnusedPort() {
  FakeInstance gone({});
  return gone.port();
}

// Uses the path the system reports for this process, the form in which a holder's recorded path
// and its running program can match.
std::string SelfExe() { return *ProcessExecutablePath(::getpid()); }

// A holder inside this process: the lock taken through another open file.
std::unique_ptr<InstanceGuard> Holder(const std::filesystem::path& dir, const std::string& exe = SelfExe()) {
  // The outer dereference needs a call without an error. A null guard, meaning the lock is taken,
  // passes through, and later tests use that to see whether a lock was given back.
  return std::move(*TryAcquireInstanceGuard(dir, exe, ::getpid()));
}

TEST(PrimaryInstanceTest, FreeLockIsTakenWhenNobodyAnswers) {
  testsupport::TempDir dir;
  Boxes boxes;
  // A refused connection doesn't stop the start; only a listener that fails its proof does, as a
  // later test shows.
  auto r = AcquirePrimaryInstance(dir.path(), SelfExe(), "", Fast(UnusedPort(), &boxes));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  ASSERT_NE(r->guard, nullptr);
  EXPECT_FALSE(r->handed_off);
  EXPECT_TRUE(boxes.titles.empty());
}

// In each case the lock stays with the holder, so the result must have no guard. An older instance
// also counts as a hand-off, but the user is told about it in one message.
TEST(PrimaryInstanceTest, ReadyHolderTakesTheLaunch) {
  struct Case {
    std::string name, link;
    std::map<std::string, int> statuses;
    size_t boxes;
  } cases[] = {
      {"current version", "", {{"POST /api/activate", 200}}, 0},
      {"current version with link",
       "velkhub://token/abc",
       {{"POST /api/deeplink", 200}, {"POST /api/activate", 200}},
       0},
      {"older version", "", {{"POST /api/activate", 404}, {"GET /api/ping", 200}}, 1},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    auto holder = Holder(dir.path());
    // A ready status ends the waiting at once. The pid is made up, which does no harm here because
    // the hand-off succeeds and no process has to be ended.
    ASSERT_TRUE(MarkInstanceReady(dir.path(), 1234));
    FakeInstance fake(c.statuses, kHolderToken);
    Boxes boxes;
    auto r = AcquirePrimaryInstance(dir.path(), SelfExe(), c.link, Fast(fake.port(), &boxes));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().What();
    EXPECT_TRUE(r->handed_off) << c.name;
    EXPECT_EQ(r->guard, nullptr) << c.name;
    EXPECT_EQ(boxes.titles.size(), c.boxes) << c.name;
    if (c.boxes) {
      EXPECT_EQ(boxes.titles[0], kOlderInstanceTitle);
    }
  }
}

TEST(PrimaryInstanceTest, HealthyStartingHolderIsWaitedForUntilReady) {
  testsupport::TempDir dir;
  auto holder = Holder(dir.path());
  ASSERT_TRUE(holder->MarkChildStarting(4242));
  FakeInstance fake({{"POST /api/activate", 200}}, kHolderToken);
  Boxes boxes;
  auto opts = Fast(fake.port(), &boxes);

  // Keeps its heartbeat fresh well past the plain wait, then turns ready.
  std::atomic<bool> stop{false};
  std::thread life([&] {
    // 15 rounds of 20 ms make about 300 ms, twice the plain wait of 150 ms. The id must be the one
    // given to MarkChildStarting, or the heartbeat would not be written.
    for (int i = 0; i < 15 && !stop; ++i) {
      holder->TouchStartingHeartbeat(4242);
      std::this_thread::sleep_for(20ms);
    }
    MarkInstanceReady(dir.path(), 4242);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = AcquirePrimaryInstance(dir.path(), SelfExe(), "", opts);
  auto took = std::chrono::steady_clock::now() - start;
  // Stopping and joining come before the first fatal assertion: leaving the test with a thread
  // still joinable would terminate the program.
  stop = true;
  life.join();
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_TRUE(r->handed_off);
  // Lasting longer than the plain wait shows that the heartbeat extended it.
  EXPECT_GT(took, opts.wait);
  // One proof and one activate in all: nothing was sent in earlier rounds while the holder was
  // still starting.
  EXPECT_EQ(fake.routes(), (std::vector<std::string>{"POST /api/prove", "POST /api/activate"}));
}

TEST(PrimaryInstanceTest, UnresponsiveHolderOfThisProgramIsEndedAndReplaced) {
  testsupport::TempDir tmp;
  auto dir = tmp / "cfg";
  // A real second process is needed because the call under test kills the holder.
  testsupport::LockHolder holder(dir, tmp / "ready");
  ASSERT_TRUE(holder.held());
  // A pid of 0 leaves the recorded child as it is and changes only the status.
  ASSERT_TRUE(MarkInstanceReady(dir, 0));  // "ready", but nothing answers

  Boxes boxes;
  // The holder runs the helper program; acquire as that program would.
  auto r = AcquirePrimaryInstance(dir, testsupport::HelperPath(), "", Fast(UnusedPort(), &boxes));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  ASSERT_NE(r->guard, nullptr);
  // Wait sends no signal itself, so the SIGKILL seen here came from the call under test.
  EXPECT_EQ(holder.Wait().signal, SIGKILL);
  EXPECT_EQ(ReadInstanceMetadata(dir)->supervisor_pid, ::getpid());
}

// Each block takes the lock anew and gives it up at its end, so the refusals don't affect one
// another. Together they cover the recorded path, the running program, our own pid and missing
// metadata.
TEST(PrimaryInstanceTest, RecoveryRefusals) {
  testsupport::TempDir dir;
  Boxes boxes;
  const std::string exe = SelfExe();

  {
    // The path on record already differs from exe, so recovery is refused although the recorded
    // pid is this very process.
    auto holder = Holder(dir.path(), "/opt/other/velk-agent");
    auto r = AcquirePrimaryInstance(dir.path(), exe, "", Fast(UnusedPort(), &boxes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "instance lock is held by unexpected executable: /opt/other/velk-agent");
  }
  {
    // The holder's record names a process of another program.
    cmdutil::Command c;
    c.path = "/bin/sleep";
    c.args = {"30"};
    auto stranger = cmdutil::Start(c).value();
    auto holder = Holder(dir.path(), exe);
    // The recorded path is right this time, but the recorded child runs /bin/sleep. The refusal
    // therefore has to come from looking at the running process, not from trusting the record.
    ASSERT_TRUE(holder->MarkChildStarting(stranger.pid()));
    // A fresh heartbeat would make this holder count as healthy and prolong the wait. Without the
    // file there is no verdict, and the plain wait of 150 ms applies.
    std::filesystem::remove(dir / kInstanceHeartbeatFile);
    auto r = AcquirePrimaryInstance(dir.path(), exe, "", Fast(UnusedPort(), &boxes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "refusing to recover pid " + std::to_string(stranger.pid()) +
                                    " because executable does not match " + exe);
    // Signal 0 is not delivered; it only asks whether the pid still exists.
    EXPECT_EQ(::kill(stranger.pid(), 0), 0);
    ::kill(stranger.pid(), SIGKILL);
    stranger.Wait();
  }
  {
    // Only our own pid is on record, and we never end ourselves.
    auto holder = Holder(dir.path(), exe);
    // No process is ended, so the lock is still held when the recovery wait runs out, and that is
    // the error reported.
    auto r = AcquirePrimaryInstance(dir.path(), exe, "", Fast(UnusedPort(), &boxes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "instance lock is still held after recovery attempt");
  }
  {
    auto holder = Holder(dir.path(), exe);
    // The lock doesn't depend on this file, so it stays held, but recovery no longer has a path or
    // pid to go by.
    std::filesystem::remove(dir / kInstanceMetaFile);
    auto r = AcquirePrimaryInstance(dir.path(), exe, "", Fast(UnusedPort(), &boxes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What().rfind("instance lock is held but metadata is unavailable: open ", 0), 0u)
        << r.error().What();
  }
  EXPECT_TRUE(boxes.titles.empty());
}

TEST(PrimaryInstanceTest, InstanceWithoutTheLockStillTakesTheLaunch) {
  testsupport::TempDir dir;
  FakeInstance fake({{"POST /api/deeplink", 200}, {"POST /api/activate", 200}}, kHolderToken);
  Boxes boxes;
  // The lock is free, yet an instance proves itself on the port. The launch goes to that instance,
  // and the result carries no guard.
  auto r = AcquirePrimaryInstance(dir.path(), SelfExe(), "velkhub://x", Fast(fake.port(), &boxes));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->handed_off);
  EXPECT_EQ(r->guard, nullptr);
  EXPECT_NE(Holder(dir.path()), nullptr);  // the lock was given back
}

// Another program of the user's answering 200 on the port, with the lock
// free or held by a ready holder: no hand-over, no start, and the lock is
// given back.
TEST(PrimaryInstanceTest, AListenerThatDoesNotProveItselfTakesNoLaunch) {
  for (bool holder_ready : {false, true}) {
    testsupport::TempDir dir;
    std::unique_ptr<InstanceGuard> holder;
    if (holder_ready) {
      holder = Holder(dir.path());
      ASSERT_TRUE(MarkInstanceReady(dir.path(), 1234));
    }
    // Without a token this fake can't prove itself, even though it answers the challenge with 200.
    FakeInstance stranger({{"POST /api/prove", 200}, {"POST /api/activate", 200}, {"POST /api/deeplink", 200}});
    Boxes boxes;
    auto r = AcquirePrimaryInstance(dir.path(), SelfExe(), "velkhub://x", Fast(stranger.port(), &boxes));
    ASSERT_FALSE(r.has_value()) << holder_ready;
    EXPECT_TRUE(PortNotOurs(r.error())) << r.error().What();
    EXPECT_EQ(stranger.routes(), std::vector<std::string>{"POST /api/prove"});
    EXPECT_TRUE(boxes.titles.empty());
    // The test's own holder has to go first; otherwise the next line would find the lock taken
    // whatever the call had done.
    holder.reset();
    EXPECT_NE(Holder(dir.path()), nullptr) << "the lock was given back";
  }
}

// Health comes before the deadline: a healthy holder is waited for even after it, and an unhealthy
// one ends the wait even with 10 s left. Where there is no verdict, for a ready holder or without
// a heartbeat, the deadline alone decides.
TEST(PrimaryInstanceTest, WaitingRule) {
  testsupport::TempDir dir;
  auto now = utils::Time::NowUtc();
  auto past = std::chrono::steady_clock::now() - 1s;
  auto future = std::chrono::steady_clock::now() + 10s;
  // The heartbeat belongs to supervisor 1 and child 2. The record with child 3 doesn't match it,
  // which is what makes that holder unhealthy.
  ASSERT_TRUE(WriteInstanceJson(dir / kInstanceHeartbeatFile, ToJson(InstanceHeartbeat{1, 2, now})));
  InstanceMetadata healthy{1, 2, "/x", kStatusStarting, now, now};
  InstanceMetadata unhealthy{1, 3, "/x", kStatusStarting, now, now};
  InstanceMetadata ready{1, 2, "/x", kStatusReady, now, now};
  EXPECT_TRUE(ShouldKeepWaitingForPrimary(dir.path(), past, healthy));
  EXPECT_FALSE(ShouldKeepWaitingForPrimary(dir.path(), future, unhealthy));
  EXPECT_TRUE(ShouldKeepWaitingForPrimary(dir.path(), future, ready));
  EXPECT_FALSE(ShouldKeepWaitingForPrimary(dir.path(), past, ready));
  // The same record that was healthy above now has no verdict, so its answer changes with the
  // deadline.
  std::filesystem::remove(dir / kInstanceHeartbeatFile);
  EXPECT_TRUE(ShouldKeepWaitingForPrimary(dir.path(), future, healthy));
  EXPECT_FALSE(ShouldKeepWaitingForPrimary(dir.path(), past, healthy));
}

}  // namespace
}  // namespace host
