// Starting a thread fails when the system has none left to give. The
// failure comes back as an error for the caller to answer or log, never as
// an exception that, escaping a thread's top, would end the process.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/error.h"

namespace utils {

template <class F>
Result<std::thread> StartThread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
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
