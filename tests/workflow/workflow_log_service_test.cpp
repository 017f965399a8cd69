/*
 * Drives the workflow log against a test database and reads rows back with plain SQL, so what is
 * stored can be told apart from what the service's getters report. A run has a row in
 * workflow_executions, its nodes have rows in workflow_node_executions tied to it by
 * workflow_run_id, and a start of a saved run also has a row in workflow_run_logs under the same
 * run_id. Starting inserts, finishing updates by run_id, and finishing or naming a client reaches
 * the saved run's row too if there is one. The last test adds a HeldRunEnds, which keeps the ends
 * the database refuses in a file until they can be stored.
 */
#include "workflow/workflow_log_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "core/db/db_test_env.h"
#include "core/db/table.h"
#include "core/logger/held_run_ends.h"
#include "core/logger/task_logger.h"
#include "utils/format.h"

namespace workflowtest {
namespace {

using utils::Json;
using workflow::WorkflowLogService;

class WorkflowLogServiceTest : public dbtest::DbTest {
 protected:
  std::string Node(const std::string& run, const std::string& column) {
    return Scalar("SELECT " + column + " FROM workflow_node_executions WHERE run_id = '" + run + "'");
  }
  std::string RunCol(const std::string& run, const std::string& column) {
    return Scalar("SELECT " + column + " FROM workflow_executions WHERE run_id = '" + run + "'");
  }
  // The log service updates this row but does not create it, so a test that wants one must insert
  // it before the run is finished or a client recorded. A failed ASSERT here leaves only this
  // helper, not the calling test.
  void AddSavedRunLog(const std::string& run_id) {
    db::WorkflowRunLog row;
    row.saved_run_id = 1;
    row.run_id = run_id;
    row.status = model::RunStatus::kRunning;
    row.run_time = utils::Time::Now();
    ASSERT_TRUE(db::Run([&](db::Conn& c) { return db::Insert(c, row); }));
  }
  std::string SavedRunStatus(const std::string& run_id) { return SavedRunCol(run_id, "status"); }
  std::string SavedRunCol(const std::string& run_id, const std::string& column) {
    return Scalar("SELECT " + column + " FROM workflow_run_logs WHERE run_id = '" + run_id + "'");
  }

  // Built without a HeldRunEnds, unlike with_held in the full-disk test.
  WorkflowLogService log;
};

TEST_F(WorkflowLogServiceTest, NodeRowsKeepTheStateWithoutEngineKeys) {
  ASSERT_TRUE(log.StartWorkflow("root1", "wf"));
  // Four top-level keys are dropped before storing: runId, rootRunId, config_schema and
  // debugSessionId. The filter goes one level deep only, so the runId inside nested stays, as it
  // belongs to the workflow's data.
  const Json input = {{"runId", "n1"},         {"rootRunId", "root1"},          {"config_schema", Json::array()},
                      {"debugSessionId", "s"}, {"nested", {{"runId", "kept"}}}, {"x", 1}};
  ASSERT_TRUE(log.StartNode("n1", "root1", "A", "tA", input));
  EXPECT_EQ(Node("n1", "input_data"), R"({"nested":{"runId":"kept"},"x":1})");
  EXPECT_EQ(Node("n1", "status"), "running");
  EXPECT_EQ(Node("n1", "end_time"), "<null>");

  ASSERT_TRUE(log.StartNode("n2", "root1", "start", "", Json{{"runId", "n2"}, {"rootRunId", "root1"}}));
  EXPECT_EQ(Node("n2", "input_data"), "{}");
  // A null input is stored as an empty string, while an input that had nothing but engine keys, as
  // for n2, becomes an empty object.
  ASSERT_TRUE(log.StartNode("n3", "root1", "B", "tB", nullptr));
  EXPECT_EQ(Node("n3", "input_data"), "");

  // A second start under a stored run id fails on the unique key.
  EXPECT_FALSE(log.StartNode("n1", "root1", "A", "tA", nullptr));
  EXPECT_FALSE(log.StartWorkflow("root1", "wf"));

  ASSERT_TRUE(log.FinishNode("n1", model::RunStatus::kSuccess, Json{{"runId", "n1"}, {"y", 2}}, {}));
  EXPECT_EQ(Node("n1", "output_data"), R"({"y":2})");
  // A node that has already ended can be finished again: status and error are replaced, but a null
  // output leaves the earlier output_data in place.
  ASSERT_TRUE(log.FinishNode("n1", model::RunStatus::kError, nullptr,
                             model::Said("boom", "taskFailed", {{"nodeId", "A"}, {"error", "boom"}})));
  EXPECT_EQ(Node("n1", "output_data"), R"({"y":2})");
  EXPECT_EQ(Node("n1", "status"), "error");
  EXPECT_EQ(Node("n1", "error"), "boom");
  // Said's first argument went to the error column; its key and values are encoded here. The
  // values come out with error before nodeId, though they were given the other way round.
  EXPECT_EQ(Node("n1", "error_sentences"), R"([{"key":"taskFailed","values":{"error":"boom","nodeId":"A"}}])");
  EXPECT_NE(Node("n1", "end_time"), "<null>");

  // An unknown run changes nothing and is no error.
  EXPECT_TRUE(log.FinishNode("zz", model::RunStatus::kSuccess, nullptr, {}));

  auto nodes = log.GetWorkflowNodeExecutions("root1");
  ASSERT_TRUE(nodes);
  // Three rows: the refused second start of n1 and the finish of zz added none.
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].run_id, "n1");
  // A root without nodes gives an empty list, not an error, so callers can't tell an unknown run
  // from one that has started no node.
  auto none = log.GetWorkflowNodeExecutions("nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const Json row = workflow::ToJson((*nodes)[2]);
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  // Names and order are both pinned. The list isn't alphabetical, so iterating a Json follows the
  // order in which ToJson writes the fields, and moving or renaming one fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ID", "RunID", "WorkflowRunID", "NodeID", "TaskID", "Status", "StartTime",
                                      "EndTime", "InputData", "OutputData", "Error", "ErrorSentences", "CreatedAt"}));
}

TEST_F(WorkflowLogServiceTest, FinishingARunSetsItsSavedRunLog) {
  struct Case {
    model::RunStatus status;
    std::string saved_status;
    bool with_saved_run;
  };
  const std::vector<Case> cases = {
      {model::RunStatus::kCompleted, "success", true},
      {model::RunStatus::kTerminated, "terminated", true},
      {model::RunStatus::kError, "error", true},
      {model::RunStatus::kCompleted, "<none>", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string root = "r" + std::to_string(++n);
    ASSERT_TRUE(log.StartWorkflow(root, "wf"));
    if (c.with_saved_run) AddSavedRunLog(root);
    const Json output = {{"runId", root}, {"result", 3}};
    // Only the completed cases go without an error; for them error_sentences is expected to be an
    // empty string rather than an empty list.
    const model::RunError why = c.status == model::RunStatus::kCompleted
                                    ? model::RunError{}
                                    : model::Said("why", "conditionCycle", {{"nodeId", "C"}});
    ASSERT_TRUE(log.FinishWorkflow(root, c.status, output, why, "finish"));
    EXPECT_EQ(RunCol(root, "status"), model::Format(c.status));
    EXPECT_EQ(SavedRunStatus(root), c.saved_status) << model::Format(c.status);
    // The error's sentences go beside its text, on both rows.
    const std::string said = why.text.empty() ? "" : R"([{"key":"conditionCycle","values":{"nodeId":"C"}}])";
    EXPECT_EQ(RunCol(root, "error_sentences"), said);
    if (c.with_saved_run) {
      EXPECT_EQ(SavedRunCol(root, "error_sentences"), said);
    }
    // The run's own output keeps the engine keys.
    EXPECT_EQ(RunCol(root, "output_data"), R"({"runId":")" + root + R"(","result":3})");
    EXPECT_EQ(RunCol(root, "last_node_id"), "finish");
  }
  // No output leaves the column as it was.
  ASSERT_TRUE(log.FinishWorkflow("r1", model::RunStatus::kTerminated, nullptr, {"Task terminated by user", {}}, "A"));
  EXPECT_EQ(RunCol("r1", "output_data"), R"({"runId":"r1","result":3})");
  // r1 is the first case's run, which completed without an error. A later finish still replaces
  // that end, and only the output is spared.
  EXPECT_EQ(RunCol("r1", "error"), "Task terminated by user");
}

TEST_F(WorkflowLogServiceTest, TheBrowsersARunsTasksWentToAreNamedOnItsRows) {
  ASSERT_TRUE(log.StartWorkflow("r1", "wf"));
  AddSavedRunLog("r1");
  ASSERT_TRUE(log.StartWorkflow("r2", "wf"));
  // One call updates both rows that share the run_id. Later names are appended after a comma and a
  // space, so "Fake" and then "Other" read "Fake, Other".
  ASSERT_TRUE(log.RecordClient("r1", "Fake"));
  EXPECT_EQ(RunCol("r1", "client_name"), "Fake");
  EXPECT_EQ(SavedRunCol("r1", "client_name"), "Fake");
  ASSERT_TRUE(log.RecordClient("r1", "Other"));
  EXPECT_EQ(RunCol("r1", "client_name"), "Fake, Other");
  EXPECT_EQ(SavedRunCol("r1", "client_name"), "Fake, Other");
  // Another run, and a run that no saved run started, are left alone.
  ASSERT_TRUE(log.RecordClient("r2", "Third"));
  EXPECT_EQ(RunCol("r2", "client_name"), "Third");
  EXPECT_EQ(SavedRunCol("r1", "client_name"), "Fake, Other");
  // As with finishing, a run id that matches no row is a success that changes nothing.
  EXPECT_TRUE(log.RecordClient("unknown", "X"));
}

TEST_F(WorkflowLogServiceTest, ExecutionsArePagedNewestFirst) {
  // Rows 1..25 of "wf", started a second apart, and one of another workflow.
  const utils::Time base = utils::Time::Now();
  // Rows are inserted directly so that their start times can be chosen. Row 26 is the newest but
  // belongs to "other": if the workflow filter were lost, it would head the first page and the
  // total would be 26.
  for (int i = 1; i <= 26; ++i) {
    db::WorkflowExecution row;
    row.run_id = "run" + std::to_string(i);
    row.workflow_id = i <= 25 ? "wf" : "other";
    row.status = model::RunStatus::kCompleted;
    // One second is 1000000000 ns. The product is taken in 64 bits because row 3 already gives
    // 3000000000, more than a 32-bit int can hold.
    row.start_time = base.AddNanos(int64_t{i} * 1000000000);
    ASSERT_TRUE(db::Run([&](db::Conn& c) { return db::Insert(c, row); }));
  }
  struct Case {
    int64_t page, size;
    std::vector<int> runs;  // expected row numbers, in order
  };
  // Counts down with both bounds included: range(15, 6) is the ten rows 15, 14, ... 6.
  auto range = [](int from, int to) {
    std::vector<int> out;
    for (int i = from; i >= to; --i) out.push_back(i);
    return out;
  };
  // With 25 rows and size 10, page 1 is 25..16, page 2 is 15..6 and page 3 the remaining 5..1. A
  // page past the end is empty, not an error. The last case multiplies the largest int64 page by
  // 1000, which doesn't fit in 64 bits, so the row offset can't be computed naively.
  const std::vector<Case> cases = {
      {2, 10, range(15, 6)},  {3, 10, range(5, 1)},  {1, 30, range(25, 1)},
      {0, 10, range(25, 16)},                         // page below 1 reads as 1
      {-4, 3, range(25, 23)}, {1, 0, range(25, 16)},  // size below 1: the default
      {2, -1, range(15, 6)},  {4, 10, {}},           {std::numeric_limits<int64_t>::max(), 1000, {}},
  };
  for (const auto& c : cases) {
    auto r = log.GetWorkflowExecutions("wf", c.page, c.size);
    ASSERT_TRUE(r) << c.page << "/" << c.size << ": " << r.error().What();
    // The total counts all rows of the workflow, whatever the page, and is still 25 when the page
    // itself is empty.
    EXPECT_EQ(r->total, 25);
    std::vector<int> got;
    // Drops the "run" prefix, so "run15" is compared as 15.
    for (const auto& e : r->executions) got.push_back(std::stoi(e.run_id.substr(3)));
    EXPECT_EQ(got, c.runs) << "page " << c.page << " size " << c.size;
  }

  auto page = log.GetWorkflowExecutions("wf", 3, 10);
  ASSERT_TRUE(page);
  const Json j = workflow::ToJson(*page);
  EXPECT_EQ(j["total"], 25);
  ASSERT_EQ(j["executions"].size(), 5u);
  const Json& first = j["executions"][0];
  EXPECT_EQ(first["RunID"], "run5");
  // The rows were inserted without an end time, which goes out as a JSON null rather than an empty
  // or zero date.
  EXPECT_TRUE(first["EndTime"].is_null());
  EXPECT_TRUE(utils::Time::Parse(first["StartTime"].get<std::string>()));
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "RunID", "WorkflowID", "Status", "StartTime", "EndTime", "Error",
                                            "ErrorSentences", "LastNodeID", "OutputData", "ClientName", "CreatedAt",
                                            "UpdatedAt"}));
}

// The database can grow no more, as on a full disk: a small insert in
// either run table fails.
void FillTheDisk() {
  auto r = db::Run([](db::Conn& c) -> utils::Result<void> {
    c.Raw().exec("PRAGMA max_page_count = 1");  // as small as it goes: the size it has
    // Capping the page count alone isn't enough, since small rows still fit into free space on
    // existing pages. Each table is therefore filled until an insert is refused. The counter keeps
    // run_id unique within a table, so that a refusal comes from lack of room and not from the
    // key.
    for (const std::string insert : {"INSERT INTO workflow_executions (run_id, workflow_id) VALUES ('fill-%d', 'f')",
                                     "INSERT INTO workflow_node_executions (run_id, workflow_run_id, node_id) "
                                     "VALUES ('fill-%d', 'f', 'f')"})
      for (int n = 0; n < 100000; ++n)
        if (c.Raw().tryExec(utils::Format(insert, n)) != 0) break;  // SQLITE_FULL
    return {};
  });
  ASSERT_TRUE(r) << r.error().What();
}

bool Eventually(const std::function<bool()>& done) {
  // Waits up to 500 times 10 ms, about five seconds. The condition is evaluated once more for the
  // return value, so it must be harmless to call repeatedly.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// A run's and its nodes' ends that a full disk refuses are held: they read
// as ended at once, a quit keeps them, and the next start stores them even
// when it first has to wait for room, never judging them interrupted.
TEST_F(WorkflowLogServiceTest, EndsAFullDiskRefusesAreHeldAcrossAQuit) {
  const auto file = home_.AppDir() / "held_run_ends";
  auto held = std::make_shared<logger::HeldRunEnds>(db::Handle(), file);
  // Takes a plain pointer, so with_held must not be used once held is reset below.
  WorkflowLogService with_held(held.get());
  ASSERT_TRUE(with_held.StartWorkflow("root1", "wf"));
  AddSavedRunLog("root1");
  ASSERT_TRUE(with_held.StartNode("n1", "root1", "A", "tA", nullptr));

  // The order matters: root1 and n1 already have rows, so for them only the end is refused, while
  // n2 starts afterwards and has no row to update at all.
  FillTheDisk();
  const std::string why(3000, 'w');  // the row outgrows its page
  const model::RunError lost = model::Said(why, "extensionGone");
  ASSERT_TRUE(with_held.FinishNode("n1", model::RunStatus::kError, nullptr, lost));
  // The insert finds no room, yet the call succeeds: the start is kept too, so that n2 can later
  // be stored whole.
  ASSERT_TRUE(with_held.StartNode("n2", "root1", "B", "tB", Json{{"x", 1}}));
  ASSERT_TRUE(with_held.FinishNode("n2", model::RunStatus::kSuccess, Json{{"y", 2}}, {}));
  ASSERT_TRUE(with_held.FinishWorkflow("root1", model::RunStatus::kCompleted, Json{{"out", 1}},
                                       model::Said(why, "taskFailed", {{"nodeId", "A"}}), "finish"));

  // Read as ended, though the rows can't say so yet.
  auto runs = with_held.GetWorkflowExecutions("wf", 1, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->executions.size(), 1u);
  EXPECT_EQ(runs->executions[0].status, "completed");
  EXPECT_EQ(runs->executions[0].last_node_id, "finish");
  auto nodes = with_held.GetWorkflowNodeExecutions("root1");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].status, "error");
  // The sentences read back complete from the held end, independent of the long text beside them.
  EXPECT_EQ(model::DecodeSentences((*nodes)[0].error_sentences), lost.sentences);
  EXPECT_EQ((*nodes)[1].node_id, "B");
  EXPECT_EQ((*nodes)[1].status, "success");
  // Read straight from the table: the ends above came from the held data laid over the rows, not
  // from a write that had got through.
  EXPECT_EQ(RunCol("root1", "status"), "running");

  // The quit, and a start on a disk still full: the start-up judgement
  // leaves the held runs alone.
  held.reset();
  // Opens the same file, so the first object has to be gone before this one reads it. The short
  // retry interval keeps the waits below brief.
  held = std::make_shared<logger::HeldRunEnds>(
      db::Handle(), file, logger::HeldRunEnds::Options{.retry_every = std::chrono::milliseconds(20)});
  {
    // Declared before the logger that takes its address, so it is destroyed after it.
    eventbus::EventBus bus;
    logger::TaskLogger task_logger(db::Handle(), &bus, logger::TaskLogger::Options{.held_ends = held});
    task_logger.ReconcileInterrupted(std::chrono::seconds(0));
  }
  // Still "running" shows two things: the disk refused the retries, and the judgement didn't mark
  // the run as interrupted.
  EXPECT_EQ(RunCol("root1", "status"), "running");
  EXPECT_EQ(Node("n1", "status"), "running");

  // Lifts the limit set by FillTheDisk. From here on a retry can succeed, with no call from the
  // test.
  Exec("PRAGMA max_page_count = 1073741823");
  ASSERT_TRUE(Eventually([&] { return RunCol("root1", "status") == "completed"; }));
  // Of the 3000 bytes given, a held error keeps the first kHeldErrorBytes.
  EXPECT_EQ(RunCol("root1", "error"), std::string(logger::kHeldErrorBytes, 'w'));
  EXPECT_EQ(RunCol("root1", "output_data"), R"({"out":1})");
  // A completed run that carries an error counts as "failed" for its saved run; without one it
  // would be "success".
  EXPECT_EQ(SavedRunStatus("root1"), "failed") << "it went on past a failed task";
  // Waited for on its own, because the run's row being stored doesn't tell whether its nodes' rows
  // are.
  EXPECT_TRUE(Eventually([&] { return Node("n2", "status") == "success"; }));
  EXPECT_EQ(Node("n1", "status"), "error");
  EXPECT_EQ(Node("n1", "error_sentences"), model::EncodeSentences(lost.sentences));
  // n2 never had a row before, so its root and output can only have come from the held data.
  EXPECT_EQ(Node("n2", "workflow_run_id"), "root1");
  EXPECT_EQ(Node("n2", "output_data"), R"({"y":2})");
}

}  // namespace
}  // namespace workflowtest
