// Categories, browser profiles, step answers and saved task runs.
#include <gtest/gtest.h>

#include <future>

#include <fstream>

#include "routes/route_fixture.h"

namespace routetest {
namespace {

using utils::Json;

// Drives the category, browser, step and task run routes by HTTP calls and compares the JSON
// envelopes they answer. The tests run as short stories: a record is created, its id is taken from
// the answer, and later calls change, use and delete it, so the order of the calls matters. Some
// steps go past the routes to the database service, the event bus or a dialled extension, to set
// up a state or to see the effect of a call. Refusals are checked beside the successes, by error
// text or by status 405 for a wrong method.
TEST_F(RouteTest, CategoriesAreCreatedOrderedRenamedAndGuarded) {
  const std::string c = "/api/v1/category/";
  Json a = Post(c + "Create", {{"name", "A"}});
  Json b = Post(c + "Create", {{"name", "B"}});
  ASSERT_EQ(a["success"], true) << a;
  EXPECT_EQ(a["data"]["name"], "A");
  EXPECT_EQ(Post(c + "Create", {{"name", "A"}})["success"], false) << "names are unique";

  const int64_t ida = a["data"]["id"], idb = b["data"]["id"];
  // The ids are sent in the wanted order, B before A. The list below must then start with B
  // although A was created first.
  EXPECT_EQ(Post(c + "UpdateOrder", {{"categoryIds", {idb, ida}}}), Json({{"success", true}}));
  EXPECT_EQ(Post(c + "Update", {{"id", ida}, {"name", "A2"}}), Json({{"success", true}}));
  // The whole array is compared, so an extra key in a row would fail here as well as a wrong
  // order.
  EXPECT_EQ(Call("GET", c + "List").Json()["data"],
            Json::array({{{"id", idb}, {"name", "B"}}, {{"id", ida}, {"name", "A2"}}}));

  SaveTask("Tk1");
  // Puts one task into the category, which is what makes the delete below fail with "1 tasks and 0
  // workflows". The other category is empty and can go.
  ASSERT_TRUE(db_service.UpdateTaskCategory("Tk1", ida));
  EXPECT_EQ(Post(c + "Delete", {{"id", ida}}),
            Json({{"success", false}, {"error", "cannot delete category with 1 tasks and 0 workflows"}}));
  EXPECT_EQ(Post(c + "Delete", {{"id", idb}}), Json({{"success", true}}));

  EXPECT_EQ(Call("GET", c + "Create").status, 405);
  // A negative id is refused as a bad body, with the same message as JSON that cannot be read.
  EXPECT_EQ(Post(c + "Delete", {{"id", -1}})["error"], "Invalid request body");
}

TEST_F(RouteTest, BrowserProfilesAreManagedAndOnlyRealProgramsLaunched) {
  const std::string b = "/api/v1/browser/";
  EXPECT_EQ(Call("POST", b + "list").status, 405);
  Json env = Json::parse(Call("GET", b + "list").body);
  ASSERT_EQ(env["success"], true) << env;
  ASSERT_EQ(env["data"].size(), 1u);
  EXPECT_EQ(env["data"][0]["isDefault"], true);

  EXPECT_EQ(Post(b + "create", {{"exePath", "/bin/true"}}), Json({{"success", false}, {"error", "Name is required"}}));
  // A plain text file without execute permission. Creating a profile with it succeeds, and the
  // check comes when the profile is opened.
  const std::string not_a_program = (home_.path() / "notes.txt").string();
  std::ofstream(not_a_program) << "text";
  env = Post(b + "create", {{"name", "work"}, {"exePath", not_a_program}});
  ASSERT_EQ(env["success"], true) << env;
  const int64_t id = env["data"]["id"];
  EXPECT_EQ(Post(b + "update", {{"name", "x"}}), Json({{"success", false}, {"error", "ID is required"}}));
  // The profile with id 1 is the default one and cannot be deleted.
  EXPECT_EQ(Post(b + "delete", {{"id", 1}}),
            Json({{"success", false}, {"error", "cannot delete default browser (ID 1)"}}));

  // The stored program is not an executable: nothing is started.
  env = Post(b + "open", {{"name", "work"}});
  EXPECT_EQ(env,
            Json({{"success", false}, {"error", "browser executable is not an executable file: " + not_a_program}}));
  // A url that starts with dashes could be taken by a browser as a command line switch. The
  // profile still has the unusable program, yet the url error is the one answered, so the url is
  // checked first.
  env = Post(b + "openWithUrl", {{"name", "work"}, {"url", "--remote-debugging-port=9222"}});
  EXPECT_EQ(env, Json({{"success", false}, {"error", "invalid url: --remote-debugging-port=9222"}}));
  env = Post(b + "open", {{"name", "ghost"}});
  EXPECT_EQ(env["success"], false);
  // rfind from position 0 is a prefix test; the text after the colon is left open.
  EXPECT_EQ(env["error"].get<std::string>().rfind("browser with name 'ghost' not found: ", 0), 0u) << env;

  EXPECT_EQ(Post(b + "delete", {{"id", id}}), Json({{"success", true}}));
  EXPECT_EQ(Json::parse(Call("GET", b + "list").body)["data"].size(), 1u);
}

TEST_F(RouteTest, StepAnswersReachTheWaitingTool) {
  const std::string topic = "routes-test:step";
  std::promise<std::string> request_id;
  // Subscribing comes before the publisher starts, or the request could be sent with nobody there
  // to pass on its id.
  eventbus::Subscribe(topic, [&](const Json& payload) { request_id.set_value(payload.value("requestId", "")); });
  // PublishAndWait blocks until an answer comes or five seconds pass, so it runs on its own thread
  // while the test posts the answer.
  auto waiting = std::async(std::launch::async, [&] {
    return eventbus::PublishAndWait(topic, Json{{"x", 1}}, std::chrono::seconds(5));
  });
  auto id_future = request_id.get_future();
  // The bounded wait turns a request that does not arrive into a failure; get alone would block
  // for good.
  ASSERT_EQ(id_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::string id = id_future.get();

  // The id came in the payload as "requestId" and goes back as "RequestID". It ties this answer to
  // the waiting call.
  Json answer = {{"RequestID", id}, {"success", true}, {"message", "Updated"}, {"error", ""}};
  EXPECT_EQ(Post("/api/v1/step/SendResponse", answer), Json({{"success", true}}));
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(got->success);
  EXPECT_EQ(got->message, "Updated");

  // A second answer, or one nobody waits for, still succeeds.
  EXPECT_EQ(Post("/api/v1/step/SendResponse", answer), Json({{"success", true}}));
  EXPECT_EQ(Call("GET", "/api/v1/step/SendResponse").status, 405);
  EXPECT_EQ(Post("/api/v1/step/SendResponse", {{"success", "yes"}})["error"], "Invalid request body");
}

TEST_F(RouteTest, SavedTaskRunsAreManagedAndStarted) {
  SaveTask("Tk1");
  const std::string tr = "/api/v1/taskrun/";
  EXPECT_EQ(Post(tr + "Create", {{"title", "t"}}), Json({{"success", false}, {"error", "taskId is required"}}));
  // The run config must be JSON written as text. The object form is refused here, and the same
  // config as a string is accepted below.
  EXPECT_EQ(Post(tr + "Create", {{"taskId", "Tk1"}, {"runConfig", {{"q", 1}}}})["error"], "Invalid request body");
  EXPECT_EQ(Call("GET", tr + "GetAll").Json(), Json({{"success", true}, {"data", Json::array()}}));

  Json env = Post(tr + "Create",
                  {{"title", "Morning"}, {"taskId", "Tk1"}, {"clientName", "work"}, {"runConfig", "{\"q\":1}"}});
  ASSERT_EQ(env["success"], true) << env;
  // Create answers with record names such as "ID" and "TaskID", while Get below answers "taskId"
  // and "runCount".
  const int64_t id = env["data"]["ID"];
  EXPECT_EQ(env["data"]["TaskID"], "Tk1");
  EXPECT_EQ(env["data"]["RunConfig"], "{\"q\":1}");

  env = Post(tr + "Get", {{"id", id}});
  EXPECT_EQ(env["data"]["taskId"], "Tk1") << env;
  EXPECT_EQ(env["data"]["runCount"], 0);
  EXPECT_EQ(Call("GET", tr + "Get").status, 405);

  // The profile's extension is connected, so the run starts at once.
  auto ext = DialExtension("work");
  env = Post(tr + "Run", {{"id", id}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string run_id = env["data"]["runId"];
  // The id the route answered must be the one the extension received, and the run log below must
  // hold it too.
  EXPECT_EQ(ReceiveRun(*ext)["runId"], run_id);
  env = Post(tr + "GetRunLogs", {{"taskRunId", id}});
  ASSERT_EQ(env["data"].size(), 1u) << env;
  EXPECT_EQ(env["data"][0]["runId"], run_id);

  // The inner success is part of the data, inside the envelope's own success.
  EXPECT_EQ(Post(tr + "Update", {{"id", id}, {"title", "Evening"}}),
            Json({{"success", true}, {"data", {{"success", true}}}}));
  EXPECT_EQ(Post(tr + "Update", {{"id", 999}})["error"], "task run not found");
  EXPECT_EQ(Post(tr + "Delete", {{"id", id}}), Json({{"success", true}, {"data", {{"success", true}}}}));
  // The second delete of the same id finds nothing and says so.
  EXPECT_EQ(Post(tr + "Delete", {{"id", id}})["error"], "task run not found");
}

}  // namespace
}  // namespace routetest
