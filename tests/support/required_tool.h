// For tests that need a tool a developer's machine may lack (node, npm, a
// package from the registry): skipped there, failed under CI (CI=true), so
// a green CI run always ran them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace testsupport {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace testsupport

// Ends the test: a failure under CI, a skip elsewhere.
#define VELK_SKIP_OR_FAIL_IN_CI(why)                                   \
  do {                                                                 \
    if (::testsupport::InCI()) FAIL() << "needed under CI: " << (why); \
    GTEST_SKIP() << (why);                                             \
  } while (0)
