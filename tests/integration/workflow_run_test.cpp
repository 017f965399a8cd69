#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/store/db_service.h"
#include "integration/program_fixture.h"
#include "support/test_extension.h"
#include "utils/fs.h"
#include "core/store/saved_run_service.h"
#include "workflow/workflow_run_starter.h"

namespace integration {
namespace {

using utils::Json;

// A saved workflow run on a seconds-level schedule: the scheduler fires
// it, the engine sends its task node to the extension, the extension's
// completion advances the workflow to its finish node, and the saved
// run's log records the success.
TEST_F(ProgramTest, ScheduledWorkflowRunsThroughTheExtension) {
  Json step = {{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}};
  SaveTask(Json{{"taskId", "t-wf"}, {"title", "Node task"}, {"steps", Json::array({step})}});
  Json wf = {{"workflowId", "wf-int"},
             {"name", "Integration"},
             {"nodes",
              Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                           Json{{"id", "A"}, {"type", "task"}, {"data", {{"taskId", "t-wf"}}}},
                           Json{{"id", "finish"},
                                {"type", "finish"},
                                {"data", {{"outputMapping", Json::array({{{"key", "t"}, {"value", "${title}"}}})}}}}})},
             {"edges", Json::array({Json{{"id", "e1"}, {"source", "start"}, {"target", "A"}},
                                    Json{{"id", "e2"}, {"source", "A"}, {"target", "finish"}}})}};
  store::DBService db;
  ASSERT_TRUE(db.SaveWorkflow(utils::DumpJson(wf)));

  // Fires once a minute, a few seconds after the scheduler has started.
  const int second = static_cast<int>((std::time(nullptr) + 8) % 60);
  workflow::WorkflowRunStarter unwired;  // the program's own service starts the run
  store::SavedRunService runs(store::kWorkflowRuns, unwired);
  auto saved = runs.Create("nightly", "wf-int", "", std::to_string(second) + " * * * * *", "");
  ASSERT_TRUE(saved) << saved.error().What();

  Start();
  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext));
  auto task = ext.WaitTask(std::chrono::seconds(30));
  ASSERT_TRUE(task) << ProgramLog();
  EXPECT_EQ(task->value("taskId", ""), "t-wf");

  ASSERT_TRUE(ext.Status(*task, "running"));
  ASSERT_TRUE(ext.StepComplete(*task, "s1", "title", "Example"));
  ASSERT_TRUE(ext.Status(*task, "completed"));
  Json done = {{"type", "task_completed"},
               {"taskId", "t-wf"},
               {"runId", task->value("runId", "")},
               {"state", {{"title", "Example"}}}};
  ASSERT_TRUE(ext.client().Send(utils::DumpJson(done)));

  std::string status;
  EXPECT_TRUE(Eventually(
      [&] {
        auto logs = runs.GetRunLogs(saved->id);
        status = logs && !logs->empty() ? logs->front().status.Word() : "";
        return status == "success";
      },
      std::chrono::seconds(15)))
      << "saved-run log status: " << status << "\n"
      << ProgramLog();
}

// A node's output holding a secret of each known shape is logged by the
// engine as the node finishes; no log the program writes keeps any of
// them, the parameter trace of the run included.
TEST_F(ProgramTest, NodeOutputsLeaveNoSecretInAnyLog) {
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"openai", "sk-proj-Zq0123456789abcdefGHIJ_klmn"},
      {"anthropic", "sk-ant-api03-Zq0123456789abcdef-GHIJklmn_0123"},
      {"cmd", "curl -b sid=S1dV4lue0f4Cookie https://x.test/"},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.Sfl0KxwRJSMeKKF2QT4fwpMeJf36POk6yJV"},
      {"auth", "Bearer B34rerT0kenV4lue"},
      {"slack", "xapp-1-A0123456789-0123456789012-abcdef0123456789"},
      {"gitlab", "glpat-Zq0123456789abcdefGH"},
      {"google", "AIzaSyZq0123456789abcdefghijklmnopqrstu"},
      {"hf", "hf_ZqAbCdEfGhIjKlMnOpQrStUvWxYzAbCdEf"},
      {"npm", "npm_ZqAbCdEfGhIjKlMnOpQrStUvWxYz01234567"},
  };
  // What must not show: the secret itself, or its part after the words
  // that announce it.
  auto secret_part = [](const std::string& v) {
    for (const char* lead : {"curl -b ", "Bearer "})
      if (v.starts_with(lead)) return v.substr(std::string(lead).size(), 12);
    return v;
  };
  Json state = Json::object();
  for (const auto& [key, value] : secrets) state[key] = value;
  // The engine's line for the task node's end, empty while there is none.
  auto finished_line = [](const std::string& text) {
    for (size_t at = 0; (at = text.find("Node finished workflow=wf-keys", at)) != std::string::npos; ++at)
      if (std::string line = text.substr(at, text.find('\n', at) - at); line.find(" node=A ") != std::string::npos)
        return line;
    return std::string();
  };

  SaveTask(Json{{"taskId", "t-keys"},
                {"title", "Keys"},
                {"steps", Json::array({Json{{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}}})}});
  store::DBService db;
  ASSERT_TRUE(db.SaveWorkflow(utils::DumpJson(OneTaskWorkflow("wf-keys", "t-keys"))));
  Start();
  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext));
  ASSERT_EQ(PostJson("/api/v1/workflow/RunWorkflow", {{"workflowId", "wf-keys"}}).value("success", false), true);
  auto task = ext.WaitTask(std::chrono::seconds(30));
  ASSERT_TRUE(task) << ProgramLog();
  ASSERT_TRUE(ext.Status(*task, "running"));
  ASSERT_TRUE(ext.Status(*task, "completed"));
  ASSERT_TRUE(ext.client().Send(utils::DumpJson(
      Json{{"type", "task_completed"}, {"taskId", "t-keys"}, {"runId", task->value("runId", "")}, {"state", state}})));
  ASSERT_TRUE(Eventually([&] { return !finished_line(ProgramLog()).empty(); })) << ProgramLog();
  Stop();

  std::vector<std::filesystem::path> logs;
  for (const auto& dir :
       {cfg(), cfg() / "logs", std::filesystem::path(std::getenv("TMPDIR")) / "rpa-workflow-param-traces"}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().string().find(".log") != std::string::npos) logs.push_back(it->path());
  }
  ASSERT_GE(logs.size(), 3u);
  std::string finished;
  for (const auto& path : logs) {
    const std::string text = utils::ReadFile(path).value_or("");
    if (path.filename() == "app.log") finished = finished_line(text);
    for (const auto& [key, value] : secrets)
      EXPECT_EQ(text.find(secret_part(value)), std::string::npos) << key << " in " << path;
  }
  EXPECT_NE(finished.find(R"("openai":"***")"), std::string::npos)
      << "the node's output is logged, masked: " << finished;
  // The log's copy on standard output too.
  for (const auto& [key, value] : secrets) EXPECT_EQ(ProgramLog().find(secret_part(value)), std::string::npos) << key;
}

}  // namespace
}  // namespace integration
