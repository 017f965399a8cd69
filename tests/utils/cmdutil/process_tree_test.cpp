/*
 * Starts small shell trees, kills them through KillProcessTree and checks which processes end and
 * which live on. The scripts write the pids of their background children to the file given as $1,
 * and WaitForPids polls it so that the kill comes only after they have started. Those processes
 * are not children of the test, so Ended reads /proc instead of waiting for them.
 */
#include "utils/cmdutil/process_tree.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "utils/cmdutil/command.h"
#include "utils/fs.h"

namespace cmdutil {
namespace {

// Gone, or a zombie nobody has reaped yet.
bool Ended(pid_t pid) {
  auto stat = utils::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The name in parentheses may itself contain a ')', so the last one counts. In "12 (sleep) Z" it
  // is at index 9 and the state at 11.
  size_t close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

bool EventuallyEnded(pid_t pid) {
  // Signals take effect a little later, so this polls for about two seconds.
  for (int i = 0; i < 200; ++i) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<pid_t> WaitForPids(const std::filesystem::path& file, size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (auto text = utils::ReadFile(file)) {
      std::istringstream in(*text);
      std::vector<pid_t> pids;
      for (pid_t p; in >> p;) pids.push_back(p);
      if (pids.size() >= n) return pids;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Empty on timeout, after about five seconds; callers check the size before using an element.
  return {};
}

Process StartSh(const std::string& script, const std::string& arg) {
  Command c;
  c.path = "/bin/sh";
  c.args = {"-c", script, "sh", arg};
  auto p = Start(c);
  EXPECT_TRUE(p.has_value());
  return p.value_or(Process());
}

TEST(KillProcessTreeTest, EndsDescendantsAndOrphanedGroupMembers) {
  testsupport::TempDir dir;
  std::string pids = (dir / "pids").string();
  // A direct child, a grandchild that moved to its own session (found only
  // by the walk) and an orphan whose parent already left (found only by
  // the group).
  Process root = StartSh(
      "sleep 30 & echo $! >> \"$1\"; "
      "(setsid sleep 30 & echo $! >> \"$1\"; wait) & "
      "(sleep 30 & echo $! >> \"$1\") ; "
      "wait",
      pids);
  std::vector<pid_t> kids = WaitForPids(pids, 3);
  ASSERT_EQ(kids.size(), 3u);

  ASSERT_TRUE(KillProcessTree(root.pid()).has_value());
  auto st = root.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  for (pid_t k : kids) EXPECT_TRUE(EventuallyEnded(k)) << k;
}

TEST(KillProcessTreeTest, LeavesTheGroupAloneWhenTheTargetDoesNotLeadIt) {
  testsupport::TempDir dir;
  std::string pids = (dir / "pids").string();
  // Once the child dies, wait returns and the second sleep keeps the shell alive, so its survival
  // can be seen.
  Process root = StartSh("sleep 30 & echo $! > \"$1\"; wait; sleep 30", pids);
  std::vector<pid_t> kids = WaitForPids(pids, 1);
  ASSERT_EQ(kids.size(), 1u);

  // The child shares the shell's group without leading it; a kill sent to the group would take the
  // shell too.
  ASSERT_TRUE(KillProcessTree(kids[0]).has_value());
  EXPECT_TRUE(EventuallyEnded(kids[0]));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Ended(root.pid()));
  ::kill(root.pid(), SIGKILL);
  root.Wait();
}

TEST(KillProcessTreeTest, RefusalsAndMissingProcessesAreErrors) {
  Process gone = StartSh("exit 0", "");
  gone.Wait();
  // To kill(), 0 and negative numbers mean whole groups, so they must be refused, as must init and
  // the caller. The last pid has already been reaped.
  for (pid_t pid : {-5, 0, 1, ::getpid(), gone.pid()}) {
    auto r = KillProcessTree(pid);
    ASSERT_FALSE(r.has_value()) << pid;
    EXPECT_EQ(r.error().What().rfind("taskkill failed: ", 0), 0u) << r.error().What();
    EXPECT_NE(r.error().What().find(", output: "), std::string::npos) << r.error().What();
  }
  auto r = KillProcessTree(gone.pid());
  EXPECT_EQ(r.error().What(), "taskkill failed: kill " + std::to_string(gone.pid()) +
                                  ": no such process, output: process " + std::to_string(gone.pid()) + " not found");
  EXPECT_EQ(::kill(::getpid(), 0), 0);
}

}  // namespace
}  // namespace cmdutil
