/*
 * Runs real shells and scripts on a pseudo-terminal and checks what they print, what each state
 * answers, and what is left running after a close. In most tests a collector thread reads the
 * output while the test writes commands and waits for a text. The collector joins its thread when
 * destroyed, so the terminal has to end before the collector goes out of scope. The terminal
 * echoes what is typed, so several commands split a marker with quotes to make it appear whole
 * only in the output.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "support/temp_dir.h"
#include "terminal/output_collector.h"
#include "terminal/pty/pty.h"
#include "utils/fs.h"

namespace {

using namespace std::chrono_literals;
using termtest::OutputCollector;

// A zombie counts as gone: nothing reaps orphans in some containers.
bool Alive(int pid) {
  // The program name in this file stands in parentheses and may itself contain ")" or spaces, so
  // the last ")" is sought; the state letter is two characters on. In "42 (sh) Z" the ")" is at 6
  // and the state at 8.
  auto stat = utils::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
}

// Returns -1 when no digits follow the marker. The marker goes into the pattern unescaped, so it
// must hold no special characters.
int PidAfter(const std::string& text, const std::string& marker) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(marker + "([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

TEST(PTYTest, ShellRunsAndEchoes) {
  testsupport::TempDir dir;
  auto p = pty::NewPTY();
  ASSERT_TRUE(p->Start("/bin/sh", dir.path().string(), 80, 24).has_value());
  OutputCollector out([&] { return p->Read(); });
  ASSERT_TRUE(p->Write("echo \"in:$(pwd)\"\n").has_value());
  // The echoed command shows "in:$(pwd)" unexpanded, so the folder's path can come only from the
  // shell that ran in it.
  EXPECT_TRUE(out.WaitFor("in:" + dir.path().string())) << out.Text();
  // Large output still arrives in chunks no longer than one read.
  ASSERT_TRUE(p->Write("i=0; while [ $i -lt 400 ]; do echo 0123456789012345678901234567890123456789; i=$((i+1)); done; "
                       "echo END-OF''-LOOP\n")
                  .has_value());
  EXPECT_TRUE(out.WaitFor("END-OF-LOOP"));
  EXPECT_LE(out.MaxChunk(), pty::kReadChunk);
  ASSERT_TRUE(p->Close().has_value());
  EXPECT_TRUE(out.WaitEnded());
  EXPECT_EQ(out.End(), "EOF");
}

TEST(PTYTest, ResizeIsWhatTheShellSees) {
  auto p = pty::NewPTY();
  ASSERT_TRUE(p->Start("/bin/sh", "", 100, 30).has_value());
  OutputCollector out([&] { return p->Read(); });
  ASSERT_TRUE(p->Write("stty size\n").has_value());
  // `stty size` prints rows before columns, the reverse of the order Start and Resize take: 100 by
  // 30 reads "30 100".
  EXPECT_TRUE(out.WaitFor("30 100"));
  ASSERT_TRUE(p->Resize(132, 43).has_value());
  ASSERT_TRUE(p->Write("stty size\n").has_value());
  EXPECT_TRUE(out.WaitFor("43 132"));
  ASSERT_TRUE(p->Close().has_value());
}

TEST(PTYTest, StateErrors) {
  auto p = pty::NewPTY();
  EXPECT_EQ(p->Read().error().What(), "PTY 未启动");
  EXPECT_EQ(p->Write("x").error().What(), "PTY 未启动");
  EXPECT_EQ(p->Resize(1, 1).error().What(), "PTY 未启动");
  EXPECT_EQ(p->Wait().error().What(), "PTY 未启动");

  // A failed start leaves it new.
  auto failed = p->Start("/nonexistent/shell", "", 80, 24);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().What(), "fork/exec /nonexistent/shell: No such file or directory");
  auto bad_dir = p->Start("/bin/sh", "/nonexistent/dir", 80, 24);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_TRUE(bad_dir.error().What().starts_with("chdir /nonexistent/dir: ")) << bad_dir.error().What();

  // The same object starts after two failed attempts, which shows that they left it unstarted.
  ASSERT_TRUE(p->Start("/bin/sh", "", 80, 24).has_value());
  EXPECT_GT(p->Pid(), 0);
  EXPECT_EQ(p->Start("/bin/sh", "", 80, 24).error().What(), "PTY 已经启动");
  ASSERT_TRUE(p->Close().has_value());
  // A second Close succeeds and does nothing more.
  ASSERT_TRUE(p->Close().has_value());
  // After a close a read reports the end of output, as a finished shell would, while the other
  // calls name the closed state.
  EXPECT_TRUE(pty::IsEOF(p->Read().error()));
  EXPECT_EQ(p->Write("x").error().What(), "PTY 已关闭");
  EXPECT_EQ(p->Resize(1, 1).error().What(), "PTY 已关闭");
  EXPECT_EQ(p->Wait().error().What(), "PTY 已关闭");
  // Once started, it answers "already started" even after the close; only one closed before any
  // start says that it is closed.
  EXPECT_EQ(p->Start("/bin/sh", "", 80, 24).error().What(), "PTY 已经启动");

  auto closed_new = pty::NewPTY();
  ASSERT_TRUE(closed_new->Close().has_value());
  EXPECT_EQ(closed_new->Start("/bin/sh", "", 80, 24).error().What(), "PTY 已经关闭");
}

// A program that reads nothing fills the terminal's input; a write then
// fails at its deadline instead of holding the caller for ever.
TEST(PTYTest, WriteToAProgramThatStopsReadingEndsAtItsDeadline) {
  auto p = pty::NewPTY();
  ASSERT_TRUE(p->Start("/bin/sh", "", 80, 24).has_value());
  OutputCollector out([&] { return p->Read(); });
  // `exec` puts sleep in the shell's place, so nothing is left to read the input.
  ASSERT_TRUE(p->Write("echo RE''ADY; exec sleep 1000\n").has_value());
  ASSERT_TRUE(out.WaitFor("READY")) << out.Text();
  std::string flood;
  // Makes 20000 lines of 61 bytes, about 1.2 MB, far more than a terminal's input queue holds.
  for (int i = 0; i < 20000; ++i) flood.append(60, 'x').push_back('\n');
  const auto start = std::chrono::steady_clock::now();
  auto wrote = p->Write(flood, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().What(), "write pty: i/o timeout");
  // The bound sits a little under the 300ms deadline to allow for timer slack.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(p->Close().has_value());
}

TEST(PTYTest, ShellThatExitsEndsTheOutput) {
  auto p = pty::NewPTY();
  ASSERT_TRUE(p->Start("/bin/sh", "", 80, 24).has_value());
  OutputCollector out([&] { return p->Read(); });
  ASSERT_TRUE(p->Write("exit 3\n").has_value());
  EXPECT_TRUE(out.WaitEnded());
  EXPECT_EQ(out.End(), "EOF");
  // Wait succeeds although the shell left with status 3.
  EXPECT_TRUE(p->Wait().has_value());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->Close().has_value());
  // Nothing is left to wait for, so Close must not spend the grace period that a stubborn program
  // gets.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(PTYTest, CloseEndsEverythingTheShellStarted) {
  auto p = pty::NewPTY();
  ASSERT_TRUE(p->Start("/bin/sh", "", 80, 24).has_value());
  const int shell = p->Pid();
  OutputCollector out([&] { return p->Read(); });
  // A background job sits in a process group of its own.
  ASSERT_TRUE(p->Write("sleep 1000 & echo \"B\"\"G=$!:E\"\"ND\"\n").has_value());
  ASSERT_TRUE(out.WaitFor(":END")) << out.Text();
  const int job = PidAfter(out.Text(), "BG=");
  ASSERT_GT(job, 0) << out.Text();
  ASSERT_TRUE(Alive(job));
  ASSERT_TRUE(p->Close().has_value());
  // The shell must be gone when Close returns, but the job is given up to a second to disappear.
  EXPECT_FALSE(Alive(shell));
  for (int i = 0; i < 100 && Alive(job); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(job));
}

TEST(PTYTest, CloseKillsAProgramThatIgnoresTheHangUp) {
  testsupport::TempDir dir;
  const auto script = dir / "stubborn";
  // READY is printed after the trap is set, so once it is seen the hang-up is sure to be ignored.
  std::ofstream(script) << "#!/bin/sh\ntrap '' HUP\necho READY\nwhile :; do sleep 0.05; done\n";
  ::chmod(script.c_str(), 0755);
  auto p = pty::NewPTY();
  ASSERT_TRUE(p->Start(script.string(), "", 80, 24).has_value());
  const int pid = p->Pid();
  OutputCollector out([&] { return p->Read(); });
  ASSERT_TRUE(out.WaitFor("READY"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->Close().has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  // Close gives the program about 2s to leave by itself before killing it; the lower bound shows
  // that this wait was kept.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  EXPECT_FALSE(Alive(pid));
}

}  // namespace
