// rpa.db as a file the user may copy, move or find damaged: closed, it holds
// every row on its own; at start a damaged or locked file is refused,
// untouched, with what to do.
#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/db/database.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A database of `rows` tasks, made the way the program makes it and left
// closed.
void MakeDatabase(const fs::path& path, int rows) {
  ASSERT_TRUE(db::InitDB(path));
  auto r = db::Run([&](db::Conn& c) -> utils::Result<void> {
    for (int i = 0; i < rows; ++i)
      c.Exec("INSERT INTO tasks (task_id, title, created_at, updated_at) VALUES (?, ?, '', '')",
             "t" + std::to_string(i), std::string(200, 'x'));
    return {};
  });
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(db::CloseDB(1s));
}

int64_t RootPage(const fs::path& path, const std::string& table) {
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  SQLite::Statement s(raw, "SELECT rootpage FROM sqlite_schema WHERE name = ?");
  s.bind(1, table);
  return s.executeStep() ? s.getColumn(0).getInt64() : 0;
}

void Overwrite(const fs::path& path, int64_t offset, size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string noise(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  ASSERT_EQ(::pwrite(fd, noise.data(), noise.size(), offset), static_cast<ssize_t>(noise.size()));
  ::close(fd);
}

int64_t CountTasks(const fs::path& path) {
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  return raw.execAndGet("SELECT COUNT(*) FROM tasks").getInt64();
}

TEST(DatabaseFile, ClosedItHoldsEveryRowWithoutItsLog) {
  testsupport::TempDir dir;
  const fs::path path = dir / "rpa.db";
  ASSERT_TRUE(db::InitDB(path));
  // Another connection stays open, as a second reader of the file would:
  // closing alone then leaves the rows in the log.
  auto other = db::Database::Open(path);
  ASSERT_TRUE(other);
  ASSERT_TRUE(db::Run([](db::Conn& c) -> utils::Result<void> {
    for (int i = 0; i < 300; ++i)
      c.Exec("INSERT INTO tasks (task_id, created_at, updated_at) VALUES (?, '', '')", "t" + std::to_string(i));
    return {};
  }));

  ASSERT_TRUE(db::CloseDB(1s));
  testsupport::TempDir copy;
  fs::copy_file(path, copy / "rpa.db");
  EXPECT_EQ(CountTasks(copy / "rpa.db"), 300);
  auto after = db::Run([](db::Conn&) -> utils::Result<void> { return {}; });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().What(), "database is closed");
  EXPECT_TRUE(db::CloseDB(1s)) << "a second close has nothing to do";
}

TEST(DatabaseFile, AStartRefusesADamagedOrHeldFileUntouched) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    std::string refusal;  // empty: the start goes on
    int64_t tasks = 0;    // read once it has
  };
  std::unique_ptr<SQLite::Database> holder;
  const Case cases[] = {
      {"a sound file", [](const fs::path& p) { MakeDatabase(p, 50); }, "", 50},
      {"a row only in the log of a process that was killed",
       [](const fs::path& p) {
         testsupport::TempDir live;
         MakeDatabase(live / "rpa.db", 50);
         SQLite::Database w(live / "rpa.db", SQLite::OPEN_READWRITE);
         w.exec("INSERT INTO tasks (task_id, created_at, updated_at) VALUES ('late', '', '')");
         // Copied while still open: the file and its log as a kill leaves them.
         fs::copy_file(live / "rpa.db", p);
         fs::copy_file(live / "rpa.db-wal", p.string() + "-wal");
       },
       "", 51},
      {"a damaged table page",
       [](const fs::path& p) {
         MakeDatabase(p, 400);
         Overwrite(p, (RootPage(p, "tasks") - 1) * 4096, 4096);
       },
       "is damaged"},
      {"a damaged header",
       [](const fs::path& p) {
         MakeDatabase(p, 10);
         Overwrite(p, 0, 100);
       },
       "is damaged"},
      {"a write held by another program",
       [&holder](const fs::path& p) {
         MakeDatabase(p, 10);
         holder = std::make_unique<SQLite::Database>(p, SQLite::OPEN_READWRITE);
         holder->exec("BEGIN IMMEDIATE");
       },
       "close the other program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path path = dir / "rpa.db";
    c.arrange(path);
    const std::string before = utils::ReadFile(path).value_or("");
    auto r = db::InitDB(path);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(CountTasks(path), c.tasks);
      ASSERT_TRUE(db::CloseDB(1s));
      continue;
    }
    ASSERT_FALSE(r);
    const std::string what = r.error().What();
    EXPECT_NE(what.find(path.string()), std::string::npos) << what;
    EXPECT_NE(what.find(c.refusal), std::string::npos) << what;
    if (c.refusal == "is damaged") {
      EXPECT_NE(what.find("move it aside to start empty"), std::string::npos) << what;
    }
    holder.reset();
    EXPECT_EQ(utils::ReadFile(path).value_or(""), before) << "the refused file was written to";
  }
}

}  // namespace
