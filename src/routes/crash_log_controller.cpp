#include "routes/crash_log_controller.h"

#include "host/builtin/builtin_routes.h"
#include "host/http/serve_mux.h"
#include "host/process/crash_log_service.h"
#include "routes/base/response.h"

namespace routes {

using host::Request;
using host::ResponseWriter;

namespace {

struct CrashReportRequest {
  static constexpr const char* kName = "CrashReport";
  host::CrashReport report;
  void Read(utils::JsonReader& r) {
    r.Field("message", report.message)
        .Field("stack", report.stack)
        .Field("component", report.component)
        .Field("url", report.url)
        .Field("userAgent", report.user_agent)
        .Field("time", report.time);
  }
};

}  // namespace

void CrashLogController::RegisterRoutes(host::ServeMux& mux) {
  mux.HandleFunc("/api/v1/log/crash", [this](ResponseWriter& w, const Request& r) { handleLogCrash(w, r); });
}

void CrashLogController::handleLogCrash(ResponseWriter& w, const Request& r) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "POST, OPTIONS");
  w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
  if (!host::BuiltinRoutes::IsLoopbackRequest(r)) return host::HTTPError(w, "Forbidden", 403);
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }
  if (r.method != "POST") return host::HTTPError(w, "Method not allowed", 405);
  if (r.body.size() > kMaxReportBytes) return host::HTTPError(w, "Request body too large", 413);

  CrashReportRequest req;
  auto body = base::ReadBodyJson(r);
  bool decoded = false;
  if (body) {
    utils::JsonReader reader(*body, CrashReportRequest::kName, true);
    req.Read(reader);
    decoded = reader.Done().has_value();
  }
  if (!decoded) return host::HTTPError(w, base::kInvalidRequestBody, 400);
  if (crashLogService) crashLogService->LogCrash(req.report);
  w.Header().Set("Content-Type", "application/json");
  w.Write("{\"success\":true}\n");
}

}  // namespace routes
