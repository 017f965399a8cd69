#include "utils/memory.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>

#include "utils/log.h"
#include "utils/thread_start.h"

// Read by jemalloc when the program is linked to it (unused otherwise). Four
// arenas took the report road as fast as one per core did, and hold less
// when idle; a per-core arena is disabled (with a warning on the terminal)
// whenever the program runs on fewer cores than the machine has. Blocks of
// 8 MB and more stay in those arenas: jemalloc's own arena for them gives
// every freed page back at once, so each large message faulted its pages in
// anew, which cost a burst of them more than half its CPU time. The trimmer
// gives them back instead, once the frees pause.
extern "C" {
// NOLINTNEXTLINE(readability-identifier-naming): jemalloc's name
[[gnu::visibility("default")]] const char* malloc_conf = "narenas:4,oversize_threshold:0";
// NOLINTNEXTLINE(readability-identifier-naming): jemalloc's name
[[gnu::weak]] int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
}

namespace utils {
namespace {

using Clock = std::chrono::steady_clock;

// glibc's arenas when jemalloc is not linked (the sanitizer builds).
constexpr int kArenas = 2;
constexpr auto kSettle = std::chrono::milliseconds(250);
constexpr auto kAtLeastEvery = std::chrono::seconds(1);

struct Trimmer {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool wanted = false;
  Clock::time_point first{};  // of the requests since the last trim
  Clock::time_point last{};

  void Loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return wanted; });
      // Wait for the frees to settle, but not for ever.
      while (Clock::now() - last < kSettle && Clock::now() - first < kAtLeastEvery)
        cv.wait_until(lock, std::min(last + kSettle, first + kAtLeastEvery));
      wanted = false;
      lock.unlock();
      ReturnFreeHeap();
      lock.lock();
    }
  }
};

// Never destroyed: its thread runs until the process ends.
Trimmer& TheTrimmer() {
  static Trimmer* t = new Trimmer;
  return *t;
}

}  // namespace

void ConfigureMalloc() {
  // The user's own setting, when there is one, is glibc's to apply.
  if (!mallctl && !std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kArenas);
}

void ReturnFreeHeap() {
  if (mallctl) {
    // Every arena's unused pages, at once (4096 stands for all arenas).
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

void ReleaseFreedMemory() {
  Trimmer& t = TheTrimmer();
  std::lock_guard lock(t.mu);
  const auto now = Clock::now();
  if (!t.wanted) t.first = now;
  t.wanted = true;
  t.last = now;
  if (!t.started) {
    t.started = true;
    if (auto r = StartDetached("mem-trim", [&t] { t.Loop(); }); !r) {
      Logf("memory: freed heap is not given back: %v", r.error());
      return;
    }
  }
  t.cv.notify_one();
}

}  // namespace utils
