// Every thread the program starts comes from here. Each gets a short name,
// which `top -H`, gdb and perf show. Starting one fails when the system has
// none left to give; the failure comes back as an error for the caller to
// answer or log, never as an exception that, escaping a thread's top, would
// end the process.
//
// A detached thread may outlive every object main made: the service
// container is leaked at the end and the process ends with _Exit, so no
// service is destroyed under a thread still at work, and no static
// destructor runs. A detached thread must therefore hold only what it owns
// or what lives as long as the process: a shared_ptr to its state, a
// service of the leaked container, a static that is never destroyed. Never
// `this` or a reference to anything that can end sooner, such as a
// connection, a session or the caller's locals.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/error.h"

namespace utils {

// The system keeps this many bytes of a thread's name; a longer one is cut.
inline constexpr std::size_t kThreadNameBytes = 15;

// Runs first on every thread these helpers start. Tests set it to delay new
// threads and so widen the window in which their owner may already be gone;
// null in the program.
using ThreadStartHook = void (*)();
inline std::atomic<ThreadStartHook>& ThreadStartHookSlot() {
  static std::atomic<ThreadStartHook> hook{nullptr};
  return hook;
}
inline void SetThreadStartHook(ThreadStartHook hook) { ThreadStartHookSlot().store(hook); }

namespace thread_start {

inline void Begin(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.c_str());
  if (auto hook = ThreadStartHookSlot().load()) hook();
}

inline std::string CutName(std::string_view name) { return std::string(name.substr(0, kThreadNameBytes)); }

template <class Thread, class Entry>
Result<Thread> Start(std::string_view name, Entry&& entry) {
  try {
    return Thread(std::forward<Entry>(entry));
  } catch (const std::system_error& e) {
    return Fail("cannot start thread " + std::string(name) + ": " + e.code().message());
  }
}

}  // namespace thread_start

// A thread for the caller to join.
template <class F>
Result<std::thread> StartThread(std::string_view name, F&& body) {
  return thread_start::Start<std::thread>(name,
                                          [name = thread_start::CutName(name), body = std::forward<F>(body)]() mutable {
                                            thread_start::Begin(name);
                                            body();
                                          });
}

// A thread nobody joins: see the top of this file for what it may hold.
template <class F>
Result<void> StartDetached(std::string_view name, F&& body) {
  auto t = StartThread(name, std::forward<F>(body));
  if (!t) return std::unexpected(t.error());
  t->detach();
  return {};
}

// A thread whose body takes a std::stop_token; destroying the jthread asks
// it to stop and joins it.
template <class F>
Result<std::jthread> StartStoppable(std::string_view name, F&& body) {
  return thread_start::Start<std::jthread>(
      name, [name = thread_start::CutName(name), body = std::forward<F>(body)](std::stop_token stop) mutable {
        thread_start::Begin(name);
        body(std::move(stop));
      });
}

}  // namespace utils
