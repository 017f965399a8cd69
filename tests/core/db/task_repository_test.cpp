/*
 * Exercises the task store through its public functions and checks the result in three places: the
 * document handed back, the raw columns, and the decrypted body. Saving splits a JSON document
 * into plain columns and an encrypted remainder, and loading merges the two again, so many tests
 * save, look at the row with Scalar, then load. Further tests cover soft deletion, listing and its
 * index, search, remote ids, key files and concurrent use. Tests that alter the file behind the
 * store's back close the database first and open it again with InitDB.
 */
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "core/db/db_test_env.h"
#include "core/db/records.h"
#include "core/db/repository.h"
#include "core/db/repository_detail.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/time.h"

namespace {

using dbtest::DbTest;
using utils::Json;

class TaskStore : public DbTest {
 protected:
  // A failed ASSERT returns from this helper only; the calling test carries on, so later checks
  // may fail as a result of it.
  void Save(const Json& doc) {
    auto r = db::SaveTask(utils::DumpJson(doc));
    ASSERT_TRUE(r) << r.error().What();
  }
  // ASSERT can't be used in a function that returns a value, so a failed load is recorded with
  // EXPECT and yields a null document.
  Json Load(const std::string& id) {
    auto text = db::GetTask(id);
    EXPECT_TRUE(text) << text.error().What();
    return text ? *utils::ParseJson(*text) : Json();
  }
  // The encrypted body as stored, opened with the key.
  Json Body(const std::string& id) {
    // Reads the column directly, because GetTask would merge the other columns back in and hide
    // what the body really holds. Deleted rows are not filtered out.
    auto sealed = db::Run([&](db::Conn& c) -> utils::Result<std::string> {
      db::Stmt s = c.Prepare("SELECT encrypted_data FROM tasks WHERE task_id = ?");
      s.Bind(id);
      if (!s.Step()) return utils::Fail("no row");
      return s.Col(0).getString();
    });
    EXPECT_TRUE(sealed);
    auto plain = utils::Decrypt(*sealed);
    EXPECT_TRUE(plain);
    return *utils::ParseJson(*plain);
  }
};

TEST_F(TaskStore, SplitsColumnsFromEncryptedBodyAndMergesThemBack) {
  Save({{"taskId", "t1"},
        {"title", "Login"},
        {"remoteTaskId", "r9"},
        {"schemaVersion", "1.0.0"},
        {"description", "logs in"},
        {"cronExpression", "0 */5 * * * *"},
        {"categoryId", 0},
        {"config_schema", nullptr},
        {"shareLink", "https://share/x"},
        {"pluginName", "Profile 1"},
        {"steps", Json::array({{{"action", "click"}, {"selector", "#go"}, {"label", "unknown key"}}})}});

  // Values that moved to columns must not stay in the body as well, or there would be two copies
  // to disagree.
  Json body = Body("t1");
  for (const char* key : {"taskId", "title", "remoteTaskId", "schemaVersion", "description", "cronExpression",
                          "categoryId", "config_schema"})
    EXPECT_FALSE(body.contains(key)) << key;
  EXPECT_EQ(body["shareLink"], "https://share/x");
  EXPECT_EQ(body["pluginName"], "Profile 1");
  EXPECT_EQ(body["steps"][0]["label"], "unknown key");
  // These two have columns of the same meaning, yet a save leaves the columns NULL and keeps the
  // document's values in the body. Scalar shows NULL as <null>.
  EXPECT_EQ(Scalar("SELECT share_link FROM tasks"), "<null>");
  EXPECT_EQ(Scalar("SELECT plugin_name FROM tasks"), "<null>");
  // Zero is stored as a value of its own, distinct from a document without a category.
  EXPECT_EQ(Scalar("SELECT category_id FROM tasks"), "0");

  auto text = db::GetTask("t1");
  ASSERT_TRUE(text);
  Json doc = *utils::ParseJson(*text);
  EXPECT_EQ(doc["taskId"], "t1");
  EXPECT_EQ(doc["title"], "Login");
  EXPECT_EQ(doc["remoteTaskId"], "r9");
  EXPECT_EQ(doc["cronExpression"], "0 */5 * * * *");
  EXPECT_EQ(doc["categoryId"], 0);
  EXPECT_EQ(doc["shareLink"], "https://share/x");
  // It was saved as null under the other spelling, and an unset schema is left out on reading
  // instead of being shown as null.
  EXPECT_FALSE(doc.contains("configSchema"));
  // Two-space indent and keys in lexical order.
  EXPECT_EQ(text->substr(0, 19), "{\n  \"categoryId\": 0");
}

TEST_F(TaskStore, RefusesDocumentsWithoutTaskId) {
  // Missing, empty and of the wrong type: the three are refused with the same message.
  for (const char* doc : {R"({"title": "x"})", R"({"taskId": ""})", R"({"taskId": 5})"}) {
    auto r = db::SaveTask(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().What(), "taskId is required");
  }
  // Valid JSON that is no object, and text that is no JSON, fail as well; which message they give
  // is left open.
  EXPECT_FALSE(db::SaveTask("[1]"));
  EXPECT_FALSE(db::SaveTask("{not json"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks"), "0");
}

TEST_F(TaskStore, ConfigSchemaIsNormalised) {
  // Compared as text, so the key order counts: keyPath, label, type, required, which is not
  // alphabetical.
  const std::string normalised = R"([{"keyPath":"initialState.q","label":"Q","type":"string","required":true}])";
  struct Case {
    const char* name;
    Json doc;  // without taskId
    std::string column;
    Json read_back;  // configSchema from GetTask; null: absent
  };
  // A list, given as a value or as text, is rewritten with known keys in fixed order, so the x in
  // the first case is dropped. Text that doesn't parse is kept word for word. An object or empty
  // text leaves the column NULL.
  const Case cases[] = {
      {"text of a list",
       {{"configSchema", R"([{"label":"Q","keyPath":"initialState.q","type":"string","required":true,"x":1}])"}},
       normalised,
       *utils::ParseJson(normalised)},
      {"list value", {{"configSchema", *utils::ParseJson(normalised)}}, normalised, *utils::ParseJson(normalised)},
      {"text that is not JSON", {{"configSchema", "not json"}}, "not json", "not json"},
      {"object", {{"configSchema", {{"a", 1}}}}, "<null>", nullptr},
      {"empty text", {{"configSchema", ""}}, "<null>", nullptr},
      {"both keys: configSchema wins",
       {{"configSchema", "kept"}, {"config_schema", *utils::ParseJson(normalised)}},
       "kept",
       "kept"},
      {"config_schema alone",
       {{"config_schema", *utils::ParseJson(normalised)}},
       normalised,
       *utils::ParseJson(normalised)},
  };
  // The cases share one task id, so each save overwrites the one before. The order matters: the
  // object case follows "not json", and its NULL shows that the old value is cleared rather than
  // kept.
  for (const auto& c : cases) {
    Json doc = c.doc;
    doc["taskId"] = "cs";
    Save(doc);
    EXPECT_EQ(Scalar("SELECT config_schema FROM tasks WHERE task_id = 'cs'"), c.column) << c.name;
    Json loaded = Load("cs");
    if (c.read_back.is_null())
      EXPECT_FALSE(loaded.contains("configSchema")) << c.name;
    else
      EXPECT_EQ(loaded["configSchema"], c.read_back) << c.name;
    // Neither spelling may linger in the body, whichever one the document used.
    EXPECT_FALSE(Body("cs").contains("configSchema")) << c.name;
    EXPECT_FALSE(Body("cs").contains("config_schema")) << c.name;
  }
}

TEST_F(TaskStore, SavingAgainKeepsRowRemoteIdAndEmptiesShareLink) {
  Save({{"taskId", "t1"}, {"title", "A"}, {"remoteTaskId", "r1"}});
  std::string id = Scalar("SELECT id FROM tasks");
  std::string created = Scalar("SELECT created_at FROM tasks");
  // Sets the column directly; the next save has to empty it again.
  ASSERT_TRUE(db::UpdateTaskShareLink("t1", "https://share/1"));
  EXPECT_EQ(Scalar("SELECT share_link FROM tasks"), "https://share/1");

  // This document has no remoteTaskId. The stored r1 survives that, whereas the share link does
  // not survive a save.
  Save({{"taskId", "t1"}, {"title", "B"}});
  EXPECT_EQ(Scalar("SELECT id FROM tasks"), id);
  EXPECT_EQ(Scalar("SELECT created_at FROM tasks"), created);
  EXPECT_EQ(Scalar("SELECT remote_task_id FROM tasks"), "r1");
  EXPECT_EQ(Scalar("SELECT share_link FROM tasks"), "<null>");
  EXPECT_EQ(Load("t1")["title"], "B");
}

TEST_F(TaskStore, DeletedTaskComesBackUnderItsRowId) {
  Save({{"taskId", "t1"}, {"title", "A"}});
  std::string id = Scalar("SELECT id FROM tasks");
  ASSERT_TRUE(db::DeleteTask("t1"));
  ASSERT_TRUE(db::DeleteTask("t1"));  // nothing left to delete is no error
  auto gone = db::GetTask("t1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(db::IsNotFound(gone.error()));
  // Deletion only marks the row: the unscoped check still finds it, while GetTask and the list
  // pass over it.
  EXPECT_TRUE(*db::CheckTaskExistsUnscoped("t1"));
  EXPECT_TRUE(db::GetAllTasks()->empty());

  // Saving under a deleted id revives the marked row instead of inserting a second one, which the
  // unique index on task_id would refuse.
  Save({{"taskId", "t1"}, {"title", "Again"}});
  EXPECT_EQ(Scalar("SELECT id FROM tasks"), id);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks WHERE deleted_at IS NULL"), "1");
  EXPECT_EQ(Load("t1")["title"], "Again");
}

TEST_F(TaskStore, UpdatesReachOnlyLiveRows) {
  Save({{"taskId", "t1"}});
  ASSERT_TRUE(db::UpdateTaskCategory("t1", 4));
  ASSERT_TRUE(db::UpdateTaskConfigSchema("t1", "raw"));
  // One query checks both columns: 4 joined to raw gives 4raw, and a NULL on either side would
  // make the whole result NULL.
  EXPECT_EQ(Scalar("SELECT category_id || config_schema FROM tasks"), "4raw");
  ASSERT_TRUE(db::UpdateTaskCategory("t1", std::nullopt));
  EXPECT_EQ(Scalar("SELECT category_id FROM tasks"), "<null>");
  ASSERT_TRUE(db::DeleteTask("t1"));
  // Updating a deleted or unknown task reports success but changes nothing, so the category stays
  // NULL instead of becoming 9. Callers can't learn from the result whether a row was reached.
  ASSERT_TRUE(db::UpdateTaskCategory("t1", 9));
  ASSERT_TRUE(db::UpdateTaskShareLink("missing", "x"));
  EXPECT_EQ(Scalar("SELECT category_id FROM tasks"), "<null>");
}

TEST_F(TaskStore, ListsNewestFirstWithLiveCategories) {
  auto live = db::CreateCategory("Live");
  auto gone = db::CreateCategory("Gone");
  // Both results are dereferenced below, so the test must stop here if either failed.
  ASSERT_TRUE(live && gone);
  Save({{"taskId", "a"}, {"title", "A"}, {"categoryId", live->id}, {"description", "only a's"}});
  Save({{"taskId", "b"}, {"title", "B"}, {"categoryId", gone->id}});
  Save({{"taskId", "c"}, {"title", "C"}});
  // Marks the category deleted while task b still points to it.
  Exec("UPDATE categories SET deleted_at = '2025-01-01 00:00:00+00:00' WHERE name = 'Gone'");
  // Times in different offsets order by instant, not by text.
  Exec("UPDATE tasks SET updated_at = '2025-01-01 10:00:00+08:00' WHERE task_id = 'a'");  // 02:00 UTC
  Exec("UPDATE tasks SET updated_at = '2025-01-01 01:00:00-02:00' WHERE task_id = 'b'");  // 03:00 UTC
  Exec("UPDATE tasks SET updated_at = '2025-01-01 01:30:00+00:00' WHERE task_id = 'c'");

  auto rows = db::GetAllTasks();
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 3u);
  // In UTC b is 03:00, a 02:00 and c 01:30, so newest first gives b, a, c. Sorting the text would
  // give a, c, b.
  EXPECT_EQ((*rows)[0].task_id, "b");
  EXPECT_EQ((*rows)[1].task_id, "a");
  EXPECT_EQ((*rows)[2].task_id, "c");
  ASSERT_TRUE((*rows)[1].category);
  EXPECT_EQ((*rows)[1].category->name, "Live");
  // A deleted category is not attached, but the task keeps the id that pointed to it.
  EXPECT_FALSE((*rows)[0].category);
  EXPECT_EQ((*rows)[0].category_id, gone->id);
  // Rows are read into one record in turn: c keeps nothing of a's.
  EXPECT_FALSE((*rows)[2].category);
  EXPECT_FALSE((*rows)[2].category_id);
  EXPECT_EQ((*rows)[2].description, "");
  // The list leaves the sealed body out; a caller who needs the document has to use GetTask.
  for (const auto& r : *rows) EXPECT_TRUE(r.encrypted_data.empty());
}

// The list reads its index alone, already in order: not the rows, whose
// sealed documents are most of the table, and no sort.
TEST_F(TaskStore, TheListIsReadFromItsIndexInOrder) {
  std::vector<bool> used;
  // Built from the repository's own column list and ordering, so the plan follows when a column is
  // added to the schema.
  const std::string sql = "SELECT " +
                          db::detail::ColumnList(db::TableOf<db::Task>().schema, {"encrypted_data"}, &used) +
                          " FROM tasks WHERE deleted_at IS NULL" + db::detail::kNewestFirst;
  auto plan = db::Run([&](db::Conn& c) -> utils::Result<std::string> {
    // EXPLAIN QUERY PLAN gives four columns for each step; the last, number 3, holds the readable
    // description searched below.
    db::Stmt s = c.Prepare("EXPLAIN QUERY PLAN " + sql);
    std::string out;
    while (s.Step()) out += s.Col(3).getString() + "\n";
    return out;
  });
  ASSERT_TRUE(plan) << plan.error().What();
  // COVERING means that the selected columns come from the index itself. TEMP B-TREE would be
  // SQLite's sign of a separate sort.
  EXPECT_NE(plan->find("COVERING INDEX idx_tasks_list"), std::string::npos) << *plan;
  EXPECT_EQ(plan->find("TEMP B-TREE"), std::string::npos) << *plan;
}

// The list's index is checked against the columns it must cover at each
// start: one a version made before a column was added is made again, one
// as asked is left as it is, a missing one is made.
TEST_F(TaskStore, TheListIndexIsMadeAgainWhenItsColumnsDiffer) {
  // The cases run on one file in turn, so "as asked" starts from the index that the first case had
  // made again. A missing index is simply created, which doesn't count as making it again.
  struct Case {
    const char* name;
    const char* before;  // run on the closed file
    bool made_again;
  } cases[] = {
      {"an older version's, without a column added since",
       "DROP INDEX idx_tasks_list; CREATE INDEX idx_tasks_list ON tasks "
       "(deleted_at, julianday(updated_at) DESC, id DESC, task_id, title)",
       true},
      {"as asked", "", false},
      {"none", "DROP INDEX idx_tasks_list", false},
  };
  Save({{"taskId", "a"}, {"title", "A"}});
  // An error is returned as text, so it fails the searches below and shows up in their messages.
  const auto plan = [] {
    auto r = db::Run([&](db::Conn& c) -> utils::Result<std::string> {
      std::vector<bool> used;
      db::Stmt s = c.Prepare("EXPLAIN QUERY PLAN SELECT " +
                             db::detail::ColumnList(db::TableOf<db::Task>().schema, {"encrypted_data"}, &used) +
                             " FROM tasks WHERE deleted_at IS NULL" + db::detail::kNewestFirst);
      std::string out;
      while (s.Step()) out += s.Col(3).getString() + "\n";
      return out;
    });
    return r ? *r : r.error().What();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store has to let go of the file before another connection changes its indexes.
    ASSERT_TRUE(db::CloseDB(std::chrono::seconds(5)));
    {
      // The inner block closes this connection before InitDB opens the file again.
      SQLite::Database raw(DbPath(), SQLite::OPEN_READWRITE);
      if (*c.before) raw.exec(c.before);
    }
    std::vector<std::string> lines;
    // The log is what tells an index made again from one left alone or newly created, since the
    // plan looks the same in all three cases.
    utils::SetLogOutputs({[&](std::string_view line) { lines.emplace_back(line); }});
    ASSERT_TRUE(db::InitDB(DbPath()));
    // The output refers to lines, which ends with this pass of the loop, so it has to be taken off
    // first.
    utils::SetLogOutputs({});
    // This depends on the wording of the log message; changing that text means changing it here
    // too.
    const bool remade = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("idx_tasks_list does not cover") != std::string::npos;
    });
    EXPECT_EQ(remade, c.made_again);
    const std::string p = plan();
    EXPECT_NE(p.find("COVERING INDEX idx_tasks_list"), std::string::npos) << p;
    EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << p;
  }
}

// The list's index is only for speed: a file that can't take it opens
// and lists all the same.
TEST_F(TaskStore, AFileWithoutRoomForTheListIndexStillOpens) {
  Save({{"taskId", "a"}, {"title", "A"}});
  ASSERT_TRUE(db::CloseDB(std::chrono::seconds(5)));
  {
    SQLite::Database raw(DbPath(), SQLite::OPEN_READWRITE);
    // Tables, indexes and views share one set of names in SQLite, so the old index has to go
    // before the view can take its name.
    raw.exec("DROP INDEX idx_tasks_list");
    // The name taken by something else, as the index can't be made on a
    // full disk either.
    raw.exec("CREATE VIEW idx_tasks_list AS SELECT 1");
  }
  // Creating the index fails now, yet opening must succeed; the list then has to be read without
  // it.
  ASSERT_TRUE(db::InitDB(DbPath()));
  auto rows = db::GetAllTasks();
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].title, "A");
}

TEST_F(TaskStore, SearchMatchesTitleOrDescription) {
  Save({{"taskId", "a"}, {"title", "Price watch 50%"}, {"description", "shop"}});
  Save({{"taskId", "b"}, {"title", "Price 500 list"}});
  Save({{"taskId", "c"}, {"title", "Login"}, {"description", "daily PRICE check"}});
  Save({{"taskId", "d"}, {"title", "price gone"}});
  // Its title matches "price", so finding d in a result would mean that deleted tasks are
  // searched.
  ASSERT_TRUE(db::DeleteTask("d"));
  ASSERT_TRUE(db::UpdateTaskShareLink("a", "https://share/a"));

  struct Case {
    std::string text;
    std::vector<std::string> ids;  // sorted
  };
  // Matching ignores case and looks in both fields: c is found for "price" through its description
  // as well, a for "SHOP" through its description alone. An underscore stands for any one
  // character, so 5_0 finds 500 in b but not 50% in a.
  const Case cases[] = {
      {"", {"a", "b", "c"}}, {"price", {"a", "b", "c"}},
      {"50%", {"a", "b"}},  // % in the text is a wildcard
      {"5_0", {"b"}},        {"SHOP", {"a"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    auto rows = db::SearchTasks(c.text);
    ASSERT_TRUE(rows) << c.text;
    std::vector<std::string> ids;
    for (const auto& r : *rows) {
      ids.push_back(r.task_id);
      // Task a has a share link in its column, but search results don't carry it.
      EXPECT_TRUE(r.share_link.empty());
    }
    // The order of search results is not part of this test, so the ids are sorted before
    // comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.text;
  }
}

TEST_F(TaskStore, CreateTaskMakesShortIdAndDocument) {
  auto id = db::CreateTask("New one");
  ASSERT_TRUE(id) << id.error().What();
  // regex_match has to match the whole text, so the id is exactly six letters or digits.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[a-zA-Z0-9]{6}")));
  Json doc = Load(*id);
  EXPECT_EQ(doc["title"], "New one");
  EXPECT_EQ(doc["schemaVersion"], "1.0.0");
  EXPECT_EQ(doc["steps"], Json::array());
}

// The document shows when the task was made and last saved: a document
// without its own times (as a new task's is) takes the row's, one whose
// writer recorded them keeps its own.
TEST_F(TaskStore, DocumentTimesFallBackToTheRowsOnlyWhenUnset) {
  auto id = db::CreateTask("Fresh");
  ASSERT_TRUE(id) << id.error().What();
  struct Case {
    const char* name;
    Json created, updated;  // null: key left out
    bool own;               // the document's times are shown unchanged
  };
  const std::vector<Case> cases = {
      {"absent", nullptr, nullptr, false},
      {"zero", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", false},
      {"recorded", "2024-05-01T10:00:00+08:00", "2024-05-02T11:30:00.5Z", true},
  };
  for (const auto& c : cases) {
    Json doc = Load(*id);
    // Load shows the row's times where the document has none, so they must be removed, or saving
    // would write them into the body as the document's own.
    doc.erase("createdAt");
    doc.erase("updatedAt");
    if (!c.created.is_null()) doc["createdAt"] = c.created;
    if (!c.updated.is_null()) doc["updatedAt"] = c.updated;
    Save(doc);
    Json shown = Load(*id);
    Json body = Body(*id);
    // The year 1 time stays in the body although it counts as unset; the fallback happens on
    // reading and never rewrites what was stored.
    EXPECT_EQ(body.contains("createdAt"), !c.created.is_null()) << c.name << ": the stored body is left as written";
    if (c.own) {
      // Compared as text, so the +08:00 offset and the half second must come back as they were
      // written.
      EXPECT_EQ(shown["createdAt"], c.created) << c.name;
      EXPECT_EQ(shown["updatedAt"], c.updated) << c.name;
      continue;
    }
    for (const char* key : {"createdAt", "updatedAt"}) {
      ASSERT_TRUE(shown[key].is_string()) << c.name << " " << key;
      auto t = utils::Time::Parse(shown[key].get<std::string>());
      ASSERT_TRUE(t) << c.name << " " << key;
      // The bound lies in 2020: a row time passes it, while a year 1 time, whose Unix seconds are
      // negative, would not.
      EXPECT_GT(t->UnixSeconds(), 1600000000) << c.name << " " << key << ": " << shown[key];
    }
    auto created = *utils::Time::Parse(shown["createdAt"].get<std::string>());
    auto updated = *utils::Time::Parse(shown["updatedAt"].get<std::string>());
    EXPECT_LE(created, updated) << c.name;
  }
}

TEST_F(TaskStore, RemoteIdLookups) {
  // An empty remote id is simply "no" for the existence check but an error for the lookup, and a
  // different one from an id that isn't found.
  EXPECT_FALSE(*db::CheckRemoteTaskExists(""));
  auto empty = db::GetLocalTaskIDByRemote("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "remoteTaskID is required");
  EXPECT_TRUE(db::IsNotFound(db::GetLocalTaskIDByRemote("r1").error()));

  Save({{"taskId", "first"}, {"remoteTaskId", "r1"}});
  // Remote ids need not be unique. The lookup gives the first task while it is live and moves on
  // to the second once it is deleted.
  Save({{"taskId", "second"}, {"remoteTaskId", "r1"}});
  EXPECT_TRUE(*db::CheckRemoteTaskExists("r1"));
  EXPECT_EQ(*db::GetLocalTaskIDByRemote("r1"), "first");
  ASSERT_TRUE(db::DeleteTask("first"));
  EXPECT_EQ(*db::GetLocalTaskIDByRemote("r1"), "second");
}

TEST_F(TaskStore, KeyProblemsFailSavesAndLoadsCleanly) {
  Save({{"taskId", "t1"}, {"title", "A"}});
  // Another key: the stored body can no longer be opened.
  ASSERT_TRUE(utils::WriteFile(home_.AppDir() / "secret.key", std::string(32, 'k'), 0600));
  // The new key has a valid length, so only opening the body can fail. It also shows that the key
  // file is read again rather than the earlier key being kept.
  EXPECT_FALSE(db::GetTask("t1"));
  // A broken key file: nothing is saved.
  ASSERT_TRUE(utils::WriteFile(home_.AppDir() / "secret.key", std::string(31, 'k'), 0600));
  auto r = db::SaveTask(R"({"taskId": "t2"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "invalid key size in key file");
  // The check includes deleted rows, so the failed save left no trace of t2 at all.
  EXPECT_FALSE(*db::CheckTaskExistsUnscoped("t2"));
}

TEST_F(TaskStore, ConcurrentWritersAndReaders) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the shared
    // counter is atomic and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (!db::SaveTask(utils::DumpJson(Json{{"taskId", id}, {"title", id}}))) ++failures;
        if (!db::GetAllTasks()) ++failures;
        // Each thread reads back the id it has just saved, so a finished save must be visible at
        // once.
        if (!db::GetTask(id)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // 8 threads with 20 distinct ids each make 160 rows, so no save was lost.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks"), "160");
}

}  // namespace
