// Importing a shared workflow over the real sharing client, a fake cloud
// and a real store: what is stored, and what an import that fails half-way
// leaves behind.
#include "cloud/workflow_import.h"

#include <gtest/gtest.h>

#include "cloud/workflow_share_service.h"
#include "core/db/db_test_env.h"
#include "core/i18n/i18n.h"
#include "core/store/db_service.h"
#include "support/fake_cloud.h"

namespace {

using utils::Json;

// A one-step list the store accepts, used wherever a task has to be saved successfully.
Json OpenTab() { return Json::array({{{"action", "openTab"}, {"url", "https://example.com"}}}); }

// A minimal graph, start to n1 to end. The task id appears twice, in data.taskId and in
// data.task.taskId, so both have to change together.
Json MarketGraph(const std::string& task_id) {
  return Json{
      {"nodes", Json::array({{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                             {{"id", "n1"},
                              {"type", "task"},
                              {"data", {{"taskId", task_id}, {"source", "local"}, {"task", {{"taskId", task_id}}}}}},
                             {{"id", "end"}, {"type", "finish"}, {"data", Json::object()}}})},
      {"edges", Json::array({{{"id", "e1"}, {"source", "start"}, {"target", "n1"}},
                             {{"id", "e2"}, {"source", "n1"}, {"target", "end"}}})}};
}

// Every test gets its own cloud, store and sharing client. The client is built in SetUp because it
// needs the running cloud's address and a token issued by it.
class WorkflowImportTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    i18n::SetLanguage("en");
    cloud::WorkflowShareOptions o;
    o.base_url = [url = cloud.BaseURL()] { return url; };
    // The token is issued once, when the lambda is created, and every request reuses it.
    o.token = [token = cloud.IssueToken("u@test")]() -> utils::Result<std::string> { return token; };
    share = std::make_unique<cloud::WorkflowShareService>(o);
  }

  utils::Result<std::string> Import(const std::string& id, const std::string& key = "") {
    return cloud::ImportSharedWorkflow(db, *share, id, key);
  }
  // Goes through the store's own save, so a document that breaks its rules fails here. The ASSERT
  // ends only this helper, not the test.
  void SaveTask(const std::string& id, const std::string& title) {
    ASSERT_TRUE(db.SaveTask(utils::DumpJson(Json{{"taskId", id}, {"title", title}, {"steps", OpenTab()}})));
  }
  // The documents as the routes answer them; null when there is none.
  Json Task(const std::string& id) {
    auto task = db.GetTask(id);
    return task ? model::ToJson(*task) : Json();
  }
  Json Workflow(const std::string& id) {
    auto wf = db.GetWorkflow(id);
    return wf ? model::ToJson(*wf) : Json();
  }
  // Returns 0 when reading fails, but reports the failure first, so a broken store cannot pass for
  // an empty one.
  size_t WorkflowCount() {
    auto all = db.GetAllWorkflows();
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }

  // Shares its name with the namespace. cloud:: still works inside the class because lookup before
  // :: skips variables.
  testsupport::FakeCloud cloud;
  store::DBService db;
  std::unique_ptr<cloud::WorkflowShareService> share;
};

// The link between imports is remoteWorkflowId: importing "cw1" twice must end in one workflow
// with the same local id.
TEST_F(WorkflowImportTest, StoresPrivateTasksAndASecondImportUpdatesTheSameWorkflow) {
  Json graph = MarketGraph("pt1");
  // Nodes arrive as JSON text and edges as a plain array, and both must be read. Of the four
  // private tasks the string is skipped, "pt1" comes twice and its first version wins, and "pt2"
  // has no title and gets a default one.
  cloud.PublishWorkflow(
      "cw1",
      {{"workflow",
        {{"name", "Shared"},
         {"description", "d"},
         {"nodes_json", utils::DumpJson(graph["nodes"])},
         {"edges", graph["edges"]},
         {"entry_task_id", "pt1"}}},
       {"privateTasks", Json::array({{{"task_id", "pt1"}, {"title", "First"}, {"task_data", {{"steps", OpenTab()}}}},
                                     "not an object",
                                     {{"task_id", "pt1"}, {"title", "Second"}, {"task_data", {{"steps", OpenTab()}}}},
                                     {{"task_id", "pt2"}, {"task_data", Json::object()}}})}});
  auto imported = Import("cw1");
  ASSERT_TRUE(imported) << imported.error().What();
  const std::string id = *imported;
  EXPECT_EQ(Task("pt1")["title"], "First");
  EXPECT_EQ(Task("pt2")["title"], "Imported Task");
  Json wf = Workflow(id);
  EXPECT_EQ(wf["remoteWorkflowId"], "cw1");
  EXPECT_EQ(wf["nodes"].size(), 3u);
  EXPECT_EQ(wf["entryTaskId"], "pt1");

  // Sets a category and a share link locally so that the second import has something to reset.
  ASSERT_TRUE(db.UpdateWorkflowCategory(id, 1));
  ASSERT_TRUE(db.UpdateWorkflowShareLink(id, "https://cloud.test/s/old"));
  imported = Import("cw1");
  ASSERT_TRUE(imported) << imported.error().What();
  EXPECT_EQ(*imported, id);
  EXPECT_EQ(WorkflowCount(), 1u);
  wf = Workflow(id);
  EXPECT_EQ(wf["shareLink"], "");
  // The category may be missing or null; only a real value fails the check.
  EXPECT_FALSE(wf.contains("categoryId") && !wf["categoryId"].is_null()) << wf;

  // The cloud's other spelling keeps the schedules and the entry task.
  cloud.PublishWorkflow("cw2", {{"workflow",
                                 {{"name", "Camel"},
                                  {"nodes", graph["nodes"]},
                                  {"edges", graph["edges"]},
                                  {"cronExpression", "0 0 9 * * *"},
                                  {"entryTaskId", "pt1"}}},
                                {"privateTasks", Json::array({{{"task_id", "pt1"},
                                                               {"title", "First"},
                                                               {"cronExpression", "0 0 8 * * *"},
                                                               {"task_data", {{"steps", OpenTab()}}}}})}});
  imported = Import("cw2");
  ASSERT_TRUE(imported) << imported.error().What();
  wf = Workflow(*imported);
  EXPECT_EQ(wf["cronExpression"], "0 0 9 * * *");
  EXPECT_EQ(wf["entryTaskId"], "pt1");
  // The task's schedule is checked apart from the workflow's, 8 against 9 in the hour field, so
  // mixing them up would show. "pt1" already exists here, so this import updates it.
  EXPECT_EQ(Task("pt1")["cronExpression"], "0 0 8 * * *");
}

// The import saves tasks before the workflow, so a late failure must both restore an overwritten
// task and remove a new one. "keep" stands for the first kind, "fresh" for the second.
TEST_F(WorkflowImportTest, AFailedImportPutsTheStoreBackAsItWas) {
  SaveTask("keep", "My own version");
  // Set apart from the document, because a rollback that only saved the old document again could
  // lose the link.
  ASSERT_TRUE(db.UpdateTaskShareLink("keep", "my-link"));
  const Json before = Task("keep");
  // Uses the id of the local task, so a successful import would replace "My own version".
  Json good = {{"task_id", "keep"}, {"title", "Theirs"}, {"task_data", {{"steps", OpenTab()}}}};
  Json fresh = {{"task_id", "fresh"}, {"title", "New"}, {"task_data", {{"steps", OpenTab()}}}};
  Json graph = MarketGraph("keep");

  struct Case {
    std::string name;
    Json package;
    std::string error;
  };
  Json bad_graph = graph;
  // The edge leads to a node that does not exist, so the fault comes to light only when the
  // workflow itself is saved, after the private tasks.
  bad_graph["edges"] = Json::array({{{"id", "e1"}, {"source", "start"}, {"target", "nowhere"}}});
  // In most cases valid tasks stand before the bad entry, so the failure comes with work possibly
  // done. The errors are prefixes, as the store words the rest of the save failure itself.
  const std::vector<Case> cases = {
      {"second task without id",
       {{"workflow", graph}, {"privateTasks", {good, fresh, {{"title", "x"}}}}},
       "Invalid shared workflow data: missing task_id for private task"},
      {"id that is a path",
       {{"workflow", graph}, {"privateTasks", {fresh, {{"task_id", "../x"}, {"task_data", Json::object()}}}}},
       "Invalid shared workflow data: invalid task_id \"../x\" for private task"},
      {"task_data not an object",
       {{"workflow", graph}, {"privateTasks", {good, {{"task_id", "y"}, {"task_data", "[]"}}}}},
       "Invalid shared workflow data: missing or invalid task_data for task y"},
      {"graph refused at the last save",
       {{"workflow", bad_graph}, {"privateTasks", {good, fresh}}},
       "Failed to save local workflow: "},
      {"workflow not an object", {{"workflow", "flow"}, {"privateTasks", {good}}}, "Invalid workflow data format"},
  };
  // Every case runs on the same store, so anything left by one would also show up in the next.
  for (const auto& c : cases) {
    cloud.PublishWorkflow("bad", c.package);
    auto imported = Import("bad");
    ASSERT_FALSE(imported) << c.name;
    EXPECT_EQ(imported.error().What().substr(0, c.error.size()), c.error) << c.name << ": " << imported.error().What();
    // Compares the whole document with the copy taken before the first import, not just its title.
    EXPECT_EQ(Task("keep"), before) << c.name;
    EXPECT_TRUE(Task("fresh").is_null()) << c.name;
    EXPECT_EQ(WorkflowCount(), 0u) << c.name;
  }
  auto rows = db.GetAllTasks();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The link is read from the row itself, after all five failures.
  EXPECT_EQ(rows->front().share_link, "my-link");
}

}  // namespace
