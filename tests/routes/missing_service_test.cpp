// The controllers built with no services at all, called through the route
// table: each route names the service it misses, and checks what the
// caller sent before that.
#include <gtest/gtest.h>

#include "host/http/request.h"
#include "host/http/response_writer.h"
#include "host/http/serve_mux.h"
#include "routes/controllers.h"

namespace {

using utils::Json;

// Sends hand-made requests straight through the route table, with no HTTP server and no service
// set, and compares each answer with the exact text expected. The controllers register their
// routes on a ServeMux, a table of cases is run through it, and two GET requests then check the
// method rule.
TEST(MissingService, EachRouteNamesTheServiceItMisses) {
  routes::Controllers controllers = routes::NewControllers(routes::RouteDeps{});
  host::ServeMux mux;
  for (auto* c : controllers.InOrder()) c->RegisterRoutes(mux);

  struct Case {
    std::string method, path, body, error;
  };
  // Pairs of cases show the order of the checks. taskrun/Create with {} stops at "taskId is
  // required", and with taskId t1 it gets as far as the missing service. Task/GetTask names its
  // service even for {}. An id sent as the string "1" and an empty body both count as an invalid
  // body.
  const Case cases[] = {
      {"POST", "/api/v1/task/StopTask", "{}", "taskService not initialized"},
      {"POST", "/api/v1/task/StepTask", "{}", "debugService not initialized"},
      {"POST", "/api/v1/task/BackupTask", "{}", "storageService not initialized"},
      {"POST", "/api/v1/task/GetTask", "{}", "taskService not initialized"},
      {"POST", "/api/v1/workflow/RunWorkflow", "{}", "workflowEngine not initialized"},
      {"GET", "/api/v1/workflow/GetAllWorkflows", "", "workflowService not initialized"},
      {"POST", "/api/v1/workflowdebug/PauseDebugSession", "{}", "debugService not initialized"},
      {"GET", "/api/v1/workflow-logs/node-executions?runID=r1", "", "workflowLogService not initialized"},
      {"POST", "/api/v1/step/SendResponse", "{}", "stepOperationService not initialized"},
      {"GET", "/api/v1/browser/list", "", "browserService not initialized"},
      {"POST", "/api/v1/browser/update", "{}", "ID is required"},
      {"POST", "/api/v1/category/Delete", "{}", "categoryService not initialized"},
      {"POST", "/api/v1/taskrun/Create", "{}", "taskId is required"},
      {"POST", "/api/v1/taskrun/Create", R"({"taskId":"t1"})", "taskRunService not initialized"},
      {"GET", "/api/v1/taskrun/GetAll", "", "taskRunService not initialized"},
      {"POST", "/api/v1/taskrun/GetRunLogs", R"({"taskRunId":1})", "taskRunService not initialized"},
      {"POST", "/api/v1/taskrun/Run", R"({"id":"1"})", "Invalid request body"},
      {"POST", "/api/v1/workflowrun/Create", R"({"taskId":"t1"})", "workflowId is required"},
      {"POST", "/api/v1/workflowrun/Update", R"({"id":1})", "workflowRunService not initialized"},
      {"POST", "/api/v1/workflowrun/Delete", "", "Invalid request body"},
  };
  for (const auto& c : cases) {
    host::Request r;
    r.method = c.method;
    r.target = c.path;
    // Splits the target by hand: "node-executions?runID=r1" gives a path ending in node-executions
    // and the raw query "runID=r1". Without a question mark, find returns npos and substr keeps
    // the whole path.
    const auto query = c.path.find('?');
    r.path = c.path.substr(0, query);
    if (query != std::string::npos) r.raw_query = c.path.substr(query + 1);
    r.body = c.body;
    host::ResponseWriter w;
    mux.ServeHTTP(w, r);
    // Failures are told in the body, so the status stays 200.
    EXPECT_EQ(w.Status(), 200) << c.path;
    EXPECT_EQ(w.Body(), utils::DumpJson(Json{{"success", false}, {"error", c.error}}) + "\n") << c.path;
  }

  // The saved-run routes allow only their own methods.
  for (const char* path : {"/api/v1/taskrun/Get", "/api/v1/workflowrun/GetRunLogs"}) {
    host::Request r;
    r.method = "GET";
    r.target = r.path = path;
    host::ResponseWriter w;
    mux.ServeHTTP(w, r);
    // No service is set here either, so a 405 shows that the method is checked before the service.
    EXPECT_EQ(w.Status(), 405) << path;
  }
}

}  // namespace
