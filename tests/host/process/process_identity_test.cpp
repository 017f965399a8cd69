/*
 * Checks two things with real files and processes: whether two paths name the same executable, and
 * which executable a pid runs. The path table is built on one file and a symlink to it in a
 * temporary folder. The process test starts with itself, then follows one copied program through
 * running, deleted on disk, and killed but unreaped, so the order of its steps matters.
 */
#include "host/process/process_identity.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/cmdutil/command.h"
#include "utils/fs.h"

namespace host {
namespace {

namespace fs = std::filesystem;

TEST(ProcessIdentityTest, SamePathAfterLinksAndCleaning) {
  testsupport::TempDir dir;
  ASSERT_TRUE(utils::MakeDirs(dir / "bin"));
  ASSERT_TRUE(utils::WriteFile(dir / "bin" / "velk-agent", "x", 0755));
  fs::create_symlink(dir / "bin" / "velk-agent", dir / "link");
  const std::string real = (dir / "bin" / "velk-agent").string();
  struct Case {
    std::string other;
    bool same;
  } cases[] = {
      {real, true},
      {(dir / "link").string(), true},
      {(dir / "bin" / "." / ".." / "bin" / "velk-agent").string(), true},
      {dir.path().string() + "//bin///velk-agent", true},
      {(dir / "bin" / "VELK-AGENT").string(), false},  // names are case-sensitive here
      {(dir / "bin" / "other").string(), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameExecutablePath(real, c.other), c.same) << c.other;
}

TEST(ProcessIdentityTest, ImageOfARunningProcess) {
  auto self = ProcessExecutablePath(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(*self, fs::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(*ProcessMatchesExecutable(::getpid(), *self));
  EXPECT_FALSE(*ProcessMatchesExecutable(::getpid(), "/bin/sh"));

  // A program replaced on disk (an update) still reads as its path.
  testsupport::TempDir dir;
  fs::copy_file("/bin/sleep", dir / "velk-agent");
  cmdutil::Command c;
  c.path = (dir / "velk-agent").string();
  c.args = {"30"};
  auto proc = cmdutil::Start(c);
  ASSERT_TRUE(proc.has_value());
  fs::remove(dir / "velk-agent");
  // Linux adds " (deleted)" to the /proc exe link once the file is gone, so equality with the
  // plain path shows that this suffix is not passed on.
  EXPECT_EQ(ProcessExecutablePath(proc->pid()).value_or(""), c.path);

  ::kill(proc->pid(), SIGKILL);
  ASSERT_TRUE(proc->AwaitExit());
  for (pid_t pid : {proc->pid(), pid_t{0}}) {  // a zombie, and no process at all
    auto gone = ProcessMatchesExecutable(pid, c.path);
    ASSERT_FALSE(gone.has_value());
    // Only the zombie counts as kNotExist; pid 0 must fail with another kind.
    EXPECT_EQ(gone.error().Is(utils::ErrorKind::kNotExist), pid != 0) << gone.error().What();
  }
  proc->Wait();
}

}  // namespace
}  // namespace host
