// The routes that tell whether a prerequisite (Node.js with npm, ffmpeg)
// or an agent command line is installed, install it with live progress on
// the event bus, and hand the user's answers to a running installer's
// questions. Mounted by the composition root behind the token check.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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
                 std::chrono::milliseconds version = std::chrono::seconds(30));

  // What the routes share: the installers, the limits and the questions
  // that wait for the user's answer.
  struct Desk;

 private:
  std::unique_ptr<Desk> desk_;
};

}  // namespace routes
