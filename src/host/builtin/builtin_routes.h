// The local server's own routes beside the controllers: the work-folder
// pages at "/", the hand-off routes a second start calls, the routes with
// which local callers start a task or send a notification, the file route
// the extension reads approved local files through, and the user agreement.
// Each service they use comes in as a function that may be absent; an
// absent one is answered with a fixed "... not initialized" failure.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/config/config.h"
#include "host/http/controller.h"
#include "host/http/handler_func.h"
#include "utils/error.h"

namespace host {

class TestPageService;

struct BuiltinRouteDeps {
  // Starts a stored task on any connected extension; returns the run id.
  std::function<utils::Result<std::string>(const std::string& task_id, bool debug)> run_task;
  // Starts a stored task on the named extension client.
  std::function<utils::Result<std::string>(const std::string& task_id, const std::string& client_id, bool debug)>
      run_task_on_client;
  std::function<utils::Result<void>(const std::string& message, const std::string& subject)> send_notification;
  // The approval service: the normalised path the token allows, and whether
  // a path lies in the work folder.
  std::function<utils::Result<std::string>(const std::string& token, const std::string& operation,
                                           const std::string& path)>
      validate_grant;
  std::function<bool(const std::string& path)> is_work_dir_path;
  // Brings the main window to the front; absent without a window service.
  std::function<void()> bring_to_front;
  // Publishes "app:deeplink".
  std::function<void(const std::string& url)> publish_deeplink;
  // The local token, which a sign-in link must come with: the second launch
  // reads it from the configuration folder, which is the user's alone.
  std::function<std::string()> plugin_token = config::GetPluginToken;
  const TestPageService* test_pages = nullptr;
  std::filesystem::path work_dir;
  // The cloud's base URL for the user agreement.
  std::function<std::string()> server_base_url;
  LogFunc log;
};

class BuiltinRoutes : public Controller {
 public:
  explicit BuiltinRoutes(BuiltinRouteDeps deps);
  void RegisterRoutes(ServeMux& mux) override;

  // Exposed for tests: whether a request came from this machine.
  static bool IsLoopbackRequest(const Request& r);

 private:
  void HandlePing(ResponseWriter& w, const Request& r);
  void HandleActivate(ResponseWriter& w, const Request& r);
  void HandleDeepLink(ResponseWriter& w, const Request& r);
  void HandleWorkPages(ResponseWriter& w, const Request& r);
  void HandleSendTask(ResponseWriter& w, const Request& r, bool to_client);
  void HandleNotification(ResponseWriter& w, const Request& r);
  void HandleFile(ResponseWriter& w, const Request& r);
  void HandleUserAgreement(ResponseWriter& w, const Request& r);
  void Log(const std::string& line) const;

  BuiltinRouteDeps deps_;
};

}  // namespace host
