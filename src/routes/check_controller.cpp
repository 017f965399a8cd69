#include "routes/check_controller.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "agents/aicmd/factory.h"
#include "agents/install/prerequisites.h"
#include "core/eventbus/bus.h"
#include "routes/base/response.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/text.h"
#include "utils/time.h"

namespace routes {
namespace {

// One text field of the body; nullopt after answering 400 when the body is
// not JSON.
std::optional<std::string> BodyText(host::ResponseWriter& w, const host::Request& r, std::string_view key) {
  auto body = base::ReadBodyJson(r);
  std::string value;
  if (body) {
    utils::JsonReader reader(*body, "request", true);
    reader.Field(key, value);
    if (reader.Done()) return value;
  }
  host::HTTPError(w, base::kInvalidRequestBody, 400);
  return std::nullopt;
}

void WriteJson(host::ResponseWriter& w, int status, const utils::Json& body, bool typed = true) {
  if (typed) w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(utils::DumpJson(body) + "\n");
}

std::string TrimLower(std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return utils::Lower(name);
}

}  // namespace

struct CheckController::Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;
  bool closed = false;
};

utils::Result<std::unique_ptr<aicmd::Installer>> GetInstaller(std::string_view raw) {
  const std::string name = TrimLower(raw);
  if (name == "node") return std::unique_ptr<aicmd::Installer>(new install::NodeInstaller());
  if (name == "npm") return std::unique_ptr<aicmd::Installer>(new install::NpmInstaller());
  if (name == "ffmpeg") return std::unique_ptr<aicmd::Installer>(new install::FfmpegInstaller());
  if (name == "claude" || name == "gemini" || name == "qwen") return aicmd::NewInstaller(name);
  return utils::Fail(utils::Format("unknown installer for: %s", name));
}

CheckController::CheckController(Publisher publish, InstallerFactory factory)
    : publish_(publish ? std::move(publish)
                       : Publisher([](std::string_view topic, utils::Json payload) {
                           eventbus::Publish(topic, std::move(payload));
                         })),
      factory_(std::move(factory)) {}

CheckController::~CheckController() = default;

void CheckController::RegisterRoutes(host::ServeMux& mux) {
  const auto post = [this](void (CheckController::*h)(host::ResponseWriter&, const host::Request&)) {
    return base::WithCORS([this, h](host::ResponseWriter& w, const host::Request& r) {
      if (r.method != "POST") return host::HTTPError(w, "Method not allowed", 405);
      (this->*h)(w, r);
    });
  };
  mux.HandleFunc("/api/v1/checks/verify", post(&CheckController::handleVerify));
  mux.HandleFunc("/api/v1/checks/status", post(&CheckController::handleStatus));
  mux.HandleFunc("/api/v1/checks/install", post(&CheckController::handleInstall));
  mux.HandleFunc("/api/v1/checks/input", post(&CheckController::handleInput));
}

void CheckController::handleVerify(host::ResponseWriter& w, const host::Request& r) {
  auto command = BodyText(w, r, "command");
  if (!command) return;
  if (command->empty()) return host::HTTPError(w, "Command name is required", 400);
  aicmd::DependencyInfo info;
  if (*command == "ffmpeg") {
    info = install::CheckFfmpeg(aicmd::Context::Background().WithTimeout(version_limit_));
  } else {
    info.Name = *command;
    info.Installed = install::IsCommandAvailable(*command);
  }
  WriteJson(w, 200, {{"success", true}, {"data", aicmd::ToJson(info)}});
}

void CheckController::handleStatus(host::ResponseWriter& w, const host::Request& r) {
  auto name = BodyText(w, r, "name");
  if (!name) return;
  if (name->empty()) return host::HTTPError(w, "Name is required", 400);
  auto installer = factory_(*name);
  if (!installer)
    return WriteJson(w, 400, {{"success", false}, {"error", utils::Format("Unsupported item: %s", *name)}});
  // A version command that never ends must not hold the route.
  auto state = (*installer)->IsInstalled(aicmd::Context::Background().WithTimeout(version_limit_));
  utils::Json data = {{"installed", state && state->installed}, {"version", state ? state->version : ""}};
  WriteJson(w, 200, {{"success", true}, {"data", std::move(data)}});
}

void CheckController::handleInstall(host::ResponseWriter& w, const host::Request& r) {
  auto name = BodyText(w, r, "name");
  if (!name) return;
  auto installer = factory_(*name);
  if (!installer)
    return WriteJson(w, 500, {{"error", utils::Format("failed to get installer: %v", installer.error())}});
  const std::string provider = *name;
  const aicmd::Context ctx = aicmd::Context::Background().WithTimeout(install_limit_);
  auto progress = [this, provider](const aicmd::InstallProgress& p) {
    publish_("cli-install-progress", utils::Json{{"provider", provider},
                                                 {"stage", p.Stage},
                                                 {"message", p.Message},
                                                 {"percent", p.Percent},
                                                 {"isCompleted", p.IsCompleted},
                                                 {"isError", p.IsError}});
  };
  auto input = [this, provider, ctx](const std::string& prompt, bool secret) {
    return Ask(provider, ctx, prompt, secret);
  };
  // Linux is the only system this program installs on.
  auto outcome = (*installer)->Install(ctx, "linux", progress, input);
  // A failed install's result says why in the installer's words (the
  // registry out of reach, npm's own lines); the error only names the step.
  const auto& res = outcome.result;
  utils::Json body = {{"success", res.Success && !outcome.error},
                      {"message", res.Message},
                      {"version", res.Version},
                      {"needRestart", res.NeedRestart},
                      {"errorDetails", res.ErrorDetails}};
  if (outcome.error) {
    if (res.Message.empty()) body["message"] = "Installation failed";
    if (res.ErrorDetails.empty()) body["errorDetails"] = outcome.error->What();
  }
  WriteJson(w, 200, body, false);
}

std::string CheckController::Ask(const std::string& provider, const aicmd::Context& ctx,
                                 const std::string& prompt, bool secret) {
  const std::string id = utils::Format("%s-%d", provider, utils::Time::NowUtc().UnixNanos());
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lk(mu_);
    pending_inputs_[id] = pending;
  }
  publish_("cli-install-input-request",
           utils::Json{{"requestId", id}, {"prompt", prompt}, {"isSecret", secret}, {"provider", provider}});
  const auto deadline = std::chrono::steady_clock::now() + question_limit_;
  std::string answer;
  {
    std::unique_lock lk(pending->mu);
    while (!pending->answer && !ctx.Done() && std::chrono::steady_clock::now() < deadline)
      pending->cv.wait_for(lk, std::chrono::milliseconds(100));
    if (pending->answer) answer = std::move(*pending->answer);
    pending->closed = true;
  }
  std::lock_guard lk(mu_);
  pending_inputs_.erase(id);
  return answer;
}

void CheckController::handleInput(host::ResponseWriter& w, const host::Request& r) {
  auto body = base::ReadBodyJson(r);
  std::string id, input;
  bool ok = false;
  if (body) {
    utils::JsonReader reader(*body, "InputRequest", true);
    reader.Field("requestId", id).Field("input", input);
    ok = reader.Done().has_value();
  }
  if (!ok) return host::HTTPError(w, base::kInvalidRequestBody, 400);
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lk(mu_);
    if (auto it = pending_inputs_.find(id); it != pending_inputs_.end()) pending = it->second;
  }
  bool delivered = false;
  if (pending) {
    std::lock_guard lk(pending->mu);
    // A question that already gave up (or was answered) takes nothing more.
    if (!pending->closed && !pending->answer) {
      pending->answer = std::move(input);
      delivered = true;
    }
  }
  if (!delivered) return host::HTTPError(w, "Request ID not found or expired", 404);
  pending->cv.notify_all();
  w.WriteHeader(200);
}

}  // namespace routes
