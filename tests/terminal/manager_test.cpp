/*
 * Checks the session manager against real shells: how creating, closing, sweeping and stopping
 * change the sessions it holds, how empty settings are filled in, and which shells and folders are
 * accepted. Sessions may end a little after the call that ends them, so those checks poll with a
 * time limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "terminal/session/manager.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;

using testsupport::ScopedEnv;

TEST(ManagerTest, CreatingASessionEndsTheOthers) {
  session::Manager m(session::DefaultManagerConfig());
  auto a = m.Create("a", "/bin/sh", "", 80, 24);
  auto b = m.Create("b", "/bin/sh", "", 80, 24);
  // Creating "b" ends "a" without waiting for it, hence the polling; the list already holds "b"
  // alone.
  EXPECT_TRUE(testsupport::Eventually([&] { return a->Status() == session::SessionStatus::kClosed; }, 3s));
  auto list = m.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "b");

  // The old session's removal must not take the new one under the same id.
  auto b2 = m.Create("b", "/bin/sh", "", 80, 24);
  EXPECT_TRUE(testsupport::Eventually([&] { return b->Status() == session::SessionStatus::kClosed; }, 3s));
  // Checked only once the old "b" is closed, when its late removal could have taken the new entry
  // with it.
  EXPECT_EQ(m.Get("b"), b2);

  EXPECT_EQ(m.Close("nope").error().What(), "session nope not found");
  ASSERT_TRUE(m.Close("b").has_value());
  EXPECT_EQ(m.Get("b"), nullptr);
  EXPECT_TRUE(m.List().empty());
}

TEST(ManagerTest, SettlesDefaults) {
  // Keeps the SHELL of the machine running the test from deciding the default shell.
  ScopedEnv shell("SHELL", nullptr);
  session::Manager zero(session::ManagerConfig{});
  const auto& s = zero.Settings();
  EXPECT_EQ(s.max_sessions, 100);
  EXPECT_EQ(s.session_timeout, 5min);
  EXPECT_EQ(s.default_buffer_size, 1 << 20);
  EXPECT_EQ(s.cleanup_interval, 30s);
  auto shells = zero.GetAvailableShells();
  EXPECT_EQ(s.default_shell, shells.empty() ? "/bin/sh" : shells.front());
  EXPECT_EQ(zero.GetDefaultShell(), s.default_shell);
  // An empty shell name falls back to the default.
  auto created = zero.Create("x", "", "", 0, 0);
  EXPECT_EQ(created->Shell(), s.default_shell);

  // The same manager now answers with the new value, so SHELL is looked up at the call and not
  // fixed at construction. CheckShell accepts it too.
  ScopedEnv custom("SHELL", "/opt/custom/shell");
  EXPECT_EQ(zero.GetDefaultShell(), "/opt/custom/shell");
  EXPECT_TRUE(zero.CheckShell("/opt/custom/shell").has_value());
}

TEST(ManagerTest, ShellsAndFoldersAClientMayAskFor) {
  testsupport::TempDir dir;
  const auto exe = dir / "myshell";
  const auto plain = dir / "notexec";
  std::ofstream(exe) << "#!/bin/sh\n";
  std::ofstream(plain) << "text\n";
  ::chmod(exe.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  const auto list = dir / "shells";
  // Of these lines only the script survives, trimmed and listed once: the comment, the blank line,
  // the file without execute permission, the missing path, the folder and the repeat are all
  // dropped.
  std::ofstream(list) << "# comment\n\n  " << exe.string() << "  \n"
                      << plain.string() << "\n/nonexistent/sh\n"
                      << dir.path().string() << "\n"
                      << exe.string() << "\n";
  EXPECT_EQ(session::ReadShellsFile(list), std::vector<std::string>{exe.string()});
  EXPECT_TRUE(session::ReadShellsFile(dir / "missing").empty());

  ScopedEnv shell("SHELL", "/bin/sh");
  session::Manager m(session::DefaultManagerConfig());
  EXPECT_TRUE(m.CheckShell("/bin/sh").has_value());
  // Being an executable file is not enough; the shell has to be among the available ones.
  auto refused = m.CheckShell("/usr/bin/env");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "shell \"/usr/bin/env\" is not one of the available shells");

  // An empty folder name is accepted, while a plain file is refused just as a missing path is.
  EXPECT_TRUE(session::CheckWorkingDir("").has_value());
  EXPECT_TRUE(session::CheckWorkingDir(dir.path().string()).has_value());
  EXPECT_FALSE(session::CheckWorkingDir(plain.string()).has_value());
  EXPECT_EQ(session::CheckWorkingDir("/nonexistent/dir").error().What(),
            "cwd \"/nonexistent/dir\" is not an existing folder");
}

TEST(ManagerTest, SweepClosesOnlyIdleDisconnectedSessions) {
  auto config = session::DefaultManagerConfig();
  config.cleanup_interval = 20ms;
  config.session_timeout = 1ms;
  session::Manager m(config);
  auto s = m.Create("active", "/bin/sh", "", 80, 24);
  ASSERT_TRUE(s->Start().has_value());
  // Leaves time for about five sweeps at 20ms, with the session far older than its 1ms timeout; it
  // must survive because it is active.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->Status(), session::SessionStatus::kActive);
  // Stop, unlike the sweep, closes active sessions as well and empties the list.
  m.Stop();
  EXPECT_EQ(s->Status(), session::SessionStatus::kClosed);
  EXPECT_TRUE(m.List().empty());
}

}  // namespace
