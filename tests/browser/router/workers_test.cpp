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
#include <map>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"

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
      if (w.Approval(
              "c1", [] {}, [&] { ++refused; }))
        code = 13;
      if (w.Blocking(
              "c1", [] {}, [&] { ++refused; }))
        code = 14;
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
    w.Serial("k" + std::to_string(kKeys), [&] { ++go; });
  }
  w.WaitIdle();
  EXPECT_LE(w.ThreadCount(), 6u);  // three, plus stand-ins for waits
  EXPECT_EQ(go.load(), kJobs);
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_EQ(seen[k].size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[k][i], i);
  }
}

// Jobs that wait until the test lets one of their client's go.
class HeldJobs {
 public:
  std::function<void()> Job(const std::string& client) {
    return [this, client] {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_ || released_[client] > 0; });
      if (!open_) --released_[client];
      ++done_;
    };
  }
  // Lets every job go, now and later.
  void OpenAll() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Release(const std::string& client, int n = 1) {
    {
      std::lock_guard lock(mu_);
      released_[client] += n;
    }
    cv_.notify_all();
  }
  int Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> released_;
  bool open_ = false;
  int done_ = 0;
};

// The waiting pools are split evenly between the clients that use them, at
// their production sizes: four busy clients hold a quarter each, and a fifth
// starts its fifth at once (past the pool's size, as nobody's job can be
// taken back); as the busy clients' jobs end they fall to a fifth each, and
// a thread that comes free goes to the client furthest below its share.
TEST(RouterWorkersTest, PoolSharesFollowTheNumberOfBusyClients) {
  browser::Workers w;
  struct Pool {
    const char* name;
    size_t threads;
    bool (browser::Workers::*submit)(const std::string&, std::function<void()>, browser::Workers::Refused);
    size_t (browser::Workers::*running)(const std::string&);
  };
  const Pool pools[] = {
      {"blocking", 32, &browser::Workers::Blocking, &browser::Workers::BlockingRunning},
      {"approval", 64, &browser::Workers::Approval, &browser::Workers::ApprovalRunning},
  };
  const std::vector<std::string> busy = {"b1", "b2", "b3", "b4"};
  for (const auto& pool : pools) {
    SCOPED_TRACE(pool.name);
    HeldJobs held;
    struct Drain {  // a failed check must not leave jobs waiting on `held`
      HeldJobs& held;
      browser::Workers& w;
      ~Drain() {
        held.OpenAll();
        w.WaitIdle();
      }
    } drain{held, w};
    auto running = [&](const std::string& c) { return (w.*pool.running)(c); };
    auto all_at = [&](const std::vector<std::string>& clients, size_t n) {
      return testsupport::Eventually(
          [&] { return std::all_of(clients.begin(), clients.end(), [&](const auto& c) { return running(c) == n; }); });
    };
    int submitted = 0;
    // Taking turns, as clients that are all busy at once do.
    for (int i = 0; i < 30; ++i)
      for (const auto& c : busy) {
        ASSERT_TRUE((w.*pool.submit)(c, held.Job(c), nullptr));
        ++submitted;
      }
    ASSERT_TRUE(all_at(busy, pool.threads / 4));

    for (int i = 0; i < 30; ++i, ++submitted) ASSERT_TRUE((w.*pool.submit)("quiet", held.Job("quiet"), nullptr));
    EXPECT_TRUE(all_at({"quiet"}, pool.threads / 5));
    EXPECT_TRUE(all_at(busy, pool.threads / 4)) << "a running job was given up";

    // Each busy client lets go of what it holds past a fifth: no job of its
    // own takes the place, and the fifth keeps its share.
    for (const auto& c : busy) held.Release(c, static_cast<int>(pool.threads / 4 - pool.threads / 5));
    EXPECT_TRUE(all_at(busy, pool.threads / 5));
    EXPECT_TRUE(all_at({"quiet"}, pool.threads / 5));
    // A thread that comes free goes to the client furthest below its share.
    held.Release("quiet");
    EXPECT_TRUE(all_at({"quiet"}, pool.threads / 5));
    held.Release("b1");
    EXPECT_TRUE(all_at(busy, pool.threads / 5));

    for (const auto& c : busy) held.Release(c, 30);
    held.Release("quiet", 30);
    w.WaitIdle();
    EXPECT_EQ(held.Done(), submitted);
    EXPECT_EQ(running("b1"), 0u);
  }
}

}  // namespace
