/*
 * Runs real child processes through Start and checks what comes back: exit status, error text,
 * environment, process group, signals and lifetime. Sh wraps a script in a Command for /bin/sh,
 * and RunToEnd starts one and waits for it; tests that need the live process call Start
 * themselves, signal the child and then Wait. Several scripts look into /proc/$$/fd, so they need
 * Linux. The last test closes streams of the test process itself and restores them before it
 * checks anything.
 */
#include "utils/cmdutil/command.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"
#include "utils/cmdutil/stdio.h"
#include "utils/fs.h"

namespace cmdutil {
namespace {

Command Sh(const std::string& script, std::vector<std::string> args = {}) {
  Command c;
  c.path = "/bin/sh";
  // The word after the script becomes $0, so the caller's args begin at $1 and "$@" holds exactly
  // those.
  c.args = {"-c", script, "sh"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

ExitStatus RunToEnd(const Command& c) {
  auto p = Start(c);
  // The streamed text is evaluated only when the expectation fails, so error() is not touched
  // after a good start.
  EXPECT_TRUE(p.has_value()) << p.error().What();
  if (!p) return {};
  auto st = p->Wait();
  EXPECT_TRUE(st.has_value());
  return st.value_or(ExitStatus{});
}

TEST(CommandTest, ExitStatusAndItsText) {
  struct Case {
    std::string script;
    // A child ended by a signal reports code -1 and the signal number; one that exits by itself
    // reports signal 0.
    int code, signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 78", 78, 0, "exit status 78"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    ExitStatus st = RunToEnd(Sh(c.script));
    EXPECT_EQ(st.code, c.code) << c.script;
    EXPECT_EQ(st.signal, c.signal) << c.script;
    EXPECT_EQ(st.Text(), c.text) << c.script;
  }
}

TEST(CommandTest, ArgumentsArriveVerbatimWithoutAShell) {
  testsupport::TempDir dir;
  std::string out = (dir / "args").string();
  std::string marker = (dir / "pwned").string();
  ExitStatus st =
      RunToEnd(Sh("printf '%s|' \"$@\" > \"$1\"", {out, "a b", "$(touch " + marker + ")", "velkhub://x;y", ""}));
  ASSERT_EQ(st.code, 0);
  // printf repeats its format for each argument, so the closing "||" is the bar after the fourth
  // argument and the bar of the empty fifth one.
  EXPECT_EQ(*utils::ReadFile(out), out + "|a b|$(touch " + marker + ")|velkhub://x;y||");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CommandTest, EnvironmentWorkingFolderAndNullStreams) {
  testsupport::TempDir dir;
  Command c =
      Sh("printf '%s %s %s' \"$VELK_X\" \"$(pwd)\" \"$(readlink /proc/$$/fd/1)\" > out; "
         "readlink /proc/$$/fd/0 >> out");
  // readlink is a separate program looked up through PATH, so PATH is listed too.
  c.env = std::vector<std::string>{"VELK_X=1", "PATH=/usr/bin:/bin"};
  c.dir = dir.path().string();
  ASSERT_EQ(RunToEnd(c).code, 0);
  // $$ stays the pid of the script's shell inside $(...), so both links are the streams the shell
  // was started with. printf adds no newline, hence the two paths run together.
  EXPECT_EQ(*utils::ReadFile(dir / "out"), "1 " + dir.path().string() + " /dev/null/dev/null\n");
}

TEST(CommandTest, StartFailuresAreErrors) {
  // A bare name that no search finds, a missing path, and a file that exists but is not
  // executable.
  for (std::string path : {"velk-no-such-program-xyz", "/nonexistent/prog", "/etc/passwd"}) {
    Command c;
    c.path = path;
    auto p = Start(c);
    ASSERT_FALSE(p.has_value()) << path;
    EXPECT_NE(p.error().What().find(path), std::string::npos) << p.error().What();
  }
  Command c = Sh("true");
  c.dir = "/nonexistent-velk-dir";
  auto p = Start(c);
  ASSERT_FALSE(p.has_value());
  // The shell itself exists; the missing working folder causes the error, yet the text names the
  // program.
  EXPECT_EQ(p.error().What(), "fork/exec /bin/sh: no such file or directory");
}

TEST(CommandTest, ChildGetsItsOwnGroupOrSession) {
  for (Grouping g : {Grouping::kNewProcessGroup, Grouping::kNewSession}) {
    Command c = Sh("sleep 5");
    c.grouping = g;
    auto p = Start(c);
    ASSERT_TRUE(p.has_value());
    // Read straight after Start, so the group must already be set when Start returns. A session
    // leader also leads its group, so this holds for both groupings.
    EXPECT_EQ(::getpgid(p->pid()), p->pid());
    EXPECT_NE(::getpgid(p->pid()), ::getpgrp());
    if (g == Grouping::kNewSession)
      EXPECT_EQ(::getsid(p->pid()), p->pid());
    else
      EXPECT_EQ(::getsid(p->pid()), ::getsid(0));
    ::kill(p->pid(), SIGKILL);
    p->Wait();
  }
}

TEST(CommandTest, OurBlockedSignalsAndOpenFilesDoNotLeak) {
  testsupport::TempDir dir;
  int leaked = ::open((dir / "f").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A signal mask is inherited through fork and exec, so the child would ignore SIGTERM unless
  // Start resets the mask.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  // An inherited descriptor makes the script exit with 9, which leaves the signal at 0 and fails
  // the last check.
  auto p = Start(Sh("[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && exit 9; sleep 5"));
  // Restored before any assertion can leave the test, so later tests do not run with SIGTERM
  // blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(p.has_value());
  // Gives the script time to look for the descriptor; an earlier SIGTERM would end it before it
  // could report a leak.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(p->pid(), SIGTERM);
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGTERM) << st->Text();
}

TEST(CommandTest, ParentDeathFollowsTheStartingThread) {
  for (ParentDeath pd : {ParentDeath::kKill, ParentDeath::kSurvive}) {
    Process proc;
    // The starting thread ends while the test process lives on, which tells the two apart as the
    // cause of the child's death.
    std::thread t([&] {
      Command c = Sh("sleep 5");
      c.parent_death = pd;
      auto p = Start(c);
      // A failed ASSERT returns from the lambda only, so the pid is checked again after the join.
      ASSERT_TRUE(p.has_value());
      proc = *p;
    });
    t.join();
    ASSERT_GT(proc.pid(), 0);
    if (pd == ParentDeath::kSurvive) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(::kill(proc.pid(), 0), 0);
      ::kill(proc.pid(), SIGKILL);
    }
    auto st = proc.Wait();
    ASSERT_TRUE(st.has_value());
    // With kKill the test sends no signal itself; a child that survived would finish its sleep and
    // report signal 0.
    EXPECT_EQ(st->signal, SIGKILL);
  }
}

TEST(CommandTest, AwaitExitLeavesTheChildToReap) {
  auto p = Start(Sh("exit 4"));
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->AwaitExit().has_value());
  EXPECT_EQ(::kill(p->pid(), 0), 0);  // still a zombie of ours
  EXPECT_EQ(p->Wait()->code, 4);
}

// A child nobody waits for leaves no zombie once it ends.
TEST(CommandTest, AChildReapedInBackgroundLeavesNoZombie) {
  auto p = Start(Sh("exec sleep 0.2"));
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->ReapInBackground().has_value());
  EXPECT_EQ(::kill(p->pid(), 0), 0);  // still running, not yet reaped
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Signal 0 also reaches a zombie, so the loop ends early only once the child has been reaped.
  while (::kill(p->pid(), 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(p->pid(), 0), 0) << "left a zombie";
}

TEST(StdioTest, InheritsOnlyUsableStreams) {
  int saved_in = ::dup(STDIN_FILENO), saved_out = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  Command c;
  c.stdin_fd = 7;  // a stream that fails the test is left as it was
  // Kept in a variable because stdout is closed here, and a failure message could not be printed
  // until it is restored.
  bool in_usable = StdioUsable(STDIN_FILENO);
  InheritStdio(c);
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);

  EXPECT_FALSE(in_usable);
  EXPECT_EQ(c.stdin_fd, 7);
  EXPECT_EQ(c.stdout_fd, -1);
  EXPECT_EQ(c.stderr_fd, STDERR_FILENO);
  EXPECT_TRUE(StdioUsable(STDIN_FILENO));
}

}  // namespace
}  // namespace cmdutil
