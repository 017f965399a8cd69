// An agent debugging a task and a workflow over the MCP port while the
// extension's reports come over the hub. A 12 MiB step output passes the
// hub, but the events line it makes (the value, and again in the agent's
// text) would pass the one line limit: it is counted as dropped, and the
// events before and after it still read.
#include <atomic>
#include <thread>

#include "core/store/db_service.h"
#include "integration/program_fixture.h"
#include "support/test_extension.h"
#include "support/ws_test_client.h"

namespace integration {
namespace {

using namespace std::chrono_literals;
using utils::Json;

constexpr size_t kOutputBytes = 12u << 20;

class DebugEventsTest : public ProgramTest {
 protected:
  // A tool's answer as the agent reads it: the text, and whether it is an
  // error.
  struct Answer {
    bool error = true;
    std::string text;
  };
  Answer Tool(const std::string& group, const std::string& name, const Json& args) {
    utils::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:6869/http/" + group;
    req.body = utils::DumpJson(Json{
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}});
    req.headers = {{"Authorization", "Bearer " + mcp_token()},
                   {"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"}};
    req.use_env_proxy = false;
    req.timeout = 60s;
    auto r = utils::HttpDo(req);
    if (!r) return {true, r.error().What()};
    Json body = Body(*r);
    Json result = body.value("result", Json::object());
    Answer a;
    a.error = result.value("isError", false) || !body.contains("result");
    for (const auto& item : result.value("content", Json::array())) a.text += item.value("text", "");
    if (!body.contains("result")) a.text = r->body;
    return a;
  }
  // The events answer once `done` holds for it, polled from line 0.
  Json EventsUntil(const std::string& group, const std::string& tool, const Json& args,
                   const std::function<bool(const Json&)>& done) {
    Json page;
    Eventually(
        [&] {
          Answer a = Tool(group, tool, args);
          page = utils::ParseJson(a.text).value_or(Json());
          return !a.error && done(page);
        },
        60s);
    return page;
  }
};

bool HasEvent(const Json& page, const std::string& key, const std::string& value) {
  for (const auto& e : page.value("events", Json::array()))
    if (e.value(key, "") == value) return true;
  return false;
}

TEST_F(DebugEventsTest, AStepOutputPastTheLineLimitIsCountedAsDroppedAndTheReadGoesOn) {
  SaveTask(Json{{"taskId", "t-big"},
                {"title", "Big page"},
                {"steps", Json::array({Json{{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}}})}});
  store::DBService db;
  ASSERT_TRUE(db.SaveWorkflow(utils::DumpJson(OneTaskWorkflow("wf-big", "t-big"))));
  Start();
  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext));

  // The task: the UI starts the debug run the agent asks for, and the
  // extension reports a 12 MiB output, one more step and the end.
  testsupport::WSTestClient ui;
  ASSERT_TRUE(ConnectUI(ui, plugin_token()));
  std::thread starter([&] {
    if (ui.ReceiveType("mcp:debug_start", 60s))
      (void)Post("/api/v1/task/RunTask", utils::DumpJson(Json{{"taskId", "t-big"}, {"debug", true}}));
  });
  std::thread extension([&] {
    auto task = ext.WaitTask(60s);
    if (!task) return;
    (void)ext.Status(*task, "running");
    (void)ext.StepComplete(*task, "s1", "page", std::string(kOutputBytes, 'p'));
    (void)ext.StepComplete(*task, "s2", "price", 3);
    (void)ext.Status(*task, "completed");
  });
  Answer started = Tool("task_debug", "task_debug_run", {{"task_id", "t-big"}, {"break_step_ids", "[]"}});
  starter.join();
  extension.join();
  EXPECT_FALSE(started.error) << started.text << ProgramLog();
  Json task_page = EventsUntil("task_debug", "task_debug_get_events", {{"task_id", "t-big"}, {"since_line", 0}},
                               [](const Json& p) { return HasEvent(p, "status", "completed"); });
  EXPECT_TRUE(HasEvent(task_page, "stepId", "s2")) << task_page.dump().substr(0, 2000);
  EXPECT_EQ(task_page.value("dropped_count", 0), 1) << task_page.dump().substr(0, 2000);

  // The workflow: its task node fails with that output as its error (a
  // step that returns the page it failed on), which the node's status and
  // the run's end carry to the workflow's events.
  std::thread failing([&] {
    auto task = ext.WaitTask(60s);
    if (!task) return;
    (void)ext.Status(*task, "running");
    (void)ext.client().Send(utils::DumpJson(Json{{"type", "task_completed"},
                                                 {"taskId", task->value("taskId", "")},
                                                 {"runId", task->value("runId", "")},
                                                 {"status", "failed"},
                                                 {"error", std::string(kOutputBytes, 'e')},
                                                 {"state", Json::object()}}));
  });
  Answer wf = Tool("workflow_debug", "workflow_debug_run", {{"workflow_id", "wf-big"}, {"breakpoints", "[]"}});
  failing.join();
  EXPECT_FALSE(wf.error) << wf.text.substr(0, 2000) << ProgramLog();
  Json wf_page =
      EventsUntil("workflow_debug", "workflow_debug_get_events", {{"workflow_id", "wf-big"}, {"since_line", 0}},
                  [](const Json& p) { return p.value("droppedCount", 0) > 0 && HasEvent(p, "stepId", "finish"); });
  EXPECT_GE(wf_page.value("droppedCount", 0), 1) << wf_page.dump().substr(0, 2000) << ProgramLog();
  EXPECT_TRUE(HasEvent(wf_page, "stepId", "A")) << "the node's events before its end still read";
  EXPECT_LT(wf_page.dump().size(), 1u << 20);
}

}  // namespace
}  // namespace integration
