// The task and workflow routes of the running program, called as the UI
// calls them (plugin token as bearer token) while a test extension client
// plays the browser: runs, documents, workflows run to their end, execution
// logs, debug sessions, categories, browser profiles, videos with byte
// ranges and saved task runs, each with its error paths.
#include <fstream>

#include "integration/program_fixture.h"
#include "support/test_extension.h"

namespace integration {
namespace {

using utils::Json;

// Adds to the program fixture what the route tests share: JSON calls that insist on status 200, a
// raw request for other headers and methods, and the extension's side of a finished run. A refusal
// by a route's own logic arrives as status 200 with "success" false, so Call serves those checks
// too; tests of other statuses use Get, Post or Raw.
class RoutesAPI : public ProgramTest {
 protected:
  Json Call(const std::string& path, const Json& body) { return PostJson(path, body); }
  Json CallGet(const std::string& path) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto j = utils::ParseJson(r.body);
    return j ? *j : Json();
  }
  // Sends just the headers given, with no token or content type added, as the preflight and range
  // requests need.
  utils::HttpResponse Raw(const std::string& method, const std::string& path,
                          std::vector<std::pair<std::string, std::string>> headers, const std::string& body = "") {
    utils::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:6868" + path;
    req.use_env_proxy = false;
    req.headers = std::move(headers);
    req.body = body;
    auto r = utils::HttpDo(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    return r ? *r : utils::HttpResponse{};
  }

  // Reports the task as an extension does when it ran to its end.
  void Complete(testsupport::TestExtension& ext, const Json& task) {
    // Both statuses come before the closing message, and all three carry the run of the task as
    // received. A failed assertion here leaves only this helper, not the calling test.
    ASSERT_TRUE(ext.Status(task, "running"));
    ASSERT_TRUE(ext.Status(task, "completed"));
    Json done = {{"type", "task_completed"},
                 {"taskId", task.value("taskId", "")},
                 {"runId", task.value("runId", "")},
                 {"state", Json::object()}};
    ASSERT_TRUE(ext.client().Send(utils::DumpJson(done)));
  }

  // The smallest document the tests need: one step and a title derived from the id, which the
  // tests compare later.
  static Json Task(const std::string& id) {
    return Json{{"taskId", id},
                {"title", "Task " + id},
                {"steps", Json::array({{{"id", "s1"}, {"action", "openTab"}, {"url", "https://example.com"}}})}};
  }
};

TEST_F(RoutesAPI, TasksRunAndAreStored) {
  Prepare();
  SaveTask(Task("TkA"));
  Start();
  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext, "work"));

  // The override's "q" is expected at the top level of the task that the extension receives, next
  // to the run id.
  Json env = Call("/api/v1/task/RunTask", {{"taskId", "TkA"}, {"configOverride", {{"q", "x"}}}});
  ASSERT_EQ(env["success"], true) << env << ProgramLog();
  // The answer holds the run id and nothing else.
  ASSERT_EQ(env["data"].size(), 1u);
  const std::string run_id = env["data"]["runId"];
  auto task = ext.WaitTask();
  ASSERT_TRUE(task) << ProgramLog();
  EXPECT_EQ(task->value("runId", ""), run_id);
  EXPECT_EQ((*task)["q"], "x");
  Complete(ext, *task);

  Json execs;
  // The extension's messages and this query travel on different connections, so the stored status
  // may lag behind and is polled.
  EXPECT_TRUE(Eventually([&] {
    execs = Call("/api/v1/task/GetTaskExecutions", {{"taskId", "TkA"}, {"page", 1}, {"page_size", 10}});
    return execs["data"]["total"] == 1 && execs["data"]["executions"][0]["Status"] == "completed";
  })) << execs;
  EXPECT_EQ(execs["data"]["executions"][0]["RunID"], run_id);

  // An unknown task is still answered with status 200, which Call checks; the refusal is in the
  // envelope.
  env = Call("/api/v1/task/RunTask", {{"taskId", "missing"}});
  EXPECT_EQ(env["success"], false);
  EXPECT_FALSE(env.value("error", "").empty());

  Json doc = Task("TkB");
  // The document travels as a string inside the request's JSON, so a broken document can sit in a
  // valid request, as the "{" further down does.
  EXPECT_EQ(Call("/api/v1/task/SaveTask", {{"jsonContent", utils::DumpJson(doc)}}), Json({{"success", true}}));
  EXPECT_EQ(Call("/api/v1/task/GetTask", {{"taskId", "TkB"}})["data"]["title"], "Task TkB");
  // TkA, stored before the start, and TkB, saved just now.
  EXPECT_EQ(CallGet("/api/v1/task/GetAllTasks")["data"].size(), 2u);
  EXPECT_EQ(Call("/api/v1/task/SaveTask", {{"jsonContent", "{"}})["success"], false);
  // Refused with a reason, by a program that is still there to give it: a
  // document nested too deep, and an id that would leave its folder.
  const std::string deep =
      R"({"taskId":"TkD","steps":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  Json refused = Call("/api/v1/task/SaveTask", {{"jsonContent", deep}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_NE(refused.value("error", "").find("maximum depth"), std::string::npos) << refused;
  Json escaping = Task("TkB");
  escaping["taskId"] = "../evil";
  refused = Call("/api/v1/task/SaveTask", {{"jsonContent", utils::DumpJson(escaping)}});
  EXPECT_EQ(refused.value("error", ""), "invalid task id: ../evil") << refused;
  // Still two: none of the refused documents was stored.
  EXPECT_EQ(CallGet("/api/v1/task/GetAllTasks")["data"].size(), 2u);

  // Error paths of the frame.
  auto r = Get("/api/v1/task/SaveTask");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");
  // Post hands back the body untouched, so these comparisons cover the exact bytes, trailing
  // newline included. A body that is not JSON and an empty one get different errors.
  EXPECT_EQ(Post("/api/v1/task/GetTask", "not json").body, "{\"success\":false,\"error\":\"Invalid request body\"}\n");
  EXPECT_EQ(Post("/api/v1/task/StopTask", "").body, "{\"success\":false,\"error\":\"EOF\"}\n");
  // A preflight as a browser sends it, without a token; the answer must name the asking origin.
  r = Raw("OPTIONS", "/api/v1/task/SaveTask", {{"Origin", "http://127.0.0.1:9345"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "http://127.0.0.1:9345");
  // The same program without the token: refused by status, not by envelope.
  EXPECT_EQ(Post("/api/v1/task/GetAllTasks", "", false).status, 401);
}

TEST_F(RoutesAPI, WorkflowsRunToTheirEndAndAreLogged) {
  Prepare();
  SaveTask(Task("TkW"));
  Start();
  testsupport::TestExtension ext;
  ASSERT_TRUE(ConnectExtension(ext, "work"));

  Json env = Call("/api/v1/workflow/CreateWorkflow", {{"name", "Flow"}});
  ASSERT_EQ(env["success"], true) << env << ProgramLog();
  // Here "data" is the new id itself, not an object.
  const std::string id = env["data"];
  // A single line of nodes, start to A to end, so each run hands the extension exactly one task.
  Json graph = {{"workflowId", id},
                {"name", "Flow"},
                {"nodes", Json::array({{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                                       {{"id", "A"}, {"type", "task"}, {"data", {{"taskId", "TkW"}}}},
                                       {{"id", "end"}, {"type", "finish"}, {"data", Json::object()}}})},
                {"edges", Json::array({{{"id", "e1"}, {"source", "start"}, {"target", "A"}},
                                       {{"id", "e2"}, {"source", "A"}, {"target", "end"}}})}};
  EXPECT_EQ(Call("/api/v1/workflow/SaveWorkflow", graph), Json({{"success", true}}));
  EXPECT_EQ(Call("/api/v1/workflow/GetWorkflow", {{"workflowId", id}})["data"]["nodes"].size(), 3u);
  EXPECT_EQ(CallGet("/api/v1/workflow/GetAllWorkflows")["data"].size(), 1u);
  env = Call("/api/v1/workflow/SaveWorkflow", {{"workflowId", id}, {"nodes", "x"}});
  // rfind with position 0 tests for a prefix: the result is 0 only when the error begins with
  // these words, whatever detail follows.
  EXPECT_EQ(env["error"].get<std::string>().rfind("Invalid nodes: ", 0), 0u) << env;

  // Two runs, each carried to its end by the extension.
  for (int i = 0; i < 2; ++i) {
    // The answer carries no run id, so the run is followed through the task the extension gets and
    // the execution log.
    EXPECT_EQ(Call("/api/v1/workflow/RunWorkflow", {{"workflowId", id}}), Json({{"success", true}}));
    auto task = ext.WaitTask();
    ASSERT_TRUE(task) << ProgramLog();
    Complete(ext, *task);
    Json log;
    ASSERT_TRUE(Eventually([&] {
      log = CallGet("/api/v1/workflow-logs/executions?workflowID=" + id);
      // The total must be 1 in the first pass and 2 in the second, so the first run's record
      // cannot satisfy the second wait. Waiting for the end also keeps the two runs from
      // overlapping.
      return log["data"]["total"] == i + 1 && log["data"]["executions"][0]["Status"] == "completed";
    })) << log
        << ProgramLog();
  }
  // With two runs and one per page, page 2 holds one entry while the total still counts both.
  Json page = CallGet("/api/v1/workflow-logs/executions?workflowID=" + id + "&page=2&pageSize=1");
  EXPECT_EQ(page["data"]["total"], 2);
  EXPECT_EQ(page["data"]["executions"].size(), 1u);
  const std::string root = page["data"]["executions"][0]["RunID"];
  EXPECT_GE(CallGet("/api/v1/workflow-logs/node-executions?runID=" + root)["data"].size(), 1u);
  EXPECT_EQ(CallGet("/api/v1/workflow-logs/executions"),
            Json({{"success", false}, {"error", "workflowID is required"}}));
  EXPECT_EQ(Post("/api/v1/workflow-logs/executions?workflowID=" + id, "").status, 405);
  EXPECT_EQ(Call("/api/v1/workflow/RunWorkflow", {{"workflowId", "none"}})["success"], false);

  // Debug sessions answer their own record inside a successful envelope.
  env = Call("/api/v1/workflowdebug/ResumeDebugSession", {{"sessionId", "none"}, {"mode", "continue"}});
  // The outer success says only that the call was answered; the outcome is in the inner record, so
  // the checks below read data.success.
  EXPECT_EQ(env, Json({{"success", true}, {"data", {{"success", false}, {"error", "Session not found"}}}}));
  env = Call("/api/v1/workflowdebug/StartDebugSession", {{"workflowId", id}, {"breakpoints", {"A"}}});
  // Asserted because the session id read next exists only when the start worked.
  ASSERT_EQ(env["data"]["success"], true) << env;
  const std::string session = env["data"]["sessionId"];
  EXPECT_EQ(Call("/api/v1/workflowdebug/StopDebugSession", {{"sessionId", session}})["data"]["success"], true);
}

TEST_F(RoutesAPI, CategoriesProfilesVideosAndSavedRuns) {
  Prepare();
  SaveTask(Task("TkV"));
  Start();

  Json env = Call("/api/v1/category/Create", {{"name", "Daily"}});
  ASSERT_EQ(env["success"], true) << env << ProgramLog();
  const int64_t cat = env["data"]["id"];
  // Compares the whole list, so the new category must be the only one and carry no further fields.
  EXPECT_EQ(CallGet("/api/v1/category/List")["data"], Json::array({{{"id", cat}, {"name", "Daily"}}}));
  // The category has to be in use before the delete below, whose refusal counts 1 task and 0
  // workflows.
  EXPECT_EQ(Call("/api/v1/task/UpdateCategory", {{"taskId", "TkV"}, {"categoryId", cat}}), Json({{"success", true}}));
  EXPECT_EQ(Call("/api/v1/category/Delete", {{"id", cat}}),
            Json({{"success", false}, {"error", "cannot delete category with 1 tasks and 0 workflows"}}));

  env = CallGet("/api/v1/browser/list");
  ASSERT_EQ(env["success"], true) << env;
  // No profile has been created yet, so this is the one the program provides by itself.
  EXPECT_EQ(env["data"][0]["isDefault"], true);
  EXPECT_EQ(Post("/api/v1/browser/list", "{}").status, 405);
  EXPECT_EQ(Call("/api/v1/browser/create", {{"exePath", ""}}),
            Json({{"success", false}, {"error", "Name is required"}}));
  env = Call("/api/v1/browser/create", {{"name", "work"}});
  ASSERT_EQ(env["success"], true) << env;
  EXPECT_EQ(Call("/api/v1/browser/delete", {{"id", 1}}),
            Json({{"success", false}, {"error", "cannot delete default browser (ID 1)"}}));
  // The profile exists, so the refusal can only concern the address.
  EXPECT_EQ(Call("/api/v1/browser/openWithUrl", {{"name", "work"}, {"url", "-x"}})["success"], false);

  // A recording in the task's videos folder, played in byte ranges.
  const auto dir = cfg() / "work" / "data" / "TkV" / "videos";
  std::filesystem::create_directories(dir);
  // Ten bytes in which each digit equals its offset, so a range can be read off the answer. The
  // temporary stream closes at the end of the statement, so the file is complete before the
  // program lists it.
  std::ofstream(dir / "clip.mp4") << "0123456789";
  env = Call("/api/v1/task/GetTaskVideos", {{"taskId", "TkV"}});
  ASSERT_EQ(env["data"].size(), 1u) << env;
  EXPECT_EQ(env["data"][0]["httpUrl"], "http://127.0.0.1:6868/data/TkV/videos/clip.mp4");
  // Both ends of a byte range are inclusive: 2-5 is four bytes, "2345", and the answer's "/10" is
  // the size of the whole file.
  auto part = Raw("GET", "/data/TkV/videos/clip.mp4", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.Header("content-range"), "bytes 2-5/10");
  EXPECT_EQ(Call("/api/v1/video/ListVideos", {{"type", "task"}, {"id", "TkV"}})["data"].size(), 1u);
  // The path is inside the configuration folder but outside the videos folders, and is refused for
  // its place; no such file was created.
  EXPECT_EQ(Call("/api/v1/task/DeleteTaskVideo", {{"videoPath", (cfg() / "secret").string()}})["error"],
            "Deletion refused: video path is not within allowed directory");
  // env must still hold the GetTaskVideos answer here, as the path to delete is taken from it.
  EXPECT_EQ(Call("/api/v1/task/DeleteTaskVideo", {{"videoPath", env["data"][0]["absolutePath"]}}),
            Json({{"success", true}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "clip.mp4"));

  // A saved run on a connected profile starts at once.
  testsupport::TestExtension ext;
  // Connected under the name that the saved run gives as clientName, and before the run is asked
  // for, so the task has somewhere to go.
  ASSERT_TRUE(ConnectExtension(ext, "work"));
  env = Call("/api/v1/taskrun/Create",
             {{"title", "Morning"}, {"taskId", "TkV"}, {"clientName", "work"}, {"runConfig", "{}"}});
  ASSERT_EQ(env["success"], true) << env;
  // This record spells its key "ID", unlike the category's "id".
  const int64_t saved = env["data"]["ID"];
  EXPECT_EQ(CallGet("/api/v1/taskrun/GetAll")["data"].size(), 1u);
  env = Call("/api/v1/taskrun/Run", {{"id", saved}});
  ASSERT_EQ(env["success"], true) << env << ProgramLog();
  auto task = ext.WaitTask();
  ASSERT_TRUE(task);
  // The run id answered over HTTP and the one sent to the extension must be the same run.
  EXPECT_EQ(task->value("runId", ""), env["data"]["runId"]);
  // The extension has reported nothing yet, so the log entry exists from the start of the run and
  // not from its end.
  EXPECT_EQ(Call("/api/v1/taskrun/GetRunLogs", {{"taskRunId", saved}})["data"].size(), 1u);
  // runConfig is taken as a string of JSON, as in the Create call above; an object in its place
  // fails the whole body.
  EXPECT_EQ(Call("/api/v1/taskrun/Create", {{"taskId", "TkV"}, {"runConfig", {{"a", 1}}}})["error"],
            "Invalid request body");
  // Only one run was saved, and its id is not 999.
  EXPECT_EQ(Call("/api/v1/taskrun/Delete", {{"id", 999}})["error"], "task run not found");
}

}  // namespace
}  // namespace integration
