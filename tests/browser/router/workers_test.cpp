#include "browser/router/workers.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

// With no thread to be had, nothing is lost and nothing hangs: ordered jobs
// run on the caller, a refused job answers through its callback, and the
// workers still shut down. Runs in a child process that may start no
// thread at all.
TEST(RouterWorkersTest, WithoutThreadsJobsAreRunOrRefusedAndShutDownEnds) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root ignores the process limit; a plain user doesn't.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(11);
    int code = 0;
    {
      browser::Workers w({.threads = 2, .blocking_threads = 2, .max_queued = 10, .lane_capacity = 4});
      std::vector<int> order;
      for (int i = 0; i < 10; ++i) w.Serial("c1", [&order, i] { order.push_back(i); });
      w.Flush("c1");
      if (order != std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) code = 12;
      int refused = 0;
      if (w.Go([] {}, [&] { ++refused; })) code = 13;
      if (w.Blocking("c1", [] {}, [&] { ++refused; })) code = 14;
      if (refused != 2) code = 15;
      w.WaitIdle();
    }  // the destructor must return
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Thousands of jobs over a few keys start no thread beyond the pool's few,
// and each key's jobs run in the order given.
TEST(RouterWorkersTest, ManyJobsKeepTheirOrderOnAFixedSetOfThreads) {
  browser::Workers w({.threads = 3, .blocking_threads = 2});
  constexpr int kKeys = 5, kJobs = 4000;
  std::vector<std::vector<int>> seen(kKeys);
  std::atomic<int> go{0};
  for (int i = 0; i < kJobs; ++i) {
    for (int k = 0; k < kKeys; ++k) w.Serial("k" + std::to_string(k), [&seen, k, i] { seen[k].push_back(i); });
    w.Go([&] { ++go; });
  }
  w.WaitIdle();
  EXPECT_LE(w.ThreadCount(), 6u);  // three, plus stand-ins for waits
  EXPECT_EQ(go.load(), kJobs);
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_EQ(seen[k].size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[k][i], i);
  }
}

// A client's long waits hold only its share of the blocking and approval
// workers: past it, its jobs wait in its own line, while another client's
// job still starts at once; the waiting ones run as the first ones end.
TEST(RouterWorkersTest, AClientHoldsAtMostItsShareOfTheWaitingPools) {
  browser::Workers w({.blocking_threads = 4, .approval_threads = 4, .blocking_share = 2, .approval_share = 2});
  using Submit = bool (browser::Workers::*)(const std::string&, std::function<void()>, browser::Workers::Refused);
  for (Submit submit : {&browser::Workers::Blocking, &browser::Workers::Approval}) {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int running = 0, most = 0, done = 0;
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE((w.*submit)("busy", [&] {
        std::unique_lock lock(mu);
        most = std::max(most, ++running);
        cv.wait(lock, [&] { return open; });
        --running;
        ++done;
      }, nullptr));
    std::promise<void> other;
    ASSERT_TRUE((w.*submit)("other", [&] { other.set_value(); }, nullptr));
    EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    {
      std::lock_guard lock(mu);
      EXPECT_LE(most, 2);
      open = true;
    }
    cv.notify_all();
    w.WaitIdle();
    EXPECT_EQ(done, 10);
  }
}

}  // namespace
