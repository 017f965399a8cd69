/*
 * Tests when open runs are judged lost, first through the pure decision DecideTaskExecution and
 * then through TaskReconciler, which applies it in passes. The decision cases hand in time,
 * connections and snapshots as plain values. For the reconciler, a World supplies the same facts
 * through callbacks; its fail action records the verdict and removes the row, so a later pass no
 * longer finds it. The callbacks point into the World, so it is declared before the reconciler and
 * outlives it.
 */
#include "browser/reconciler/task_reconciler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "utils/json.h"

namespace reconcilertest {
namespace {

using browser::DecideTaskExecution;
using browser::ReconcileGraces;
using browser::TaskReconciler;
using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

// Zero point of the simulated clock. It also serves as the start-up time handed to
// DecideTaskExecution, so a run with a negative start offset belongs to the previous process.
const utils::Time kT0 = utils::Time::FromUnixMillis(1'700'000'000'000);

utils::Time At(std::chrono::nanoseconds d) { return kT0.AddNanos(d.count()); }

db::TaskExecution Exec(std::string run, std::string client, std::chrono::nanoseconds started) {
  db::TaskExecution e;
  e.run_id = std::move(run);
  e.task_id = "t-" + e.run_id;
  e.client_id = std::move(client);
  e.status = model::RunStatus::kRunning;
  e.start_time = At(started);
  return e;
}

// The task id is "t" for every entry, while rows from Exec carry "t-" plus the run id. An entry
// can therefore be matched to its row by run id but not by task id.
logger::TaskQueueItem Item(std::string run, std::string status = "", utils::Json error = nullptr) {
  logger::TaskQueueItem i;
  i.task_id = "t";
  i.run_id = std::move(run);
  i.status = model::RecordedStatus::Parse(status);
  i.error = std::move(error);
  return i;
}

logger::ClientQueueData Snapshot(std::chrono::nanoseconds taken, std::vector<logger::TaskQueueItem> running = {},
                                 std::vector<logger::TaskQueueItem> queued = {},
                                 std::vector<logger::TaskQueueItem> finished = {}) {
  logger::ClientQueueData s;
  s.last_updated = At(taken);
  s.queue.running = std::move(running);
  s.queue.queued = std::move(queued);
  s.queue.finished = std::move(finished);
  return s;
}

// Our reasons, as text and as the sentence pages say them in.
const model::RunError kNoLongerTracked = model::Said(
    "browser extension no longer tracks this run (lost while disconnected or extension restarted)", "extensionLostRun");
// Used when the finished entry's error is empty text or not text at all, as with {"code": 3}.
const model::RunError kRecovered =
    model::Said("terminal status recovered from extension queue snapshot", "recoveredFromSnapshot");
const model::RunError kGone = model::Said("browser extension disconnected and did not come back", "extensionGone");
const model::RunError kNeverStarted =
    model::Said("dispatch never acknowledged by a browser extension", "dispatchNeverAcknowledged");
// For runs that began before start-up, this replaces kNeverStarted, and also kGone if no
// disconnect of the client has been noted since.
const model::RunError kRestart = model::Said("ended by a restart of the program", "endedByRestart");

// Runs start at 0; "now" is given per case. Client "on" is connected, "off"
// is not.
TEST(DecideTaskExecutionTest, JudgesByAgeConnectionAndSnapshot) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds now;
    db::TaskExecution exec;
    std::optional<logger::ClientQueueData> snapshot;  // of the run's client
    std::optional<std::chrono::nanoseconds> disconnected;
    std::string status;  // empty: keep
    model::RunError reason;
  };
  // Limits are tested from both sides. The grace ends at exactly 45 s: a client lost at 55 s has
  // been away 45 s at 100 s and its run fails, while one lost at 56 s has been away 44 s and the
  // run is kept. A snapshot from 419 s is 181 s old at 600 s and is ignored, but one from 420 s
  // still decides. In the terminated case the run is listed twice as finished, and the first entry
  // wins.
  const std::vector<Case> cases = {
      {"too young to judge", seconds(44), Exec("r", "", 0s), {}, {}, "", {}},
      {"not started by anyone yet", seconds(89), Exec("r", "", 0s), {}, {}, "", {}},
      {"never started by anyone", seconds(90), Exec("r", "", 0s), {}, {}, "failed", kNeverStarted},
      {"connected without snapshot", seconds(600), Exec("r", "on", 0s), {}, {}, "", {}},
      {"stale snapshot", seconds(600), Exec("r", "on", 0s), Snapshot(seconds(600 - 181)), {}, "", {}},
      {"snapshot exactly 180 s old counts",
       seconds(600),
       Exec("r", "on", 0s),
       Snapshot(seconds(420)),
       {},
       "failed",
       kNoLongerTracked},
      {"snapshot that may predate the run", seconds(60), Exec("r", "on", 0s), Snapshot(seconds(9)), {}, "", {}},
      {"snapshot exactly 10 s after the start is trusted",
       seconds(60),
       Exec("r", "on", 0s),
       Snapshot(seconds(10)),
       {},
       "failed",
       kNoLongerTracked},
      {"running", seconds(60), Exec("r", "on", 0s), Snapshot(seconds(50), {Item("x"), Item("r")}), {}, "", {}},
      {"queued", seconds(60), Exec("r", "on", 0s), Snapshot(seconds(50), {}, {Item("r")}), {}, "", {}},
      {"run ids are exact",
       seconds(60),
       Exec("r", "on", 0s),
       Snapshot(seconds(50), {Item("R")}),
       {},
       "failed",
       kNoLongerTracked},
      {"finished completed",
       seconds(60),
       Exec("r", "on", 0s),
       Snapshot(seconds(50), {}, {}, {Item("r", "completed", "")}),
       {},
       "completed",
       kRecovered},
      {"finished terminated with its error",
       seconds(60),
       Exec("r", "on", 0s),
       Snapshot(seconds(50), {}, {}, {Item("r", "terminated", "stopped by user"), Item("r", "completed")}),
       {},
       "terminated",
       model::RunError{"stopped by user", {}}},
      {"finished otherwise",
       seconds(60),
       Exec("r", "on", 0s),
       Snapshot(seconds(50), {}, {}, {Item("r", "error", utils::Json{{"code", 3}})}),
       {},
       "failed",
       kRecovered},
      {"disconnected a while ago", seconds(100), Exec("r", "off", 0s), {}, seconds(55), "failed", kGone},
      {"disconnected just now", seconds(100), Exec("r", "off", 0s), {}, seconds(56), "", {}},
      {"left by the last process, its client never seen since",
       seconds(45),
       Exec("r", "off", seconds(-600)),
       {},
       {},
       "failed",
       kRestart},
      {"left by the last process before any extension took it",
       seconds(90),
       Exec("r", "", seconds(-600)),
       {},
       {},
       "failed",
       kRestart},
      {"left by the last process, its client gone again since",
       seconds(100),
       Exec("r", "off", seconds(-600)),
       {},
       seconds(55),
       "failed",
       kGone},
      {"not yet long enough since start-up", seconds(44), Exec("r", "off", seconds(-600)), {}, {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, logger::ClientQueueData> snaps;
    if (c.snapshot) snaps[c.exec.client_id] = *c.snapshot;
    std::map<std::string, utils::Time> gone;
    if (c.disconnected) gone["off"] = At(*c.disconnected);
    auto d = DecideTaskExecution(At(c.now), {"on"}, snaps, gone, kT0, c.exec, ReconcileGraces{});
    EXPECT_EQ(d.act, !c.status.empty());
    if (d.act) {
      EXPECT_EQ(model::Format(d.status), c.status);
    }
    EXPECT_EQ(d.reason.text, c.reason.text);
    EXPECT_EQ(model::ToJson(d.reason.sentences), model::ToJson(c.reason.sentences));
  }
}

// The text is compared byte for byte, so key order counts. Without sentences the errorSentences
// key is left out altogether instead of being sent as an empty list.
TEST(DecideTaskExecutionTest, SyntheticReport) {
  auto e = Exec("r1", "c1", 0s);
  // The extension's own reason as it came; ours with its sentence too.
  EXPECT_EQ(browser::SyntheticTaskStatus(model::RunStatus::kFailed, {"why", {}}, kT0, e),
            R"({"type":"task_status","taskId":"t-r1","runId":"r1","status":"failed","error":"why",)"
            R"("timestamp":1700000000000,"synthetic":true})");
  EXPECT_EQ(browser::SyntheticTaskStatus(model::RunStatus::kFailed, kGone, kT0, e),
            R"({"type":"task_status","taskId":"t-r1","runId":"r1","status":"failed",)"
            R"("error":"browser extension disconnected and did not come back","timestamp":1700000000000,)"
            R"("synthetic":true,"errorSentences":[{"key":"extensionGone","values":{}}]})");
}

// A fake world: open executions, connected clients with their snapshots, a
// settable clock, and the failure action closing the row it is given.
struct World {
  // Guards the fields below against passes on other threads. It is not recursive, so a test must
  // not hold it while calling Set, Failed or the reconciler, whose callbacks lock it.
  std::mutex mu;
  std::chrono::nanoseconds clock{0};
  std::map<std::string, db::TaskExecution> open;
  std::set<std::string> connected;
  std::map<std::string, logger::ClientQueueData> snapshots;
  std::vector<std::string> failed;  // "run status reason"
  std::vector<std::string> asked;   // snapshot requests
  // Delay and job as handed to after. Nothing runs them by itself; a test calls a job once it has
  // moved the clock.
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> timers;
  milliseconds failTakes{0};
  bool listFails = false;

  // The reading lambdas return copies made under the lock, so a pass works on its own data.
  TaskReconciler::Callbacks Callbacks() {
    TaskReconciler::Callbacks cb;
    cb.now = [this] {
      std::lock_guard l(mu);
      return At(clock);
    };
    cb.list_executions = [this]() -> utils::Result<std::vector<db::TaskExecution>> {
      std::lock_guard l(mu);
      if (listFails) return utils::Fail("database is locked");
      std::vector<db::TaskExecution> v;
      for (const auto& [id, e] : open) v.push_back(e);
      return v;
    };
    cb.connected_clients = [this] {
      std::lock_guard l(mu);
      return connected;
    };
    cb.client_queues = [this] {
      std::lock_guard l(mu);
      return snapshots;
    };
    cb.request_snapshot = [this](const std::string& id) {
      std::lock_guard l(mu);
      asked.push_back(id);
    };
    // The sleep comes before the lock, so while one pass is failing a run, another thread can
    // still list the row as open. In that gap a second pass could fail the run again if passes
    // were not kept apart.
    cb.fail = [this](model::RunStatus status, const model::RunError& reason, const db::TaskExecution& e) {
      std::this_thread::sleep_for(failTakes);
      std::lock_guard l(mu);
      failed.push_back(e.run_id + " " + std::string(model::Format(status)) + " " + reason.text);
      open.erase(e.run_id);
    };
    cb.after = [this](std::chrono::nanoseconds d, std::function<void()> job) {
      std::lock_guard l(mu);
      timers.emplace_back(d, std::move(job));
    };
    return cb;
  }
  void Set(std::chrono::nanoseconds t) {
    std::lock_guard l(mu);
    clock = t;
  }
  std::vector<std::string> Failed() {
    std::lock_guard l(mu);
    return failed;
  }
};

// After a restart, a run whose extension never comes back is failed at the
// first 30 s tick at or after 45 s, as ended by the restart.
TEST(TaskReconcilerTest, RunsLeftFromBeforeARestartFailAtTheFirstTickAfterTheGrace) {
  World w;
  w.open["r1"] = Exec("r1", "c-old", seconds(-3600));
  TaskReconciler rec(w.Callbacks());
  w.Set(30s);
  rec.ReconcileOnce();
  EXPECT_TRUE(w.Failed().empty());
  w.Set(60s);
  rec.ReconcileOnce();
  EXPECT_EQ(w.Failed(), std::vector<std::string>{"r1 failed " + kRestart.text});
  rec.ReconcileOnce();  // the row is closed: nothing more
  EXPECT_EQ(w.Failed().size(), 1u);
}

TEST(TaskReconcilerTest, ADisconnectIsJudgedOnceTheGraceHasRunOut) {
  for (bool comes_back : {false, true}) {
    SCOPED_TRACE(comes_back ? "comes back" : "stays away");
    World w;
    w.connected = {"c1"};
    w.open["r1"] = Exec("r1", "c1", seconds(-100));
    TaskReconciler rec(w.Callbacks());
    w.Set(10s);
    w.connected.clear();
    rec.OnClientDisconnected("c1");
    w.Set(30s);
    // If this call moved the disconnect time to 30 s, the client would be just 30 s gone at 60 s,
    // under the 45 s grace, and the run would be kept.
    rec.OnClientDisconnected("c1");  // the first disconnect time stays
    ASSERT_EQ(w.timers.size(), 2u);
    // The pass is due 50 s after the disconnect at 10 s, which is 60 s on the clock, when the 45 s
    // grace is over.
    EXPECT_EQ(w.timers[0].first, seconds(50));
    if (comes_back) {
      w.Set(40s);
      w.connected = {"c1"};
      rec.OnClientConnected("c1");
      w.snapshots["c1"] = Snapshot(seconds(45), {Item("r1")});
    }
    w.Set(60s);
    w.timers[0].second();
    EXPECT_EQ(w.Failed(),
              comes_back ? std::vector<std::string>{} : std::vector<std::string>{"r1 failed " + kGone.text});
  }
}

// Two passes at once (the ticker and a disconnect timer) fail a lost run
// once: the second pass waits and then sees the row closed.
TEST(TaskReconcilerTest, OverlappingPassesFailALostRunOnce) {
  World w;
  w.failTakes = milliseconds(50);
  // A run with no client is measured from its own start and not from start-up. The clock stands at
  // 0, but these runs are 200 s and 300 s old, past the 90 s limit, so the first pass can fail
  // them.
  w.open["r1"] = Exec("r1", "", seconds(-200));
  w.open["r2"] = Exec("r2", "", seconds(-300));
  TaskReconciler rec(w.Callbacks());
  std::vector<std::thread> passes;
  for (int i = 0; i < 4; ++i) passes.emplace_back([&] { rec.ReconcileOnce(); });
  for (auto& t : passes) t.join();
  auto failed = w.Failed();
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"r1 failed " + kRestart.text, "r2 failed " + kRestart.text}));
}

TEST(TaskReconcilerTest, AFailedListingSkipsThePass) {
  World w;
  w.listFails = true;
  w.open["r1"] = Exec("r1", "", seconds(-200));
  TaskReconciler rec(w.Callbacks());
  rec.ReconcileOnce();
  EXPECT_TRUE(w.Failed().empty());
  w.listFails = false;
  rec.ReconcileOnce();
  EXPECT_EQ(w.Failed().size(), 1u);
}

// Each tick asks every connected extension for its queue, then judges.
TEST(TaskReconcilerTest, TheLoopAsksForSnapshotsThenJudgesUntilStopped) {
  World w;
  w.connected = {"a", "b"};
  w.open["r1"] = Exec("r1", "", seconds(-200));
  TaskReconciler rec(w.Callbacks());
  std::stop_source stop;
  std::thread loop([&] { rec.Run(milliseconds(5), stop.get_token()); });
  // A real-time bound, so that a loop that judges nothing ends in a failed check and not in a
  // hang.
  auto deadline = std::chrono::steady_clock::now() + seconds(5);
  while (w.Failed().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  stop.request_stop();
  loop.join();
  EXPECT_EQ(w.Failed().size(), 1u);
  std::lock_guard l(w.mu);
  ASSERT_GE(w.asked.size(), 2u);
  // The connected ids come from a std::set, so the first tick asks a before b. Later ticks may add
  // requests, so just the first two are compared.
  EXPECT_EQ(std::vector<std::string>(w.asked.begin(), w.asked.begin() + 2), (std::vector<std::string>{"a", "b"}));
}

// The built-in timer must not hold up shut-down while a disconnect pass is
// pending.
TEST(TaskReconcilerTest, PendingDisconnectPassesAreCancelledOnDestruction) {
  World w;
  auto cb = w.Callbacks();
  // Without an after callback the reconciler falls back on its own timer, with the pass still far
  // ahead. Leaving the block within 5 s shows that destruction does not wait for it.
  cb.after = nullptr;
  auto start = std::chrono::steady_clock::now();
  {
    TaskReconciler rec(std::move(cb));
    rec.OnClientDisconnected("c1");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace reconcilertest
