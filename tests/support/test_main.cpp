#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // Tests must never write into the real user folders.
  setenv("XDG_CONFIG_HOME", "/nonexistent-velk-test-config", 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
