#include "core/store/run_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "core/db/db_test_env.h"
#include "core/db/repository.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

namespace fs = std::filesystem;

class RunFiles : public dbtest::DbTest {
 protected:
  // A file whose time says how new it is: `age` minutes ago.
  void Put(const std::string& name, int age) {
    const fs::path p = dir_.path() / name;
    ASSERT_TRUE(utils::WriteFile(p, "x"));
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(age));
  }
  std::set<std::string> Left() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }
  testsupport::TempDir dir_;
};

// The newest runs keep their step files, a run being as new as its newest
// file; older runs lose all of theirs; what isn't a step file stays.
TEST_F(RunFiles, OnlyTheNewestRunsKeepTheirStepFiles) {
  Put("open.run-a.000001.md", 50);
  Put("click.run-a.000001.md", 40);
  Put("open.run-b.000001.md", 30);
  Put("open.run-c.000001.md", 45);
  Put("open.run-c.000002.md", 5);  // run-c's last step is recent
  Put("step.with.dots.run-d.000001.md", 10);
  Put("result.json", 100);                                    // an output value
  Put("debug_events.jsonl", 100);                             // the events file
  Put("report.run-a.md", 100);                                // a saved file that looks close
  Put("notes.run-a.00x001.md", 100);                          // no sequence number
  fs::create_directory(dir_.path() / "sub.run-a.000001.md");  // not a file

  EXPECT_EQ(store::PruneRunFiles(dir_.path(), 2), 3u);
  EXPECT_EQ(Left(), (std::set<std::string>{"open.run-c.000001.md", "open.run-c.000002.md",
                                           "step.with.dots.run-d.000001.md", "result.json", "debug_events.jsonl",
                                           "report.run-a.md", "notes.run-a.00x001.md", "sub.run-a.000001.md"}));

  // Within the limit nothing goes; a missing folder is no error.
  EXPECT_EQ(store::PruneRunFiles(dir_.path(), 2), 0u);
  EXPECT_EQ(store::PruneRunFiles(dir_.path() / "none", 1), 0u);

  // The run that just ended takes a place, whether its files are in yet or
  // not: here run-e's are still on their way.
  Put("open.run-d.000002.md", 1);
  EXPECT_EQ(store::PruneRunFiles(dir_.path(), 2, "run-e"), 2u);
  EXPECT_TRUE(Left().contains("step.with.dots.run-d.000001.md"));
  EXPECT_FALSE(Left().contains("open.run-c.000002.md"));
  Put("open.run-e.000001.md", 30);
  EXPECT_EQ(store::PruneRunFiles(dir_.path(), 2, "run-e"), 0u) << "its own files are never the older ones";
}

TEST_F(RunFiles, TheLimitIsTheUsersWithAGenerousDefault) {
  EXPECT_EQ(store::RunsKeptPerTask(), store::kDefaultRunsKeptPerTask);
  ASSERT_TRUE(store::SetRunsKeptPerTask(3));
  EXPECT_EQ(store::RunsKeptPerTask(), 3);
  for (int64_t bad : {int64_t{0}, int64_t{-1}, store::kMaxRunsKeptPerTask + 1}) {
    auto r = store::SetRunsKeptPerTask(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(utils::ErrorKind::kInvalid));
  }
  EXPECT_EQ(store::RunsKeptPerTask(), 3);
  // A value stored by hand that isn't a count reads as the default.
  ASSERT_TRUE(db::SetConfig("run_files_kept_per_task", "lots", ""));
  EXPECT_EQ(store::RunsKeptPerTask(), store::kDefaultRunsKeptPerTask);
}

}  // namespace
