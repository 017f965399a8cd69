// The task routes over a real server, services and database, with a test
// extension client where a route sends a task.
#include <gtest/gtest.h>

#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "browser/task/task_paths.h"
#include "routes/route_fixture.h"

namespace routetest {
namespace {

using utils::Json;

// Exercises the task routes from the HTTP call down to the stored rows and, for runs, on to a
// connected extension. Most tests save a task first, post to a route, and then confirm the effect
// by another route, the database service or the message the extension receives. Saving has the
// strictest rules: a save may name the version it started from, and it is refused when the stored
// one has moved on. Other tests cover validation without storing, backups, and paging through run
// logs. Failures are expected as envelopes with an error text, except for a wrong method, which
// gets a plain 405.
TEST_F(RouteTest, RunTaskSendsTheMergedStateToTheExtension) {
  SaveTask("Tk1");
  auto ext = DialExtension("work");

  // The state starts as a=1, b={c:2} and the override sets b={d:3}. The merge works on top-level
  // keys, so the extension gets a=1 and b={d:3}, not b={c:2,d:3}.
  Json env = Post(std::string(kTask) + "RunTask", {{"taskId", "Tk1"},
                                                   {"initialState", {{"a", 1}, {"b", {{"c", 2}}}}},
                                                   {"configOverride", {{"b", {{"d", 3}}}}},
                                                   {"runConfig", Json::array()}});
  ASSERT_EQ(env["success"], true) << env;
  // The answer's data holds the run id and nothing else.
  ASSERT_EQ(env["data"].size(), 1u) << env;
  const std::string run_id = env["data"]["runId"];
  EXPECT_FALSE(run_id.empty());

  Json sent = ReceiveRun(*ext);
  EXPECT_EQ(sent.value("runId", ""), run_id) << sent;
  EXPECT_EQ(sent["a"], 1) << sent;
  EXPECT_EQ(sent["b"], Json({{"d", 3}})) << "the override replaces b as a whole: " << sent;

  // The run record exists and pages of it are bounded.
  env = Post(std::string(kTask) + "GetTaskExecutions", {{"taskId", "Tk1"}, {"page", 0}, {"page_size", -5}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_EQ(env["data"]["total"], 1);
  EXPECT_EQ(env["data"]["executions"][0]["RunID"], run_id);
  EXPECT_EQ(env["data"]["executions"][0]["TaskID"], "Tk1");

  // RunTaskWithState answers the id itself and ignores a plugin name.
  env = Post(std::string(kTask) + "RunTaskWithState", {{"taskId", "Tk1"}, {"pluginName", "nobody"}});
  ASSERT_EQ(env["success"], true) << env;
  ASSERT_TRUE(env["data"].is_string()) << env;
  EXPECT_NE(env["data"], run_id);

  env = Post(std::string(kTask) + "GetConnectedClients", Json::object());
  ASSERT_EQ(env["data"].size(), 1u);
  EXPECT_EQ(env["data"][0]["name"], "work");
  EXPECT_EQ(Post(std::string(kTask) + "GetPluginConnectionCount", nullptr)["data"], 1);
}

TEST_F(RouteTest, RunAndControlFailuresAreEnvelopes) {
  SaveTask("Tk1");
  // No extension is connected and none can be launched.
  Json env = Post(std::string(kTask) + "RunTask", {{"taskId", "Tk1"}, {"pluginName", "ghost"}});
  EXPECT_EQ(env["success"], false);
  EXPECT_FALSE(env.value("error", "").empty()) << env;

  env = Post(std::string(kTask) + "TerminateTask", {{"clientId", "nope"}, {"taskId", "Tk1"}});
  EXPECT_EQ(env["success"], false);
  // The error names the client that was asked for.
  EXPECT_NE(env.value("error", "").find("nope"), std::string::npos) << env;

  // With no client connected the answers are empty values of the usual kind: an empty array, 0 and
  // an empty object, not null.
  EXPECT_EQ(Post(std::string(kTask) + "GetConnectedClients", nullptr)["data"], Json::array());
  EXPECT_EQ(Post(std::string(kTask) + "GetPluginConnectionCount", nullptr)["data"], 0);
  EXPECT_EQ(Post(std::string(kTask) + "GetClientQueues", nullptr)["data"], Json::object());
  EXPECT_EQ(Post(std::string(kTask) + "SendTaskDataToPlugin", {{"debug", true}}),
            Json({{"success", false}, {"error", "taskData is required"}}));

  // Routes of the first style take any method and answer the reader's
  // message for a missing body.
  Reply r = Call("GET", std::string(kTask) + "GetTaskLogs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"success\":false,\"error\":\"EOF\"}\n");
  r = Call("POST", std::string(kTask) + "StopTask", "{\"taskId\":7}");
  EXPECT_EQ(r.Json()["success"], false);
  // A value of the wrong type is reported with its key, the type expected and the value found.
  EXPECT_NE(r.Json()["error"].get<std::string>().find("taskId: expected a string, found number 7"), std::string::npos);
}

TEST_F(RouteTest, TaskDocumentsAreSavedReadListedAndDeleted) {
  Json created = Post(std::string(kTask) + "CreateTask", {{"name", "Fresh"}});
  ASSERT_EQ(created["success"], true) << created;
  const std::string id = created["data"]["taskId"];
  EXPECT_EQ(created["data"]["title"], "Fresh");

  Json doc = {{"taskId", id}, {"title", "Renamed <b>"}, {"steps", Json::array()}};
  // The key is in capitals here and "jsonContent" in other tests: keys are matched without regard
  // to case. No base version is sent, so the answer is a bare success without a new version.
  Json env = Post(std::string(kTask) + "SaveTask", {{"JSONCONTENT", utils::DumpJson(doc)}});
  EXPECT_EQ(env, Json({{"success", true}}));
  env = Post(std::string(kTask) + "GetTask", {{"taskId", id}});
  EXPECT_EQ(env["data"]["title"], "Renamed <b>");
  EXPECT_NE(
      Call("POST", std::string(kTask) + "GetTask", utils::DumpJson(Json{{"taskId", id}})).body.find("\\u003cb\\u003e"),
      std::string::npos);

  // This route takes GET as well as POST, and both must give the same task.
  for (const std::string method : {"GET", "POST"}) {
    Reply all = Call(method, std::string(kTask) + "GetAllTasks");
    ASSERT_EQ(all.Json()["data"].size(), 1u) << all.body;
    EXPECT_EQ(all.Json()["data"][0]["taskId"], id);
  }

  env = Post(std::string(kTask) + "GetTaskType", {{"taskId", id}});
  EXPECT_EQ(env["data"], Json({{"type", "task"}}));
  env = Post(std::string(kTask) + "GetTaskConfig", {{"taskId", id}});
  // The whole envelope is compared, so a data key with null in it would fail.
  EXPECT_EQ(env, Json({{"success", true}})) << "no schema, no data key";
  env = Post(std::string(kTask) + "UpdateConfigSchema",
             {{"taskId", id}, {"configSchema", Json::array({{{"keyPath", "q"}}})}});
  EXPECT_EQ(env["success"], true);
  EXPECT_EQ(Post(std::string(kTask) + "GetTaskConfig", {{"taskId", id}})["data"][0]["keyPath"], "q");

  auto category = categories->Create("Work");
  ASSERT_TRUE(category);
  EXPECT_EQ(Post(std::string(kTask) + "UpdateCategory", {{"taskId", id}, {"categoryId", category->id}})["success"],
            true);
  // The assignment is read back through the list, first as the category's id and then, after a
  // null was sent, as null.
  EXPECT_EQ(Post(std::string(kTask) + "GetAllTasks", nullptr)["data"][0]["categoryId"], category->id);
  EXPECT_EQ(Post(std::string(kTask) + "UpdateCategory", {{"taskId", id}, {"categoryId", nullptr}})["success"], true);
  EXPECT_EQ(Post(std::string(kTask) + "GetAllTasks", nullptr)["data"][0]["categoryId"], nullptr);

  // The rows are written as text, each as the list writes it, inside the
  // envelope.
  SaveTask("Tk2", "Second \"task\" & more");
  EXPECT_EQ(Post(std::string(kTask) + "UpdateCategory", {{"taskId", "Tk2"}, {"categoryId", category->id}})["success"],
            true);
  auto rows = db_service.GetAllTasks();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  std::string list;
  for (const auto& m : *rows) {
    // The first row finds the list empty and adds "[", later ones add ",". Two rows give
    // "[row1,row2", and the comparison below supplies the closing "]}" and the newline.
    list += list.empty() ? "[" : ",";
    store::AppendJson(list, m);
  }
  EXPECT_EQ(Call("POST", std::string(kTask) + "GetAllTasks").body, R"({"success":true,"data":)" + list + "]}\n");

  // An empty remote id is answered with false, not with an error.
  EXPECT_EQ(Post(std::string(kTask) + "CheckRemoteTaskExists", {{"remoteTaskId", ""}})["data"], false);
  EXPECT_EQ(Post(std::string(kTask) + "DeleteTask", {{"taskId", id}})["success"], true);
  env = Post(std::string(kTask) + "GetTask", {{"taskId", id}});
  EXPECT_EQ(env["success"], false);
}

// Two editors of one task: a save names the version it was loaded from, a
// save over a newer one (another editor's, an agent's) is refused and
// stores nothing, and every save is announced to the other editors.
TEST_F(RouteTest, ASaveOverANewerVersionIsRefused) {
  std::vector<std::string> announced;
  // Saves come in over HTTP and may call the hook on a thread other than the test's, so the list
  // is guarded.
  std::mutex announced_mu;
  tasks->SetOnSaved([&](const std::string& task_id, std::string_view) {
    std::lock_guard l(announced_mu);
    announced.push_back(task_id);
  });
  // This runs after the hook is set but is not among the two announcements expected at the end;
  // the fixture's save is not announced.
  SaveTask("Tk1");
  const std::string save = std::string(kTask) + "SaveTask";
  auto get = [&] { return Post(std::string(kTask).append("GetTask"), {{"taskId", "Tk1"}})["data"]; };
  // Works on its own copy of the document and drops the version, so the loaded one can be used
  // again. The number of steps (2, 0 or 3) later tells which save was stored.
  auto with_steps = [](Json doc, size_t n) {
    doc.erase("version");
    doc["steps"] = Json::array();
    for (size_t i = 0; i < n; ++i) doc["steps"].push_back({{"action", "openTab"}, {"url", "https://example.com"}});
    return utils::DumpJson(doc);
  };
  const Json loaded = get();  // both tabs open the task
  const std::string v0 = loaded["version"];
  ASSERT_EQ(v0.size(), 16u) << loaded;

  // The base version is still the stored one, so the save goes through and answers the new
  // version, which GetTask must then report.
  Json env = Post(save, {{"jsonContent", with_steps(loaded, 2)}, {"baseVersion", v0}});
  ASSERT_EQ(env["success"], true) << env;
  const std::string v1 = env["data"]["version"];
  EXPECT_NE(v1, v0);
  EXPECT_EQ(get()["version"], v1);

  // The second tab still holds v0: refused, and the first tab's step stays.
  env = Post(save, {{"jsonContent", with_steps(loaded, 0)}, {"baseVersion", v0}});
  // Had this save been stored, the task would have no steps. The two steps that remain show that
  // the refusal came before any write.
  EXPECT_EQ(env, Json({{"success", false}, {"error", browser::TaskService::kTaskChanged}}));
  EXPECT_EQ(get()["steps"].size(), 2u);

  // An agent's save makes a new version too.
  Json agent = get();
  agent.erase("version");
  agent["title"] = "Renamed by an agent";
  // Saved through the database service, past the route and its announcement. The version moves on
  // all the same, so v1 is out of date in the next save.
  ASSERT_TRUE(db_service.SaveTask(utils::DumpJson(agent)));
  env = Post(save, {{"jsonContent", with_steps(loaded, 3)}, {"baseVersion", v1}});
  EXPECT_EQ(env["error"], browser::TaskService::kTaskChanged);
  EXPECT_EQ(get()["title"], "Renamed by an agent");

  // The user chose to overwrite: a save without a version.
  EXPECT_EQ(Post(save, {{"jsonContent", with_steps(loaded, 3)}}), Json({{"success", true}}));
  EXPECT_EQ(get()["steps"].size(), 3u);
  std::lock_guard l(announced_mu);
  // Of the four saves through the route, two were stored and announced. The two refused ones must
  // leave no entry.
  EXPECT_EQ(announced, (std::vector<std::string>{"Tk1", "Tk1"})) << "the first tab's save and the overwrite";
}

// The editor asks before it applies a document: the answer is the one a
// save would give, and nothing is stored.
TEST_F(RouteTest, ValidateTaskAnswersAsASaveWouldWithoutStoring) {
  // error_part is looked for anywhere in the error, so a case can name just the stable part of a
  // message.
  struct Case {
    const char* doc;
    const char* error_part;  // empty: valid
  };
  // Where a document goes wrong decides the error. A step that is null reads as one without an
  // action, while an action of the wrong type makes the whole document unreadable. A click without
  // a selector is readable but fails the check of the task itself.
  const Case cases[] = {
      {R"({"taskId":"V1","title":"ok","steps":[{"id":"a","action":"click","selector":"#x"}]})", ""},
      {R"({"taskId":"V1","title":{"a":1},"steps":[]})", "invalid json format"},
      {R"({"taskId":"V1","title":"ok","steps":"abc"})", "invalid json format"},
      {R"({"taskId":"V1","title":"ok","steps":[null]})", "Missing or invalid \"action\""},
      {R"([1,2])", "invalid json format"},
      {R"({"taskId":"V1","title":"ok","steps":[{"action":5}]})", "invalid json format"},
      {R"({"taskId":"V1","title":"ok","steps":[{"action":"click"}]})", "task validation failed"},
      {R"({"taskId":"V1","title":"ok","steps":[],"cronExpression":"*/5 * * * *"})", "ron"},
      // The title rules of a save.
      {R"({"taskId":"V1","title":"  ","steps":[]})", "task name is required"},
      {R"({"taskId":"V1","steps":[]})", "task name is required"},
  };
  // Case keeps a bare pointer, so this string must live until the loop is done.
  const std::string long_title = R"({"taskId":"V1","title":")" + std::string(300, 'x') + R"(","steps":[]})";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({long_title.c_str(), "task name is longer than"});
  for (const auto& c : all) {
    Json env = Post(std::string(kTask).append("ValidateTask"), {{"jsonContent", c.doc}});
    if (!*c.error_part) {
      EXPECT_EQ(env, Json({{"success", true}})) << c.doc;
      continue;
    }
    EXPECT_EQ(env["success"], false) << c.doc;
    EXPECT_NE(env.value("error", "").find(c.error_part), std::string::npos) << c.doc << " -> " << env;
  }
  // The id V1 was used by the valid document too, so finding no such task shows that validation
  // stores nothing even on success.
  EXPECT_EQ(Post(std::string(kTask) + "GetTask", {{"taskId", "V1"}})["success"], false);
}

TEST_F(RouteTest, MethodCheckedTaskRoutesRefuseOtherMethodsAndBadBodies) {
  // Each route is tried twice: with GET, which it does not take, and with POST and a body cut off
  // in the middle of an array.
  for (const std::string op : {"SaveTask", "ValidateTask", "GetTask", "CheckRemoteTaskExists", "UpdateCategory",
                               "UpdateConfigSchema", "GetTaskVideos", "DeleteTaskVideo"}) {
    Reply r = Call("GET", std::string(kTask) + op);
    EXPECT_EQ(r.status, 405) << op;
    EXPECT_EQ(r.body, "Method not allowed\n") << op;
    // The header is needed on refusals too; without it a page from another origin could not read
    // the answer.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << op;
    r = Call("POST", std::string(kTask) + op, "{\"taskId\":[");
    EXPECT_EQ(r.body, "{\"success\":false,\"error\":\"Invalid request body\"}\n") << op;
  }
  // GetAllTasks accepts GET and POST, so a third method is needed to be refused.
  EXPECT_EQ(Call("PUT", std::string(kTask) + "GetAllTasks").status, 405);
  Reply pre = Call("OPTIONS", std::string(kTask) + "SaveTask", "", {{"Origin", "http://127.0.0.1:9345"}});
  EXPECT_EQ(pre.status, 204);
  // A preflight that names its origin gets that origin back, not "*".
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:9345");
}

TEST_F(RouteTest, BackupsAreWrittenListedAndRestored) {
  SaveTask("Tk1", "Original");
  Json env = Post(std::string(kTask) + "GetBackupList", {{"taskId", "Tk1"}});
  // With no backup made yet the list is an empty array. Compare the null at the end of this test.
  EXPECT_EQ(env, Json({{"success", true}, {"data", Json::array()}}));

  // Only the last part of the path is kept: "dir/first.json" is stored as "first.json".
  env = Post(std::string(kTask) + "BackupTask", {{"taskId", "Tk1"}, {"backupId", "dir/first.json"}});
  EXPECT_EQ(env["data"], Json({{"filename", "first.json"}})) << env;
  // An id of blanks is refused, while an empty one below asks for a name to be made up.
  env = Post(std::string(kTask) + "BackupTask", {{"taskId", "Tk1"}, {"backupId", "   "}});
  EXPECT_EQ(env, Json({{"success", false}, {"error", "invalid backup id"}}));
  env = Post(std::string(kTask) + "BackupTask", {{"taskId", "Tk1"}, {"backupId", ""}});
  const std::string stamped = env["data"]["filename"];
  // The last five characters, the length of ".json", are left out; what comes before must be
  // digits.
  EXPECT_TRUE(std::all_of(stamped.begin(), stamped.end() - 5, ::isdigit)) << stamped;

  env = Post(std::string(kTask) + "GetBackupList", {{"taskId", "Tk1"}});
  // The named backup and the stamped one. The refused id left no file.
  ASSERT_EQ(env["data"].size(), 2u) << env;

  SaveTask("Tk1", "Changed");
  // "first" finds "first.json": the extension may be left out. The title changed in between, so
  // reading "Original" again shows that the restore took effect.
  EXPECT_EQ(Post(std::string(kTask) + "RestoreTask", {{"taskId", "Tk1"}, {"backupId", "first"}})["success"], true);
  EXPECT_EQ(Post(std::string(kTask) + "GetTask", {{"taskId", "Tk1"}})["data"]["title"], "Original");

  // ".." as a task id would lead out of the task's own folder.
  env = Post(std::string(kTask) + "BackupTask", {{"taskId", ".."}, {"backupId", "x"}});
  EXPECT_EQ(env["success"], false);

  // A backup folder left without backups answers null.
  auto dir = browser::TaskDataDir("Tk1");
  ASSERT_TRUE(dir);
  // Removes the files but keeps the folder, which is the state that tells null from the empty
  // array above.
  for (const auto& e : std::filesystem::directory_iterator(*dir / "backup")) std::filesystem::remove(e.path());
  EXPECT_EQ(Post(std::string(kTask) + "GetBackupList", {{"taskId", "Tk1"}}),
            Json({{"success", true}, {"data", nullptr}}));
}

TEST_F(RouteTest, LogsAndStatisticsReadTheRunRecords) {
  SaveTask("Tk1");
  ASSERT_TRUE(task_logger->StartExecution("run-1", "Tk1", "c1", "task", ""));
  // Writes steps s0 to s24, more than one page of 20, so that paging shows.
  for (int i = 0; i < 25; ++i)
    ASSERT_TRUE(task_logger->Log("run-1", "info", "s" + std::to_string(i), "", "line", nullptr));

  Json env = Post(std::string(kTask) + "GetTaskLogs", {{"runId", "run-1"}, {"page", 0}, {"pageSize", 5}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_EQ(env["data"]["total"], 25);
  // The total counts all 25 lines, not just those on the page.
  EXPECT_EQ(env["data"]["logs"].size(), 20u) << "pageSize is not page_size: pages of 20";
  EXPECT_EQ(env["data"]["logs"][0]["StepID"], "s0");
  // Index 4 is the line of step s4. Asking for lines after its id must give s5 to s24, which is 20
  // lines and excludes s4 itself.
  const int64_t fifth = env["data"]["logs"][4]["ID"];

  env = Post(std::string(kTask) + "GetTaskLogs", {{"runId", "run-1"}, {"page", 2}, {"page_size", 1000000}});
  // An empty page is null here, not an empty array, and so are the logs of an unknown run below.
  EXPECT_EQ(env["data"]["logs"], nullptr) << "a page past the end";

  env = Post(std::string(kTask) + "GetTaskLogsSince", {{"runId", "run-1"}, {"lastLogId", fifth}});
  EXPECT_EQ(env["data"]["logs"].size(), 20u);
  EXPECT_EQ(env["data"]["logs"][0]["StepID"], "s5");

  env = Post(std::string(kTask) + "GetTaskLogs", {{"runId", "none"}});
  EXPECT_EQ(env["data"], Json({{"logs", nullptr}, {"total", 0}}));

  env = Post(std::string(kTask) + "GetTodayStatistics", nullptr);
  ASSERT_EQ(env["success"], true) << env;
  // The 25 log lines belong to one run, and it is the run that is counted.
  EXPECT_EQ(env["data"]["totalTasks"], 1);
}

}  // namespace
}  // namespace routetest
