/*
 * Runs the repository functions against a fresh database per test, for settings, categories,
 * tasks, workflows, MCP servers, schedules and run records. Most tests save through the functions
 * and then look at the row with Scalar, so that what is stored is checked apart from what is read
 * back; others plant rows with Exec that the functions would not write. Shared rules recur: saving
 * under an existing key replaces the row but keeps its id, tasks, workflows and runs marked as
 * deleted are left out of counts, and deleting twice succeeds.
 */
#include <gtest/gtest.h>

#include "core/db/db_test_env.h"
#include "core/db/repository.h"
#include "core/model/workflow_data.h"

namespace {

using dbtest::DbTest;

TEST_F(DbTest, SettingsInsertThenReplace) {
  auto missing = db::GetConfig("k");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(db::IsNotFound(missing.error()));

  ASSERT_TRUE(db::SetConfig("k", "v1", "first"));
  // An empty value is a real value: it must be stored and read back as "", not treated as not
  // found.
  ASSERT_TRUE(db::SetConfig("k", "", "second"));
  EXPECT_EQ(*db::GetConfig("k"), "");
  EXPECT_EQ(Scalar("SELECT description FROM configs WHERE key = 'k'"), "second");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM configs"), "1");
}

TEST_F(DbTest, CategoriesOrderRenameAndRemove) {
  std::vector<int64_t> ids;
  // Creation order gives a, b and c rising ids, which the last check of this test sorts by.
  for (const char* n : {"a", "b", "c"}) ids.push_back(db::CreateCategory(n)->id);
  auto dup = db::CreateCategory("a");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(utils::ErrorKind::kExist));

  // New order: c, a, b; an unknown id changes nothing.
  ASSERT_TRUE(db::UpdateCategoryOrder({ids[2], ids[0], 999, ids[1]}));
  auto cats = db::GetCategories();
  ASSERT_TRUE(cats);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& c : *cats) got.emplace_back(c.name, c.sort_order);
  // sort_order is the position in the list passed in. The unknown 999 held position 2 and is
  // skipped without closing the gap, so b gets 3.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"c", 0}, {"a", 1}, {"b", 3}}));

  ASSERT_TRUE(db::UpdateCategory(ids[0], "renamed"));
  ASSERT_TRUE(db::DeleteCategory(ids[1]));
  // The category is already gone, and removing it again is still no error.
  ASSERT_TRUE(db::DeleteCategory(ids[1]));
  // The inner query sorts by id, so the renamed first category comes before c whatever their
  // sort_order.
  EXPECT_EQ(Scalar("SELECT group_concat(name) FROM (SELECT name FROM categories ORDER BY id)"), "renamed,c");
}

TEST_F(DbTest, CategoryUsageCountsOnlyLiveRows) {
  ASSERT_TRUE(db::SaveTask(R"({"taskId": "a", "categoryId": 5})"));
  ASSERT_TRUE(db::SaveTask(R"({"taskId": "b", "categoryId": 5})"));
  ASSERT_TRUE(db::SaveTask(R"({"taskId": "c", "categoryId": 5})"));
  // Three tasks were saved in category 5; with this one deleted the count must be 2.
  ASSERT_TRUE(db::DeleteTask("c"));
  db::Workflow w;
  w.workflow_id = "w1";
  w.category_id = 5;
  ASSERT_TRUE(db::SaveWorkflow(w));
  EXPECT_EQ(*db::CountTasksInCategory(5), 2);
  EXPECT_EQ(*db::CountWorkflowsInCategory(5), 1);
  // A category without rows, or one that never existed, counts as 0 and is not an error.
  EXPECT_EQ(*db::CountTasksInCategory(6), 0);
}

// Adds a helper that fills the run tables with more rows than the cleanup limit.
class Cleanup : public DbTest {
 protected:
  // `live` runs with two log lines each, after `deleted` deleted ones.
  void Fill(int deleted, int live) {
    // One transaction around the inserts saves a commit per row. It spans many Exec calls, which
    // works because they reach the same connection.
    Exec("BEGIN");
    for (int i = 0; i < deleted + live; ++i) {
      std::string id = std::to_string(i + 1);
      // Ids start at 1 and the deleted runs come first, so they are the oldest: Fill(5, 150) marks
      // 1 to 5 as deleted and leaves 6 to 155 live.
      Exec("INSERT INTO task_executions (id, run_id, task_id, deleted_at) VALUES (" + id + ", 'r" + id + "', 't', " +
           (i < deleted ? "'2025-01-01 00:00:00+00:00'" : "NULL") + ")");
      Exec("INSERT INTO task_logs (task_execution_id, run_id) VALUES (" + id + ", 'r" + id + "'), (" + id + ", 'r" +
           id + "')");
    }
    Exec("COMMIT");
  }
};

TEST_F(Cleanup, KeepsNewestLiveRunsAndTheirLogs) {
  Fill(5, 150);
  ASSERT_TRUE(db::CleanupOldTaskExecutions(100));
  // The newest 100 of the live ids 6 to 155 are 56 to 155. The count covers deleted rows too, so
  // runs 1 to 5 must have been removed along with 6 to 55.
  EXPECT_EQ(Scalar("SELECT COUNT(*) || ' ' || MIN(id) FROM task_executions"), "100 56");
  // Two lines for each of the 100 runs kept; a higher count would mean logs left behind without
  // their run.
  EXPECT_EQ(Scalar("SELECT COUNT(*) || ' ' || MIN(task_execution_id) FROM task_logs"), "200 56");
}

TEST_F(Cleanup, NothingToDoBelowTheLimit) {
  Fill(5, 80);
  ASSERT_TRUE(db::CleanupOldTaskExecutions(100));
  // Deleted runs do not count towards the limit, and they stay as long as nothing live has to go.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM task_executions"), "85");
  // The edge case: exactly as many live runs as the limit, so none is too many, although the table
  // holds 85 rows.
  ASSERT_TRUE(db::CleanupOldTaskExecutions(80));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM task_executions"), "85");
}

TEST_F(DbTest, ExecutionCountsPerTaskAndWorkflow) {
  Exec(
      "INSERT INTO task_executions (run_id, task_id, deleted_at) VALUES ('1', 'a', NULL), ('2', 'a', NULL), "
      "('3', 'a', '2025-01-01 00:00:00+00:00'), ('4', 'b', NULL)");
  Exec("INSERT INTO workflow_executions (run_id, workflow_id) VALUES ('1', 'w'), ('2', 'w')");
  auto tasks = db::CountTaskExecutionsByTask();
  ASSERT_TRUE(tasks);
  // Sorted here so that the check does not depend on the order in which the groups are returned.
  std::sort(tasks->begin(), tasks->end());
  // Task a has three rows, but the deleted one is left out.
  EXPECT_EQ(*tasks, (std::vector<std::pair<std::string, int64_t>>{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(*db::CountWorkflowExecutionsByWorkflow(), (std::vector<std::pair<std::string, int64_t>>{{"w", 2}}));
}

TEST_F(DbTest, McpServerSaveReplacesByKey) {
  db::MCPServer s;
  s.key = "fs";
  s.name = "Files";
  s.type = "stdio";
  s.enabled = false;
  ASSERT_TRUE(db::SaveMCPServer(s));
  // Saving writes the row's id back into the object passed in.
  int64_t id = s.id;
  std::string created = Scalar("SELECT created_at FROM mcp_servers");
  EXPECT_EQ(Scalar("SELECT enabled FROM mcp_servers"), "0");

  // Has no id of its own, so the match with the stored row must come from the key.
  db::MCPServer again;
  again.key = "fs";
  again.name = "Files 2";
  again.type = "sse";
  again.tools = "[]";
  ASSERT_TRUE(db::SaveMCPServer(again));
  EXPECT_EQ(again.id, id);
  auto all = db::GetAllMCPServers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].name, "Files 2");
  // The first save turned the server off; the second object never sets enabled, so its default of
  // true replaces that.
  EXPECT_TRUE((*all)[0].enabled);
  // created_at belongs to the first save and must survive a replacement.
  EXPECT_EQ(Scalar("SELECT created_at FROM mcp_servers"), created);

  ASSERT_TRUE(db::DeleteMCPServer("fs"));
  ASSERT_TRUE(db::DeleteMCPServer("fs"));
  EXPECT_TRUE(db::GetAllMCPServers()->empty());
}

TEST_F(DbTest, WorkflowSaveLoadAndSoftDelete) {
  db::Workflow w;
  w.workflow_id = "w1";
  w.name = "Flow";
  w.remote_workflow_id = "rw";
  auto nodes = model::ParseWorkflowData(R"({"nodes": [{"id": "s", "type": "start", "data": {}}]})");
  ASSERT_TRUE(nodes);
  // nodes is optional in the parsed data, hence the second dereference.
  w.nodes = *nodes->nodes;
  ASSERT_TRUE(db::SaveWorkflow(w));
  // Edges were never set, and an empty list is stored as [], not as NULL.
  EXPECT_EQ(Scalar("SELECT edges FROM workflows"), "[]");

  // Has neither nodes nor a remote id. A save replaces the whole workflow instead of merging, so
  // both must be empty afterwards.
  db::Workflow replace;
  replace.workflow_id = "w1";
  replace.name = "Flow 2";
  ASSERT_TRUE(db::SaveWorkflow(replace));
  EXPECT_EQ(replace.id, w.id);
  auto loaded = db::GetWorkflow("w1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name, "Flow 2");
  EXPECT_TRUE(loaded->nodes.empty());
  EXPECT_TRUE(loaded->remote_workflow_id.empty());
  EXPECT_FALSE(*db::CheckRemoteWorkflowExists("rw"));

  // These two change a single column each, where SaveWorkflow would need the full workflow to
  // avoid clearing the rest.
  ASSERT_TRUE(db::UpdateWorkflowShareLink("w1", "https://s"));
  ASSERT_TRUE(db::UpdateWorkflowCategory("w1", 3));
  loaded = db::GetWorkflow("w1");
  EXPECT_EQ(loaded->share_link, "https://s");
  EXPECT_EQ(loaded->category_id, 3);

  ASSERT_TRUE(db::DeleteWorkflow("w1"));
  EXPECT_TRUE(db::IsNotFound(db::GetWorkflow("w1").error()));
  EXPECT_TRUE(db::GetAllWorkflows()->empty());
  // The row is still in the table, merely marked as deleted; the unscoped check sees it where
  // GetWorkflow does not.
  EXPECT_TRUE(*db::CheckWorkflowExistsUnscoped("w1"));
  // The id of a deleted workflow stays taken.
  db::Workflow reuse;
  reuse.workflow_id = "w1";
  EXPECT_FALSE(db::SaveWorkflow(reuse));
}

// A list that can't be read must be reported, not shown as an empty workflow that a later save
// would write over the stored text.
TEST_F(DbTest, DamagedWorkflowListFailsToLoad) {
  Exec("INSERT INTO workflows (workflow_id, name, nodes) VALUES ('bad', 'x', 42)");
  // The text column holds the number as the text "42", which is no list.
  auto r = db::GetWorkflow("bad");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("expected an array, found number 42"), std::string::npos) << r.error().What();
  // One damaged row fails the whole listing, so its absence can't go unnoticed.
  EXPECT_FALSE(db::GetAllWorkflows());
}

TEST_F(DbTest, WorkflowRemoteLookups) {
  // An empty remote id is an error here, while the existence check further down simply answers
  // false for it.
  EXPECT_EQ(db::GetLocalWorkflowIDByRemote("").error().What(), "remoteWorkflowID is required");
  for (const char* id : {"a", "b"}) {
    db::Workflow w;
    w.workflow_id = id;
    w.remote_workflow_id = "r";
    ASSERT_TRUE(db::SaveWorkflow(w));
  }
  EXPECT_TRUE(*db::CheckRemoteWorkflowExists("r"));
  EXPECT_FALSE(*db::CheckRemoteWorkflowExists(""));
  // Two workflows share the remote id; the answer is the one saved first.
  EXPECT_EQ(*db::GetLocalWorkflowIDByRemote("r"), "a");
  EXPECT_TRUE(db::IsNotFound(db::GetLocalWorkflowIDByRemote("none").error()));
}

TEST_F(DbTest, ScheduledRunsAreThoseWithCron) {
  // Both empty text and NULL in cron mean that the run has no schedule.
  Exec("INSERT INTO task_runs (task_id, cron) VALUES ('a', '0 * * * * *'), ('b', ''), ('c', NULL)");
  Exec("INSERT INTO workflow_runs (workflow_id, cron) VALUES ('w', '@daily'), ('v', '')");
  auto tr = db::GetTaskRunsWithCron();
  ASSERT_TRUE(tr);
  ASSERT_EQ(tr->size(), 1u);
  EXPECT_EQ((*tr)[0].owner_id, "a");
  auto wr = db::GetWorkflowRunsWithCron();
  ASSERT_EQ(wr->size(), 1u);
  EXPECT_EQ((*wr)[0].cron, "@daily");
}

TEST_F(DbTest, GenericInsertAndSelectKeepNullableTimes) {
  db::TaskExecution e;
  e.run_id = "r1";
  // Uses a fraction of a second and an offset other than UTC, as both must survive storage.
  e.start_time = *utils::Time::Parse("2025-03-07T14:05:09.25+08:00");
  ASSERT_TRUE(db::Run([&](db::Conn& c) { return db::Insert(c, e); }));
  EXPECT_GT(e.id, 0);
  auto back = db::Run([](db::Conn& c) { return db::First<db::TaskExecution>(c, "WHERE run_id = ?", "r1"); });
  ASSERT_TRUE(back);
  // The test never set type, so the value comes from a default.
  EXPECT_EQ(back->type, "task");
  EXPECT_EQ(db::FormatTime(back->start_time), "2025-03-07 14:05:09.25+08:00");
  // A time that was not set must come back empty, not as a zero date that would look like a
  // finished run.
  EXPECT_FALSE(back->end_time);
  EXPECT_FALSE(back->created_at.IsZero());
}

// Status words go to the row and come back as they were, those the program
// never writes too (a node's "skipped", another version's spelling).
TEST_F(DbTest, RunStatusWordsComeBackAsStored) {
  int n = 0;
  for (const char* word : {"running", "success", "skipped", "Completed", ""}) {
    db::WorkflowNodeExecution row;
    // The counter gives each word its own run_id, so the lookups below find exactly one row.
    row.run_id = "node-" + std::to_string(++n);
    row.workflow_run_id = "root";
    row.node_id = row.run_id;
    row.status = model::RecordedStatus::Parse(word);
    ASSERT_TRUE(db::Run([&](db::Conn& c) { return db::Insert(c, row); }));
    // Scalar shows NULL as "<null>", so for the empty word this also proves that empty text was
    // stored.
    EXPECT_EQ(Scalar("SELECT status FROM workflow_node_executions WHERE run_id = '" + row.run_id + "'"), word);
    auto back =
        db::Run([&](db::Conn& c) { return db::First<db::WorkflowNodeExecution>(c, "WHERE run_id = ?", row.run_id); });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status.Word(), word);
    // Compares the status objects too, since two could share a word and still differ.
    EXPECT_EQ(back->status, row.status);
  }
}

}  // namespace
