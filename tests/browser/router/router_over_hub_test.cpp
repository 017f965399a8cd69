#include <gtest/gtest.h>

#include "browser/router/router_fakes.h"
#include "browser/router/ws_handlers.h"
#include "browser/ws/hub_fixture.h"

namespace browsertest {
namespace {

using routertest::Fakes;

// The router installed on a real hub: an extension is asked for its queue
// when it connects, its reports reach the task logger in the order sent,
// and its requests are answered on its own connection.
TEST_F(HubTest, TheRouterServesAnExtensionOverTheHub) {
  StartHub();
  Fakes f;
  f.logger.delay = std::chrono::microseconds(200);
  browser::WSManagerHub adapter(*hub);
  auto s = f.Services();
  s.hub = &adapter;
  s.bus = &bus;
  auto handlers = browser::SetupWSHandlers(nullptr, s, nullptr);

  auto ext = Dial("work", "ext-1");
  auto first = ext->ReceiveType("get_running_tasks");
  ASSERT_TRUE(first);

  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    std::string m = utils::Format(R"({"type":"%s","taskId":"t","runId":"r","stepId":"s%d","status":"running"})",
                                  i == 0 ? "task_status" : "task_step_complete", i);
    sent.push_back(m);
    ASSERT_TRUE(ext->Send(m));
  }
  ASSERT_TRUE(ext->Send(R"({"type":"get_connected_clients","messageId":"m7"})"));
  auto reply = ext->ReceiveType("response");
  ASSERT_TRUE(reply);
  EXPECT_EQ(utils::DumpJson(*reply),
            R"({"type":"response","messageId":"m7","status":"success","data":[{"id":"ext-1","name":"work"}]})");

  ASSERT_TRUE(Eventually([&] { return f.logger.Reports().size() == sent.size(); }));
  std::vector<std::string> got;
  for (const auto& [client, m] : f.logger.Reports()) {
    EXPECT_EQ(client, "ext-1");
    got.push_back(m);
  }
  EXPECT_EQ(got, sent);
  handlers.reset();  // unhooks the hub, which must still exist
  StopHub();
}

}  // namespace
}  // namespace browsertest
