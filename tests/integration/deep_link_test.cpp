#include <sys/wait.h>

#include <cstdlib>

#include "integration/program_fixture.h"
#include "support/ws_test_client.h"

namespace integration {
namespace {

// A second start with a deep link hands it to the running instance and
// exits; the UI's sockets get it as "app:deeplink".
TEST_F(ProgramTest, DeepLinkOfASecondStartReachesTheUI) {
  Start();
  testsupport::WSTestClient ui;
  testsupport::WSDialOptions as_ui;
  as_ui.token = plugin_token();
  as_ui.name = "BrowserFrontend";
  ASSERT_TRUE(ui.Connect(6868, as_ui));

  const std::string second = std::string(VELK_AGENT_PATH) + " velkhub://market/t/42 >/dev/null 2>&1";
  int status = std::system(("timeout 10 " + second).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto link = ui.ReceiveType("app:deeplink", std::chrono::seconds(5));
  ASSERT_TRUE(link) << ProgramLog();
  EXPECT_EQ(link->value("payload", ""), "velkhub://market/t/42");
}

}  // namespace
}  // namespace integration
