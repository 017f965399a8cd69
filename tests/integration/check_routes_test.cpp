/*
 * Asks the running program for the status, installation and presence of command line tools, with
 * stubs in place of claude, node and npm.
 */
#include "integration/program_fixture.h"
#include "integration/stub_path.h"

namespace integration {
namespace {

TEST_F(ProgramTest, CheckRoutesReportAndInstallThroughTheRunningProgram) {
  StubPath stubs({"claude", "node", "npm"});
  stubs.Mode("claude", "version", "2.1.0 (Claude Code)\n");
  stubs.Mode("node", "version", "v20.11.0\n");
  Start();
  // "Claude" finds the stub set up as "claude", so the name's case does not matter here.
  auto status = Post("/api/v1/checks/status", R"({"name":"Claude"})");
  EXPECT_EQ(status.status, 200);
  // The stub prints its version with a newline and the answer has none; comparing parsed JSON
  // leaves key order and spacing out of it.
  EXPECT_EQ(utils::ParseJson(status.body).value(),
            utils::ParseJson(R"json({"success":true,"data":{"installed":true,"version":"2.1.0 (Claude Code)"}})json")
                .value());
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
