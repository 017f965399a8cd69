#include "routes/update_controller.h"

#include "desktop/update/update_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/response.h"

namespace controller {

using base::DecodeBody;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;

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

void UpdateController::RegisterRoutes(service::ServeMux& mux) {
  using C = UpdateController;
  base::MountRoutes(mux, "/api/v1/update/", this, {
      {"GetCurrentVersion", &C::handleGetCurrentVersion},
      {"GetPendingUpdate", &C::handleGetPendingUpdate},
      {"PerformUpdateFromFrontend", &C::handlePerformUpdateFromFrontend},
      // The misspelt path older pages call.
      {"PerfomUpdateFromFrontend", &C::handlePerformUpdateFromFrontend},
      {"RestartChrome", &C::handleRestartChrome},
      {"DismissUpdate", &C::handleDismissUpdate},
  });
}

void UpdateController::handleGetCurrentVersion(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  if (!base::RequireService(w, updateService, kUpdateService)) return;
  SendResponse(w, updateService->GetCurrentVersion());
}

void UpdateController::handleGetPendingUpdate(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST", "GET"})) return;
  if (!base::RequireService(w, updateService, kUpdateService)) return;
  SendResponse(w, updateService->GetPendingUpdate());
}

void UpdateController::handlePerformUpdateFromFrontend(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  PerformUpdateFromFrontendRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, updateService, kUpdateService)) return;
  base::Answer(w, updateService->PerformUpdateFromFrontend(req.updateInfoJson));
}

void UpdateController::handleRestartChrome(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  if (!base::RequireService(w, updateService, kUpdateService)) return;
  base::Answer(w, updateService->RestartChrome());
}

void UpdateController::handleDismissUpdate(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  DismissUpdateRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, updateService, kUpdateService)) return;
  updateService->DismissUpdate(req.version);
  SendResponse(w);
}

}  // namespace controller
