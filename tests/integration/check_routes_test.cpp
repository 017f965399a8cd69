#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "integration/program_fixture.h"

namespace integration {
namespace {

// Stub command lines first on the program's PATH, as the user's machine
// would have the real ones.
class StubPath {
 public:
  StubPath() {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path() / "bin");
    const std::string stub = std::string(VELK_TEST_DATA) + "/agents/stub_agent.sh";
    for (const char* n : {"claude", "node", "npm", "apt-get", "sudo", "pkexec"})
      fs::create_symlink(stub, dir_.path() / "bin" / n);
    Mode("claude", "version", "2.1.0 (Claude Code)\n");
    Mode("node", "version", "v20.11.0\n");
    Mode("npm", "ok", "");
    for (const char* n : {"apt-get", "sudo", "pkexec"}) Mode(n, "fail", "");
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + old_path_).c_str(), 1);
    ::setenv("STUB_DIR", dir_.path().c_str(), 1);
  }
  ~StubPath() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("STUB_DIR");
  }
  void Mode(const std::string& name, const std::string& mode, const std::string& out) {
    std::ofstream(dir_.path() / (name + ".mode")) << mode;
    std::ofstream(dir_.path() / (name + ".out")) << out;
  }

 private:
  testsupport::TempDir dir_;
  std::string old_path_;
};

TEST_F(ProgramTest, CheckRoutesReportAndInstallThroughTheRunningProgram) {
  StubPath stubs;
  Start();
  auto status = Post("/api/v1/checks/status", R"({"name":"Claude"})");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(utils::ParseJson(status.body).value(),
            utils::ParseJson(R"json({"success":true,"data":{"installed":true,"version":"2.1.0 (Claude Code)"}})json").value());
  EXPECT_EQ(Post("/api/v1/checks/status", R"({"name":"claude"})", false).status, 401);

  auto install = Post("/api/v1/checks/install", R"({"name":"claude"})");
  EXPECT_EQ(install.status, 200);
  auto body = utils::ParseJson(install.body);
  ASSERT_TRUE(body) << install.body;
  EXPECT_EQ((*body)["success"], true) << install.body;
  EXPECT_EQ((*body)["version"], "2.1.0 (Claude Code)");

  auto verify = Post("/api/v1/checks/verify", R"({"command":"node"})");
  EXPECT_NE(verify.body.find(R"("installed":true)"), std::string::npos) << verify.body;
}

}  // namespace
}  // namespace integration
