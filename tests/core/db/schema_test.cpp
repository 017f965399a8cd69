/*
 * Checks against real database files that opening a database builds or upgrades its schema, that
 * uniqueness rules and transactions hold, and that the text form of times survives a round trip.
 * The fixture tests set up and read state with raw SQL through Exec and Scalar, and go through
 * db::Run or db::Transaction where the returned error matters. The upgrade test writes an
 * old-style file by hand, closes it and opens it through InitDB, after which the same helpers read
 * that file.
 */
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "core/db/db_test_env.h"
#include "core/db/records.h"
#include "core/db/schema.h"
#include "utils/fs.h"

namespace {

using dbtest::DbTest;

// Builds a database file the way an older version left it.
void MakeOldDatabase(const std::filesystem::path& path, const std::vector<std::string>& statements) {
  // SQLite can create a missing file but not a missing directory, so the parent has to come first.
  std::filesystem::create_directories(path.parent_path());
  // This connection closes when the function returns, so it no longer holds the file when InitDB
  // opens it.
  SQLite::Database raw(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  for (const auto& sql : statements) raw.exec(sql);
}

TEST_F(DbTest, FreshDatabaseHasEveryTableAndIndex) {
  for (const db::TableSchema* t : db::AllTables())
    EXPECT_EQ(Scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '" + t->name + "'"), "1") << t->name;
  // Adding or removing a table means changing this number as well. The loop above can't notice a
  // table dropped from the list, since it asks only about those still in it.
  EXPECT_EQ(db::AllTables().size(), 17u);

  struct Case {
    std::string index, table;
    bool unique;
  };
  const Case cases[] = {
      {"idx_tasks_task_id", "tasks", true},
      {"idx_tasks_category_id", "tasks", false},
      {"idx_tasks_deleted_at", "tasks", false},
      {"idx_task_executions_run_id", "task_executions", true},
      {"idx_task_logs_task_execution_id", "task_logs", false},
      {"idx_mcp_servers_key", "mcp_servers", true},
      {"idx_workflows_workflow_id", "workflows", true},
      {"idx_workflow_node_executions_workflow_run_id", "workflow_node_executions", false},
      {"idx_local_resource_approval_rules", "local_resource_approval_rules", true},
      {"idx_market_test_logs_batch_id", "market_test_logs", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scalar("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = '" + c.index + "'"), c.table)
        << c.index;
    // The column name is quoted because UNIQUE is an SQL keyword. Looking the index up through its
    // table also shows that it belongs there.
    EXPECT_EQ(Scalar("SELECT \"unique\" FROM pragma_index_list('" + c.table + "') WHERE name = '" + c.index + "'"),
              c.unique ? "1" : "0")
        << c.index;
  }
  EXPECT_EQ(Scalar("PRAGMA journal_mode"), "wal");
  // The busy timeout belongs to a connection, not to the file, so this shows how the connection
  // behind Scalar was set up.
  EXPECT_EQ(Scalar("PRAGMA busy_timeout"), "5000");
}

TEST_F(DbTest, UniqueRulesHold) {
  Exec("INSERT INTO categories (name) VALUES ('a')");
  Exec("INSERT INTO local_resource_approval_rules (operation, scope_type, scope_value) VALUES ('read', 'dir', '/x')");
  // The callback itself reports success, so an error in the result comes from a failing Exec that
  // Run has turned into one.
  auto dup = [&](const std::string& sql) {
    return db::Run([&](db::Conn& c) -> utils::Result<void> {
      c.Exec(sql);
      return {};
    });
  };
  auto r = dup("INSERT INTO categories (name) VALUES ('a')");
  ASSERT_FALSE(r);
  // Callers can tell a duplicate from other failures by this kind, without reading SQLite's
  // message.
  EXPECT_TRUE(r.error().Is(utils::ErrorKind::kExist)) << r.error().What();
  EXPECT_FALSE(dup(
      "INSERT INTO local_resource_approval_rules (operation, scope_type, scope_value) VALUES ('read', 'dir', '/x')"));
  // Same operation and value but another scope_type: the rule covers the combination, so this is
  // no duplicate.
  EXPECT_TRUE(dup(
      "INSERT INTO local_resource_approval_rules (operation, scope_type, scope_value) VALUES ('read', 'file', '/x')"));
}

TEST_F(DbTest, SyncAddsMissingColumnsAndKeepsDataAndExtras) {
  auto path = home_.path() / "old" / "rpa.db";
  // The old tables lack many of today's columns, while legacy_flag is one the current schema
  // doesn't know. Both tables hold a row, so the upgrade has to alter them in place.
  MakeOldDatabase(path, {
                            "CREATE TABLE tasks (id integer PRIMARY KEY AUTOINCREMENT, task_id text NOT NULL, "
                            "title varchar(250), legacy_flag integer, encrypted_data blob)",
                            "INSERT INTO tasks (task_id, title, legacy_flag) VALUES ('t1', 'Old', 7)",
                            "CREATE TABLE task_executions (id integer PRIMARY KEY AUTOINCREMENT, run_id varchar(36))",
                            "INSERT INTO task_executions (run_id) VALUES ('r1')",
                        });
  ASSERT_TRUE(db::InitDB(path));

  for (const char* col : {"cron_expression", "config_schema", "deleted_at", "share_link"})
    EXPECT_EQ(Scalar(std::string("SELECT 1 FROM pragma_table_info('tasks') WHERE name = '") + col + "'"), "1") << col;
  EXPECT_EQ(Scalar("SELECT legacy_flag FROM tasks WHERE task_id = 't1'"), "7");
  EXPECT_EQ(Scalar("SELECT title FROM tasks WHERE task_id = 't1'"), "Old");
  // A NOT NULL column added to rows that exist takes its default.
  EXPECT_EQ(Scalar("SELECT type FROM task_executions WHERE run_id = 'r1'"), "task");
  // Indexes are brought up to date on tables that already existed too, not just on new ones.
  EXPECT_EQ(Scalar("SELECT 1 FROM sqlite_master WHERE name = 'idx_tasks_task_id'"), "1");

  // The old row reads through the ordinary mapping.
  auto rows = db::Run([](db::Conn& c) { return db::Select<db::Task>(c, "WHERE deleted_at IS NULL"); });
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].title, "Old");
  EXPECT_FALSE((*rows)[0].category_id.has_value());

  // A second start finds nothing to do.
  ASSERT_TRUE(db::InitDB(path));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks"), "1");
}

TEST(SchemaSync, FailsOnUnusableFile) {
  testsupport::TempDir dir;
  auto path = dir / "rpa.db";
  // The file has a believable size but not the header SQLite expects, so it is refused once it is
  // read as a database.
  ASSERT_TRUE(utils::WriteFile(path, std::string(4096, 'x')));
  EXPECT_FALSE(db::InitDB(path));
}

TEST(DbTime, ColumnTextRoundTrip) {
  struct Case {
    std::string text;
    int64_t unix_seconds;
    int32_t nanos, offset;
  };
  // One instant in three offsets: 14:05:09 less 8 hours, 06:05:09 as it stands, and 00:35:09 plus
  // 5:30 all give 06:05:09 UTC, hence the same seconds.
  const Case cases[] = {
      {"2025-03-07 14:05:09+08:00", 1741327509, 0, 8 * 3600},
      {"2025-03-07 06:05:09.5+00:00", 1741327509, 500000000, 0},
      {"2025-03-07 00:35:09.123456789-05:30", 1741327509, 123456789, -(5 * 3600 + 30 * 60)},
  };
  for (const auto& c : cases) {
    auto t = db::ParseTime(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->UnixSeconds(), c.unix_seconds) << c.text;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.text;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.text;
    // The text must come back exactly: the offset is kept rather than turned into UTC, and a
    // fraction is written without trailing zeros, so 500000000 nanoseconds reads .5 again.
    EXPECT_EQ(db::FormatTime(*t), c.text);
  }
  EXPECT_FALSE(db::ParseTime("yesterday"));
}

TEST_F(DbTest, TransactionUndoesEverythingOnError) {
  // The insert succeeds and only the returned error asks for the undo, so a callback can give up
  // without throwing.
  auto r = db::Transaction([](db::Conn& c) -> utils::Result<void> {
    c.Exec("INSERT INTO categories (name) VALUES (?)", "kept?");
    return utils::Fail("stop");
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM categories"), "0");

  // Here the second insert fails inside the callback. The first had already gone through, so a
  // count of 0 shows it was taken back with it.
  auto thrown = db::Transaction([](db::Conn& c) -> utils::Result<void> {
    c.Exec("INSERT INTO categories (name) VALUES (?)", "x");
    c.Exec("INSERT INTO categories (name) VALUES (?)", "x");  // unique name
    return {};
  });
  EXPECT_FALSE(thrown);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM categories"), "0");
}

TEST_F(DbTest, ParameterCountMismatchIsAnError) {
  auto r = db::Run([](db::Conn& c) -> utils::Result<void> {
    // Two placeholders, one value. SQLite itself reads an unbound placeholder as NULL, so at that
    // level being one short is no error.
    c.Exec("SELECT ? + ?", int64_t{1});
    return {};
  });
  EXPECT_FALSE(r);
}

}  // namespace
