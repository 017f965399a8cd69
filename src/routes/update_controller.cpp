/*
 * Connects the update prompt's calls to the desktop update service through small free functions. A
 * request with fields is first read into its record, then the function passes them to the service
 * and turns the outcome into a response. Nothing is remembered between calls here, so each answer
 * reflects what the service reports at that moment. Two paths lead to the same install call
 * through separate functions, so a change to one has to be repeated in the other.
 */
#include "routes/update_controller.h"

#include "desktop/update/update_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

namespace {

constexpr const char* kUpdateService = "updateService";

struct PerformUpdateFromFrontendRequest {
  static constexpr const char* kName = "PerformUpdateFromFrontendRequest";
  std::string update_info_json;  // the announcement's JSON as text
  void Read(utils::JsonReader& r) { r.Field("updateInfoJson", update_info_json); }
};

struct DismissUpdateRequest {
  static constexpr const char* kName = "DismissUpdateRequest";
  std::string version;
  void Read(utils::JsonReader& r) { r.Field("version", version); }
};

base::Response GetCurrentVersion(desktop::UpdateService& updates) { return base::Ok(updates.GetCurrentVersion()); }

base::Response GetPendingUpdate(desktop::UpdateService& updates) { return base::Ok(updates.GetPendingUpdate()); }

// The announcement is passed on as text without being parsed, so the service's result alone
// decides the reply.
base::Response PerformUpdateFromFrontend(const PerformUpdateFromFrontendRequest& req, desktop::UpdateService& updates) {
  return base::Reply(updates.PerformUpdateFromFrontend(req.update_info_json));
}

base::Response PerfomUpdateFromFrontend(const PerformUpdateFromFrontendRequest& req, desktop::UpdateService& updates) {
  return base::Reply(updates.PerformUpdateFromFrontend(req.update_info_json));
}

base::Response RestartChrome(desktop::UpdateService& updates) { return base::Reply(updates.RestartChrome()); }

// Nothing is taken back from the service, so the reply is a success for whatever version was sent.
base::Response DismissUpdate(const DismissUpdateRequest& req, desktop::UpdateService& updates) {
  updates.DismissUpdate(req.version);
  return base::Ok();
}

}  // namespace

// The two lookups pass kGetOrPost, while the routes that install, restart or dismiss keep Route's
// default methods.
void UpdateController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table updates(update_service_, kUpdateService);
  base::Mount(
      mux, "/api/v1/update/",
      {
          updates.Route("GetCurrentVersion", base::kGetOrPost).Call(GetCurrentVersion),
          updates.Route("GetPendingUpdate", base::kGetOrPost).Call(GetPendingUpdate),
          updates.Route<PerformUpdateFromFrontendRequest>("PerformUpdateFromFrontend").Call(PerformUpdateFromFrontend),
          // The misspelt path older pages call.
          updates.Route<PerformUpdateFromFrontendRequest>("PerfomUpdateFromFrontend").Call(PerfomUpdateFromFrontend),
          updates.Route("RestartChrome").Call(RestartChrome),
          updates.Route<DismissUpdateRequest>("DismissUpdate").Call(DismissUpdate),
      });
}

}  // namespace routes
