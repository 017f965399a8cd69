/*
 * Serves the HTTP routes for system settings, the main window and the message language. Each
 * controller mounts its own path prefix and builds a table around one service pointer; a route
 * pairs a free handler function with a request struct where it takes input. The struct's Read
 * pulls the JSON fields, a check may refuse the request, and the handler calls the service or the
 * store and wraps the outcome in a response. The handlers keep no state of their own.
 */
#include "routes/system_controller.h"

#include "core/config/config.h"
#include "core/i18n/i18n_service.h"
#include "core/store/run_files.h"
#include "desktop/window/window_service.h"
#include "host/http/held_ports.h"
#include "host/http/serve_mux.h"
#include "host/settings/system_service.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using utils::Json;

namespace {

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

struct RunFilesConfigRequest {
  static constexpr const char* kName = "RunFilesConfigRequest";
  // Starts at 0 and gets no range check here; store::SetRunsKeptPerTask decides whether the number
  // stands.
  int64_t runs_kept_per_task = 0;
  void Read(utils::JsonReader& r) { r.Field("runsKeptPerTask", runs_kept_per_task); }
};

struct SaveWindowStateRequest {
  static constexpr const char* kName = "SaveWindowStateRequest";
  // The handler passes all five values on as they are, so a field left at its starting 0 or false
  // looks the same as one sent that way.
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

base::Response OpenPath(const OpenPathRequest& req, host::SystemService& system_service) {
  return base::Reply(system_service.OpenPath(req.path));
}

// Refuses only an empty path; whether the path exists is left to the service, whose result
// OpenPath replies with.
utils::Result<void> CheckOpenPath(OpenPathRequest& req) {
  if (req.path.empty()) return utils::Fail("Path is required");
  return {};
}

base::Response SetSystemConfig(const SystemSetConfigRequest& req, host::SystemService& system_service) {
  return base::Reply(system_service.SetConfig(req.key, req.value, req.description));
}

base::Response GetSystemConfig(const SystemGetConfigRequest& req, host::SystemService& system_service) {
  return base::Reply(system_service.GetConfig(req.key));
}

// The settings of config.json the start left out, for the UI to tell.
base::Response GetConfigWarnings(host::SystemService&) {
  // Made an array explicitly, since a default Json is null: with no ignored settings the answer is
  // [], not null.
  Json out = Json::array();
  for (const auto& f : config::IgnoredConfigFields()) out.push_back({{"field", f.field}, {"reason", f.reason}});
  return base::Ok(out);
}

// The fixed ports whose [::1] side another account held at start, for the
// UI to tell: which port, whose.
base::Response GetHeldPorts(host::SystemService& system_service) {
  Json out = Json::array();
  // The account name is looked up from the uid while the list is built, so the answer carries both
  // the number and the name.
  for (const auto& held : system_service.HeldPorts())
    out.push_back({{"port", held.port}, {"uid", held.uid}, {"account", host::AccountName(held.uid)}});
  return base::Ok(out);
}

// Whether room was set aside at start for run ends a full disk refuses;
// without it they would not outlive a quit, which the UI tells.
base::Response GetRunEndReserve(host::SystemService& system_service) {
  const logger::HeldRunEnds* held = system_service.held_run_ends();
  // An empty problem text is what counts as reserved. A text of "disk full" would give reserved
  // false with that reason; a null held leaves the text empty, and so gives reserved true with an
  // empty file.
  const std::string problem = held ? held->ReserveProblem() : std::string();
  return base::Ok(
      Json{{"reserved", problem.empty()}, {"file", held ? held->file().string() : std::string()}, {"reason", problem}});
}

// Shared by the get and set routes, so both answer the same shape: the current number with its
// default and its maximum.
Json RunFilesConfig() {
  return Json{{"runsKeptPerTask", store::RunsKeptPerTask()},
              {"defaultRunsKeptPerTask", store::kDefaultRunsKeptPerTask},
              {"maxRunsKeptPerTask", store::kMaxRunsKeptPerTask}};
}

// The service parameter goes unused, as the setting lives in the store; it is there because the
// route hangs on the system service's table.
base::Response GetRunFilesConfig(host::SystemService&) { return base::Ok(RunFilesConfig()); }

base::Response SetRunFilesConfig(const RunFilesConfigRequest& req, host::SystemService&) {
  // A refused number answers the store's error alone. After an accepted one the config is read
  // back from the store, so the UI sees the value in force and not just an echo of what it sent.
  if (auto set = store::SetRunsKeptPerTask(req.runs_kept_per_task); !set) return base::Reply(set);
  return base::Ok(RunFilesConfig());
}

base::Response HideWindow(desktop::WindowService& windows) {
  windows.HideWindow();
  return base::Ok();
}

base::Response ShowWindow(desktop::WindowService& windows) {
  windows.ShowWindow();
  return base::Ok();
}

base::Response GetScreenHeight(desktop::WindowService& windows) { return base::Ok(windows.GetScreenHeight()); }

base::Response GetWindowState(desktop::WindowService& windows) {
  // Fetched once, so that all five values come from the same reading of the window.
  const desktop::SavedWindowState state = windows.GetWindowState();
  return base::Ok(
      Json{{"width", state.width}, {"height", state.height}, {"x", state.x}, {"y", state.y}, {"hidden", state.hidden}});
}

base::Response SaveWindowState(const SaveWindowStateRequest& req, desktop::WindowService& windows) {
  // The four numbers share one type, so a swapped pair would still compile; keep them in the order
  // width, height, x, y.
  return base::Reply(windows.SaveWindowState(req.width, req.height, req.x, req.y, req.hidden));
}

// No check looks at lang, not even for empty text; the service's result decides between success
// and error.
base::Response SetLanguage(const SetLanguageRequest& req, i18n::I18nService& languages) {
  return base::Reply(languages.SetLanguage(req.lang));
}

}  // namespace

// ---- system ----

void SystemController::RegisterRoutes(host::ServeMux& mux) {
  // The routes marked kGetOrPost take no request struct and change nothing; the rest leave the
  // method to the default. Only "open" has a check, so an empty config key, for one, goes on to
  // the service.
  const base::Table system_service(system_service_, "systemService");
  base::Mount(mux, "/api/v1/system/",
              {
                  system_service.Route<OpenPathRequest>("open").Check(CheckOpenPath).Call(OpenPath),
                  system_service.Route<SystemSetConfigRequest>("SetConfig").Call(SetSystemConfig),
                  system_service.Route<SystemGetConfigRequest>("GetConfig").Call(GetSystemConfig),
                  system_service.Route("GetConfigWarnings", base::kGetOrPost).Call(GetConfigWarnings),
                  system_service.Route("GetHeldPorts", base::kGetOrPost).Call(GetHeldPorts),
                  system_service.Route("GetRunEndReserve", base::kGetOrPost).Call(GetRunEndReserve),
                  system_service.Route("GetRunFilesConfig", base::kGetOrPost).Call(GetRunFilesConfig),
                  system_service.Route<RunFilesConfigRequest>("SetRunFilesConfig").Call(SetRunFilesConfig),
              });
}

// ---- window ----

void WindowController::RegisterRoutes(host::ServeMux& mux) {
  // HideWindow and ShowWindow take no input either, but they change the window and so aren't
  // marked kGetOrPost like the two reading routes.
  const base::Table windows(window_service_, "windowService");
  base::Mount(mux, "/api/v1/window/",
              {
                  windows.Route("HideWindow").Call(HideWindow),
                  windows.Route("ShowWindow").Call(ShowWindow),
                  windows.Route("GetScreenHeight", base::kGetOrPost).Call(GetScreenHeight),
                  windows.Route("GetWindowState", base::kGetOrPost).Call(GetWindowState),
                  windows.Route<SaveWindowStateRequest>("SaveWindowState").Call(SaveWindowState),
              });
}

// ---- language ----

void I18nController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table languages(i18n_service_, "i18nService");
  base::Mount(mux, "/api/v1/i18n/",
              {
                  languages.Route<SetLanguageRequest>("SetLanguage").Call(SetLanguage),
              });
}

}  // namespace routes
