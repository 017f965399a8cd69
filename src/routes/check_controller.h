// The routes that tell whether a prerequisite (Node.js with npm, ffmpeg)
// or an agent command line is installed, install it with live progress on
// the event bus, and hand the user's answers to a running installer's
// questions. Mounted by the composition root behind the token check.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agents/aicmd/interfaces.h"
#include "host/http/controller.h"
#include "host/http/serve_mux.h"
#include "utils/json.h"

namespace routes {

// The installer for a name, trimmed and lower-cased: "node", "npm",
// "ffmpeg", "claude", "gemini", "qwen"; "unknown installer for: %s"
// otherwise.
utils::Result<std::unique_ptr<aicmd::Installer>> GetInstaller(std::string_view name);

class CheckController : public host::Controller {
 public:
  using Publisher = std::function<void(std::string_view topic, utils::Json payload)>;
  using InstallerFactory = std::function<utils::Result<std::unique_ptr<aicmd::Installer>>(std::string_view)>;

  // `publish` defaults to the process-wide event bus.
  explicit CheckController(Publisher publish = nullptr, InstallerFactory factory = GetInstaller);
  ~CheckController();

  void RegisterRoutes(host::ServeMux& mux) override;

  // Limits of an install, of one question and of the version commands of
  // the status and verify routes; tests shorten them.
  void SetLimits(std::chrono::milliseconds install, std::chrono::milliseconds question,
                 std::chrono::milliseconds version = std::chrono::seconds(30)) {
    install_limit_ = install;
    question_limit_ = question;
    version_limit_ = version;
  }

 private:
  struct Pending;
  void handleVerify(host::ResponseWriter& w, const host::Request& r);
  void handleStatus(host::ResponseWriter& w, const host::Request& r);
  void handleInstall(host::ResponseWriter& w, const host::Request& r);
  void handleInput(host::ResponseWriter& w, const host::Request& r);
  std::string Ask(const std::string& provider, const aicmd::Context& ctx, const std::string& prompt, bool secret);

  Publisher publish_;
  InstallerFactory factory_;
  std::chrono::milliseconds install_limit_{std::chrono::seconds(600)};
  std::chrono::milliseconds question_limit_{std::chrono::seconds(300)};
  std::chrono::milliseconds version_limit_{std::chrono::seconds(30)};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>> pending_inputs_;
};

}  // namespace routes
