#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "mcp/debug/debug_coordinator.h"
#include "mcp/debug/events_reader.h"
#include "mcp/debug/sampling_sender.h"
#include "mcp/tools/debug_tools.h"
#include "mcp_fixture.h"
#include "support/file_size_cap.h"
#include "support/slowdown.h"
#include "utils/flow_budget.h"
#include "utils/fs.h"

namespace mcptest {
namespace {

using namespace std::chrono_literals;

class FakeSession : public mcp::ClientSession {
 public:
  explicit FakeSession(bool sampling) : sampling_(sampling) {}
  std::string SessionID() const override { return "fake"; }
  std::string Kind() const override { return "FakeSession"; }
  bool SupportsSampling() const override { return sampling_; }
  utils::Result<utils::Json> CreateMessage(const utils::Json& params, std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    requests.push_back(params);
    return utils::Json{{"role", "assistant"}, {"content", {{"type", "text"}, {"text", "ok"}}}};
  }
  std::mutex mu;
  std::vector<utils::Json> requests;

 private:
  bool sampling_;
};

// Holds every push until released, as an agent that takes its time would.
class BlockingHandler : public mcp::SamplingHandler {
 public:
  utils::Result<void> SendSamplingMessage(const std::shared_ptr<mcp::ClientSession>&, const std::string&,
                                          const std::string&, const model::DebugSignal*) override {
    std::unique_lock lock(mu);
    ++calls;
    cv.wait(lock, [&] { return released; });
    return {};
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() {
    mcp::DebugCoordinatorOptions o;
    o.config_dir = home.AppDir();
    o.queue_capacity = 2;
    c = std::make_unique<mcp::DebugCoordinator>(o);
  }
  std::filesystem::path RunDir(const std::string& id) { return home.AppDir() / "work" / "data" / id / "run"; }
  std::vector<model::DebugSignal> Events(const std::string& id) {
    auto r = mcp::ReadEventsFile((RunDir(id) / "debug_events.jsonl").string(), {0, 200});
    EXPECT_TRUE(r.has_value());
    return r ? r->events : std::vector<model::DebugSignal>{};
  }
  static model::DebugSignal Step(std::string step, std::string status, std::string run = "r1") {
    model::DebugSignal s;
    s.step_id = std::move(step);
    s.status = model::RecordedStatus::Parse(status);
    s.run_id = std::move(run);
    return s;
  }

  testsupport::ConfigHome home;
  std::unique_ptr<mcp::DebugCoordinator> c;
};

TEST_F(CoordinatorTest, ProgressIsThinnedAndOnlyKeptForSessions) {
  auto progress = [&](int64_t pct) {
    model::DebugSignal s = Step("s1", "running");
    s.type = "task_step_progress";
    s.percent = pct;
    c->Notify("t1", s);
  };
  progress(50);  // no session: nothing written
  EXPECT_FALSE(std::filesystem::exists(RunDir("t1") / "debug_events.jsonl"));

  c->RegisterTaskSession("t1", nullptr);
  for (int64_t p : {0, 5, 19, 20, 45, 60, 100}) progress(p);
  ASSERT_TRUE(Eventually([&] { return Events("t1").size() == 4; }));
  std::vector<int64_t> got;
  for (const auto& e : Events("t1")) got.push_back(e.percent);
  EXPECT_EQ(got, (std::vector<int64_t>{0, 20, 45, 100}));
  EXPECT_EQ(Events("t1")[0].message, "Task Update [t1]: Step 's1' Progress: 0% (0/0)");
}

// What a producer sets on its side of the port is what the agent reads:
// every field in the events line, the page it reported in the agent text.
TEST_F(CoordinatorTest, EveryFieldAProducerSetsReachesTheAgent) {
  c->RegisterTaskSession("t1", nullptr);
  model::DebugSignal sent;
  sent.type = "task_step_complete";
  sent.source = "ws/plugin";
  sent.task_id = "t1";
  sent.run_id = "r1";
  sent.step_id = "s1";
  sent.status = model::RunStatus::kSuccess;
  sent.output_var = "price";
  sent.value = utils::Json{{"amount", 3}};
  sent.error = "slow page";
  sent.debug_info = utils::Json{{"currentUrl", "https://example.com/item"}};
  sent.completed_count = 2;
  sent.total_count = 5;
  sent.failed_count = 1;
  sent.percent = 40;
  sent.timestamp = utils::Time::FromUnixMillis(1700000000123);
  browser::DebugCoordinatorPort& port = *c;
  port.NotifyStep("t1", sent);

  ASSERT_TRUE(Eventually([&] { return !Events("t1").empty(); }));
  model::DebugSignal read = Events("t1").back();
  EXPECT_NE(read.message.find("Current URL: https://example.com/item"), std::string::npos) << read.message;
  EXPECT_TRUE(std::filesystem::exists(read.log_file));
  EXPECT_GT(read.seq, 0);
  // Besides what the coordinator adds, and the page details the line never
  // carries, the line is the signal as sent.
  read.seq = 0;
  read.message.clear();
  read.log_file.clear();
  read.debug_info = sent.debug_info;
  EXPECT_EQ(read, sent);
}

TEST_F(CoordinatorTest, SignalsWithoutSessionWriteStepFilesAndEventLines) {
  c->Notify("t1", Step("s1", "completed"));
  c->Notify("t1", Step("s1", "completed"));
  c->Notify("t1", Step("  ", "completed", ""));
  EXPECT_TRUE(std::filesystem::exists(RunDir("t1") / "s1.r1.000001.md"));
  EXPECT_TRUE(std::filesystem::exists(RunDir("t1") / "s1.r1.000002.md"));
  EXPECT_TRUE(std::filesystem::exists(RunDir("t1") / "step.norun.000001.md"));
  auto events = Events("t1");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "task_step_complete");
  EXPECT_EQ(events[0].source, "debug_coordinator");
  EXPECT_EQ(events[0].seq, 1);
  EXPECT_EQ(events[1].seq, 2);
  EXPECT_EQ(events[0].log_file, (RunDir("t1") / "s1.r1.000001.md").string());

  model::DebugSignal own = Step("s2", "starting");
  own.seq = 77;
  own.source = "ws/plugin";
  c->Notify("t1", own);
  EXPECT_EQ(Events("t1").back().seq, 77);
  EXPECT_EQ(Events("t1").back().type, "task_step_start");
  EXPECT_EQ(Events("t1").back().source, "ws/plugin");

  c->Notify("../x", Step("s1", "completed"));  // not one path element: nothing written
  EXPECT_FALSE(std::filesystem::exists(home.AppDir() / "work" / "data" / "x"));
}

TEST_F(CoordinatorTest, StepDetailFileCarriesTheDebugInfo) {
  model::DebugSignal s = Step("s1", "failed");
  s.error = "no such element";
  s.output_var = "price";
  s.value = utils::Json{{"n", 1}};
  s.timestamp = utils::Time::FromUnix(1700000000, 123000000, 0);
  s.debug_info = utils::Json::parse(R"({"currentUrl":"https://a.test/","postActionState":{"k":"v"},
      "action":{"type":"click","payload":{"selector":"#go"}},
      "pre":{"timestamp":5,"context":{"pageUrl":"https://a.test/","pageTitle":"A"}}})");
  c->Notify("t1", s);
  auto text = utils::ReadFile(RunDir("t1") / "s1.r1.000001.md");
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "# Step: s1\n\n**Status**: `failed`  \n**Time**: `2023-11-14T22:13:20Z`\n\n"
      "> [!CAUTION]\n> **Error**: no such element\n\n"
      "- **Output Variable**: `price`\n- **Value**: `{\"n\":1}`\n\n"
      "- **Current URL**: `https://a.test/`\n"
      "\n## Post Action State (Global Variables)\n\n```json\n{\n  \"k\": \"v\"\n}\n```\n\n"
      "## Action\n\n- **Type**: `click`\n- **Selector**: `#go`\n"
      "\n<details>\n<summary>Full Payload</summary>\n\n```json\n{\n  \"selector\": \"#go\"\n}\n```\n</details>\n\n"
      "## Pre-Action Context\n\n- **Timestamp**: 5\n- **URL**: `https://a.test/`\n- **Title**: `A`\n");
  auto line = Events("t1").at(0);
  EXPECT_TRUE(line.debug_info.is_null());  // never in the events file
}

// A write cut short is reported, and an event line is written whole or
// not at all, so the next line never joins a half one.
TEST_F(CoordinatorTest, FailedWritesAreReportedAndLeaveNoHalfLines) {
  const std::string events = (RunDir("t1") / "debug_events.jsonl").string();
  ASSERT_TRUE(c->GetRunDataDir("t1"));
  ASSERT_TRUE(c->WriteEventToFile(events, Step("s1", "completed")));
  const auto before = std::filesystem::file_size(events);
  model::DebugSignal big = Step("s2", "completed");
  big.error = std::string(4096, 'x');
  {
    testsupport::FileSizeCap cap(before + 100);
    auto r = c->WriteEventToFile(events, big);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with("failed to write event: write ")) << r.error().What();
    auto step = c->WriteStepDetailToFile("t1", "s2", big);
    ASSERT_FALSE(step);
    EXPECT_TRUE(step.error().What().starts_with("failed to write step file: write ")) << step.error().What();
  }
  EXPECT_EQ(std::filesystem::file_size(events), before);
  ASSERT_TRUE(c->WriteEventToFile(events, Step("s3", "completed")));
  auto read = mcp::ReadEventsFile(events, {0, 10});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->dropped, 0);
  ASSERT_EQ(read->events.size(), 2u);
  EXPECT_EQ(read->events[1].step_id, "s3");
}

// How many of this process's descriptors are open on an events file.
int OpenEventsFiles() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.filename() == "debug_events.jsonl") ++n;
  }
  return n;
}

// A run's events file stays open between its signals and is closed by the
// run's end; a folder removed under a running run is made again.
TEST_F(CoordinatorTest, EventsFileStaysOpenForTheRunAndClosesAtItsEnd) {
  ASSERT_EQ(OpenEventsFiles(), 0);
  c->Notify("t1", Step("s1", "running"));
  c->Notify("t1", Step("s1", "success"));
  EXPECT_EQ(OpenEventsFiles(), 1);

  std::filesystem::remove_all(RunDir("t1"));
  c->Notify("t1", Step("s2", "success"));
  EXPECT_TRUE(std::filesystem::exists(RunDir("t1") / "s2.r1.000001.md"));
  ASSERT_EQ(Events("t1").size(), 1u) << "the line went to the new folder's events file";

  c->Notify("t1", model::NewTaskStatusSignal("t1", "r1", model::RunStatus::kCompleted, ""));
  EXPECT_EQ(OpenEventsFiles(), 0);
  auto events = Events("t1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].status, "completed");
  EXPECT_EQ(events[1].seq, 4) << "sequence numbers run on across the folder's loss";

  // Without a session no agent reads the lines: they carry no agent text.
  EXPECT_TRUE(events[0].message.empty());
}

// Each run that starts cuts the events file back to the lines of the
// newest runs kept; what a run writes after a cut goes to the file at the
// path, also from run files that had the file open before the cut and
// were pushed out of the coordinator while a job still held them.
TEST_F(CoordinatorTest, TheEventsFileKeepsOnlyTheNewestRuns) {
  mcp::DebugCoordinatorOptions o;
  o.config_dir = home.AppDir();
  o.runs_kept = [] { return int64_t{3}; };
  o.open_files_max = 1;
  c = std::make_unique<mcp::DebugCoordinator>(o);
  c->Notify("t1", Step("s1", "running", "r0"));
  auto late = c->NotifyStepDeferred("t1", Step("s1", "success", "r0"));
  ASSERT_TRUE(late);
  c->Notify("t2", Step("s1", "running"));  // t1's files go; the job keeps them
  for (int i = 1; i <= 8; ++i) {
    const std::string run = "r" + std::to_string(i);
    c->Notify("t1", model::NewTaskStatusSignal("t1", run, model::RunStatus::kRunning, ""));
    c->NotifyStep("t1", Step("s1", "running", run));
    c->NotifyStep("t1", Step("s1", "success", run));
    c->Notify("t1", model::NewTaskStatusSignal("t1", run, model::RunStatus::kCompleted, ""));
  }
  late();

  std::vector<std::string> runs;
  for (const auto& e : Events("t1")) runs.push_back(e.run_id);
  const std::vector<std::string> want = {"r6", "r6", "r6", "r6", "r7", "r7", "r7", "r7", "r8", "r8", "r8", "r8", "r0"};
  EXPECT_EQ(runs, want);
  EXPECT_TRUE(std::filesystem::exists(RunDir("t1") / "s1.r1.000001.md")) << "step files are not the writer's to prune";
}

// A signal whose line would pass the limit leaves a short line in its
// place, which still names its run and reads as dropped; its step file
// keeps everything.
TEST_F(CoordinatorTest, ASignalTooLongForALineLeavesAShortOneInItsPlace) {
  model::DebugSignal big = Step("s1", "success");
  big.value = std::string(model::kMaxEventLineBytes, 'v');
  c->Notify("t1", big);
  c->Notify("t1", Step("s2", "success"));
  const auto path = RunDir("t1") / "debug_events.jsonl";
  EXPECT_LT(std::filesystem::file_size(path), 1024u);
  auto read = mcp::ReadEventsFile(path.string(), {0, 10});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->events.size(), 1u);
  EXPECT_EQ(read->events[0].step_id, "s2");
  EXPECT_EQ(read->dropped, 1);
  EXPECT_EQ(read->line_count, 2);
  EXPECT_GT(std::filesystem::file_size(RunDir("t1") / "s1.r1.000001.md"), model::kMaxEventLineBytes);
  EXPECT_NE(utils::ReadFile(path).value_or("").find(R"("runId":"r1","stepId":"s1")"), std::string::npos);
}

// Cutting a file: runs count from their first line, lines between stay
// whatever their run, and a "runId" inside a value names no run.
TEST(CutEventsFileTest, KeepsFromTheFirstLineOfTheOldestRunKept) {
  auto line = [](const std::string& run, const std::string& step, utils::Json value = nullptr) {
    model::DebugSignal s;
    s.task_id = "t1";
    s.run_id = run;
    s.step_id = step;
    s.value = std::move(value);
    return mcp::EventLine(s) + "\n";
  };
  const std::string a1 = line("a", "1"), b1 = line("b", "1"), loose = line("", "x", {{"runId", "z"}});
  const std::string odd = line("c\"d", "1"), a2 = line("a", "2"), e1 = line("e", "1");
  const std::string text = a1 + b1 + loose + odd + a2 + e1;
  const struct {
    int64_t keep;
    bool cut;
    std::string left;
  } cases[] = {
      {4, false, text},         {9, false, text}, {3, true, b1 + loose + odd + a2 + e1},
      {2, true, odd + a2 + e1}, {1, true, e1},    {0, true, e1},
  };
  testsupport::TempDir dir;
  const auto path = dir / "debug_events.jsonl";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    ASSERT_TRUE(utils::WriteFile(path, text));
    auto cut = mcp::CutEventsFile(path, c.keep);
    ASSERT_TRUE(cut) << cut.error().What();
    EXPECT_EQ(*cut, c.cut);
    EXPECT_EQ(utils::ReadFile(path).value_or(""), c.left);
  }
  EXPECT_EQ(mcp::CutEventsFile(dir / "none.jsonl", 1), false);
}

// A step's files may be left to later jobs (two at most per run), which
// write all that was left in the signals' order, even when a signal written
// at once comes between; the producer stays charged until its files are in.
TEST_F(CoordinatorTest, DeferredStepFilesKeepTheSignalsOrder) {
  auto budget = utils::FlowBudget::Make(8, 1 << 20);
  auto port = [](std::string step, std::string status) {
    model::DebugSignal s;
    s.task_id = "t1";
    s.run_id = "r1";
    s.step_id = std::move(step);
    s.status = model::RecordedStatus::Parse(status);
    return s;
  };
  std::vector<std::function<void()>> jobs;
  {
    auto ticket = budget->Take(1);
    utils::FlowBudget::Charging charging(ticket);
    for (const char* status : {"running", "success", "failed"})
      jobs.push_back(c->NotifyStepDeferred("t1", port("s1", status)));
  }
  ASSERT_TRUE(jobs[0] && jobs[1]);
  EXPECT_FALSE(jobs[2]) << "two jobs are on their way already";
  EXPECT_FALSE(std::filesystem::exists(RunDir("t1") / "debug_events.jsonl"));
  EXPECT_EQ(budget->Jobs(), 1u) << "the files not yet written hold the producer's share";

  c->Notify("t1", Step("s2", "success"));  // written at once, after the three before it
  std::vector<std::string> order;
  for (const auto& e : Events("t1")) order.push_back(e.step_id + ":" + std::string(e.status.Word()));
  EXPECT_EQ(order, (std::vector<std::string>{"s1:running", "s1:success", "s1:failed", "s2:success"}));
  EXPECT_TRUE(std::filesystem::exists(RunDir("t1") / "s1.r1.000003.md"));
  EXPECT_EQ(budget->Jobs(), 0u);
  jobs[0]();
  jobs[1]();
  EXPECT_EQ(Events("t1").size(), 4u) << "nothing written twice";

  auto next = c->NotifyStepDeferred("t1", port("s3", "running"));
  ASSERT_TRUE(next) << "the jobs ended, so the next signal needs one again";
  next();
  EXPECT_EQ(Events("t1").back().step_id, "s3");
}

// On the way out the jobs that deferred writes were left to may never run:
// Flush writes what they hold, of every run, and jobs that still come
// write nothing twice.
TEST_F(CoordinatorTest, FlushWritesWhatDeferredJobsHold) {
  auto port = [](std::string task, std::string step, std::string status) {
    model::DebugSignal s;
    s.task_id = task;
    s.run_id = "r1";
    s.step_id = std::move(step);
    s.status = model::RecordedStatus::Parse(status);
    return s;
  };
  std::vector<std::function<void()>> jobs;
  for (const char* task : {"t1", "t2"})
    for (const char* status : {"running", "success"})
      jobs.push_back(c->NotifyStepDeferred(task, port(task, "s1", status)));
  ASSERT_FALSE(std::filesystem::exists(RunDir("t1") / "debug_events.jsonl"));

  c->Flush();
  for (const char* task : {"t1", "t2"}) {
    std::vector<std::string> order;
    for (const auto& e : Events(task)) order.push_back(e.step_id + ":" + std::string(e.status.Word()));
    EXPECT_EQ(order, (std::vector<std::string>{"s1:running", "s1:success"})) << task;
    EXPECT_TRUE(std::filesystem::exists(RunDir(task) / "s1.r1.000002.md")) << task;
  }
  for (auto& job : jobs)
    if (job) job();
  EXPECT_EQ(Events("t1").size(), 2u);
  EXPECT_EQ(Events("t2").size(), 2u);
}

// Two writers of one run's files write their step files side by side, yet
// the lines keep the signals' order.
TEST_F(CoordinatorTest, ParallelWritersKeepTheLinesInOrder) {
  constexpr int kSignals = 2000;
  std::vector<std::thread> writers;
  for (int i = 0; i < kSignals; ++i) {
    model::DebugSignal s;
    s.task_id = "t1";
    s.run_id = "r1";
    s.step_id = "s" + std::to_string(i);
    s.status = model::RunStatus::kSuccess;
    if (auto job = c->NotifyStepDeferred("t1", std::move(s))) writers.emplace_back(std::move(job));
  }
  for (auto& w : writers) w.join();
  c->Notify("t1", model::NewTaskStatusSignal("t1", "r1", model::RunStatus::kCompleted, ""));
  auto r = mcp::ReadEventsFile((RunDir("t1") / "debug_events.jsonl").string(), {0, kSignals + 10});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->events.size(), static_cast<size_t>(kSignals + 1));
  for (int i = 0; i < kSignals; ++i) {
    ASSERT_EQ(r->events[i].step_id, "s" + std::to_string(i));
    ASSERT_TRUE(std::filesystem::exists(r->events[i].log_file)) << i;
  }
}

TEST(CoordinatorFilesTest, OpenEventsFilesAreBoundedAndClosedWithPrunedIds) {
  testsupport::ConfigHome home;
  mcp::DebugCoordinatorOptions o;
  o.config_dir = home.AppDir();
  o.last_known_max = 8;
  o.open_files_max = 4;
  {
    mcp::DebugCoordinator c(o);
    model::DebugSignal s;
    s.step_id = "s1";
    s.status = model::RunStatus::kRunning;
    for (int i = 0; i < 6; ++i) c.Notify("t" + std::to_string(i), s);
    EXPECT_EQ(OpenEventsFiles(), 4) << "the least recently used went past the bound";
    // Ids pruned from the last-known states take their files with them.
    for (int i = 0; i < 40; ++i) c.NotifyStart("other" + std::to_string(i), "r");
    EXPECT_EQ(OpenEventsFiles(), 0);
    c.Notify("t5", s);
    EXPECT_EQ(OpenEventsFiles(), 1);
  }
  EXPECT_EQ(OpenEventsFiles(), 0) << "the coordinator's end closes the rest";
}

// Every task id reported leaves a last-known state; past the bound the
// oldest of those without a session go, and a live session's id stays.
TEST(CoordinatorPruneTest, LastKnownStatesAreBoundedAndKeepLiveSessions) {
  testsupport::ConfigHome home;
  mcp::DebugCoordinatorOptions o;
  o.config_dir = home.AppDir();
  o.last_known_max = 8;
  mcp::DebugCoordinator c(o);
  c.RegisterTaskSession("live", nullptr);
  for (int i = 0; i < 40; ++i) c.NotifyStart("t" + std::to_string(i), "r");
  EXPECT_TRUE(c.GetTaskStatusSnapshot("live").has_value());
  EXPECT_TRUE(c.GetTaskStatusSnapshot("t39").has_value());
  EXPECT_FALSE(c.GetTaskStatusSnapshot("t0").has_value());
  int kept = 0;
  for (int i = 0; i < 40; ++i) kept += c.GetTaskStatusSnapshot("t" + std::to_string(i)).has_value();
  EXPECT_LE(kept, 8);
  c.UnregisterTaskSession("live");
}

TEST(SanitizeLogComponentTest, OnePlainElement) {
  struct Case {
    std::string in, out;
  } cases[] = {{"a/b", "b"},    {"..x", "_x"},  {"..", "_"},  {".", "step"}, {"   ", "step"},
               {"a\\b\\", "b"}, {" s1 ", "s1"}, {"", "step"}, {"s1", "s1"},  {"a.b.", "a.b."}};
  for (const auto& c : cases) EXPECT_EQ(mcp::SanitizeLogComponent(c.in, "step"), c.out) << c.in;
}

// The events line is written without building its JSON value: it must
// read as that value's text, escapes and omitted fields included.
TEST(EventLineTest, IsTheTextOfTheSignalsJson) {
  model::DebugSignal bare;
  model::DebugSignal full = model::NewTaskStatusSignal("t\"1", "r<1>", model::RunStatus::kFailed, "bad \xff\n\u2028 é");
  full.source = "ws/plugin";
  full.seq = 12;
  full.session_id = "s";
  full.completed_count = 1;
  full.total_count = -2;
  full.failed_count = 3;
  full.percent = 100;
  full.step_id = "s1";
  full.output_var = "v";
  full.value = utils::Json{{"b", 1.5}, {"a", {1, "x", nullptr}}};
  full.debug_info = {{"never", "written"}};
  full.message = "m & n";
  full.log_file = "/tmp/s1.r1.000001.md";
  full.timestamp = utils::Time::FromUnix(1700000000, 120000000, 3600);
  model::DebugSignal no_value = full;
  no_value.value = nullptr;
  for (const auto* s : {&bare, &full, &no_value}) EXPECT_EQ(mcp::EventLine(*s), utils::DumpJson(mcp::ToJson(*s)));
}

// One key list writes and reads the signal: a signal with every field set
// reads back whole from its JSON, and from its events line but for the
// debug details, which the file never holds.
TEST(SignalJsonTest, EveryFieldReadsBackAsWritten) {
  model::DebugSignal full;
  full.type = "task_step_complete";
  full.source = "ws/plugin";
  full.seq = 7;
  full.session_id = "sess";
  full.completed_count = 4;
  full.total_count = 10;
  full.failed_count = 1;
  full.percent = 40;
  full.task_id = "t1";
  full.run_id = "r1";
  full.step_id = "s1";
  full.status = model::RunStatus::kFailed;
  full.output_var = "price";
  full.value = utils::Json{{"b", 1.5}, {"a", {1, "x", nullptr}}};
  full.error = "boom";
  full.debug_info = {{"currentUrl", "https://example.test/"}};
  full.message = "Task Update [t1]";
  full.log_file = "/tmp/s1.r1.000007.md";
  full.timestamp = utils::Time::FromUnix(1700000000, 120000000, 3600);

  auto back = mcp::DebugSignalFromJson(mcp::ToJson(full, mcp::WithDebugInfo::kYes));
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, full);

  auto line = utils::ParseJson(mcp::EventLine(full));
  ASSERT_TRUE(line);
  auto from_file = mcp::DebugSignalFromJson(*line);
  ASSERT_TRUE(from_file) << from_file.error().What();
  model::DebugSignal without_details = full;
  without_details.debug_info = nullptr;
  EXPECT_EQ(*from_file, without_details);
}

TEST(SignalJsonTest, AMemberOfTheWrongKindFailsTheRead) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"seq":2.0,"taskId":null})", ""},
      {R"({"seq":"2"})", "DebugSignal.seq: expected an integer, found string"},
      {R"({"percent":2.5})", "DebugSignal.percent: expected an integer, found number 2.5"},
      {R"({"status":1})", "DebugSignal.status: expected a string, found number 1"},
      {R"({"timestamp":5})", "DebugSignal.timestamp: expected a time, found number 5"},
      {R"({"timestamp":"yesterday"})", "DebugSignal.timestamp: "},
      {R"([1])", "DebugSignal: expected an object, found array"},
  };
  for (const auto& c : cases) {
    auto s = mcp::DebugSignalFromJson(*utils::ParseJson(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.text << ": " << s.error().What();
      continue;
    }
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(s.error().What().starts_with(c.error)) << s.error().What();
  }
}

// A status word the program never writes travels on as it came.
TEST(EventLineTest, KeepsAStatusWordItDoesNotKnow) {
  auto s =
      mcp::DebugSignalFromJson(utils::Json{{"type", "task_step_complete"}, {"stepId", "s1"}, {"status", "skipped"}});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->status.Known());
  EXPECT_EQ(mcp::ToJson(*s)["status"], "skipped");
  EXPECT_EQ(mcp::EventLine(*s), utils::DumpJson(mcp::ToJson(*s)));
}

TEST_F(CoordinatorTest, StepLogContentPrefersPlainThenNewestOfTheRun) {
  auto dir = RunDir("t1");
  ASSERT_TRUE(utils::MakeDirs(dir));
  auto write = [&](const std::string& name, const std::string& text, int age_s) {
    ASSERT_TRUE(utils::WriteFile(dir / name, text));
    std::filesystem::last_write_time(dir / name,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_s));
  };
  write("s1.r1.000001.md", "r1 old", 30);
  write("s1.r1.000002.md", "r1 new", 20);
  write("s1.r2.000001.md", "r2", 10);
  EXPECT_EQ(c->GetStepLogContent("t1", "s1.md", "r1").value(), "r1 new");
  EXPECT_EQ(c->GetStepLogContent("t1", "s1", "").value(), "r2");
  auto missing = c->GetStepLogContent("t1", "s9", "r1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(utils::ErrorKind::kNotExist));
  EXPECT_EQ(c->GetStepLogContent("t1", "   ", "").error().What(), "invalid stepID");
  write("s1.md", "plain", 40);
  EXPECT_EQ(c->GetStepLogContent("t1", "s1", "r1").value(), "plain");
}

TEST(AIMessageTest, Texts) {
  model::DebugSignal progress;
  progress.type = "task_step_progress";
  progress.step_id = "s1";
  progress.percent = 40;
  progress.completed_count = 4;
  progress.total_count = 10;
  EXPECT_EQ(mcp::DebugCoordinator::ConstructAIMessage("t1", progress),
            "Task Update [t1]: Step 's1' Progress: 40% (4/10)");

  model::DebugSignal failed = model::NewTaskStatusSignal("t1", "r9", model::RunStatus::kFailed, "boom");
  EXPECT_EQ(mcp::DebugCoordinator::ConstructAIMessage("t1", failed),
            "Task Update [t1]: Status is 'failed'.\nSignalType: TaskLevel (failed)\nRunID: r9\nError: boom\n"
            "(Task Execution Finished)");

  model::DebugSignal step;
  step.step_id = "s2";
  step.status = model::RunStatus::kCompleted;
  step.value = 3;
  step.debug_info = {{"currentUrl", "https://x.test"}, {"postActionState", utils::Json::object()}};
  EXPECT_EQ(mcp::DebugCoordinator::ConstructAIMessage("t1", step),
            "Task Update [t1]: Step 's2' is completed.\nStepID: s2\nValue: 3\n(Task Execution Finished)\n\n"
            "For more detailed DOM snapshot/variables, use tool 'task_debug_get_step_detail' with step_id: 's2'\n"
            "Current URL: https://x.test");
}

TEST_F(CoordinatorTest, StartWaitsForTheNewRunAndStatusOutlivesTheSession) {
  EXPECT_EQ(c->GetTaskStatusSnapshot("t1").error().What(), "task session not found for t1");
  c->RegisterTaskSession("t1", nullptr);
  c->NotifyStart("t1", "old-run");
  EXPECT_EQ(c->WaitForStart("t1", 10ms).value(), "old-run");

  c->RegisterTaskSession("t1", nullptr);  // a new debug run waits for its own start
  EXPECT_EQ(c->WaitForStart("t1", 20ms).error().What(), "timeout waiting for task t1 to start");
  std::thread starter([&] {
    std::this_thread::sleep_for(30ms);
    c->NotifyStart("t1", "new-run");
  });
  EXPECT_EQ(c->WaitForStart("t1", 5s).value(), "new-run");
  starter.join();
  // The released waiter also queued a "running" task signal.
  ASSERT_TRUE(Eventually([&] { return !Events("t1").empty(); }));
  EXPECT_EQ(Events("t1")[0].status, "running");

  c->Notify("t1", Step("s3", "paused", "new-run"));
  auto live = c->GetTaskStatusSnapshot("t1").value();
  EXPECT_TRUE(live.session_active);
  EXPECT_EQ(live.status, "paused");
  EXPECT_EQ(live.step_id, "s3");

  c->UnregisterTaskSession("t1");
  auto last = c->GetTaskStatusSnapshot("t1").value();
  EXPECT_FALSE(last.session_active);
  EXPECT_EQ(last.data_source, "debug_coordinator/last_known");
  EXPECT_EQ(last.status, "paused");
  EXPECT_EQ(last.run_id, "new-run");
  auto st = c->GetTaskStatus("t1").value();
  EXPECT_EQ(st.status, "paused");
}

// Bus listeners each run on a thread of their own: a node's "running" can
// come after the run's end, before or after the session is let go.
TEST_F(CoordinatorTest, LateSignalsOfAnEndedRunLeaveItEnded) {
  c->RegisterTaskSession("t1", nullptr);
  c->NotifyStart("t1", "r1");
  model::DebugSignal end = model::NewTaskFinishedSignal("t1", model::RunStatus::kCompleted, "");
  end.run_id = "r1";
  c->Notify("t1", end);
  c->Notify("t1", Step("finish", "running"));
  c->NotifyStart("t1", "r1");
  EXPECT_EQ(c->GetTaskStatusSnapshot("t1").value().status, "completed");

  c->UnregisterTaskSession("t1");
  c->Notify("t1", Step("finish", "running"));
  c->NotifyStart("t1", "r1");
  auto last = c->GetTaskStatusSnapshot("t1").value();
  EXPECT_EQ(last.status, "completed");
  EXPECT_EQ(last.data_source, "debug_coordinator/last_known");

  // The next run is news again.
  c->NotifyStart("t1", "r2");
  EXPECT_EQ(c->GetTaskStatusSnapshot("t1").value().status, "running");
}

// A poller takes the event mark, reads the file, finds nothing new and
// waits: an event appended between its read and its wait must end the wait
// at once, for every poller waiting, as must the session's end.
TEST_F(CoordinatorTest, EventWaitsMissNoWakeUp) {
  const auto path = (RunDir("t1") / "debug_events.jsonl").string();
  ASSERT_TRUE(utils::MakeDirs(RunDir("t1")));
  model::DebugSignal event = Step("s1", "running");
  event.task_id = "t1";
  auto waited = [&](uint64_t seen, std::chrono::milliseconds timeout) {
    const auto t0 = std::chrono::steady_clock::now();
    c->WaitForNewEvent("t1", seen, timeout);
    return std::chrono::steady_clock::now() - t0;
  };
  c->RegisterTaskSession("t1", nullptr);

  uint64_t seen = c->EventMark("t1");
  ASSERT_TRUE(c->WriteEventToFile(path, event));  // between the read and the wait
  EXPECT_LT(waited(seen, 30s), 5s);

  seen = c->EventMark("t1");  // nothing newer: the wait takes its time
  EXPECT_GE(waited(seen, 50ms), 50ms);

  std::vector<std::thread> pollers;
  std::atomic<int> woken = 0;
  for (int i = 0; i < 2; ++i)
    pollers.emplace_back([&] {
      if (waited(seen, 30s) < 5s) ++woken;
    });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c->WriteEventToFile(path, event));
  for (auto& p : pollers) p.join();
  EXPECT_EQ(woken, 2);

  // A session that replaced the one the poller saw: its events are newer.
  seen = c->EventMark("t1");
  c->UnregisterTaskSession("t1");
  c->RegisterTaskSession("t1", nullptr);
  EXPECT_GE(waited(seen, 50ms), 50ms);
  ASSERT_TRUE(c->WriteEventToFile(path, event));
  EXPECT_LT(waited(seen, 30s), 5s);

  seen = c->EventMark("t1");
  std::thread ender([&] {
    std::this_thread::sleep_for(50ms);
    c->UnregisterTaskSession("t1");
  });
  EXPECT_LT(waited(seen, 30s), 5s);
  ender.join();
}

TEST_F(CoordinatorTest, StepWaitersTakeTheFirstMatchingSignal) {
  std::thread producer([&] {
    std::this_thread::sleep_for(30ms);
    c->Notify("t1", Step("s1", "running"));
    c->Notify("t1", Step("s1", ""));
    c->Notify("t1", Step("s1", "completed"));
  });
  auto got = c->WaitForStepResultFiltered("t1", "", 5s, mcp::IsTerminalStepSignal);
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "completed");
  EXPECT_EQ(got->seq, 0);  // as the producer sent it
  EXPECT_EQ(c->WaitForStepResultFiltered("t1", "s1", 20ms, nullptr).error().What(), "timeout waiting for step result");
}

// A processor stuck on a slow agent must not hold the extension's reports
// back for long: once the queue stays full, signals go straight to the
// events file, and nothing is lost.
// An agent that doesn't answer holds its session's processor; the
// producer hands each signal over and goes on at once. Past the queue's
// capacity the signals are kept in order for the files but not pushed.
TEST_F(CoordinatorTest, AFullQueueNeverStallsProducers) {
  auto handler = std::make_shared<BlockingHandler>();
  c->SetSamplingHandler(handler);
  c->RegisterTaskSession("t1", std::make_shared<FakeSession>(true));
  constexpr int kSignals = 50;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kSignals; ++i)
    c->Notify("t1", model::NewTaskStatusSignal("t1", "r1", model::RunStatus::kRunning, ""));
  auto took = std::chrono::steady_clock::now() - started;
  // Far below one wait of any length per signal past the capacity.
  EXPECT_LT(took, 1s * testsupport::kSlowdown);
  handler->Release();
  ASSERT_TRUE(Eventually([&] { return Events("t1").size() == size_t{kSignals}; }));
  std::vector<int64_t> seqs;
  for (const auto& e : Events("t1")) seqs.push_back(e.seq);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(std::set<int64_t>(seqs.begin(), seqs.end()).size(), size_t{kSignals});
  std::lock_guard lock(handler->mu);
  // Those within the capacity, and the one the processor may have taken.
  EXPECT_GE(handler->calls, 2);
  EXPECT_LE(handler->calls, 3);
}

TEST_F(CoordinatorTest, PushesGoToSamplingSessionsThroughTheSender) {
  testsupport::TempDir logs;
  auto log = mcp::MCPLog::Open(logs.path(), false);
  ASSERT_TRUE(log);
  c->SetSamplingHandler(std::make_shared<mcp::MCPSamplingSender>(*log));
  auto session = std::make_shared<FakeSession>(true);
  EXPECT_TRUE(c->RegisterTaskSession("t1", session));
  c->Notify("t1", Step("s1", "running"));  // a step start is recorded, not pushed
  c->Notify("t1", model::NewTaskStatusSignal("t1", "r1", model::RunStatus::kCompleted, ""));
  ASSERT_TRUE(Eventually([&] { return Events("t1").size() == 2; }));
  std::lock_guard lock(session->mu);
  ASSERT_EQ(session->requests.size(), 1u);
  const auto& req = session->requests[0];
  EXPECT_EQ(req["maxTokens"], 1000);
  EXPECT_EQ(req["systemPrompt"], mcp::kSamplingSystemPrompt);
  std::string text = req["messages"][0]["content"]["text"];
  EXPECT_TRUE(text.starts_with("Task Update [t1]: Status is 'completed'.")) << text;
  EXPECT_NE(text.find("\nDebugSignalJSON: {\"type\":\"task_status\""), std::string::npos) << text;

  auto refused =
      mcp::MCPSamplingSender(*log).SendSamplingMessage(std::make_shared<FakeSession>(false), "t2", "m", nullptr);
  EXPECT_EQ(refused.error().What(), "session for task t2 does not support sampling (type: FakeSession)");
}

}  // namespace
}  // namespace mcptest
