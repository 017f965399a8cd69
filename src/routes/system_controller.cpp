#include "routes/system_controller.h"

#include "desktop/window/window_service.h"
#include "host/http/serve_mux.h"
#include "host/system/i18n_service.h"
#include "host/system/system_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace controller {

using base::Answer;
using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using service::Request;
using service::ResponseWriter;
using utils::Json;

namespace {

using base::kFixed;

struct OpenPathRequest {
  static constexpr const char* kName = "OpenPathRequest";
  std::string path;
  void Read(utils::JsonReader& r) { r.Field("path", path); }
};

struct SystemSetConfigRequest {
  static constexpr const char* kName = "SystemSetConfigRequest";
  std::string key, value, description;
  void Read(utils::JsonReader& r) { r.Field("key", key).Field("value", value).Field("description", description); }
};

struct SystemGetConfigRequest {
  static constexpr const char* kName = "SystemGetConfigRequest";
  std::string key;
  void Read(utils::JsonReader& r) { r.Field("key", key); }
};

struct SaveWindowStateRequest {
  static constexpr const char* kName = "SaveWindowStateRequest";
  int64_t width = 0, height = 0, x = 0, y = 0;
  bool hidden = false;
  void Read(utils::JsonReader& r) {
    r.Field("width", width).Field("height", height).Field("x", x).Field("y", y).Field("hidden", hidden);
  }
};

struct SetLanguageRequest {
  static constexpr const char* kName = "SetLanguageRequest";
  std::string lang;
  void Read(utils::JsonReader& r) { r.Field("lang", lang); }
};

}  // namespace

// ---- system ----

void SystemController::RegisterRoutes(service::ServeMux& mux) {
  base::Mount(mux, "/api/v1/system/", {
      base::Route<OpenPathRequest>("open").Need(systemService, "systemService")
          .Check([](OpenPathRequest& req) -> utils::Result<void> {
            if (req.path.empty()) return utils::Fail("Path is required");
            return {};
          }).Call([this](OpenPathRequest& req, auto& s) {
        return base::Reply(s.OpenPath(req.path));
      }),
      base::Route<SystemSetConfigRequest>("SetConfig").Need(systemService, "systemService").Call([this](SystemSetConfigRequest& req, auto& s) {
        return base::Reply(s.SetConfig(req.key, req.value, req.description));
      }),
      base::Route<SystemGetConfigRequest>("GetConfig").Need(systemService, "systemService").Call([this](SystemGetConfigRequest& req, auto& s) {
        return base::Reply(s.GetConfig(req.key));
      }),
  });
}

// ---- window ----

void WindowController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes(mux, "/api/v1/window/", this, {
      {"HideWindow", &WindowController::handleHideWindow},
      {"ShowWindow", &WindowController::handleShowWindow},
      {"GetScreenHeight", &WindowController::handleGetScreenHeight},
      {"GetWindowState", &WindowController::handleGetWindowState},
      {"SaveWindowState", &WindowController::handleSaveWindowState},
  });
}

void WindowController::handleHideWindow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  if (!base::RequireService(w, windowService, "windowService")) return;
  windowService->HideWindow();
  SendResponse(w);
}

void WindowController::handleShowWindow(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  if (!base::RequireService(w, windowService, "windowService")) return;
  windowService->ShowWindow();
  SendResponse(w);
}

void WindowController::handleGetScreenHeight(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, windowService, "windowService")) return;
  SendResponse(w, windowService->GetScreenHeight());
}

void WindowController::handleGetWindowState(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"GET", "POST"})) return;
  if (!base::RequireService(w, windowService, "windowService")) return;
  const service::SavedWindowState s = windowService->GetWindowState();
  SendResponse(w, Json{{"width", s.width}, {"height", s.height}, {"x", s.x}, {"y", s.y}, {"hidden", s.hidden}});
}

void WindowController::handleSaveWindowState(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  SaveWindowStateRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, windowService, "windowService")) return;
  Answer(w, windowService->SaveWindowState(req.width, req.height, req.x, req.y, req.hidden));
}

// ---- language ----

void I18nController::RegisterRoutes(service::ServeMux& mux) {
  base::MountRoutes(mux, "/api/v1/i18n/", this, {
      {"SetLanguage", &I18nController::handleSetLanguage},
  });
}

void I18nController::handleSetLanguage(ResponseWriter& w, const Request& r) {
  if (!base::AllowMethods(w, r, {"POST"})) return;
  SetLanguageRequest req;
  if (!DecodeBody(w, r, req, kFixed)) return;
  if (!base::RequireService(w, i18nService, "i18nService")) return;
  i18nService->SetLanguage(req.lang);
  SendResponse(w);
}

}  // namespace controller
