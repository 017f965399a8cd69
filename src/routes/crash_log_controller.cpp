#include "routes/crash_log_controller.h"

#include "host/builtin/builtin_routes.h"
#include "host/http/serve_mux.h"
#include "host/process/crash_log_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "utils/line_budget.h"
#include "utils/log.h"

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

// A crash can come before the UI knows its origin, so the route answers any
// page but only this machine, and a preflight with 200.
host::HandlerFunc CrashDoor(host::HandlerFunc handler) {
  return [handler = std::move(handler)](ResponseWriter& w, const Request& r) {
    w.Header().Set("Access-Control-Allow-Origin", "*");
    w.Header().Set("Access-Control-Allow-Methods", "POST, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type");
    if (!host::BuiltinRoutes::IsLoopbackRequest(r)) return host::HTTPError(w, "Forbidden", 403);
    if (r.method == "OPTIONS") return w.WriteHeader(200);
    handler(w, r);
  };
}

// Reports from any local caller: ten at once, then one every ten seconds.
// The rest are answered alike but not kept, and the next kept one says how
// many were not.
std::shared_ptr<utils::LineBudget> NewReportBudget() {
  return std::make_shared<utils::LineBudget>(10, std::chrono::seconds(10));
}

base::Response LogCrash(const CrashReportRequest& req, host::CrashLogService* crashes, utils::LineBudget& budget) {
  if (!crashes) return base::Ok();
  auto grant = budget.Take();
  if (!grant.allowed) return base::Ok();
  if (grant.dropped_before > 0)
    utils::Logf("[CrashLogService] %d crash reports from /api/v1/log/crash dropped", grant.dropped_before);
  crashes->LogCrash(req.report);
  return base::Ok();
}

}  // namespace

void CrashLogController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table crashes(crash_log_service_, "crashLogService");
  const base::Entry route =
      crashes.Route<CrashReportRequest>("crash")
          .Limit(kMaxReportBytes)
          .PlainBadBody()
          .Call([budget = NewReportBudget()](const CrashReportRequest& req, host::CrashLogService* service) {
            return LogCrash(req, service, *budget);
          });
  mux.HandleFunc("/api/v1/log/crash", CrashDoor(route.handler));
}

}  // namespace routes
