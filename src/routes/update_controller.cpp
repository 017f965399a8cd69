#include "routes/update_controller.h"

#include "desktop/update/update_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using base::DecodeBody;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;

namespace {

using base::kFixed;
constexpr const char* kUpdateService = "updateService";

struct PerformUpdateFromFrontendRequest {
  static constexpr const char* kName = "PerformUpdateFromFrontendRequest";
  std::string updateInfoJson;  // the announcement's JSON as text
  void Read(utils::JsonReader& r) { r.Field("updateInfoJson", updateInfoJson); }
};

struct DismissUpdateRequest {
  static constexpr const char* kName = "DismissUpdateRequest";
  std::string version;
  void Read(utils::JsonReader& r) { r.Field("version", version); }
};

}  // namespace

void UpdateController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/update/", {
      base::Route("GetCurrentVersion", base::kGetOrPost).Need(updateService, kUpdateService).Call([this](auto& s) {
        return base::Ok(s.GetCurrentVersion());
      }),
      base::Route("GetPendingUpdate", base::kGetOrPost).Need(updateService, kUpdateService).Call([this](auto& s) {
        return base::Ok(s.GetPendingUpdate());
      }),
      base::Route<PerformUpdateFromFrontendRequest>("PerformUpdateFromFrontend").Need(updateService, kUpdateService).Call([this](PerformUpdateFromFrontendRequest& req, auto& s) {
        return base::Reply(s.PerformUpdateFromFrontend(req.updateInfoJson));
      }),
      // The misspelt path older pages call.
      base::Route<PerformUpdateFromFrontendRequest>("PerfomUpdateFromFrontend").Need(updateService, kUpdateService).Call([this](PerformUpdateFromFrontendRequest& req, auto& s) {
        return base::Reply(s.PerformUpdateFromFrontend(req.updateInfoJson));
      }),
      base::Route("RestartChrome").Need(updateService, kUpdateService).Call([this](auto& s) {
        return base::Reply(s.RestartChrome());
      }),
      base::Route<DismissUpdateRequest>("DismissUpdate").Need(updateService, kUpdateService).Call([this](DismissUpdateRequest& req, auto& s) {
        s.DismissUpdate(req.version);
        return base::Ok();
      }),
  });
}

}  // namespace routes
