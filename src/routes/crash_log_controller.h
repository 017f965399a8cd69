// "/api/v1/log/crash": crash reports of the UI, or of any program on this
// machine, appended to the crash log. It needs no token (a crash can come
// before login), so it answers loopback callers only, takes bodies up to
// 1 MiB and sets CORS headers of its own; errors are plain text.
#pragma once

#include <cstddef>

#include "host/http/controller.h"

namespace service {
class CrashLogService;
}

namespace controller {

class CrashLogController : public service::Controller {
 public:
  static constexpr std::size_t kMaxReportBytes = 1u << 20;

  explicit CrashLogController(service::CrashLogService* crash_log_service) : crashLogService(crash_log_service) {}
  void RegisterRoutes(service::ServeMux& mux) override;

  void handleLogCrash(service::ResponseWriter& w, const service::Request& r);

 private:
  service::CrashLogService* const crashLogService;
};

}  // namespace controller
