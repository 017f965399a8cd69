#include "core/model/run_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "utils/json.h"

namespace {

using model::RunStatus;

// The words are stored in rows and sent to the extension and the UI: any
// change breaks old rows and the other side.
TEST(RunStatus, FormatsTheStoredWordsAndParsesThemBack) {
  const std::pair<RunStatus, const char*> words[] = {
      {RunStatus::kPending, "pending"},       {RunStatus::kQueued, "queued"}, {RunStatus::kStarting, "starting"},
      {RunStatus::kRunning, "running"},       {RunStatus::kPaused, "paused"}, {RunStatus::kSuccess, "success"},
      {RunStatus::kCompleted, "completed"},   {RunStatus::kError, "error"},   {RunStatus::kFailed, "failed"},
      {RunStatus::kTerminated, "terminated"},
  };
  for (const auto& [status, word] : words) {
    EXPECT_EQ(model::Format(status), word);
    EXPECT_EQ(model::ParseRunStatus(word), status) << word;
  }
  for (const char* odd : {"", "Failed", " failed", "failed ", "stopped", "cancelled", "skipped", "idle"})
    EXPECT_EQ(model::ParseRunStatus(odd), std::nullopt) << '"' << odd << '"';
  // Read whatever its case, a word still has no blanks around it.
  EXPECT_EQ(model::ParseRunStatusAnyCase("Failed"), RunStatus::kFailed);
  EXPECT_EQ(model::ParseRunStatusAnyCase("COMPLETED"), RunStatus::kCompleted);
  EXPECT_EQ(model::ParseRunStatusAnyCase(" failed"), std::nullopt);
  EXPECT_EQ(model::ParseRunStatusAnyCase("Stopped"), std::nullopt);
  EXPECT_EQ(model::RecordedStatus::Parse("Failed").KnownAnyCase(), RunStatus::kFailed);
  EXPECT_EQ(model::RecordedStatus::Parse("skipped").KnownAnyCase(), std::nullopt);
}

// Each end test keeps the set of words its sender ends with; a word from
// another set must not end the run there.
TEST(RunStatus, EndTestsKeepTheirOwnWords) {
  struct Row {
    const char* word;
    bool succeeded, failed, task_run, task_execution, workflow_run, node_run;
  } rows[] = {
      // word, succeeded, failed, ends a task run, a task execution, a workflow run, a node run
      {"pending", false, false, false, false, false, false},   {"queued", false, false, false, false, false, false},
      {"starting", false, false, false, false, false, false},  {"running", false, false, false, false, false, false},
      {"paused", false, false, false, false, false, false},    {"success", true, false, false, false, false, true},
      {"completed", true, false, true, true, true, false},     {"error", false, true, false, true, true, true},
      {"failed", false, true, true, true, true, false},        {"terminated", false, true, true, true, true, true},
      {"Completed", false, false, false, false, false, false}, {"skipped", false, false, false, false, false, false},
  };
  for (const auto& r : rows) {
    const std::string w = r.word;
    EXPECT_EQ(model::IsSucceeded(w), r.succeeded) << w;
    EXPECT_EQ(model::IsFailed(w), r.failed) << w;
    EXPECT_EQ(model::IsFinished(w), r.succeeded || r.failed) << w;
    EXPECT_EQ(model::EndsTaskRun(w), r.task_run) << w;
    EXPECT_EQ(model::EndsTaskExecution(w), r.task_execution) << w;
    EXPECT_EQ(model::EndsWorkflowRun(w), r.workflow_run) << w;
    EXPECT_EQ(model::EndsNodeRun(w), r.node_run) << w;
    // A record's status answers alike, words it does not know included.
    const auto recorded = model::RecordedStatus::Parse(w);
    EXPECT_EQ(model::IsSucceeded(recorded), r.succeeded) << w;
    EXPECT_EQ(model::IsFailed(recorded), r.failed) << w;
    EXPECT_EQ(model::EndsTaskRun(recorded), r.task_run) << w;
    EXPECT_EQ(model::EndsTaskExecution(recorded), r.task_execution) << w;
    EXPECT_EQ(model::EndsWorkflowRun(recorded), r.workflow_run) << w;
    EXPECT_EQ(model::EndsNodeRun(recorded), r.node_run) << w;
  }
}

// A record keeps a word it does not know as it came, so that it is shown
// and stored back unchanged rather than lost or turned into another status.
TEST(RecordedStatus, KeepsEveryWordAsItCame) {
  for (const char* word : {"running", "completed", "skipped", "Completed", "cancelled", ""}) {
    const auto s = model::RecordedStatus::Parse(word);
    EXPECT_EQ(s.Word(), word);
    EXPECT_EQ(s.Known(), model::ParseRunStatus(word)) << word;
    EXPECT_EQ(s.Empty(), std::string(word).empty()) << word;
    EXPECT_EQ(utils::Json(s), utils::Json(word));
    EXPECT_EQ(utils::Json(word).get<model::RecordedStatus>(), s) << word;
  }
  EXPECT_EQ(model::RecordedStatus(RunStatus::kRunning), model::RecordedStatus::Parse("running"));
  EXPECT_NE(model::RecordedStatus::Parse("Running"), RunStatus::kRunning);
}

}  // namespace
