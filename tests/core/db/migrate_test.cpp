/*
 * Checks that opening a database brings data in older layouts into the present tables. A test
 * plants old-style rows, calls Restart to run InitDB again on the same file, then reads the rows
 * back with raw SQL. Two moves are covered: the mcp_config setting becomes rows of mcp_servers,
 * and the nodes_json and edges_json columns are emptied into nodes and edges. Data already in the
 * new place wins over old data, and old data that can't be read does not stop the start.
 */
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "core/db/db_test_env.h"
#include "core/db/repository.h"
#include "core/secrets/sealed_json.h"

namespace {

using dbtest::DbTest;

// The encryption key set up by DbTest stays loaded across Restart, so values sealed during a
// migration can still be opened afterwards.
class LegacyData : public DbTest {
 protected:
  // Restarts on the same file, as the next start of the program would.
  void Restart() { ASSERT_TRUE(db::InitDB(DbPath())); }
};

TEST_F(LegacyData, McpConfigRowBecomesServerRows) {
  db::MCPServer existing;
  existing.key = "kept";
  existing.name = "Mine";
  existing.type = "sse";
  existing.url = "http://localhost:1";
  ASSERT_TRUE(db::SaveMCPServer(existing));
  // "kept" collides with the row saved above, "fs" carries a secret, and "off" spells Name with a
  // capital and leaves out args, env and tools.
  ASSERT_TRUE(db::SetConfig("mcp_config", R"({
    "kept": {"name": "Legacy", "type": "stdio", "command": "x"},
    "fs": {"name": "Files", "type": "stdio", "command": "npx", "args": ["-y", "fs"], "env": {"A": "s3cret-env"}, "enabled": true},
    "off": {"Name": "Off", "type": "sse", "url": "http://h/sse", "enabled": false}
  })",
                            ""));
  Restart();

  // The setting is removed once moved, or the next start would find it again.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM configs WHERE key = 'mcp_config'"), "0");
  // The user's present row wins; "Legacy" is dropped.
  EXPECT_EQ(Scalar("SELECT name FROM mcp_servers WHERE key = 'kept'"), "Mine");
  EXPECT_EQ(Scalar("SELECT args FROM mcp_servers WHERE key = 'fs'"), R"(["-y","fs"])");
  // Environment and header values arrive sealed.
  const std::string env = Scalar("SELECT env FROM mcp_servers WHERE key = 'fs'");
  EXPECT_EQ(env.find("s3cret-env"), std::string::npos) << env;
  // Should opening fail, value_or gives a JSON null, which differs from the expected object and
  // fails the check.
  EXPECT_EQ(secrets::OpenSealedJson(env).value_or(nullptr), utils::Json({{"A", "s3cret-env"}}));
  EXPECT_EQ(Scalar("SELECT enabled FROM mcp_servers WHERE key = 'fs'"), "1");
  EXPECT_EQ(Scalar("SELECT enabled FROM mcp_servers WHERE key = 'off'"), "0");
  EXPECT_EQ(Scalar("SELECT name FROM mcp_servers WHERE key = 'off'"), "Off");
  // In SQL, joining with a NULL gives NULL, and Scalar would answer "<null>". The expected text
  // thus proves that missing args and env are stored as the word null, and missing tools as empty
  // text.
  EXPECT_EQ(Scalar("SELECT args || ' ' || env || ' [' || tools || ']' FROM mcp_servers WHERE key = 'off'"),
            "null null []");

  // Includes updated_at so that a second start which saves the same values again is noticed as
  // well.
  std::string before = Scalar("SELECT group_concat(key || updated_at) FROM mcp_servers");
  Restart();
  EXPECT_EQ(Scalar("SELECT group_concat(key || updated_at) FROM mcp_servers"), before);
}

TEST_F(LegacyData, UnreadableMcpConfigStaysAndStartGoesOn) {
  // Valid JSON but an array, where a map of servers by key is needed. The row must survive, as it
  // is the sole copy of the data.
  ASSERT_TRUE(db::SetConfig("mcp_config", "[1, 2]", ""));
  Restart();
  EXPECT_EQ(Scalar("SELECT value FROM configs WHERE key = 'mcp_config'"), "[1, 2]");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM mcp_servers"), "0");
}

TEST_F(LegacyData, WorkflowJsonColumnsMoveIntoLists) {
  // A new database lacks these columns, so the test adds them to imitate an older file.
  Exec("ALTER TABLE workflows ADD COLUMN nodes_json text");
  Exec("ALTER TABLE workflows ADD COLUMN edges_json text");
  const std::string node = R"([{"id":"n1","type":"start","position":null,"data":{}}])";
  const std::string edge = R"([{"id":"e1","source":"n1","target":"n2","data":{}}])";
  // w1 has one NULL and one '[]' list, and both count as empty and are filled. w2 has old text
  // with nothing in it, so nodes stays NULL. w3 already has nodes, so the old "other" node is
  // discarded.
  Exec(
      "INSERT INTO workflows (workflow_id, name, nodes, edges, nodes_json, edges_json) VALUES "
      "('w1', 'moved', NULL, '[]', '" +
      node + "', '" + edge +
      "'), "
      "('w2', 'empty legacy', NULL, NULL, '[]', ''), "
      "('w3', 'has lists', '" +
      node + "', '[]', '[{\"id\":\"other\"}]', NULL)");
  Restart();

  EXPECT_EQ(Scalar("SELECT nodes FROM workflows WHERE workflow_id = 'w1'"), node);
  EXPECT_EQ(Scalar("SELECT edges FROM workflows WHERE workflow_id = 'w1'"), edge);
  EXPECT_EQ(Scalar("SELECT nodes FROM workflows WHERE workflow_id = 'w2'"), "<null>");
  EXPECT_EQ(Scalar("SELECT nodes FROM workflows WHERE workflow_id = 'w3'"), node);
  // Cleared even where the old text was not used, as in w3, so it can't come back later.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM workflows WHERE nodes_json IS NOT NULL OR edges_json IS NOT NULL"), "0");

  // A row without lists still loads, as empty lists.
  auto w2 = db::GetWorkflow("w2");
  ASSERT_TRUE(w2) << w2.error().What();
  EXPECT_TRUE(w2->nodes.empty());

  // Legacy text that turns up later is moved when the workflow is read.
  Exec("UPDATE workflows SET nodes_json = '" + node + "' WHERE workflow_id = 'w2'");
  auto read = db::GetWorkflow("w2");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->nodes.size(), 1u);
  EXPECT_EQ(read->nodes[0].id, "n1");
  // The read also stored the moved list in the row, not just in the returned object.
  EXPECT_EQ(Scalar("SELECT nodes FROM workflows WHERE workflow_id = 'w2'"), node);
}

// In LIKE, _ stands for any one character, so this pattern catches any column whose name ends in
// json after at least one other character.
TEST_F(DbTest, FreshDatabaseHasNoLegacyWorkflowColumns) {
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pragma_table_info('workflows') WHERE name LIKE '%_json'"), "0");
}

}  // namespace
