/*
 * Sends a task through TaskClientService and a running hub to three dialled clients, then checks
 * that only the one named in pluginName receives it. The returned run id links the message on the
 * wire to the logger's record, and a second send must produce a different one.
 */
#include <gtest/gtest.h>

#include <regex>

#include "browser/dispatch/fakes.h"
#include "browser/dispatch/task_client_service.h"
#include "browser/ws/hub_fixture.h"

namespace browsertest {
namespace {

using utils::Json;

// The task as the extension receives it over a real connection.
TEST_F(HubTest, TheExtensionReceivesTheTaskWithAFreshRunId) {
  StartHub();
  FakeTaskLogger runs;
  browser::TaskClientService svc(hub.get(), &runs, nullptr);
  auto work = Dial("work", "w1");
  auto other = Dial("other", "o1");
  auto ui = Dial("BrowserFrontend");

  Json task = utils::ParseJson(R"({"taskId":"Ab3dE9","title":"t","steps":[{"id":"s1","action":"click"}],
      "initialState":{"q":"x"},"pluginName":"work","config_schema":[{"keyPath":"q"}],"remoteTaskId":"R1",
      "onFinish":{"id":"f","onFinish":{"prompt":"p"}}})")
                  .value();
  auto r = svc.SendTaskData(task, browser::RunMode::kNormal, task["config_schema"]);
  ASSERT_TRUE(r.status) << r.status.error().What();
  // The pattern is that of a random UUID: the third group starts with the version digit 4, the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(
      std::regex_match(r.run_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << r.run_id;

  auto got = work->Receive();
  ASSERT_TRUE(got);
  auto msg = utils::ParseJson(*got).value();
  // config_schema and remoteTaskId are gone, and the nested onFinish is lifted out of its wrapper
  // while keeping the outer id "f".
  const Json want = utils::ParseJson(R"({"taskId":"Ab3dE9","title":"t","steps":[{"id":"s1","action":"click"}],
      "initialState":{"q":"x"},"pluginName":"work","onFinish":{"prompt":"p","id":"f"},"runId":")" +
                                     r.run_id + R"("})")
                        .value();
  // Key order carries no meaning in the message, so both sides are sorted before the texts are
  // compared.
  EXPECT_EQ(utils::DumpJson(utils::SortedKeys(msg)), utils::DumpJson(utils::SortedKeys(want)));
  // Silence can only be shown by waiting, so each idle client costs 100 ms.
  EXPECT_FALSE(other->Receive(std::chrono::milliseconds(100)));
  EXPECT_FALSE(ui->Receive(std::chrono::milliseconds(100)));
  EXPECT_EQ(runs.runs[r.run_id].config_schema, R"([{"keyPath":"q"}])");

  // A second run gets its own id.
  Json again = utils::ParseJson(R"({"taskId":"Ab3dE9","pluginName":"work"})").value();
  auto r2 = svc.SendTaskData(again, browser::RunMode::kNormal, nullptr);
  ASSERT_TRUE(r2.status);
  EXPECT_NE(r2.run_id, r.run_id);
  EXPECT_EQ(utils::ParseJson(*work->Receive()).value()["runId"], r2.run_id);
}

}  // namespace
}  // namespace browsertest
