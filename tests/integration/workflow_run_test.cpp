#include <ctime>

#include "core/store/db_service.h"
#include "integration/program_fixture.h"
#include "support/test_extension.h"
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

}  // namespace
}  // namespace integration
