// Run records and log lines as the UI reads them: every column under its
// record name, in this order, times in RFC 3339 and absent ones as null.
#include "routes/row_json.h"

#include <gtest/gtest.h>

namespace row_json_test {

// Pins the exact text that RowJson gives for a run record and for a log line, once with the
// columns set and once default-constructed. Each case pairs the JSON with the wanted text, and a
// single loop dumps and compares them, so a renamed key, a moved column or a null that turns into
// an empty string fails the test. At builds the times and uses the parse result directly, so it
// must be given text that parses.
utils::Time At(const char* text) { return *utils::Time::Parse(text); }

TEST(RowJson, RunRecordsAndLogLinesKeepTheirForm) {
  // EndTime, UpdatedAt and DeletedAt have values of their own, so a swap among them would show.
  // The error sentences are JSON held as text, and the wanted output keeps them as one escaped
  // string, not a nested array.
  db::TaskExecution e{.id = 7,
                      .run_id = "r",
                      .type = "workflow",
                      .task_id = "t",
                      .client_id = "c",
                      .config_schema = "[]",
                      .status = model::RunStatus::kFailed,
                      .start_time = At("2024-05-01T08:00:00Z"),
                      .end_time = At("2024-05-01T08:00:05Z"),
                      .created_at = At("2024-05-01T08:00:00Z"),
                      .updated_at = At("2024-05-01T08:00:06Z"),
                      .deleted_at = At("2024-05-02T00:00:00Z"),
                      .error = "boom",
                      .error_step_id = "s2",
                      .error_sentences = R"([{"key":"extensionGone","values":{}}])"};
  // The ids 9 and 7 and the steps "p" and "s" differ so that a mix-up of the neighbouring columns
  // shows.
  db::TaskLog l{.id = 9,
                .task_execution_id = 7,
                .run_id = "r",
                .task_id = "t",
                .client_id = "c",
                .parent_step_id = "p",
                .step_id = "s",
                .level = "error",
                .content = "x",
                .details = "{}",
                .timestamp = At("2024-05-01T08:00:01Z"),
                .created_at = At("2024-05-01T08:00:02Z")};
  // The default-constructed rows fix the defaults too: type "task" and level "info". An unset
  // start time is written as year 1, while an unset end or deletion time is null.
  const std::pair<utils::Json, const char*> cases[] = {
      {routes::RowJson(e), R"({"ID":7,"RunID":"r","Type":"workflow","TaskID":"t","ClientID":"c","ConfigSchema":"[]",)"
                           R"("Status":"failed","StartTime":"2024-05-01T08:00:00Z","EndTime":"2024-05-01T08:00:05Z",)"
                           R"("CreatedAt":"2024-05-01T08:00:00Z","UpdatedAt":"2024-05-01T08:00:06Z",)"
                           R"("DeletedAt":"2024-05-02T00:00:00Z","Error":"boom","ErrorStepID":"s2",)"
                           R"("ErrorSentences":"[{\"key\":\"extensionGone\",\"values\":{}}]"})"},
      {routes::RowJson(db::TaskExecution{}),
       R"({"ID":0,"RunID":"","Type":"task","TaskID":"","ClientID":"","ConfigSchema":"","Status":"",)"
       R"("StartTime":"0001-01-01T00:00:00Z","EndTime":null,"CreatedAt":"0001-01-01T00:00:00Z",)"
       R"("UpdatedAt":"0001-01-01T00:00:00Z","DeletedAt":null,"Error":"","ErrorStepID":"","ErrorSentences":""})"},
      {routes::RowJson(l), R"({"ID":9,"TaskExecutionID":7,"RunID":"r","TaskID":"t","ClientID":"c","ParentStepID":"p",)"
                           R"("StepID":"s","Level":"error","Content":"x","Details":"{}",)"
                           R"("Timestamp":"2024-05-01T08:00:01Z","CreatedAt":"2024-05-01T08:00:02Z"})"},
      {routes::RowJson(db::TaskLog{}),
       R"({"ID":0,"TaskExecutionID":0,"RunID":"","TaskID":"","ClientID":"","ParentStepID":"",)"
       R"("StepID":"","Level":"info","Content":"","Details":"","Timestamp":"0001-01-01T00:00:00Z",)"
       R"("CreatedAt":"0001-01-01T00:00:00Z"})"},
  };
  // Comparing dumped text, not JSON values, makes the order of the keys part of the check.
  for (const auto& [json, want] : cases) EXPECT_EQ(utils::DumpJson(json), want);
}

}  // namespace row_json_test
