/*
 * Answers two read-only queries on workflow logs, one paged by workflow and one listing the nodes
 * of a run. Unlike typed JSON routes, the handlers get the raw request and a service pointer that
 * may be null, so they check both themselves before they call the service and turn its rows into
 * JSON.
 */
#include "routes/workflow_log_controller.h"

#include <charconv>

#include "host/http/request.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "routes/paging.h"
#include "workflow/workflow_log_service.h"

namespace routes {

using host::Request;
using utils::Json;

namespace {

// A decimal integer with an optional sign; anything else is the default.
int64_t QueryInt(const Request& r, std::string_view key, int64_t fallback) {
  std::string text = r.Query(key);
  std::string_view s = text;
  // from_chars accepts a leading minus but no plus, so one plus is dropped first: "+12" gives 12,
  // while "", "+" and "++1" give the fallback.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code covers overflow and text without digits; the end check covers trailing
  // characters, as in "12abc", where parsing stops at "a".
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  return v;
}

// The query is checked before the service.
base::Response GetWorkflowExecutions(const Request& r, workflow::WorkflowLogService* logs) {
  const std::string workflow_id = r.Query("workflowID");
  if (workflow_id.empty()) return base::Error("workflowID is required");
  if (!logs) return base::NotInitialized("workflowLogService");
  // A malformed number becomes 1 here, or 10 for the size, before clamping, and is not reported as
  // an error.
  const int page = ClampPage(QueryInt(r, "page", 1));
  const int page_size = ClampPageSize(QueryInt(r, "pageSize", 10), 10);
  auto result = logs->GetWorkflowExecutions(workflow_id, page, page_size);
  if (!result) return base::Error(result.error().What());
  return base::Ok(workflow::ToJson(*result));
}

base::Response GetWorkflowNodeExecutions(const Request& r, workflow::WorkflowLogService* logs) {
  const std::string run_id = r.Query("runID");
  if (run_id.empty()) return base::Error("runID is required");
  if (!logs) return base::NotInitialized("workflowLogService");
  auto rows = logs->GetWorkflowNodeExecutions(run_id);
  if (!rows) return base::Error(rows.error().What());
  // Starts as an array so that a run without rows answers [] and not null.
  Json out = Json::array();
  for (const auto& row : *rows) out.push_back(workflow::ToJson(row));
  return base::Ok(out);
}

}  // namespace

void WorkflowLogController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table logs(workflow_log_service_, "workflowLogService");
  base::Mount(mux, "/api/v1/workflow-logs/",
              {
                  logs.Route("executions", base::kGet).Call(GetWorkflowExecutions),
                  logs.Route("node-executions", base::kGet).Call(GetWorkflowNodeExecutions),
              });
}

}  // namespace routes
