/*
 * Lists, stores and opens browser profiles over HTTP, leaving the work itself to the browser
 * service. The frame decodes a body into one of the request records, runs the route's check on it,
 * makes sure the service is there and then calls the handler. The checks refuse bad input with a
 * message before the service is touched. Both opening routes meet in OpenProfile, which looks at
 * the stored program before it asks the service to start anything.
 */
#include "routes/browser_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include "browser/profile/browser_service.h"
#include "host/http/serve_mux.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"

namespace routes {

using utils::Json;

namespace {

// exe_path is passed to the service as given; the routes here test it when a profile is opened,
// not when it is saved.
struct CreateBrowserRequest {
  static constexpr const char* kName = "CreateBrowserRequest";
  std::string name, exe_path;
  void Read(utils::JsonReader& r) { r.Field("name", name).Field("exePath", exe_path); }
};

struct UpdateBrowserRequest {
  static constexpr const char* kName = "UpdateBrowserRequest";
  uint64_t id = 0;
  std::string name, exe_path;
  void Read(utils::JsonReader& r) { r.Field("id", id).Field("name", name).Field("exePath", exe_path); }
};

struct DeleteBrowserRequest {
  static constexpr const char* kName = "DeleteBrowserRequest";
  uint64_t id = 0;
  void Read(utils::JsonReader& r) { r.Field("id", id); }
};

// Used by both opening routes; "open" ignores a url sent to it.
struct OpenBrowserWithUrlRequest {
  static constexpr const char* kName = "OpenBrowserWithUrlRequest";
  std::string name, url;
  void Read(utils::JsonReader& r) { r.Field("name", name).Field("url", url); }
};

// The empty test must come before path[0] is read. The regular-file test is needed because
// directories can carry the execute bit too. stat follows links, so a link to a program passes.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

base::Response OpenProfile(browser::BrowserService& browsers, const std::string& name, const std::string& url) {
  // A profile's stored program is started only when it is one: an absolute
  // path to an executable file.
  if (auto all = browsers.GetAll()) {
    for (const auto& c : *all) {
      // An empty name stands for the profile marked as default, so that one's program is the one
      // tested.
      const bool match = name.empty() ? c.is_default : c.name == name;
      // A profile without a stored path is let through, as there is nothing to test.
      if (match && !c.exe_path.empty() && !IsExecutableFile(c.exe_path))
        return base::Error("browser executable is not an executable file: " + c.exe_path);
    }
  }
  // An empty url selects the plain open, so "openWithUrl" with no address behaves like "open".
  return base::Reply(url.empty() ? browsers.OpenBrowser(name) : browsers.OpenBrowserWithUrl(name, url));
}

base::Response ListBrowsers(browser::BrowserService& browsers) { return base::Reply(browsers.GetAll()); }

// Wraps the new id in an object, so the data reads {"id":7} for id 7 and not a bare number.
base::Response CreateBrowser(const CreateBrowserRequest& req, browser::BrowserService& browsers) {
  auto id = browsers.Create(req.name, req.exe_path);
  if (!id) return base::Error(id.error().What());
  return base::Ok(Json{{"id", *id}});
}

// Takes the record by non-const reference because the frame's Checker type demands it; nothing is
// rewritten.
utils::Result<void> CheckBrowserName(CreateBrowserRequest& req) {
  if (req.name.empty()) return utils::Fail("Name is required");
  return {};
}

base::Response UpdateBrowser(const UpdateBrowserRequest& req, browser::BrowserService& browsers) {
  return base::Reply(browsers.Update(static_cast<int64_t>(req.id), req.name, req.exe_path));
}

// Zero is the record's starting value, so this also catches a body that never set the id.
utils::Result<void> CheckUpdateBrowser(UpdateBrowserRequest& req) {
  if (req.id == 0) return utils::Fail("ID is required");
  return {};
}

// The id is known to be non-zero by now, since CheckDeleteBrowser ran first; the cast matches the
// service's signed ids.
base::Response DeleteBrowser(const DeleteBrowserRequest& req, browser::BrowserService& browsers) {
  return base::Reply(browsers.Delete(static_cast<int64_t>(req.id)));
}

utils::Result<void> CheckDeleteBrowser(DeleteBrowserRequest& req) {
  if (req.id == 0) return utils::Fail("ID is required");
  return {};
}

base::Response OpenBrowser(const OpenBrowserWithUrlRequest& req, browser::BrowserService& browsers) {
  return OpenProfile(browsers, req.name, "");
}

base::Response OpenBrowserWithUrl(const OpenBrowserWithUrlRequest& req, browser::BrowserService& browsers) {
  return OpenProfile(browsers, req.name, req.url);
}

// Belongs to "openWithUrl" alone, since "open" drops the url. An empty one passes.
utils::Result<void> CheckBrowserUrl(OpenBrowserWithUrlRequest& req) {
  // The browser would read such a URL as one of its own switches.
  if (req.url.starts_with("-")) return utils::Fail("invalid url: " + req.url);
  return {};
}

}  // namespace

// The table is a local, but each entry copies the service pointer and name out of it, so it may go
// away once mounting is done; the service itself must live as long as the mux. "list" takes GET,
// and the rest fall back to POST.
void BrowserController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table browsers(browser_service_, "browserService");
  base::Mount(
      mux, "/api/v1/browser/",
      {
          browsers.Route("list", base::kGet).Call(ListBrowsers),
          browsers.Route<CreateBrowserRequest>("create").Check(CheckBrowserName).Call(CreateBrowser),
          browsers.Route<UpdateBrowserRequest>("update").Check(CheckUpdateBrowser).Call(UpdateBrowser),
          browsers.Route<DeleteBrowserRequest>("delete").Check(CheckDeleteBrowser).Call(DeleteBrowser),
          browsers.Route<OpenBrowserWithUrlRequest>("open").Call(OpenBrowser),
          browsers.Route<OpenBrowserWithUrlRequest>("openWithUrl").Check(CheckBrowserUrl).Call(OpenBrowserWithUrl),
      });
}

}  // namespace routes
