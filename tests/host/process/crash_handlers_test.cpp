#include "host/process/crash_handlers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include "host/process/supervisor.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace host {
namespace {

// Each case crashes a forked child in its own way; the parent then reads
// what the child left in crash.log.
struct Case {
  const char* name;
  void (*crash)();
  int signal = 0;  // 0: the child exits with code 1
  const char* message;
};

void NullWriteOnAThread() {
  std::thread([] {
    volatile int* p = nullptr;
    *p = 1;
  }).join();
}
[[gnu::noinline]] int Recurse(int depth) {
  if (depth < 0) return 0;  // never: keeps the compiler from calling it endless
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[0];
}
void OverflowOnAThread() {
  std::thread([] { (void)Recurse(0); }).join();
}
void Abort() { std::abort(); }
void RaiseBus() { std::raise(SIGBUS); }
void ThrowOnAThread() {
  std::thread([] { throw std::runtime_error("index out of range"); }).join();
}

TEST(CrashHandlersDeathTest, UncaughtCrashesAreRecordedInTheCrashLog) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers take the faults and the signal handlers this test checks.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  const Case cases[] = {
      {"fault on a thread", NullWriteOnAThread, SIGSEGV, "signal SIGSEGV: segmentation violation"},
      {"stack overflow on a thread", OverflowOnAThread, SIGSEGV, "signal SIGSEGV: segmentation violation"},
      {"abort", Abort, SIGABRT, "signal SIGABRT: abort"},
      {"raised bus error", RaiseBus, SIGBUS, "signal SIGBUS: bus error"},
      {"exception escaping a thread", ThrowOnAThread, 0, "index out of range"},
  };
  // A supervised child leaves the restart to its supervisor.
  ::setenv(host::kChildEnvVar, "1", 1);
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    auto svc = NewCrashLogService(dir.path(), nullptr);
    auto run = [&] {
      InstallCrashHandlers(svc.get());
      c.crash();
    };
    if (c.signal)
      EXPECT_EXIT(run(), ::testing::KilledBySignal(c.signal), "PANIC DETECTED") << c.name;
    else
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "") << c.name;

    auto log = utils::ReadFile(svc->log_file_path());
    ASSERT_TRUE(log) << c.name;
    static const std::regex entry(
        R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] ([^\n]*)\nURL: app-panic\nUserAgent: desktop-client\n)"
        R"(Stack:\n((.+\n)+)-{32}\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*log, m, entry)) << c.name << ":\n" << *log;
    EXPECT_EQ(m[2], c.message) << c.name;
    EXPECT_NE(m[3].str().find("host_tests"), std::string::npos) << c.name << ": no frames of ours";
  }
  ::unsetenv(host::kChildEnvVar);
}

}  // namespace
}  // namespace host
