// "/api/v1/log/crash": crash reports of the UI, or of any program on this
// machine, appended to the crash log. It needs no token (a crash can come
// before login), so it answers loopback callers only, takes bodies up to
// 1 MiB and sets CORS headers of its own; errors are plain text.
#pragma once

#include <cstddef>

#include "host/http/controller.h"

namespace host {
class CrashLogService;
}  // namespace host

namespace routes {

class CrashLogController : public host::Controller {
 public:
  static constexpr std::size_t kMaxReportBytes = 1u << 20;

  explicit CrashLogController(host::CrashLogService* crash_log_service) : crash_log_service_(crash_log_service) {}
  void RegisterRoutes(host::ServeMux& mux) override;

 private:
  host::CrashLogService* const crash_log_service_;
};

}  // namespace routes
