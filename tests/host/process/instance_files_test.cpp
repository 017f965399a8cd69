/*
 * Pins how the metadata and heartbeat files are written, read, updated and judged.
 * WriteInstanceJson goes through a temp file and a rename, and its errors name the step that
 * failed. The readers fill absent keys with defaults but report a missing or malformed file. The
 * two Mark functions read the stored metadata, change it and write it back, so they need a file to
 * start from. JudgeHolderHealth compares that metadata with the heartbeat file at a time the
 * caller passes in.
 */
#include "host/process/instance_files.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace host {
namespace {

// The text must be a valid time, because the parse result is dereferenced without a check.
utils::Time At(const std::string& text) { return *utils::Time::Parse(text); }

TEST(InstanceFilesTest, WrittenAsIndentedJsonInKeyOrder) {
  testsupport::TempDir dir;
  InstanceMetadata m{
      12, 34, "/opt/velk/velk-agent", kStatusStarting, At("2025-03-01T08:15:30.1234567Z"), At("2025-03-01T08:15:31Z")};
  ASSERT_TRUE(WriteInstanceJson(dir / kInstanceMetaFile, ToJson(m)).has_value());
  // Comparing the whole text pins the key order, the two-space indent and the absence of a final
  // newline. It also pins the times: seven fraction digits stay seven, and a whole second gets no
  // fraction.
  EXPECT_EQ(*utils::ReadFile(dir / kInstanceMetaFile),
            "{\n"
            "  \"supervisor_pid\": 12,\n"
            "  \"child_pid\": 34,\n"
            "  \"executable_path\": \"/opt/velk/velk-agent\",\n"
            "  \"status\": \"starting\",\n"
            "  \"acquired_at\": \"2025-03-01T08:15:30.1234567Z\",\n"
            "  \"updated_at\": \"2025-03-01T08:15:31Z\"\n"
            "}");
  // The rename uses up the temp file, so nothing may be left beside the target.
  EXPECT_FALSE(std::filesystem::exists(dir / "instance-meta.json.tmp"));
}

TEST(InstanceFilesTest, FailedWritesNameTheirStep) {
  testsupport::TempDir dir;
  // A directory with something in it stands where the second case wants its file: the temp file
  // can be written next to it, but a file can't be renamed over a directory. The first case fails
  // earlier, as its parent folder doesn't exist.
  ASSERT_TRUE(utils::MakeDirs(dir / "taken" / "inside"));
  struct Case {
    std::filesystem::path target;
    std::string prefix;
  } cases[] = {
      {dir / "missing" / "m.json", "write " + (dir / "missing" / "m.json").string() + " temp file: "},
      {dir / "taken", "rename " + (dir / "taken").string() + " temp file: "},
  };
  for (const auto& c : cases) {
    auto r = WriteInstanceJson(c.target, utils::Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What().rfind(c.prefix, 0), 0u) << r.error().What();
  }
}

TEST(InstanceFilesTest, ReadingIgnoresUnknownKeysAndReportsMissingOrBadFiles) {
  testsupport::TempDir dir;
  auto missing = ReadInstanceMetadata(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(utils::ErrorKind::kNotExist));

  // Only two known keys are present, so supervisor_pid must come back as 0. The time has an
  // offset: 16:15:30 at +08:00 is the same instant as 08:15:30Z, which the comparison below relies
  // on.
  ASSERT_TRUE(utils::WriteFile(dir / kInstanceMetaFile,
                               R"({"status":"ready","extra":[1],"acquired_at":"2025-03-01T16:15:30+08:00"})"));
  auto m = ReadInstanceMetadata(dir.path());
  ASSERT_TRUE(m.has_value()) << m.error().What();
  EXPECT_EQ(m->status, "ready");
  EXPECT_EQ(m->supervisor_pid, 0);
  EXPECT_EQ(m->acquired_at, At("2025-03-01T08:15:30Z"));

  // The first text is no JSON at all; the second parses but has a string where a number belongs.
  // Both must be reported as decode errors that name the file.
  for (std::string bad : {"{not json", R"({"child_pid":"7"})"}) {
    ASSERT_TRUE(utils::WriteFile(dir / kInstanceHeartbeatFile, bad));
    auto h = ReadInstanceHeartbeat(dir.path());
    ASSERT_FALSE(h.has_value()) << bad;
    EXPECT_EQ(h.error().What().rfind("decode " + (dir / kInstanceHeartbeatFile).string() + ": ", 0), 0u)
        << h.error().What();
  }
}

TEST(InstanceFilesTest, ChildMarksReadyAndStopping) {
  testsupport::TempDir dir;
  EXPECT_FALSE(MarkInstanceReady(dir.path(), 5).has_value());  // nothing to update
  EXPECT_FALSE(std::filesystem::exists(dir / kInstanceMetaFile));

  InstanceMetadata m{12, 34, "/x", kStatusStarting, At("2025-03-01T08:00:00Z"), At("2025-03-01T08:00:00Z")};
  ASSERT_TRUE(WriteInstanceJson(dir / kInstanceMetaFile, ToJson(m)));
  // The steps build on one another in the same file. A pid of 0 keeps the child on record: the
  // first step stores 40, the second passes 0 and leaves 40, the third replaces it with 41.
  struct Step {
    bool ready;
    int64_t pid;
    std::string status;
    int64_t child;
  } steps[] = {{true, 40, "ready", 40}, {false, 0, "stopping", 40}, {false, 41, "stopping", 41}};
  for (const auto& s : steps) {
    auto r = s.ready ? MarkInstanceReady(dir.path(), s.pid) : MarkInstanceStopping(dir.path(), s.pid);
    ASSERT_TRUE(r.has_value());
    auto got = ReadInstanceMetadata(dir.path());
    EXPECT_EQ(got->status, s.status);
    EXPECT_EQ(got->child_pid, s.child);
    EXPECT_EQ(got->supervisor_pid, 12);
    EXPECT_EQ(got->acquired_at, m.acquired_at);
    // The starting time is a fixed one in the past, so any update stamped with the current clock
    // is later.
    EXPECT_GT(got->updated_at, m.updated_at);
  }
}

TEST(InstanceFilesTest, HolderHealth) {
  const utils::Time now = At("2025-03-01T08:10:00Z");
  // A heartbeat counts up to and including 6 s of age: 08:09:54 is healthy at 08:10:00, 08:09:53
  // is not. Starting since 08:07:59 makes 121 s, which is too long even with a heartbeat 1 s old.
  // Only the starting status is judged; ready and stopping give no verdict, however old their
  // times are.
  struct Case {
    std::string name, status, acquired;
    std::optional<InstanceHeartbeat> beat;
    HolderHealth want;
  } cases[] = {
      {"fresh heartbeat", "starting", "2025-03-01T08:09:00Z", InstanceHeartbeat{1, 2, At("2025-03-01T08:09:58Z")},
       HolderHealth::kHealthy},
      {"heartbeat exactly 6 s old", "starting", "2025-03-01T08:09:00Z",
       InstanceHeartbeat{1, 2, At("2025-03-01T08:09:54Z")}, HolderHealth::kHealthy},
      {"heartbeat 7 s old", "starting", "2025-03-01T08:09:00Z", InstanceHeartbeat{1, 2, At("2025-03-01T08:09:53Z")},
       HolderHealth::kUnhealthy},
      {"heartbeat of an earlier child", "starting", "2025-03-01T08:09:00Z",
       InstanceHeartbeat{1, 3, At("2025-03-01T08:09:59Z")}, HolderHealth::kUnhealthy},
      {"heartbeat of another supervisor", "starting", "2025-03-01T08:09:00Z",
       InstanceHeartbeat{9, 2, At("2025-03-01T08:09:59Z")}, HolderHealth::kUnhealthy},
      {"starting for 121 s", "starting", "2025-03-01T08:07:59Z", InstanceHeartbeat{1, 2, At("2025-03-01T08:09:59Z")},
       HolderHealth::kUnhealthy},
      {"no heartbeat", "starting", "2025-03-01T08:09:00Z", std::nullopt, HolderHealth::kNoVerdict},
      {"ready", "ready", "2025-03-01T07:00:00Z", std::nullopt, HolderHealth::kNoVerdict},
      {"stopping", "stopping", "2025-03-01T07:00:00Z", InstanceHeartbeat{1, 2, At("2025-03-01T07:00:00Z")},
       HolderHealth::kNoVerdict},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    // Without a beat the file is absent, which gives no verdict and is not the same as an
    // unhealthy holder.
    if (c.beat) {
      ASSERT_TRUE(WriteInstanceJson(dir / kInstanceHeartbeatFile, ToJson(*c.beat)));
    }
    // Supervisor 1 and child 2 are the ids a heartbeat has to match; the cases with 1, 3 and 9, 2
    // each break one of them.
    InstanceMetadata m{1, 2, "/x", c.status, At(c.acquired), At(c.acquired)};
    EXPECT_EQ(JudgeHolderHealth(dir.path(), m, now), c.want) << c.name;
  }
}

}  // namespace
}  // namespace host
