// Starting a thread fails when the system has none left to give. The
// failure comes back as an error for the caller to answer or log, never as
// an exception that, escaping a thread's top, would end the process.
#pragma once

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/error.h"

namespace utils {

// Runs first on every thread these helpers start. Tests set it to delay new
// threads and so widen the window in which their owner may already be gone;
// null in the program.
using ThreadStartHook = void (*)();
inline std::atomic<ThreadStartHook>& ThreadStartHookSlot() {
  static std::atomic<ThreadStartHook> hook{nullptr};
  return hook;
}
inline void SetThreadStartHook(ThreadStartHook hook) { ThreadStartHookSlot().store(hook); }

template <class F>
Result<std::thread> StartThread(F&& body) {
  try {
    return std::thread([body = std::forward<F>(body)]() mutable {
      if (auto hook = ThreadStartHookSlot().load()) hook();
      body();
    });
  } catch (const std::system_error& e) {
    return Fail(std::string("cannot start a thread: ") + e.what());
  }
}

// The same for a thread nobody joins.
template <class F>
Result<void> StartDetached(F&& body) {
  auto t = StartThread(std::forward<F>(body));
  if (!t) return std::unexpected(t.error());
  t->detach();
  return {};
}

}  // namespace utils
