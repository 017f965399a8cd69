#include "routes/system_controller.h"

#include "core/i18n/i18n_service.h"
#include "desktop/window/window_service.h"
#include "host/http/serve_mux.h"
#include "host/settings/system_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using base::Answer;
using base::DecodeBody;
using base::SendError;
using base::SendResponse;
using host::Request;
using host::ResponseWriter;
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

void SystemController::RegisterRoutes(host::ServeMux& mux) {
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

void WindowController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/window/", {
      base::Route("HideWindow").Need(windowService, "windowService").Call([this](auto& s) {
        s.HideWindow();
        return base::Ok();
      }),
      base::Route("ShowWindow").Need(windowService, "windowService").Call([this](auto& s) {
        s.ShowWindow();
        return base::Ok();
      }),
      base::Route("GetScreenHeight", base::kGetOrPost).Need(windowService, "windowService").Call([this](auto& s) {
        return base::Ok(s.GetScreenHeight());
      }),
      base::Route("GetWindowState", base::kGetOrPost).Need(windowService, "windowService").Call([this](auto& s) {
        const desktop::SavedWindowState state = s.GetWindowState();
        return base::Ok(Json{{"width", state.width}, {"height", state.height}, {"x", state.x}, {"y", state.y}, {"hidden", state.hidden}});
      }),
      base::Route<SaveWindowStateRequest>("SaveWindowState").Need(windowService, "windowService").Call([this](SaveWindowStateRequest& req, auto& s) {
        return base::Reply(s.SaveWindowState(req.width, req.height, req.x, req.y, req.hidden));
      }),
  });
}

// ---- language ----

void I18nController::RegisterRoutes(host::ServeMux& mux) {
  base::Mount(mux, "/api/v1/i18n/", {
      base::Route<SetLanguageRequest>("SetLanguage").Need(i18nService, "i18nService").Call([this](SetLanguageRequest& req, auto& s) {
        s.SetLanguage(req.lang);
        return base::Ok();
      }),
  });
}

}  // namespace routes
