// The check after a launch, against a real hub: the UI hears of an
// extension that did not connect in time, and of nothing when it did.
#include <gtest/gtest.h>

#include "browser/profile/browser_service.h"
#include "browser/profile/plugin_copy.h"
#include "browser/profile/stub_chrome.h"
#include "browser/ws/hub_fixture.h"
#include "core/db/database.h"
#include "utils/crypto.h"

namespace profiletest {
namespace {

// Sets up a key file, a database and a plugin copy under the test's own home folder, then lets one
// test play both hub clients: the UI throughout, and the extension only for the second launch.
class ConnectionCheckTest : public browsertest::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // Key state outlives a fixture object, so it is cleared here before the new folder is set, and
    // again in TearDown.
    utils::ResetKeyFileForTesting();
    utils::InitKeyFile(home.AppDir());
    ASSERT_TRUE(utils::GetKey());
    ASSERT_TRUE(db::InitDB(home.AppDir() / "rpa.db"));
    ASSERT_TRUE(browser::CopyPluginDir(std::filesystem::path(VELK_TEST_DATA) / "profile" / "plugin",
                                       home.AppDir() / "browser-plugin"));
  }
  void TearDown() override {
    HubTest::TearDown();
    utils::ResetKeyFileForTesting();
  }
};

TEST_F(ConnectionCheckTest, TheUIHearsOfAnExtensionThatDidNotConnect) {
  StartHub();
  StubChrome stub(home.path() / "stub");
  browser::BrowserServiceOptions o;
  o.chrome_search_path = stub.SearchPath();
  o.connect_check = std::chrono::milliseconds(100);
  o.stdout_writer = [](std::string_view) {};
  o.stderr_writer = [](std::string_view) {};
  browser::BrowserService svc(home.AppDir(), o);
  svc.SetWSManager(hub.get());
  // The id 2 matters below, where PluginDir(2) gives the expected path.
  ASSERT_EQ(svc.Create("work", "").value(), 2);
  // The UI dials in before the launch, so it is already connected when the 100 ms check runs out.
  auto ui = Dial("BrowserFrontend");

  ASSERT_TRUE(svc.OpenBrowser("work"));
  auto msg = ui->ReceiveType("browser:plugin_load_timeout", std::chrono::seconds(3));
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["payload"], (utils::Json{{"pluginPath", svc.PluginDir(2).string()}, {"browserName", "work"}}));

  // Dialing under the profile's name plays its extension; `ext` stays in scope so the connection
  // lasts through the second check.
  auto ext = Dial("work");
  ASSERT_TRUE(svc.OpenBrowser("work"));
  // Waiting 600 ms, six times the check's delay, leaves a wrongly sent message time to arrive.
  EXPECT_FALSE(ui->ReceiveType("browser:plugin_load_timeout", std::chrono::milliseconds(600)));
}

}  // namespace
}  // namespace profiletest
