/*
 * Runs the task storage service against a real database and real files under a test home folder.
 * The fixture saves one task, "t1" titled "One", and records what the bus publishes, so a test can
 * check the returned result, the files on disk, the stored task and the event. Backups go to the
 * task's "backup" folder and are restored from there into the database, while the cleaning calls
 * work on its "run" and "record" folders. Many cases feed in hostile names, ids or links and check
 * that nothing outside those folders is written, read or deleted.
 */
#include "browser/task/task_storage_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/db/db_test_env.h"
#include "utils/fs.h"

namespace {

namespace fs = std::filesystem;
using utils::Json;

class TaskStorageTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(db_.SaveTask(R"({"taskId": "t1", "title": "One", "steps": []})"));
    // The handler can run on a bus thread while the test body runs, so it appends under the lock.
    bus_.Subscribe("mcp:task_updated", [this](const Json& p) {
      std::lock_guard lock(mu_);
      published_.push_back(p);
    });
  }

  fs::path TaskDir(const std::string& id) { return home_.AppDir() / "work" / "data" / id; }

  // Waits for the bus before taking the lock: the handler needs the same mutex, so waiting while
  // holding it could block forever.
  std::vector<Json> Published() {
    bus_.WaitIdle();
    std::lock_guard lock(mu_);
    return published_;
  }

  // Declared before the bus, which may still be delivering when it ends.
  std::mutex mu_;
  std::vector<Json> published_;
  store::DBService db_;
  eventbus::EventBus bus_;
  // Declared last because it is built from the database and the bus, and so it is destroyed before
  // them.
  browser::TaskStorageService storage_{db_, &bus_};
};

TEST_F(TaskStorageTest, BackupNames) {
  struct Case {
    const char* name;
    const char* file;  // empty: refused with "invalid backup id"
  } cases[] = {
      {"before-ai.json", "before-ai.json"},
      {"  plain  ", "plain.json"},
      {"..\\..\\up", "up.json"},
      {"a/b/c.json", "c.json"},
      {"..", ""},
      {" .json ", ""},
      {"x/", "x.json"},
  };
  for (const auto& c : cases) {
    auto r = storage_.BackupTask("t1", c.name);
    if (*c.file == '\0') {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().What(), "invalid backup id");
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().What();
    EXPECT_EQ(*r, c.file);
    EXPECT_TRUE(fs::is_regular_file(TaskDir("t1") / "backup" / c.file)) << c.name;
  }
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(TaskDir("t1"))) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"backup"}) << "nothing lands outside the backup folder";
}

TEST_F(TaskStorageTest, UnnamedBackupIsNamedByTheClock) {
  auto r = storage_.BackupTask("t1", "");
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(r->ends_with(".json"));
  // Dropping the 5 characters of ".json" leaves the stem, which must be digits only.
  std::string digits = r->substr(0, r->size() - 5);
  EXPECT_EQ(digits.size(), 13u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);

  auto text = utils::ReadFile(TaskDir("t1") / "backup" / *r);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos) << "compact JSON";
  EXPECT_EQ((*utils::ParseJson(*text))["title"], "One");

  auto missing = storage_.BackupTask("nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("failed to get task: ")) << missing.error().What();
}

TEST_F(TaskStorageTest, EveryOperationRefusesAnIdThatIsNotOneName) {
  // Unlike a backup name, a task id is not cut down to its last part: "../t1" is refused, not read
  // as "t1".
  for (const std::string id : {"", ".", "..", "../t1", "a/b", "a\\b"}) {
    EXPECT_FALSE(storage_.BackupTask(id, "x")) << id;
    EXPECT_FALSE(storage_.GetBackupList(id)) << id;
    EXPECT_FALSE(storage_.RestoreTask(id, "x")) << id;
    EXPECT_FALSE(storage_.CleanRunDataDir(id)) << id;
    EXPECT_FALSE(storage_.CleanRecordingDataDir(id)) << id;
  }
  // Cleaning creates a missing folder, so this shows that the id is checked before anything
  // touches the disk.
  EXPECT_FALSE(fs::exists(home_.AppDir() / "work"));
}

TEST_F(TaskStorageTest, BackupListIsNewestFirstAndJsonOnly) {
  auto empty = storage_.GetBackupList("t1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  for (const char* name : {"old", "new", "same-b", "same-a"}) ASSERT_TRUE(storage_.BackupTask("t1", name));
  fs::path dir = TaskDir("t1") / "backup";
  // Three decoys that must not be listed: another extension, the extension in upper case, and a
  // folder whose name ends in ".json".
  ASSERT_TRUE(utils::WriteFile(dir / "notes.txt", "x"));
  ASSERT_TRUE(utils::WriteFile(dir / "upper.JSON", "x"));
  fs::create_directory(dir / "folder.json");
  // Times are set by hand because files written back to back may get equal or unpredictable ones.
  // "same-a" and "same-b" share a time, and "same-b" was written first, so only the tie-break by
  // name puts "same-a" ahead.
  auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(dir / "old.json", base);
  fs::last_write_time(dir / "new.json", base + std::chrono::minutes(30));
  fs::last_write_time(dir / "same-a.json", base + std::chrono::minutes(10));
  fs::last_write_time(dir / "same-b.json", base + std::chrono::minutes(10));

  auto list = storage_.GetBackupList("t1");
  ASSERT_TRUE(list) << list.error().What();
  std::vector<std::string> names;
  for (const auto& item : *list) names.push_back(item.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"new.json", "same-a.json", "same-b.json", "old.json"}));
  EXPECT_EQ((*list)[0].mod_time.size(), 19u);
  EXPECT_EQ(ToJson((*list)[0]), Json({{"filename", "new.json"}, {"modTime", (*list)[0].mod_time}}));
}

TEST_F(TaskStorageTest, RestoreReadsTheSameFileWithOrWithoutExtension) {
  ASSERT_TRUE(storage_.BackupTask("t1", "keep"));
  for (const char* name : {"keep", "keep.json", " keep.json ", "../../keep.json"}) {
    // Changed again before each restore; otherwise the title left by the previous round would
    // satisfy the check.
    ASSERT_TRUE(db_.SaveTask(R"({"taskId": "t1", "title": "Changed", "steps": []})"));
    auto r = storage_.RestoreTask("t1", name);
    ASSERT_TRUE(r) << name << ": " << r.error().What();
    EXPECT_EQ(db_.GetTask("t1")->title, "One") << name;
  }
  // A blank name is an error here, whereas a backup with an empty name gets a generated one.
  for (const char* name : {"", "..", "  "}) {
    auto r = storage_.RestoreTask("t1", name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().What(), "invalid backup filename");
  }
  auto missing = storage_.RestoreTask("t1", "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("failed to read backup file: "));
}

TEST_F(TaskStorageTest, RestoreOfAnotherTasksDocumentSavesAndAnnouncesThatTask) {
  fs::path dir = TaskDir("t1") / "backup";
  ASSERT_TRUE(utils::MakeDirs(dir));
  // The document's own id, "t9", decides which task is saved, not the "t1" whose folder holds the
  // file.
  const std::string text = R"({"taskId":"t9","title":"Nine","steps":[]})";
  ASSERT_TRUE(utils::WriteFile(dir / "other.json", text));

  ASSERT_TRUE(storage_.RestoreTask("t1", "other"));
  EXPECT_EQ(db_.GetTask("t9")->title, "Nine");
  EXPECT_EQ(db_.GetTask("t1")->title, "One");
  auto events = Published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["taskId"], "t9");
  EXPECT_EQ(events[0]["taskData"]["title"], "Nine");
  // The event carries the file's text unchanged, next to the parsed task data.
  EXPECT_EQ(events[0]["rawTaskJson"], text);
}

TEST_F(TaskStorageTest, RestoreDoesNotFollowALinkOutOfTheBackupFolder) {
  testsupport::TempDir outside;
  ASSERT_TRUE(utils::WriteFile(outside / "evil.json", R"({"taskId":"t1","title":"Evil","steps":[]})"));
  fs::path dir = TaskDir("t1") / "backup";
  ASSERT_TRUE(utils::MakeDirs(dir));
  fs::create_symlink(outside / "evil.json", dir / "link.json");

  // "link" is a valid plain name, so the refusal has to come from where the link leads.
  auto r = storage_.RestoreTask("t1", "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "invalid backup filename");
  EXPECT_EQ(db_.GetTask("t1")->title, "One");
}

TEST_F(TaskStorageTest, CleaningDeletesFilesButKeepsFolders) {
  using Clean = utils::Result<void> (browser::TaskStorageService::*)(const std::string&);
  struct Case {
    const char* folder;
    Clean clean;
  } cases[] = {{"run", &browser::TaskStorageService::CleanRunDataDir},
               {"record", &browser::TaskStorageService::CleanRecordingDataDir}};
  testsupport::TempDir outside;
  ASSERT_TRUE(utils::WriteFile(outside / "precious.txt", "keep me"));

  for (const auto& c : cases) {
    fs::path dir = TaskDir("t1") / c.folder;
    // The parentheses are required: a call binds tighter than the member pointer operator.
    ASSERT_TRUE((storage_.*c.clean)("t1")) << c.folder;
    EXPECT_TRUE(fs::is_directory(dir)) << "created when missing";

    ASSERT_TRUE(utils::WriteFile(dir / "a.png", "a"));
    ASSERT_TRUE(utils::WriteFile(dir / "b.json", "b"));
    ASSERT_TRUE(utils::MakeDirs(dir / "sub"));
    ASSERT_TRUE(utils::WriteFile(dir / "sub" / "inner.txt", "i"));
    fs::create_symlink(outside / "precious.txt", dir / "link.txt");

    // Only direct entries go: the two files and the link are removed, while "sub" stays along with
    // its contents.
    ASSERT_TRUE((storage_.*c.clean)("t1")) << c.folder;
    EXPECT_FALSE(fs::exists(dir / "a.png"));
    EXPECT_FALSE(fs::exists(dir / "b.json"));
    // symlink_status looks at the link itself. A plain exists follows it, and would also report
    // false for a leftover link whose target had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link.txt")));
    EXPECT_TRUE(fs::exists(dir / "sub" / "inner.txt"));
    EXPECT_EQ(*utils::ReadFile(outside / "precious.txt"), "keep me");
  }
}

}  // namespace
