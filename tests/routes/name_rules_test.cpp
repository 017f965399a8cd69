// Names of tasks, workflows and categories: trimmed, never blank, at most 200
// characters, on every route that stores one (providers: the AI route tests).
#include <gtest/gtest.h>

#include "routes/route_fixture.h"

namespace routetest {
namespace {

using utils::Json;

// Posts good and bad names to the task, workflow and category routes and reads the store back to
// see what was kept. SetUp creates the workflow "Flow" and the category "Daily", because the
// routes that change a name need an existing id. Doors() pairs each path with a function that
// wraps a name in that route's request body, so one loop can try the same bad names on all of
// them.
const std::string kCat = "/api/v1/category/";

// A name of n characters, none of them ASCII, so a byte count would be wrong.
std::string Wide(size_t n) {
  std::string s;
  // Each character takes two bytes, so Wide(200) is 400 bytes long and still within the limit.
  for (size_t i = 0; i < n; ++i) s += "\xC3\xA9";  // é
  return s;
}

class NameRules : public RouteTest {
 protected:
  void SetUp() override {
    // The base SetUp starts the server that Post talks to, so it has to come first.
    RouteTest::SetUp();
    Json env = Post(std::string(kWf).append("CreateWorkflow"), {{"name", "Flow"}});
    ASSERT_EQ(env["success"], true) << env;
    workflow_id = env["data"];
    env = Post(kCat + "Create", {{"name", "Daily"}});
    ASSERT_EQ(env["success"], true) << env;
    // Creating a category answers with an object holding the id, while CreateWorkflow answers with
    // the bare id.
    category_id = env["data"]["id"];
  }

  // Every door that takes a name, as a request carrying `name`.
  struct Door {
    // The kind is the word the route's error message starts with, as in "task name is required".
    std::string kind, path;
    std::function<Json(const std::string&)> body;
  };
  std::vector<Door> Doors() {
    return {
        {"task", std::string(kTask) + "CreateTask",
         [](const std::string& n) {
           return Json{{"name", n}};
         }},
        {"task", std::string(kTask) + "SaveTask",
         [](const std::string& n) {
           // SaveTask takes the whole document as JSON text inside jsonContent, and the name under
           // test is its title.
           return Json{
               {"jsonContent", utils::DumpJson(Json{{"taskId", "Tn"}, {"title", n}, {"steps", Json::array()}})}};
         }},
        {"workflow", std::string(kWf) + "CreateWorkflow",
         [](const std::string& n) {
           return Json{{"name", n}};
         }},
        {"workflow", std::string(kWf) + "SaveWorkflow",
         [this](const std::string& n) {
           // The id is read from the fixture when the function is called, so a Door must not
           // outlive its test.
           return Json{{"workflowId", workflow_id}, {"name", n}};
         }},
        {"category", kCat + "Create",
         [](const std::string& n) {
           return Json{{"name", n}};
         }},
        {"category", kCat + "Update",
         [this](const std::string& n) {
           return Json{{"id", category_id}, {"name", n}};
         }},
    };
  }

  std::string workflow_id;
  int64_t category_id = 0;
};

TEST_F(NameRules, BlankAndOverlongNamesAreRefusedOnEveryRoute) {
  // The last entry holds no ASCII space at all, so a trim that knows only ASCII would take it for
  // a name.
  const std::string blanks[] = {"", "   ", "\t\n", "\xC2\xA0\xE3\x80\x80"};  // no-break and ideographic spaces
  for (const auto& door : Doors()) {
    for (const auto& blank : blanks) {
      EXPECT_EQ(Post(door.path, door.body(blank)),
                Json({{"success", false}, {"error", door.kind + " name is required"}}))
          << door.path << " [" << blank << "]";
    }
    // One character over the limit; the next test shows that 200 are accepted.
    EXPECT_EQ(Post(door.path, door.body(Wide(201))),
              Json({{"success", false}, {"error", door.kind + " name is longer than 200 characters"}}))
        << door.path;
  }
  // Nothing of that reached the store.
  EXPECT_EQ(Post(std::string(kTask) + "GetAllTasks", Json::object())["data"], Json::array());
  // The update doors were aimed at this workflow and at the category below, so both must still
  // have their names from SetUp.
  EXPECT_EQ(Post(std::string(kWf) + "GetWorkflow", {{"workflowId", workflow_id}})["data"]["name"], "Flow");
  EXPECT_EQ(Post(kCat + "List", Json::object())["data"][0]["name"], "Daily");
}

TEST_F(NameRules, NamesAreStoredTrimmedUpToTheLimit) {
  const std::string longest = Wide(200);
  // Two spaces in front and a no-break space behind make 203 characters, so this passes only if
  // the length is counted after trimming.
  Json env = Post(std::string(kTask) + "CreateTask", {{"name", "  " + longest + "\xC2\xA0"}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_EQ(env["data"]["title"], longest);
  const std::string task_id = env["data"]["taskId"];

  // Saving trims the title and leaves the rest of the document as it was.
  const std::string doc = R"({"taskId":")" + task_id + R"(","title":"  Orders \t","price":1.50,"steps":[]})";
  ASSERT_EQ(Post(std::string(kTask) + "SaveTask", {{"jsonContent", doc}}), Json({{"success", true}}));
  env = Post(std::string(kTask) + "GetTask", {{"taskId", task_id}});
  EXPECT_EQ(env["data"]["title"], "Orders");

  ASSERT_EQ(Post(std::string(kWf) + "SaveWorkflow", {{"workflowId", workflow_id}, {"name", " Nightly "}}),
            Json({{"success", true}}));
  EXPECT_EQ(Post(std::string(kWf) + "GetWorkflow", {{"workflowId", workflow_id}})["data"]["name"], "Nightly");

  ASSERT_EQ(Post(kCat + "Update", {{"id", category_id}, {"name", "  Weekly "}}), Json({{"success", true}}));
  EXPECT_EQ(Post(kCat + "List", Json::object())["data"][0]["name"], "Weekly");
}

TEST_F(NameRules, ACopyOfALongestNameStillFits) {
  ASSERT_EQ(Post(std::string(kWf) + "SaveWorkflow", {{"workflowId", workflow_id}, {"name", Wide(200)}}),
            Json({{"success", true}}));
  Json env = Post(std::string(kWf) + "CopyWorkflow", {{"workflowId", workflow_id}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string copied = Post(std::string(kWf) + "GetWorkflow", {{"workflowId", env["data"]}})["data"]["name"];
  // The suffix " (Copy)" is 7 characters long, so the old name is cut to 193 to keep the copy at
  // 200.
  EXPECT_EQ(copied, Wide(193) + " (Copy)");
}

TEST_F(NameRules, ATakenCategoryNameIsRefusedInWords) {
  Json env = Post(kCat + "Create", {{"name", "Other"}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string taken = R"(a category named "Daily" already exists)";
  // Trimmed first, so a copy with spaces is the same name.
  EXPECT_EQ(Post(kCat + "Create", {{"name", " Daily "}}), Json({{"success", false}, {"error", taken}}));
  // Renaming "Other" to "Daily" meets the same refusal, so an update cannot get round the rule for
  // new categories.
  EXPECT_EQ(Post(kCat + "Update", {{"id", env["data"]["id"]}, {"name", "Daily"}}),
            Json({{"success", false}, {"error", taken}}));
}

}  // namespace
}  // namespace routetest
