/*
 * Checks which targets may be handed to the desktop's opener and how they get there. A target is
 * first judged by its text alone; an accepted one is then passed to xdg-open, found through PATH,
 * as a single argument. The fixture swaps PATH for a folder with a recording script, so nothing is
 * really opened and the tests can read what was received.
 */
#include "host/process/default_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/settings/system_service.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

namespace fs = std::filesystem;

TEST(DefaultOpener, AcceptsOnlyAbsolutePathsAndWebAddresses) {
  const char* allowed[] = {
      "/home/user/report.pdf",
      "/tmp/a b&c'd\"e;$(f)",
      "http://example.com",
      "HTTPS://example.com/x?y=1#z",
      "http://127.0.0.1:6868/?file=notes.md",
  };
  // Quotes, blanks and "$(" are fine in a path, and the scheme may be in capitals.
  for (const char* t : allowed) EXPECT_TRUE(host::CheckOpenTarget(t)) << t;

  // A web address needs a host and may hold no blank, and a line break is refused even in a path,
  // where a blank is allowed.
  const char* refused[] = {
      "",
      "relative/file.txt",
      "-h",
      "--manual",
      "~/file",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "velkhub://token/abc",
      "smb://host/share",
      "http://",
      "http:///path",
      "https://example.com/a b",
      "/tmp/a\nb",
      "https://example.com/\x1b",
  };
  for (const char* t : refused) {
    auto r = host::CheckOpenTarget(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().Kind(), utils::ErrorKind::kInvalid) << t;
  }
  // The same path passes CheckOpenTarget above, so OpenURL is the narrower of the two.
  EXPECT_FALSE(host::OpenURL("/home/user/report.pdf"));
}

// Puts a recording stand-in for xdg-open first on PATH.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    fs::path script = dir_ / "xdg-open";
    // The script writes to a temporary name and renames it, so a reader of xdg-open.out never sees
    // half an answer.
    ASSERT_TRUE(utils::WriteFile(script,
                                 "#!/bin/sh\n"
                                 "{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > \"$0.tmp\"\n"
                                 "mv \"$0.tmp\" \"$0.out\"\n",
                                 0755));
    setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // "<argc>\n<first argument>" as the stand-in saw them.
  std::optional<std::string> Seen(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    // The opener runs as a separate process, so its file is polled for. The do loop looks at least
    // once, whatever the wait.
    auto until = std::chrono::steady_clock::now() + wait;
    do {
      if (auto r = utils::ReadFile(dir_ / "xdg-open.out")) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  testsupport::TempDir dir_;
  std::string old_path_;
};

TEST_F(FakeOpener, PassesTheTargetAsOneArgumentWithoutAShell) {
  host::SystemService system(nullptr);
  // A shell would split this at the semicolon and create "pwned"; passed directly, it stays one
  // argument.
  const std::string target = "/tmp/a b&c'd\"e;touch " + (dir_ / "pwned").string();
  ASSERT_TRUE(system.OpenPath(target));
  EXPECT_EQ(Seen(), "1\n" + target);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(FakeOpener, RefusedTargetStartsNothing) {
  host::SystemService system(nullptr);
  auto r = system.OpenPath("--help");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("failed to open path '--help': ")) << r.error().What();
  // Proving that nothing started takes the full wait, hence a shorter one than the default.
  EXPECT_EQ(Seen(std::chrono::milliseconds(300)), std::nullopt);
}

TEST(DefaultOpener, MissingOpenerIsAnError) {
  testsupport::TempDir empty;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", empty.path().c_str(), 1);
  host::SystemService system(nullptr);
  auto r = system.OpenPath("/tmp/x");
  // PATH is restored before the first ASSERT, which would return early and leave later tests
  // without it.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("failed to open path '/tmp/x': ")) << r.error().What();
}

}  // namespace
