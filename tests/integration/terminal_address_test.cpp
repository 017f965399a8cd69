#include "integration/program_fixture.h"

namespace integration {
namespace {

// The UI learns where the terminal server listens and its access token
// from the local API; with them it can list the machine's shells, and
// without the token it can't.
TEST_F(ProgramTest, TerminalServerIsReachableThroughTheAddressRoute) {
  Start();
  utils::Json data;
  ASSERT_TRUE(Eventually([&] {
    auto r = Post("/api/v1/flowai/GetTerminalAddress", "{}");
    auto body = utils::ParseJson(r.body);
    if (r.status != 200 || !body || !body->contains("data") || !(*body)["data"].is_object()) return false;
    data = (*body)["data"];
    return !data.value("address", "").empty();
  })) << data;
  const std::string address = data.value("address", "");
  const std::string token = data.value("token", "");
  EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
  EXPECT_EQ(token.size(), 32u);

  utils::HttpRequest req;
  req.url = "http://" + address + "/api/shells?token=" + token;
  req.use_env_proxy = false;
  auto shells = utils::HttpDo(req);
  ASSERT_TRUE(shells);
  EXPECT_EQ(shells->status, 200);
  EXPECT_NE(shells->body.find("/bin/sh"), std::string::npos) << shells->body;

  req.url = "http://" + address + "/api/shells";
  auto refused = utils::HttpDo(req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

}  // namespace
}  // namespace integration
