// Stub agent command lines for the runner and installer tests: a private
// home and a folder of stub programs first on PATH, each a link to
// tests/data/agents/stub_agent.sh that does what its ".mode" file says and
// logs its argv and standard input.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace agentstest {

class StubAgents {
 public:
  explicit StubAgents(std::initializer_list<const char*> names) {
    namespace fs = std::filesystem;
    fs::create_directories(bin());
    fs::create_directories(work());
    const std::string stub = std::string(VELK_TEST_DATA) + "/agents/stub_agent.sh";
    for (const char* n : names) fs::create_symlink(stub, bin() / n);
    // Installers must never reach the machine's own package tools.
    for (const char* n : {"apt-get", "sudo", "pkexec"}) {
      if (!fs::exists(bin() / n)) {
        fs::create_symlink(stub, bin() / n);
        Mode(n, "fail");
      }
    }
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
    ::setenv("STUB_DIR", dir().c_str(), 1);
  }
  ~StubAgents() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("STUB_DIR");
  }

  std::filesystem::path dir() const { return home_.path(); }
  std::filesystem::path bin() const { return home_.path() / "bin"; }
  std::filesystem::path work() const { return home_.path() / "work"; }
  std::filesystem::path home() const { return home_.path(); }

  void Mode(const std::string& name, const std::string& mode, const std::string& out = "") const {
    std::ofstream(dir() / (name + ".mode")) << mode;
    std::ofstream(dir() / (name + ".out")) << out;
    std::filesystem::remove(dir() / (name + ".err"));
    std::filesystem::remove(dir() / (name + ".status"));
  }
  // What "fail" and "stall" write to standard error, and the status "fail"
  // exits with; set after Mode.
  void Stderr(const std::string& name, const std::string& text) const {
    std::ofstream(dir() / (name + ".err")) << text;
  }
  void ExitStatus(const std::string& name, int status) const { std::ofstream(dir() / (name + ".status")) << status; }
  void Version(const std::string& name, const std::string& version) const {
    std::ofstream(dir() / (name + ".version")) << version << "\n";
  }
  std::string Log(const std::string& name) const { return ReadFile(dir() / (name + ".log")); }
  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The pid a stub writes to `file` as it starts: 0 unless the whole line
  // comes within the time, as the shell creates the file before writing it.
  int WaitPid(const std::string& file, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::string text;
    testsupport::Eventually([&] { return (text = ReadFile(dir() / file)).ends_with('\n'); }, limit);
    return text.ends_with('\n') ? std::atoi(text.c_str()) : 0;
  }
  // How often `name` has been started.
  int Starts(const std::string& name) const {
    const std::string log = Log(name);
    int n = 0;
    for (size_t at = log.find("ARGV"); at != std::string::npos; at = log.find("ARGV", at + 4)) ++n;
    return n;
  }
  // Whether `name` has been started `count` times in all within the time.
  bool WaitStarted(const std::string& name, int count,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return testsupport::Eventually([&] { return Starts(name) >= count; }, limit);
  }
  // A login file for the agents that check one.
  void LoggedIn() const {
    namespace fs = std::filesystem;
    for (auto [folder, file] : {std::pair{".claude", "settings.json"}, std::pair{".gemini", "oauth_creds.json"},
                                std::pair{".qwen", "oauth_creds.json"}}) {
      fs::create_directories(home() / folder);
      std::ofstream(home() / folder / file) << "{}";
    }
  }

 private:
  testsupport::ConfigHome home_;
  std::string old_path_;
};

}  // namespace agentstest
