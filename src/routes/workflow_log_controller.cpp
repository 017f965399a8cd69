#include "routes/workflow_log_controller.h"

#include <charconv>

#include "host/http/request.h"
#include "host/http/serve_mux.h"
#include "routes/base/response.h"
#include "routes/paging.h"
#include "workflow/workflow_log_service.h"

namespace controller {

using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

// A decimal integer with an optional sign; anything else is the default.
int64_t QueryInt(const Request& r, std::string_view key, int64_t fallback) {
  std::string text = r.Query(key);
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  return v;
}

}  // namespace

void WorkflowLogController::RegisterRoutes(service::ServeMux& mux) {
  mux.HandleFunc("/api/v1/workflow-logs/executions",
                 base::WithCORS([this](ResponseWriter& w, const Request& r) { handleGetExecutions(w, r); }));
  mux.HandleFunc("/api/v1/workflow-logs/node-executions",
                 base::WithCORS([this](ResponseWriter& w, const Request& r) { handleGetNodeExecutions(w, r); }));
}

void WorkflowLogController::handleGetExecutions(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET"})) return;
  const std::string workflow_id = r.Query("workflowID");
  if (workflow_id.empty()) return SendError(w, "workflowID is required");
  if (!base::RequireService(w, workflowLogService, "workflowLogService")) return;
  const int page = ClampPage(QueryInt(r, "page", 1));
  const int page_size = ClampPageSize(QueryInt(r, "pageSize", 10), 10);
  auto result = workflowLogService->GetWorkflowExecutions(workflow_id, page, page_size);
  if (!result) return SendError(w, result.error().What());
  SendResponse(w, workflow::ToJson(*result));
}

void WorkflowLogController::handleGetNodeExecutions(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET"})) return;
  const std::string run_id = r.Query("runID");
  if (run_id.empty()) return SendError(w, "runID is required");
  if (!base::RequireService(w, workflowLogService, "workflowLogService")) return;
  auto rows = workflowLogService->GetWorkflowNodeExecutions(run_id);
  if (!rows) return SendError(w, rows.error().What());
  Json out = Json::array();
  for (const auto& row : *rows) out.push_back(workflow::ToJson(row));
  SendResponse(w, out);
}

}  // namespace controller
