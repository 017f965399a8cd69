#include <sys/wait.h>

#include <cstdlib>

#include "integration/program_fixture.h"
#include "support/ws_test_client.h"
#include "utils/fs.h"

namespace integration {
namespace {

// A second start with a deep link hands it to the running instance and
// exits; the UI's sockets get it as "app:deeplink".
TEST_F(ProgramTest, DeepLinkOfASecondStartReachesTheUI) {
  Start();
  testsupport::WSTestClient ui;
  ASSERT_TRUE(ConnectUI(ui, plugin_token()));

  const std::string second = std::string(VELK_AGENT_PATH) + " velkhub://market/t/42 >/dev/null 2>&1";
  int status = std::system(("timeout 10 " + second).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto link = ui.ReceiveType("app:deeplink", std::chrono::seconds(5));
  ASSERT_TRUE(link) << ProgramLog();
  EXPECT_EQ(link->value("payload", ""), "velkhub://market/t/42");
}

int SecondStart(const std::string& link) {
  int status = std::system(("timeout 10 " + std::string(VELK_AGENT_PATH) + " " + link + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A web sign-in started from the program comes back as a second start
// with velkhub://token/<token>: the running instance takes the token once
// the cloud confirms it and tells the UI. The same link without a pending
// sign-in is refused.
TEST_F(ProgramTest, DeepLinkTokenSignsInOnlyAfterAWebSignIn) {
  // The desktop's opener is a stub that notes what it was asked to open.
  const std::filesystem::path bin = cfg().parent_path() / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path opened = cfg().parent_path() / "opened.txt";
  ASSERT_TRUE(utils::WriteFile(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >>'" + opened.string() + "'\n", 0755));
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{old_path};

  Start();
  testsupport::WSTestClient ui;
  ASSERT_TRUE(ConnectUI(ui, plugin_token()));
  const std::string token = cloud().IssueToken("user@example.com");

  EXPECT_EQ(SecondStart("velkhub://token/" + token), 0);
  auto refused = ui.ReceiveType("app:deeplink", std::chrono::seconds(10));
  ASSERT_TRUE(refused) << ProgramLog();
  EXPECT_EQ(refused->value("payload", ""), "velkhub://token/***") << "the UI saw a token nobody confirmed";
  EXPECT_FALSE(std::filesystem::exists(cfg() / "token.txt"));
  EXPECT_EQ(Send("POST", "/api/v1/category/List", "", token).body, "Unauthorized: Server not logged in\n");
  EXPECT_EQ(cloud().Count("/user/me"), 0u) << "a link nobody asked for reached the cloud";

  auto page = Send("POST", "/api/v1/auth/OpenOAuthLoginPage", R"({"provider":"google"})", plugin_token());
  ASSERT_EQ(page.body, "{\"success\":true}\n");
  // The stub's redirect makes the file before its echo fills it.
  ASSERT_TRUE(Eventually([&] { return utils::ReadFile(opened).value_or("").ends_with('\n'); }));
  EXPECT_EQ(utils::ReadFile(opened).value_or(""),
            "http://127.0.0.1:" + std::to_string(cloud().Port()) + "/login?provider=google\n");

  // Another local user can reach the hand-off route but can't read the
  // configuration folder: without the local token the link goes nowhere.
  for (const std::string& bearer : {std::string(), std::string(32, 'f')}) {
    auto foreign =
        Send("POST", "/api/deeplink", utils::DumpJson(utils::Json{{"url", "velkhub://token/" + token}}), bearer);
    EXPECT_EQ(foreign.status, 401) << foreign.body;
  }
  EXPECT_FALSE(ui.ReceiveType("app:deeplink", std::chrono::milliseconds(500)));
  EXPECT_EQ(cloud().Count("/user/me"), 0u);

  EXPECT_EQ(SecondStart("velkhub://token/" + token), 0);
  auto updated = ui.ReceiveType("auth-token-updated", std::chrono::seconds(10));
  ASSERT_TRUE(updated) << ProgramLog();
  EXPECT_EQ((*updated)["payload"], "") << "the token stays with the program";
  EXPECT_TRUE(Eventually([&] { return utils::ReadFile(cfg() / "token.txt").value_or("") == token; }));
  EXPECT_EQ(Send("POST", "/api/v1/category/List", "", token).status, 200);
  EXPECT_EQ(ProgramLog().find(token), std::string::npos) << "the token reached the log";
}

// Any page may post a link to the hand-off route, but a sign-in link in
// any spelling needs the local token; with it, an escaped one reaches the UI
// and the log masked like a plain one.
TEST_F(ProgramTest, AnEscapedTokenLinkReachesTheUIMasked) {
  Start();
  testsupport::WSTestClient ui;
  ASSERT_TRUE(ConnectUI(ui, plugin_token()));
  for (const std::string link : {"velkhub://%74oken/ATTACKER123", "velkhub://%2574oken/ATTACKER123"}) {
    const std::string body = utils::DumpJson(utils::Json{{"url", link}});
    EXPECT_EQ(Send("POST", "/api/deeplink", body, "").status, 401) << link;
    auto r = Send("POST", "/api/deeplink", body, plugin_token());
    ASSERT_EQ(r.status, 200) << r.body;
    auto published = ui.ReceiveType("app:deeplink", std::chrono::seconds(5));
    ASSERT_TRUE(published) << ProgramLog();
    EXPECT_EQ(published->value("payload", ""), "velkhub://token/***") << link;
  }
  EXPECT_EQ(ProgramLog().find("ATTACKER123"), std::string::npos) << ProgramLog();
}

}  // namespace
}  // namespace integration
