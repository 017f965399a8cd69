/*
 * Exercises the notification and task tools through the server's HTTP endpoints, with a fake
 * runner and a fake notification sender behind them. The tests check the exact texts an agent
 * reads and then the side effect: the runs the runner got, the events on the bus, or the rows a
 * result was built from. Two checks call a handler directly, to reach an argument check or a
 * timeout that a call through the server would not show. Events are delivered apart from the
 * answers, so tests subscribe before calling and wait for arrival.
 */
#include <gtest/gtest.h>

#include "mcp/tools/task_tools.h"
#include "mcp_fixture.h"

namespace mcptest {
namespace {

using namespace std::chrono_literals;
using utils::Json;

// Collects what the tools publish on the test's bus.
struct Published {
  // Held by the bus handlers and by Find, which may run on different threads, whenever events is
  // touched.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  void Watch(eventbus::EventBus& bus, const std::string& topic) {
    // The topic is captured by copy: callers pass string literals, so the reference parameter is
    // bound to a temporary that is gone once Watch returns.
    bus.Subscribe(topic, [this, topic](const Json& p) {
      std::lock_guard lock(mu);
      events.emplace_back(topic, p);
    });
  }
  // Gives the earliest event of the topic, as a copy, so the caller holds nothing that a later
  // emplace_back could move. Returns nullopt while none has arrived, which lets it serve as the
  // condition of Eventually.
  std::optional<Json> Find(const std::string& topic) {
    std::lock_guard lock(mu);
    for (auto& [t, p] : events)
      if (t == topic) return p;
    return std::nullopt;
  }
};

class TaskToolsTest : public MCPServerTest {
 protected:
  // The base SetUp has to come first, as StartServer uses what it prepares. Tests here take the
  // default dependencies and options.
  void SetUp() override {
    MCPServerTest::SetUp();
    StartServer();
  }
  // Writes rows straight into the database, past the tools. A failing statement is reported by
  // ASSERT, which leaves this helper but not the test that called it.
  void Exec(const std::string& sql) {
    ASSERT_TRUE(db::Run([&](db::Conn& c) -> utils::Result<void> {
      c.Raw().exec(sql);
      return {};
    }));
  }
};

TEST_F(TaskToolsTest, SendNotification) {
  struct Case {
    Json args;
    std::string text;
    bool error;
  } cases[] = {
      {Json::array(), "message: expected a string, found null", true},  // the registry passes {} on
      {{{"message", 5}, {"subject", "s"}}, "message: expected a string, found number 5", true},
      {{{"message", "m"}}, "subject: expected a string, found null", true},
      {{{"message", "done: 3 rows"}, {"subject", ""}}, "Notification sent successfully", false},
  };
  // Sent through Rpc with the arguments as they stand, so the array of the first case goes out as
  // an array. The message is checked before the subject: with both missing, the text names
  // message.
  for (const auto& c : cases) {
    auto r = Rpc("/http/notification", "tools/call", {{"name", "send_notification"}, {"arguments", c.args}});
    EXPECT_EQ(Text(r["result"]), c.text) << c.args.dump();
    EXPECT_EQ(IsError(r["result"]), c.error);
  }
  // Of the four cases just the last passes the argument checks, so one notification was sent. An
  // empty subject is accepted; a missing one is not.
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0], (std::pair<std::string, std::string>{"done: 3 rows", ""}));
  notifyFail = "No notification channels enabled";
  auto r = Call("notification", "send_notification", {{"message", "m"}, {"subject", "s"}});
  EXPECT_EQ(Text(r), "Failed to send notification: No notification channels enabled");
  // A string as arguments, given to the handler without the server in between, reaches the
  // handler's own check for an object.
  auto direct =
      mcp::HandleSendNotification(server->Log(), Services().notification_sender)({}, {"send_notification", "x"});
  EXPECT_EQ(direct->text, "arguments must be a JSON object");
}

TEST_F(TaskToolsTest, RunReadsInputAsObjectOrText) {
  struct Case {
    Json args;
    // Empty where the answer's text is not compared, just its effect on the runner.
    std::string text;
    Json state;  // what the runner got, for successes
  } cases[] = {
      {{{"task_id", "t1"}, {"input_data", {{"q", "x"}}}},
       "Task triggered successfully. task_id=t1, run_id=run-1. Please call task_run_result with task_id and run_id "
       "to poll for final result.",
       {{"q", "x"}}},
      {{{"task_id", "t1"}, {"input_data", R"({"q":"x"})"}}, "", {{"q", "x"}}},
      {{{"task_id", "t1"}, {"input_data", ""}}, "", nullptr},
      {{{"task_id", "t1"}, {"input_data", "null"}}, "Invalid input_data JSON: must be a JSON object", nullptr},
      {{{"task_id", "t1"}, {"input_data", 3}},
       "Invalid input_data JSON: must be JSON object string or object",
       nullptr},
      {{{"task_id", 7}}, "task_id is required and must be a non-empty string", nullptr},
  };
  for (const auto& c : cases) {
    // A successful call must add one run and a refused one none. Comparing with the count before
    // each call keeps the cases independent of their order.
    size_t before = runner.runs.size();
    auto r = Call("task", "task_run", c.args);
    if (!c.text.empty()) {
      EXPECT_EQ(Text(r), c.text) << c.args.dump();
    }
    if (!IsError(r)) {
      // An object and the same object as JSON text must reach the runner as equal state. Empty
      // text counts as no input and gives a null state, while the text "null" is refused.
      ASSERT_EQ(runner.runs.size(), before + 1) << c.args.dump();
      EXPECT_EQ(runner.runs.back().state, c.state);
      EXPECT_FALSE(runner.runs.back().debug);
    } else {
      EXPECT_EQ(runner.runs.size(), before) << c.args.dump();
    }
  }
  runner.fail = "no browser extension connected";
  EXPECT_EQ(Text(Call("task", "task_run", {{"task_id", "t1"}})), "Failed to run task: no browser extension connected");
}

TEST_F(TaskToolsTest, RunResultFollowsTheRunRecords) {
  // The first column ties each run to its log rows below. Run r-ok gets no log rows, and its
  // capitalised status must still count as completed.
  Exec(R"(INSERT INTO task_executions (id, run_id, task_id, status) VALUES
          (1, 'r-run', 't1', 'running'), (2, 'r-fail', 't1', 'failed'), (3, 'r-term', 't1', 'terminated'),
          (4, 'r-ok', 't1', 'Completed'), (5, 'r-ai', 't1', 'completed'), (6, 'r-err', 't1', 'error'))");
  // The blanks around contents and details are there to be trimmed: ' click failed ' is answered
  // as error=click failed. Run r-ai has two rows with details, and its result must come from the
  // finisher_ai_response_error row, as "summary", not from the finisher_skip row.
  Exec(R"(INSERT INTO task_logs (task_execution_id, run_id, task_id, step_id, level, content, details) VALUES
          (2, 'r-fail', 't1', 's1', 'error', ' click failed ', ''),
          (6, 'r-err', 't1', 's2', 'error', 'timeout', ' waited 30s '),
          (5, 'r-ai', 't1', 'finisher_skip', 'info', 'skip', '{"a":1}'),
          (5, 'r-ai', 't1', 'finisher_ai_response_error', 'info', 'AI response (error mode)', ' summary '))");
  // The run id must belong to the task asked for: r-ok asked under t2 answers pending, just like
  // an id that does not exist, while under t1 it answers success.
  struct Case {
    std::string run, task, answer;
  } cases[] = {
      {"nope", "t1", R"({"message":"Task is still running or not found. Please wait.","status":"pending"})"},
      {"r-ok", "t2", R"({"message":"Task is still running or not found. Please wait.","status":"pending"})"},
      {"r-run", "t1", R"({"message":"Task is still running or not found. Please wait.","status":"pending"})"},
      {"r-fail", "t1",
       R"({"error":"Task execution failed. status=failed, task_id=t1, run_id=r-fail, error=click failed","message":"Task execution failed","status":"failed"})"},
      {"r-term", "t1",
       R"({"error":"Task execution failed. status=terminated, task_id=t1, run_id=r-term","message":"Task execution failed","status":"failed"})"},
      {"r-err", "t1",
       R"({"error":"Task execution failed. status=error, task_id=t1, run_id=r-err, error=timeout, details=waited 30s","message":"Task execution failed","status":"failed"})"},
      {"r-ok", "t1", R"j({"message":"Task completed successfully (no string result returned)","status":"success"})j"},
      {"r-ai", "t1", R"({"message":"Task completed successfully","result":"summary","status":"success"})"},
  };
  for (const auto& c : cases) {
    auto r = Call("task", "task_run_result", {{"task_id", c.task}, {"run_id", c.run}});
    // A failed run is still a proper answer to the question, so the tool result is no error in any
    // of these cases; the failure is told in the JSON.
    EXPECT_FALSE(IsError(r));
    EXPECT_EQ(Text(r), c.answer) << c.run;
  }
  EXPECT_EQ(Text(Call("task", "task_run_result", {{"task_id", "t1"}})),
            "run_id is required and must be a non-empty string");
}

TEST_F(TaskToolsTest, DocumentsAreSavedReadSearchedAndCreated) {
  // Subscribed before the first call, as an event published earlier would be missed.
  Published seen;
  for (const char* t : {"mcp:task_updated", "mcp:task_processing", "mcp:task_created"}) seen.Watch(bus, t);

  std::string doc = R"({"taskId":"abc123","title":"Price watch","description":"reads prices","steps":[]})";
  EXPECT_EQ(Text(Call("task", "task_save", {{"task_json", doc}})), "Task saved successfully");
  ASSERT_TRUE(Eventually([&] { return seen.Find("mcp:task_updated").has_value(); }));
  // The event carries the document as the text that was sent, not a reformatted one.
  EXPECT_EQ((*seen.Find("mcp:task_updated"))["rawTaskJson"], doc);
  EXPECT_EQ((*seen.Find("mcp:task_updated"))["taskId"], "abc123");

  // Three documents failing at different stages, each with a prefix of its own: validation,
  // saving, and parsing into a task. The detail after the prefix is left open.
  struct Case {
    std::string doc, prefix;
  } bad[] = {
      {R"({"taskId":"x","categoryId":-1})", "Task validation failed: "},
      {R"({"title":"no id"})", "Failed to save task: "},
      {R"([1])", "Invalid task JSON: "},
  };
  for (const auto& c : bad) {
    auto r = Call("task", "task_save", {{"task_json", c.doc}});
    EXPECT_TRUE(IsError(r));
    EXPECT_TRUE(Text(r).starts_with(c.prefix)) << Text(r);
  }

  auto got = utils::ParseJson(Text(Call("task", "task_get", {{"task_id", "abc123"}})));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["title"], "Price watch");
  auto missing = Call("task", "task_get", {{"task_id", "zzz"}});
  EXPECT_TRUE(Text(missing).starts_with("Failed to get task: ")) << Text(missing);
  ASSERT_TRUE(Eventually([&] { return seen.Find("mcp:task_processing").has_value(); }));

  auto id = Text(Call("task", "task_create", {{"name", "Second"}}));
  EXPECT_EQ(id.size(), 6u);
  ASSERT_TRUE(Eventually([&] { return seen.Find("mcp:task_created").has_value(); }));
  // The answer of task_create is the bare id, and the event must name the same task.
  EXPECT_EQ((*seen.Find("mcp:task_created"))["taskId"], id);

  EXPECT_EQ(Text(Call("task", "task_local_search", {{"keyword", "nothing like it"}})), "[]");
  auto found = utils::ParseJson(Text(Call("task", "task_local_search", {{"keyword", "price"}})));
  ASSERT_TRUE(found && found->size() == 1);
  // 47 characters cover just the description and taskId pairs, up to the closing quote of abc123,
  // so their order is pinned and what follows is left free.
  EXPECT_EQ(utils::DumpJson((*found)[0]).substr(0, 47), R"({"description":"reads prices","taskId":"abc123")");
  // Without a keyword both stored tasks are listed: the saved abc123 and the created one.
  EXPECT_EQ(utils::ParseJson(Text(Call("task", "task_local_search", Json::object())))->size(), 2u);
}

TEST_F(TaskToolsTest, StepEditsWaitForTheEditorsAnswer) {
  // The UI's editor: answers each request through the bus's response path.
  bus.Subscribe("mcp:insert_task_steps", [this](const Json& p) {
    eventbus::Response r;
    // The first call below names no position and must succeed, so this condition also pins "after"
    // as the default.
    r.success = p["data"]["insertPosition"] == "after";
    r.message = r.success ? "Inserted" : "";
    r.error = r.success ? "" : "bad place";
    // The request id pairs this answer with the tool call that is waiting for it.
    bus.HandleResponse(p["requestId"], r);
  });
  std::string one = R"([{"id":"n1","action":"click"}])";
  EXPECT_EQ(Text(Call("task", "task_insert_steps", {{"task_id", "t1"}, {"step_data_list", one}})), "Inserted");
  auto failed =
      Call("task", "task_insert_steps", {{"task_id", "t1"}, {"step_data_list", one}, {"insert_position", "before"}});
  EXPECT_TRUE(IsError(failed));
  EXPECT_EQ(Text(failed), "Failed to insert steps: bad place");

  // Refused for their arguments, before an editor's answer matters. "After" fails because the
  // position is compared with its case, and the text "null" counts as an empty list.
  struct Case {
    std::string tool;
    Json args;
    std::string text;
  } cases[] = {
      {"task_insert_steps",
       {{"task_id", "t"}, {"insert_position", "After"}, {"step_data_list", one}},
       "insert_position must be 'before' or 'after'"},
      {"task_insert_steps",
       {{"task_id", "t"}, {"step_data_list", "[]"}},
       "step_data_list must contain at least one step"},
      {"task_insert_steps",
       {{"task_id", "t"}, {"step_data_list", "null"}},
       "step_data_list must contain at least one step"},
      {"task_delete_steps",
       {{"task_id", "t"}, {"step_id_list", "[]"}},
       "step_id_list must contain at least one step ID"},
      {"task_update_step",
       {{"task_id", "t"}, {"target_step_id", "s"}},
       "step_data is required and must be a non-empty JSON string"},
      {"task_update_step", {{"task_id", "t"}}, "target_step_id is required and must be a non-empty string"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(Call("task", c.tool, c.args)), c.text) << c.args.dump();
  // The index in the text counts from zero, so [1] is the second element, the number 2.
  auto numbers = Call("task", "task_delete_steps", {{"task_id", "t"}, {"step_id_list", "[\"a\", 2]"}});
  EXPECT_EQ(Text(numbers),
            "step_id_list must be a valid JSON array of strings: step_id_list[1]: expected a string, found number 2");
}

TEST_F(TaskToolsTest, AStepEditNobodyAnswersTimesOut) {
  // The tools are built by hand to set a 50 ms timeout. The test subscribes nobody to the delete
  // request, so the wait must run out, and the text names the timeout that was set.
  auto log = mcp::MCPLog::Open(home.path(), false);
  ASSERT_TRUE(log);
  mcp::TaskTools tools;
  tools.logger = *log;
  tools.bus = &bus;
  tools.step_edit_timeout = 50ms;
  mcp::CallToolRequest req{"task_delete_steps", {{"task_id", "t"}, {"step_id_list", R"(["a"])"}}};
  auto r = tools.HandleDeleteTaskSteps({}, req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->text, "Operation timeout: request timeout after 50ms");
}

}  // namespace
}  // namespace mcptest
