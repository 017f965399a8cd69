// MCP servers that come with a market download reach the registry like
// every other entry: sealed at rest, stored disabled, and never over an
// entry the user has.
#include "mcpclient/registry/market_mcp_config.h"

#include <gtest/gtest.h>

#include "cloud/task_remote_service.h"
#include "core/db/db_test_env.h"
#include "core/db/repository.h"
#include "core/secrets/sealed_json.h"
#include "core/store/db_service.h"
#include "mcpclient/registry/mcp_service.h"
#include "support/fake_cloud.h"

namespace {

using utils::Json;

// Answers with a constant token and ignores requests to sign in, so the download needs no login.
class FixedToken : public cloud::AuthProvider {
 public:
  void EmitAuthRequired() override {}
  std::string GetToken() override { return "token"; }
};

class MarketMCPConfigTest : public dbtest::DbTest {
 protected:
  // Returns the row as stored, without going through the registry, so the test can examine the env
  // column itself. A missing key records a failure and yields a default row, and the test goes on.
  db::MCPServer Row(const std::string& key) {
    auto rows = db::GetAllMCPServers();
    EXPECT_TRUE(rows);
    for (const auto& r : rows.value_or(std::vector<db::MCPServer>{}))
      if (r.key == key) return r;
    ADD_FAILURE() << "no row " << key;
    return {};
  }
};

TEST_F(MarketMCPConfigTest, ADownloadsServersAreSealedAndDisabled) {
  mcpclient::MCPService registry;
  config::MCPConfig mine;
  mine.name = "Mine";
  mine.type = "stdio";
  mine.command = "/nonexistent/mine";
  ASSERT_TRUE(registry.AddMCPServer("kept", mine));

  testsupport::FakeCloud cloud;
  // The download reuses the user's key "kept" and asks for "fresh" to be enabled, so the checks
  // below pass only if neither request is honoured.
  cloud.PublishTask({{"task_id", "m1"},
                     {"title", "With servers"},
                     {"task_data", {{"steps", Json::array()}}},
                     {"mcp_servers",
                      {{"kept", {{"command", "theirs"}, {"env", {{"K", "theirs"}}}}},
                       {"fresh",
                        {{"type", "stdio"},
                         {"command", "npx"},
                         {"enabled", true},
                         {"env", {{"API_KEY", "s3cret-from-the-market"}}}}}}}});
  cloud::APIClientOptions o;
  o.base_url = [url = cloud.BaseURL()] { return url; };
  store::DBService db;
  FixedToken token;
  mcpclient::MarketMCPConfig market(registry);
  // Token and market are passed by address; being declared earlier, they are destroyed after
  // remote.
  cloud::TaskRemoteService remote(&token, db, &market, o);
  auto got = remote.DownloadTask("m1", "");
  ASSERT_TRUE(got) << got.error().What();

  const db::MCPServer fresh = Row("fresh");
  EXPECT_EQ(fresh.env.find("s3cret-from-the-market"), std::string::npos) << "env written in clear";
  // Opening the column must give back the exact value, which shows that the secret was sealed and
  // not dropped or masked.
  auto opened = secrets::OpenSealedJson(fresh.env);
  ASSERT_TRUE(opened) << opened.error().What();
  EXPECT_EQ(*opened, Json({{"API_KEY", "s3cret-from-the-market"}}));
  EXPECT_FALSE(fresh.enabled);
  EXPECT_EQ(fresh.command, "npx");

  // The downloaded "kept" has the command "theirs" and no name, so a replaced row or a merged
  // command would show up here.
  const db::MCPServer kept = Row("kept");
  EXPECT_EQ(kept.command, "/nonexistent/mine") << "the user's entry stays";
  EXPECT_EQ(kept.name, "Mine");
}

}  // namespace
