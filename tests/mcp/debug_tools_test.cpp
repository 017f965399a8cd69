/*
 * Checks the task debugging tools from two sides: through the running server with Call, and by
 * calling handlers on the fixture's own DebugTools, whose waits are short. Both sides see the same
 * sessions, because both work on the fixture's coordinator. The paging tests write a task's events
 * file by hand, then read it back through the tool or through ReadEventsFile. The session tests
 * play the part of the extension: a bus subscriber answers a published request by notifying the
 * coordinator, which supplies the result the handler waits for. A line number counted from 1 is
 * the cursor that joins one read to the next.
 */
#include <gtest/gtest.h>

#include <semaphore>

#include "mcp/debug/events_reader.h"
#include "mcp/debug/signal_json.h"
#include "mcp/tools/debug_tools.h"
#include "mcp_fixture.h"
#include "utils/fs.h"

namespace mcptest {
namespace {

using namespace std::chrono_literals;
using utils::Json;

class DebugToolsTest : public MCPServerTest {
 protected:
  // The server must be started first, since its log is borrowed here. The tools object holds plain
  // pointers to fixture members and owns none of them. Its short times let a start that nobody
  // answers fail after 50 ms and a step after 500 ms.
  void SetUp() override {
    MCPServerTest::SetUp();
    StartServer();
    tools.logger = server->Log();
    tools.coordinator = coordinator.get();
    tools.task_storage_service = storage.get();
    tools.bus = &bus;
    tools.times.start = 50ms;
    tools.times.step = 500ms;
  }
  // This has to match the path the server reads for a task id; otherwise the hand-written events
  // would not be found.
  std::filesystem::path EventsFile(const std::string& id) {
    return home.AppDir() / "work" / "data" / id / "run" / "debug_events.jsonl";
  }
  // The text is the file's whole content, so a test that lets a file grow passes the earlier lines
  // again. The asserts end just this helper, not the calling test.
  void WriteEvents(const std::string& id, const std::string& text) {
    ASSERT_TRUE(utils::MakeDirs(EventsFile(id).parent_path()));
    ASSERT_TRUE(utils::WriteFile(EventsFile(id), text));
  }
  // Numbers seq from 1, so in a file made of one Lines(n) call an event's seq equals its line
  // number. Each line ends in a newline, which lets pieces be joined and makes the last line count
  // as finished.
  static std::string Lines(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i)
      out += utils::Format(
                 R"({"type":"task_status","seq":%d,"taskId":"t1","stepId":"","timestamp":"2024-05-01T10:00:00Z"})", i) +
             "\n";
    return out;
  }
  // Goes through the server, so argument reading and the shape of the page are tested along with
  // the file read. Text that does not parse is reported and gives a null Json, and the test
  // carries on.
  Json Events(const Json& args) {
    auto text = Text(Call("task_debug", "task_debug_get_events", args));
    auto j = utils::ParseJson(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j ? *j : Json();
  }
  mcp::DebugTools tools;
};

TEST_F(DebugToolsTest, EventsArePagedByLine) {
  WriteEvents("t1", Lines(25));
  struct Case {
    Json args;
    int count;
    int64_t last;
    bool more;
    int64_t limit;
  } cases[] = {
      {{{"task_id", "t1"}}, 10, 10, true, 10},
      {{{"task_id", "t1"}, {"since_line", "20"}}, 5, 25, false, 10},
      {{{"task_id", "t1"}, {"since_line", 20}}, 5, 25, false, 10},
      {{{"task_id", "t1"}, {"since_line", 40}}, 0, 25, false, 10},
      {{{"task_id", "t1"}, {"since_line", -4}, {"limit", 0}}, 10, 10, true, 10},
      {{{"task_id", "t1"}, {"limit", -3}}, 10, 10, true, 10},
      {{{"task_id", "t1"}, {"limit", "5"}}, 10, 10, true, 10},
      {{{"task_id", "t1"}, {"limit", 1000}}, 25, 25, false, 200},
      {{{"task_id", "t1"}, {"limit", 3.9}, {"since_line", "x"}}, 3, 3, true, 3},
  };
  for (const auto& c : cases) {
    Json page = Events(c.args);
    EXPECT_EQ(page["count"], c.count) << c.args.dump();
    EXPECT_EQ(page["lastLine"], c.last) << c.args.dump();
    EXPECT_EQ(page["next_line"], c.last) << c.args.dump();
    EXPECT_EQ(page["file_last_line"], 25) << c.args.dump();
    EXPECT_EQ(page["has_more"], c.more) << c.args.dump();
    EXPECT_EQ(page["limit"], c.limit) << c.args.dump();
    EXPECT_EQ(page["mode"], "polling");
  }
  Json first = Events({{"task_id", "t1"}, {"limit", 2}});
  EXPECT_EQ(first["events"][1]["seq"], 2);
  EXPECT_EQ(first.begin().key(), "task_id");  // the page keeps its record order
  // With nothing to return, the answer has another shape, with a message in it. The asked wait of
  // 120 seconds is reported as 60, the cap.
  Json none = Events({{"task_id", "t1"}, {"since_line", 30}, {"wait_seconds", 120}});
  EXPECT_EQ(none["message"], "No new events since line 30.");
  EXPECT_EQ(none["wait_seconds"], 60);
  EXPECT_EQ(none.begin().key(), "count");  // a map: sorted keys
}

// The session is registered before the poll, and the signal comes from another thread about 200 ms
// later, normally while the tool is already waiting.
TEST_F(DebugToolsTest, ALongPollReturnsWhenTheNextEventArrives) {
  coordinator->RegisterTaskSession("t1", nullptr);
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    coordinator->Notify("t1", model::NewTaskStatusSignal("t1", "r1", model::RunStatus::kFailed, "boom"));
  });
  auto started = std::chrono::steady_clock::now();
  Json page = Events({{"task_id", "t1"}, {"wait_seconds", 20}});
  // Joined before the first ASSERT, because a failing ASSERT leaves the test at once and
  // destroying a thread that is still joinable ends the program.
  later.join();
  // Ten seconds is half of the requested wait, so passing means the event ended the poll and not
  // the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_EQ(page["count"], 1) << page.dump();
  EXPECT_EQ(page["events"][0]["error"], "boom");
  EXPECT_EQ(page["wait_seconds"], 20);
}

// A line still being appended is not read (nor counted) until its end.
TEST_F(DebugToolsTest, AnUnfinishedLastLineWaitsForItsEnd) {
  // Cuts out the second line alone: the text of two lines minus the length of the first. Its first
  // 20 bytes, with no newline, then stand for a write in progress.
  std::string line = Lines(2).substr(Lines(1).size());
  WriteEvents("t1", Lines(1) + line.substr(0, 20));
  auto first = mcp::ReadEventsFile(EventsFile("t1").string(), {0, 10});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->events.size(), 1u);
  EXPECT_EQ(first->dropped, 0);
  EXPECT_EQ(first->line_count, 1);
  // The cursor stays at 1, before the partial line. Had it moved to 2, the next read would skip
  // the event once its line was complete.
  EXPECT_EQ(first->next_line, 1);
  WriteEvents("t1", Lines(2));
  auto rest = mcp::ReadEventsFile(EventsFile("t1").string(), {first->next_line, 10});
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->events.size(), 1u);
  EXPECT_EQ(rest->events[0].seq, 2);
}

TEST_F(DebugToolsTest, MalformedLinesAreCountedNotReturned) {
  WriteEvents("t1", "{bad\n\n" + Lines(2) + "[1]\n" + Lines(1));
  Json page = Events({{"task_id", "t1"}, {"limit", 2}});
  EXPECT_EQ(page["count"], 2);
  EXPECT_EQ(page["dropped_count"], 1);
  EXPECT_EQ(page["lastLine"], 4);
  EXPECT_EQ(page["has_more"], true);
  auto r = mcp::ReadEventsFile(EventsFile("t1").string(), {0, 10});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->events.size(), 3u);
  EXPECT_EQ(r->dropped, 2);
  EXPECT_EQ(r->line_count, 6);
}

// A line past the one limit, whether a stranger's or one the coordinator
// left in place of a signal too long to keep, is a line counted as dropped,
// and the read goes on past it, from the start and from a cursor alike.
TEST_F(DebugToolsTest, LinesPastTheLimitAreCountedAsDropped) {
  model::DebugSignal big;
  big.type = "task_step_complete";
  big.task_id = "t1";
  big.run_id = "r1";
  big.step_id = "s1";
  // The value alone fills the limit, so with the JSON around it the full line is sure to be too
  // long.
  big.value = std::string(model::kMaxEventLineBytes, 'v');
  size_t left_out = 0;
  const std::string stub = mcp::BoundedEventLine(big, &left_out);
  // The count is the size of the whole line that was replaced, not the number of bytes above the
  // limit. The stub keeps the fields that identify the signal and leaves out its value.
  EXPECT_EQ(left_out, mcp::EventLine(big).size());
  EXPECT_EQ(stub, R"({"type":"task_step_complete","taskId":"t1","runId":"r1","stepId":"s1","timestamp":")" +
                      big.timestamp.Format() + R"(","droppedBytes":)" + std::to_string(left_out) + "}");

  const std::string two = Lines(2), first = two.substr(0, two.find('\n') + 1), second = two.substr(first.size());
  const std::string oversized(model::kMaxEventLineBytes, 'x');
  WriteEvents("t1", first + oversized + "\n" + stub + "\n" + second + oversized);
  for (auto blanks : {mcp::BlankLines::kCounted, mcp::BlankLines::kSkipped}) {
    mcp::EventsFileCursor cursor;
    // A limit of 0 given straight to ReadEventsFile reads to the end of the file, unlike the
    // tool's limit argument, where 0 means the default.
    auto all = mcp::ReadEventsFile(EventsFile("t1").string(), {0, 0, blanks}, &cursor);
    ASSERT_TRUE(all) << all.error().What();
    ASSERT_EQ(all->events.size(), 2u);
    EXPECT_EQ(all->events[1].seq, 2);
    EXPECT_EQ(all->dropped, 2);
    EXPECT_EQ(all->line_count, 4) << "the unended line is still being written";
    auto later = mcp::ReadEventsFile(EventsFile("t1").string(), {2, 0, blanks}, &cursor);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->events.size(), 1u);
    EXPECT_EQ(later->dropped, 1);
  }
  Json page = Events({{"task_id", "t1"}});
  EXPECT_EQ(page["count"], 2);
  EXPECT_EQ(page["dropped_count"], 2);
  EXPECT_EQ(page["lastLine"], 4);
}

// The task and the workflow tools read one file alike: the same events and
// the same malformed lines; only the task tools number blank lines too.
TEST_F(DebugToolsTest, BothNumberingsReadTheSameEventsAndMalformedLines) {
  WriteEvents("t1", "{bad\n\n" + Lines(2) + "[1]\n \r\n" + Lines(1));
  auto every = mcp::ReadEventsFile(EventsFile("t1").string(), {0, 0, mcp::BlankLines::kCounted});
  auto text_only = mcp::ReadEventsFile(EventsFile("t1").string(), {0, 0, mcp::BlankLines::kSkipped});
  ASSERT_TRUE(every && text_only);
  EXPECT_EQ(every->events, text_only->events);
  EXPECT_EQ(every->events.size(), 3u);
  EXPECT_EQ(every->dropped, 2);
  EXPECT_EQ(text_only->dropped, 2);
  EXPECT_EQ(every->line_count, 7);
  EXPECT_EQ(text_only->line_count, 5);
  // Without blank lines, number 3 is the second event. Reading on from there meets "[1]", which is
  // dropped, and then the last event. Under the other numbering 3 would be the first event, so a
  // cursor is valid only with the numbering that produced it.
  auto later = mcp::ReadEventsFile(EventsFile("t1").string(), {3, 0, mcp::BlankLines::kSkipped});
  ASSERT_TRUE(later);
  ASSERT_EQ(later->events.size(), 1u);
  EXPECT_EQ(later->events[0].seq, 1);  // the line after "[1]"
  EXPECT_EQ(later->dropped, 1);
}

// A value of the wrong type can count as missing: a numeric task_id and a real array for
// break_step_ids both give "is required", since the step ids are expected as JSON text. For
// input_data, a string that parses to something other than an object and a value of a wrong type
// have different messages. Names that become part of a path are refused when they hold a slash or
// a backslash.
TEST_F(DebugToolsTest, ArgumentsAreCheckedInOrder) {
  struct Case {
    std::string tool;
    Json args;
    std::string text;
  } cases[] = {
      {"task_debug_run", {{"task_id", 5}}, "task_id is required"},
      {"task_debug_run", {{"task_id", "t"}, {"break_step_ids", Json::array({"s1"})}}, "break_step_ids is required"},
      {"task_debug_run",
       {{"task_id", "t"}, {"break_step_ids", "[]"}, {"input_data", "null"}},
       "Invalid input_data JSON: must be a JSON object"},
      {"task_debug_run",
       {{"task_id", "t"}, {"break_step_ids", "[]"}, {"input_data", 4}},
       "Invalid input_data JSON: must be JSON object string or object"},
      {"task_restore", {{"task_id", "t"}}, "filename is required"},
      {"task_restore", {{"task_id", "t"}, {"filename", "../x"}}, "invalid filename: must be a single path component"},
      {"task_backup", {{"task_id", "a\\b"}}, "invalid task_id: must be a single path component"},
      {"task_debug_run_from_step", {{"task_id", "t"}}, "step_id is required"},
      {"task_debug_get_status", {{"task_id", "never"}}, "Failed to get task status: task session not found for never"},
      {"task_debug_get_step_detail",
       {{"task_id", "t"}, {"step_id", "s9"}, {"run_id", "r1"}},
       "Step detail log not found for step s9 (run r1). Make sure the step has executed."},
      {"task_debug_get_step_detail",
       {{"task_id", "t"}, {"step_id", "s9"}},
       "Step detail log not found for step s9. Make sure the step has executed."},
  };
  for (const auto& c : cases) {
    auto r = Call("task_debug", c.tool, c.args);
    EXPECT_TRUE(IsError(r)) << c.args.dump();
    EXPECT_EQ(Text(r), c.text) << c.tool << " " << c.args.dump();
  }
  auto bad = Call("task_debug", "task_debug_run", {{"task_id", "t"}, {"break_step_ids", "step_1"}});
  // Just the start is compared, because the parser's own wording follows it.
  EXPECT_TRUE(Text(bad).starts_with("Invalid break_step_ids JSON: ")) << Text(bad);
  // Arguments that are not an object at all are refused before a field is looked up.
  auto direct = tools.HandleStop({}, {"task_debug_stop", Json::array()});
  EXPECT_EQ(direct->text, "Arguments must be a JSON object");
}

// Follows one session from start to stop. The handlers' waits run on the test's thread while the
// subscribers answer from the bus thread, so the mutex guards the recorded payloads and the
// semaphore puts the step's signals after the start.
TEST_F(DebugToolsTest, ADebugRunStartsThroughTheUIAndStepsComeBack) {
  std::mutex mu;
  std::binary_semaphore start_reported{0};
  std::vector<Json> starts;
  bus.Subscribe("mcp:debug_start", [&](const Json& p) {
    {
      std::lock_guard lock(mu);
      starts.push_back(p);
    }
    // What the router does with the extension's "running" report. The bus
    // delivers on a thread of its own, so the report may come before the
    // tool waits for it; one that reaches the waiter adds a start line of
    // its own.
    coordinator->NotifyStart(p["taskId"], "run-9");
    coordinator->Notify(p["taskId"], model::NewTaskStatusSignal(p["taskId"], "run-9", model::RunStatus::kRunning, ""));
    // Released after both notifications, so a step handler that gets through knows the start has
    // been fully reported.
    start_reported.release();
  });
  bus.Subscribe("mcp:debug_step", [&](const Json& p) {
    // One extension reports in order on its connection: the step's lines
    // come after the run's start, though the bus delivers them on another
    // thread.
    ASSERT_TRUE(start_reported.try_acquire_for(std::chrono::seconds(30)));
    // The signal has no task or run id of its own; the task is named in the call to Notify. The
    // running signal comes first to show that HandleStep does not take it for the step's result
    // but waits for the completed one.
    model::DebugSignal s;
    s.step_id = "s2";
    s.status = model::RunStatus::kRunning;
    coordinator->Notify(p["taskId"], s);
    s.status = model::RunStatus::kCompleted;
    s.output_var = "price";
    s.value = 3;
    coordinator->Notify(p["taskId"], s);
  });
  auto r = tools.HandleRun(
      {},
      {"task_debug_run",
       {{"task_id", "t1"}, {"break_step_ids", R"(["s1"])"}, {"record_video", "true"}, {"input_data", R"({"q":1})"}}});
  EXPECT_EQ(
      r->text,
      "Start Debugging (RunID: run-9). Sampling NOT available. Use 'task_debug_get_events' tool to poll for updates.");
  {
    // The lock is needed because the payload was stored on the bus thread. The step ids and input
    // given as JSON text arrive parsed, and record_video is not passed on.
    std::lock_guard lock(mu);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(utils::DumpJson(starts[0]), R"({"taskId":"t1","breakpoints":["s1"],"inputData":{"q":1}})");
  }
  auto step = tools.HandleStep({}, {"task_debug_step", {{"task_id", "t1"}}});
  ASSERT_FALSE(step->is_error) << step->text;
  auto sig = utils::ParseJson(step->text);
  EXPECT_EQ((*sig)["status"], "completed");
  EXPECT_EQ((*sig)["outputVar"], "price");

  // Asked through the server, not through the tools object that started the run. The run id is
  // still run-9 although the step's signals had none.
  auto status = utils::ParseJson(Text(Call("task_debug", "task_debug_get_status", {{"task_id", "t1"}})));
  EXPECT_EQ((*status)["run_id"], "run-9");
  EXPECT_EQ((*status)["session_active"], true);
  EXPECT_EQ((*status)["step_id"], "s2");
  EXPECT_EQ(status->begin().key(), "data_source");

  // The run's start (once, or twice when the report reached the waiter),
  // then the step's two lines.
  Json page;
  // The events are polled for, since they need not be in the file when the handler returns. Three
  // is the smallest complete set: one start and two step lines.
  ASSERT_TRUE(Eventually([&] {
    page = Events({{"task_id", "t1"}});
    return page["count"] >= 3 && page["events"].back()["status"] == "completed";
  })) << page.dump();
  const Json& events = page["events"];
  ASSERT_LE(events.size(), 4u) << page.dump();
  // Covers what comes before the last two events: index 0 with three events, 0 and 1 with four.
  // Adding to i avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], "task_status") << page.dump();
    EXPECT_EQ(events[i]["status"], "running");
    EXPECT_EQ(events[i]["runId"], "run-9");
  }
  EXPECT_EQ(events[events.size() - 2]["stepId"], "s2");
  EXPECT_EQ(events[events.size() - 2]["status"], "running");
  EXPECT_EQ(events.back()["stepId"], "s2");
  EXPECT_EQ(events.back()["outputVar"], "price");
  auto detail = Call("task_debug", "task_debug_get_step_detail", {{"task_id", "t1"}, {"step_id", "s2"}});
  EXPECT_TRUE(Text(detail).starts_with("# Step: s2\n\n**Status**: `completed`")) << Text(detail);

  // Stopping marks the session inactive, but its status can still be asked for.
  EXPECT_EQ(tools.HandleStop({}, {"task_debug_stop", {{"task_id", "t1"}}})->text, "Debug session stopped");
  status = utils::ParseJson(Text(Call("task_debug", "task_debug_get_status", {{"task_id", "t1"}})));
  EXPECT_EQ((*status)["session_active"], false);
}

// Nobody answers the requests here, so both starts run out of time. A plain run leaves its session
// active, so a client that reports late can still use it; a run from a step gives its session up.
TEST_F(DebugToolsTest, StartTimeoutsKeepOrDropTheSession) {
  auto run = tools.HandleRun({}, {"task_debug_run", {{"task_id", "t1"}, {"break_step_ids", "[]"}}});
  EXPECT_EQ(run->text,
            "Task start timeout: timeout waiting for task t1 to start. Please check if the RPA client is active.");
  EXPECT_TRUE(coordinator->GetTaskStatusSnapshot("t1")->session_active);

  Json from;
  bus.Subscribe("mcp:debug_run_from_node", [&](const Json& p) { from = p; });
  auto r = tools.HandleRunFromStep({}, {"task_debug_run_from_step", {{"task_id", "t2"}, {"step_id", "s4"}}});
  EXPECT_TRUE(r->is_error);
  EXPECT_FALSE(coordinator->GetTaskStatusSnapshot("t2")->session_active);
  // The request is delivered on the bus thread, so the bus must be idle before the captured
  // payload is read.
  bus.WaitIdle();
  // Arguments the caller left out are still sent, as an empty string and as null.
  EXPECT_EQ(utils::DumpJson(from), R"({"taskId":"t2","stepId":"s4","targetUrl":"","initialState":null})");
  auto step = tools.HandleStep({}, {"task_debug_step", {{"task_id", "t3"}}});
  EXPECT_EQ(step->text, "Step timeout or error: timeout waiting for step result");
}

TEST_F(DebugToolsTest, BackupAndRestore) {
  ASSERT_TRUE(dbService.SaveTask(R"({"taskId":"t1","title":"first","steps":[]})"));
  auto backup = utils::ParseJson(Text(Call("task_debug", "task_backup", {{"task_id", "t1"}})));
  ASSERT_TRUE(backup);
  std::string file = (*backup)["backup_file"];
  EXPECT_TRUE(file.ends_with(".json"));
  EXPECT_EQ((*backup)["data_source"], "task_storage_service.BackupTask");

  ASSERT_TRUE(dbService.SaveTask(R"({"taskId":"t1","title":"changed","steps":[]})"));
  // Takes off the five characters of ".json", to show that restore accepts the name without its
  // extension.
  std::string stem = file.substr(0, file.size() - 5);
  auto restored = Call("task_debug", "task_restore", {{"task_id", "t1"}, {"filename", stem}});
  EXPECT_EQ(Text(restored), "{\n  \"data_source\": \"task_storage_service.RestoreTask\",\n  \"filename\": \"" + stem +
                                "\",\n  \"restored\": true,\n  \"task_id\": \"t1\"\n}");
  // The title was changed after the backup, so finding "first" proves that the stored task was
  // really replaced.
  EXPECT_EQ(dbService.GetTask("t1")->title, "first");
  auto missing = Call("task_debug", "task_restore", {{"task_id", "t1"}, {"filename", "123"}});
  EXPECT_TRUE(Text(missing).starts_with("Failed to restore task: ")) << Text(missing);
}

}  // namespace
}  // namespace mcptest
