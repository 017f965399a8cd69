/*
 * Saves, backs up, restores and copies workflows using a test database and real files under the
 * test's home folder. A backup id is reduced to a plain file name in the workflow's own backup
 * folder; BackupWorkflow writes the stored workflow there, and RestoreWorkflow reads it, checks
 * it, saves it and then publishes it. A refused restore must leave both the stored row and the
 * list of published events as they were.
 */
#include "workflow/workflow_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "workflow_fixture.h"

namespace workflowtest {
namespace {

namespace fs = std::filesystem;
using workflow::WorkflowService;

TEST(BackupFileName, CleansTheName) {
  // Blanks around the id are trimmed and only the last path part is kept, with either slash or a
  // drive prefix as separator, so "  ../../etc/x.json  " becomes "x.json". ".json" is then added
  // unless the name already ends in exactly that. Ids with no usable name left, such as ".." or
  // ".json", are refused, and so is a control character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nightly", "nightly.json"},
      {"nightly.json", "nightly.json"},
      {"  ../../etc/x.json  ", "x.json"},
      {"..\\..\\x.json", "x.json"},
      {"dir/", "dir.json"},
      {"C:evil", "evil.json"},
      {"nightly.JSON", "nightly.JSON.json"},
      {"v1.2", "v1.2.json"},
      {"   ", "invalid backup id"},
      {"..", "invalid backup id"},
      {"a/..", "invalid backup id"},
      {".json", "invalid backup id"},
      {"bad\x01name", "invalid backup id"},
  };
  for (const auto& [id, want] : cases) {
    auto got = workflow::BackupFileName(id);
    EXPECT_EQ(got ? *got : got.error().What(), want) << "id " << id;
  }
  // An empty id isn't an error, unlike one made of blanks: the name is then the current time in
  // milliseconds.
  auto stamped = workflow::BackupFileName("");
  ASSERT_TRUE(stamped);
  // Cuts off the five characters of ".json" to leave the number, which may be up to five seconds
  // from now.
  const std::string digits = stamped->substr(0, stamped->size() - 5);
  EXPECT_TRUE(stamped->ends_with(".json"));
  EXPECT_NEAR(std::stoll(digits), utils::Time::Now().UnixMillis(), 5000);
}

class WorkflowServiceTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Each test starts with "wf1", which has the chain's nodes and edges under its own name,
    // "Original".
    model::WorkflowData data;
    const db::Workflow chain = LoadWorkflow("chain");
    data.workflow_id = "wf1";
    data.name = "Original";
    data.nodes = chain.nodes;
    data.edges = chain.edges;
    ASSERT_TRUE(svc.SaveWorkflow(data));
  }
  // Must match the folder the service itself uses, since tests both read its backups here and
  // plant files for it to restore.
  fs::path BackupDir() const { return home_.AppDir() / "work" / "data" / "workflow" / "wf1" / "backup"; }
  void WriteBackup(const std::string& name, const std::string& text) {
    ASSERT_TRUE(utils::MakeDirs(BackupDir()));
    ASSERT_TRUE(utils::WriteFile(BackupDir() / name, text));
  }
  // Returns the error text when the workflow can't be read, so a failed comparison shows the
  // reason.
  std::string StoredName() {
    auto w = svc.GetWorkflow("wf1");
    return w ? w->name : w.error().What();
  }
  void Rename(const std::string& name) {
    auto w = svc.GetWorkflow("wf1");
    ASSERT_TRUE(w);
    w->name = name;
    ASSERT_TRUE(svc.SaveWorkflow(*w));
  }
  std::string ErrorOf(const utils::Result<void>& r) { return r ? "" : r.error().What(); }

  // Members are built in this order. svc takes db_service, and its callback appends to published,
  // so both come before it.
  store::DBService db_service;
  std::vector<std::pair<std::string, Json>> published;
  WorkflowService svc{
      db_service, [this](std::string_view topic, Json p) { published.emplace_back(std::string(topic), std::move(p)); }};
};

TEST_F(WorkflowServiceTest, BackupWritesCompactJsonInTheWorkflowsFolder) {
  auto name = svc.BackupWorkflow("wf1", "  ../../nightly.json ");
  ASSERT_TRUE(name) << name.error().What();
  EXPECT_EQ(*name, "nightly.json");
  auto text = utils::ReadFile(BackupDir() / "nightly.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  auto doc = utils::ParseJson(*text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["workflowId"], "wf1");
  EXPECT_EQ((*doc)["name"], "Original");

  // Same name: the later backup wins.
  Rename("Second");
  // "nightly" and the earlier "  ../../nightly.json " lead to the same file, which is overwritten.
  ASSERT_TRUE(svc.BackupWorkflow("wf1", "nightly"));
  EXPECT_NE(utils::ReadFile(BackupDir() / "nightly.json")->find("Second"), std::string::npos);

  EXPECT_EQ(svc.BackupWorkflow("wf1", " ").error().What(), "invalid backup id");
  // The workflow id names a folder, so it isn't reduced to its last part as a backup id is: empty
  // ids and ids with path parts are refused outright.
  for (const std::string bad : {"", "..", "a/b", "..\\x"}) {
    EXPECT_FALSE(svc.BackupWorkflow(bad, "x")) << bad;
    EXPECT_FALSE(svc.RestoreWorkflow(bad, "x")) << bad;
  }
  ASSERT_TRUE(svc.DeleteWorkflow("wf1"));
  auto gone = svc.BackupWorkflow("wf1", "after");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().What().starts_with("failed to get workflow: ")) << gone.error().What();
}

TEST_F(WorkflowServiceTest, RestoreStoresTheBackupAndAnnouncesIt) {
  ASSERT_TRUE(svc.BackupWorkflow("wf1", "nightly"));
  Rename("Changed");
  ASSERT_TRUE(svc.RestoreWorkflow("wf1", " nightly "));
  EXPECT_EQ(StoredName(), "Original");
  // Just one event: neither the backup nor the save inside Rename publishes anything.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, "mcp:workflow_updated");
  EXPECT_EQ(published[0].second["workflowId"], "wf1");
  EXPECT_EQ(published[0].second["workflowData"]["name"], "Original");
  // The raw text is the file's content unchanged, sent along with the parsed workflowData.
  EXPECT_EQ(published[0].second["rawWorkflowJson"], *utils::ReadFile(BackupDir() / "nightly.json"));

  // The extension is matched exactly.
  EXPECT_TRUE(ErrorOf(svc.RestoreWorkflow("wf1", "nightly.JSON")).starts_with("failed to read backup file: "));
  // The id "nightly.JSON" stands for this file name, so the same call that failed above now finds
  // its backup.
  WriteBackup("nightly.JSON.json", *utils::ReadFile(BackupDir() / "nightly.json"));
  EXPECT_EQ(ErrorOf(svc.RestoreWorkflow("wf1", "nightly.JSON")), "");
}

TEST_F(WorkflowServiceTest, RefusedRestoresChangeNothing) {
  // A valid graph, so that other.json can be refused only for its workflow id.
  const std::string valid_nodes = R"("nodes":[{"id":"start","type":"start","data":{}}],"edges":[])";
  WriteBackup("other.json", R"({"workflowId":"other","name":"X",)" + valid_nodes + "}");
  WriteBackup("invalid.json", R"({"workflowId":"wf1","name":"X","nodes":[{"id":"n","type":"bogus"}]})");
  WriteBackup("list.json", "[1,2]");
  WriteBackup("broken.json", "{");
  // The link's name is acceptable and its target carries the right workflow id. The expected
  // "invalid backup filename" shows it is turned down for being a link out of the folder, before
  // its content counts.
  fs::create_symlink(home_.path() / "outside.json", BackupDir() / "link.json");
  ASSERT_TRUE(utils::WriteFile(home_.path() / "outside.json", R"({"workflowId":"wf1","name":"Outside"})"));

  // Only the beginning is compared, because some messages go on with details from the parser, the
  // validator or the file system.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"other", "backup workflowId mismatch: expected wf1, got other"},
      {"invalid", "failed to save restored workflow: Workflow validation failed: "},
      {"list", "invalid backup content: expected a workflow object, found array"},
      {"broken", "invalid backup content: "},
      {"link", "invalid backup filename"},
      {"..", "invalid backup filename"},
      {"  ", "invalid backup filename"},
      {"missing", "failed to read backup file: "},
  };
  for (const auto& [id, want] : cases) {
    const std::string got = ErrorOf(svc.RestoreWorkflow("wf1", id));
    EXPECT_TRUE(got.starts_with(want)) << id << ": " << got;
  }
  EXPECT_EQ(StoredName(), "Original");
  EXPECT_TRUE(published.empty());
}

TEST_F(WorkflowServiceTest, ContentWithoutAnIdIsStoredUnderTheGivenOne) {
  WriteBackup("anon.json", R"({"name":"Anonymous","nodes":[{"id":"start","type":"start","data":{}}],"edges":[]})");
  ASSERT_EQ(ErrorOf(svc.RestoreWorkflow("wf1", "anon")), "");
  EXPECT_EQ(StoredName(), "Anonymous");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].second["workflowId"], "wf1");
  auto all = svc.GetAllWorkflows();
  ASSERT_TRUE(all);
  // Still one workflow: the content replaced wf1 instead of adding a second row.
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(WorkflowServiceTest, SaveValidatesTheGraphFirst) {
  model::WorkflowData data;
  data.workflow_id = "wf2";
  // Both the cron expression and the node type are wrong. The error has to name the node, which
  // shows that the graph is checked first.
  data.cron_expression = "not a cron";
  data.nodes = model::WorkflowNodes{};
  data.nodes->emplace_back();
  data.nodes->back().id = "n";
  data.nodes->back().type = "bogus";
  auto r = svc.SaveWorkflow(data);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("workflow validation failed: Node n has invalid Type 'bogus'"))
      << r.error().What();

  data.nodes->back().type = "start";
  EXPECT_FALSE(svc.SaveWorkflow(data));  // now the cron expression is refused
  data.cron_expression = "";
  EXPECT_TRUE(svc.SaveWorkflow(data));
  auto copy = svc.CopyWorkflow("wf2");
  ASSERT_TRUE(copy);
  // The workflow was saved without a name, so the copy's name is just the suffix with its leading
  // space.
  EXPECT_EQ(svc.GetWorkflow(*copy)->name, " (Copy)");
}

}  // namespace
}  // namespace workflowtest
