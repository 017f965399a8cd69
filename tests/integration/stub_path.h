// Stub agent command lines (tests/data/agents/stub_agent.sh) first on the
// program's PATH, as the user's machine would have the real ones; the
// machine's own package tools are always stubbed to fail.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "support/temp_dir.h"

namespace integration {

class StubPath {
 public:
  explicit StubPath(std::initializer_list<const char*> names) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path() / "bin");
    const std::string stub = std::string(VELK_TEST_DATA) + "/agents/stub_agent.sh";
    for (const char* n : names) fs::create_symlink(stub, dir_.path() / "bin" / n);
    for (const char* n : {"apt-get", "sudo", "pkexec"}) {
      fs::create_symlink(stub, dir_.path() / "bin" / n);
      Mode(n, "fail");
    }
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + old_path_).c_str(), 1);
    ::setenv("STUB_DIR", dir_.path().c_str(), 1);
  }
  ~StubPath() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("STUB_DIR");
  }
  void Mode(const std::string& name, const std::string& mode, const std::string& out = "") {
    std::ofstream(dir_.path() / (name + ".mode")) << mode;
    std::ofstream(dir_.path() / (name + ".out")) << out;
  }

 private:
  testsupport::TempDir dir_;
  std::string old_path_;
};

}  // namespace integration
