// A stored test document, without its final line breaks.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "utils/fs.h"

namespace modeltest {

inline std::string Fixture(const std::string& name) {
  auto text = utils::ReadFile(std::string(VELK_TEST_DATA) + "/documents/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  std::string s = text.value_or("");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace modeltest
