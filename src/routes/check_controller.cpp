/*
 * Answers whether a command or installable item is present, runs an installer inside the request
 * that asked for it, and relays the installer's questions to the user. A question spans two
 * requests: the installer's input callback publishes it and blocks in Desk::Ask until another
 * request reaches Desk::Answer with the same id. The two meet in Desk::pending_inputs, where the
 * map has one mutex and each entry its own; the code never holds both at once, so they cannot
 * deadlock on each other. Progress and questions leave through Desk::publish, while the final
 * outcome is the install route's own response.
 */
#include "routes/check_controller.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "agents/aicmd/factory.h"
#include "agents/install/prerequisites.h"
#include "core/eventbus/bus.h"
#include "routes/base/frame.h"
#include "routes/base/response.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/text.h"
#include "utils/time.h"

namespace routes {
namespace {

struct VerifyRequest {
  static constexpr const char* kName = "VerifyRequest";
  std::string command;
  void Read(utils::JsonReader& r) { r.Field("command", command); }
};

struct InstallerRequest {
  static constexpr const char* kName = "InstallerRequest";
  std::string name;
  void Read(utils::JsonReader& r) { r.Field("name", name); }
};

struct InputRequest {
  static constexpr const char* kName = "InputRequest";
  std::string request_id, input;
  void Read(utils::JsonReader& r) { r.Field("requestId", request_id).Field("input", input); }
};

}  // namespace

struct CheckController::Desk {
  // A question of a running installer, until answered or given up.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> answer;
    // Set under mu when Ask stops waiting, so an Answer that found the entry just before it was
    // erased returns false instead of storing input nobody will read.
    bool closed = false;
  };

  Publisher publish;
  InstallerFactory factory;
  std::chrono::milliseconds install_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds question_limit{std::chrono::seconds(300)};
  std::chrono::milliseconds version_limit{std::chrono::seconds(30)};
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Pending>> pending_inputs;

  // Asks the user through the event bus and waits for the input route's
  // answer; empty once the question or the install runs out of time.
  std::string Ask(const std::string& provider, const aicmd::Context& ctx, const std::string& prompt, bool secret);
  // False when no question waits under `id`, or it already gave up or was answered.
  bool Answer(const std::string& id, std::string input);
};

std::string CheckController::Desk::Ask(const std::string& provider, const aicmd::Context& ctx,
                                       const std::string& prompt, bool secret) {
  // The id joins the provider and the current time in nanoseconds, such as
  // npm-1700000000000000000, so successive questions of one installer can be told apart.
  const std::string id = utils::Format("%s-%d", provider, utils::Time::NowUtc().UnixNanos());
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lk(mu);
    pending_inputs[id] = pending;
  }
  // The entry is in the map before the event goes out: a subscriber may answer at once, and Answer
  // would otherwise find nothing.
  publish("cli-install-input-request",
          utils::Json{{"requestId", id}, {"prompt", prompt}, {"isSecret", secret}, {"provider", provider}});
  const auto deadline = std::chrono::steady_clock::now() + question_limit;
  std::string answer;
  {
    std::unique_lock lk(pending->mu);
    // Waits in slices of 100 ms because the end of ctx does not signal cv. Answer does signal it,
    // so a reply is taken up promptly, while an expired install is noticed within about one slice.
    // The loop also absorbs spurious wake-ups.
    while (!pending->answer && !ctx.Done() && std::chrono::steady_clock::now() < deadline)
      pending->cv.wait_for(lk, std::chrono::milliseconds(100));
    if (pending->answer) answer = std::move(*pending->answer);
    pending->closed = true;
  }
  std::lock_guard lk(mu);
  pending_inputs.erase(id);
  return answer;
}

bool CheckController::Desk::Answer(const std::string& id, std::string input) {
  // The shared_ptr copy keeps the entry alive after the map's lock is released, even if Ask erases
  // it meanwhile.
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lk(mu);
    if (auto it = pending_inputs.find(id); it != pending_inputs.end()) pending = it->second;
  }
  if (!pending) return false;
  {
    std::lock_guard lk(pending->mu);
    // The first answer wins; a second one, or one that comes after Ask gave up, changes nothing.
    if (pending->closed || pending->answer) return false;
    pending->answer = std::move(input);
  }
  pending->cv.notify_all();
  return true;
}

namespace {

base::Response VerifyCommand(const VerifyRequest& req, CheckController::Desk& desk) {
  if (req.command.empty()) return base::Text(400, "Command name is required");
  aicmd::DependencyInfo info;
  if (req.command == "ffmpeg") {
    info = install::CheckFfmpeg(aicmd::Context::Background().WithTimeout(desk.version_limit));
  } else {
    info.name = req.command;
    info.installed = install::IsCommandAvailable(req.command);
  }
  return base::Ok(aicmd::ToJson(info));
}

base::Response GetInstallStatus(const InstallerRequest& req, CheckController::Desk& desk) {
  if (req.name.empty()) return base::Text(400, "Name is required");
  auto installer = desk.factory(req.name);
  if (!installer) return base::Error(400, utils::Format("Unsupported item: %s", req.name));
  // A version command that never ends must not hold the route.
  auto state = (*installer)->IsInstalled(aicmd::Context::Background().WithTimeout(desk.version_limit));
  // A check that fails or runs out of time reads as not installed: {"installed": false, "version":
  // ""} under an ok answer, not an error.
  return base::Ok(utils::Json{{"installed", state && state->installed}, {"version", state ? state->version : ""}});
}

// Holds the request until Install returns. One ctx bounds the whole install, its questions
// included: with the default limits, a question asked 500 seconds in waits about 100 seconds more,
// not its full 300.
base::Response InstallItem(const InstallerRequest& req, CheckController::Desk& desk) {
  auto installer = desk.factory(req.name);
  if (!installer) return base::Body(500, {{"error", utils::Format("failed to get installer: %v", installer.error())}});
  // The name as the client sent it, not the trimmed and lower-cased form GetInstaller looks up, so
  // the events carry the spelling the client used.
  const std::string provider = req.name;
  const aicmd::Context ctx = aicmd::Context::Background().WithTimeout(desk.install_limit);
  auto progress = [&desk, provider](const aicmd::InstallProgress& p) {
    desk.publish("cli-install-progress", utils::Json{{"provider", provider},
                                                     {"stage", p.stage},
                                                     {"message", p.message},
                                                     {"percent", p.percent},
                                                     {"isCompleted", p.is_completed},
                                                     {"isError", p.is_error},
                                                     {"output", p.output}});
  };
  auto input = [&desk, provider, ctx](const std::string& prompt, bool secret) {
    return desk.Ask(provider, ctx, prompt, secret);
  };
  // Linux is the only system this program installs on.
  auto outcome = (*installer)->Install(ctx, "linux", progress, input);
  // A failed install's result says why in the installer's words (the
  // registry out of reach, npm's own lines); the error only names the step.
  const auto& res = outcome.result;
  utils::Json body = {{"success", res.success && !outcome.error},
                      {"message", res.message},
                      {"version", res.version},
                      {"needRestart", res.need_restart},
                      {"errorDetails", res.error_details}};
  if (outcome.error) {
    if (res.message.empty()) body["message"] = "Installation failed";
    if (res.error_details.empty()) body["errorDetails"] = outcome.error->What();
  }
  // A failed install also answers 200, so callers have to read "success". The 500 above is for a
  // name that yields no installer.
  return base::Body(200, std::move(body), base::Response::Form::kUntypedJson);
}

base::Response AnswerInstallQuestion(const InputRequest& req, CheckController::Desk& desk) {
  if (!desk.Answer(req.request_id, req.input)) return base::Text(404, "Request ID not found or expired");
  return base::StatusOnly(200);
}

}  // namespace

utils::Result<std::unique_ptr<aicmd::Installer>> GetInstaller(std::string_view raw) {
  // " NPM " becomes "npm" before matching, and the error text shows the name in that form.
  const std::string name = utils::Lower(utils::TrimView(raw));
  if (name == "node") return std::unique_ptr<aicmd::Installer>(new install::NodeInstaller());
  if (name == "npm") return std::unique_ptr<aicmd::Installer>(new install::NpmInstaller());
  if (name == "ffmpeg") return std::unique_ptr<aicmd::Installer>(new install::FfmpegInstaller());
  if (name == "claude" || name == "gemini" || name == "qwen") return aicmd::NewInstaller(name);
  return utils::Fail(utils::Format("unknown installer for: %s", name));
}

CheckController::CheckController(Publisher publish, InstallerFactory factory) : desk_(std::make_unique<Desk>()) {
  // A null publisher is replaced here, so Ask and the progress callback can call publish without
  // testing it.
  desk_->publish = publish ? std::move(publish) : Publisher([](std::string_view topic, utils::Json payload) {
    eventbus::Publish(topic, std::move(payload));
  });
  desk_->factory = std::move(factory);
}

// Defined here and not in the header, because unique_ptr can destroy a Desk only where the type is
// complete.
CheckController::~CheckController() = default;

// The limits are written without a lock, so set them before requests run.
void CheckController::SetLimits(std::chrono::milliseconds install, std::chrono::milliseconds question,
                                std::chrono::milliseconds version) {
  desk_->install_limit = install;
  desk_->question_limit = question;
  desk_->version_limit = version;
}

// The answers are plain text or bodies of their own, as the installer
// dialog reads them, not the envelope.
void CheckController::RegisterRoutes(host::ServeMux& mux) {
  const base::Table desk(desk_.get(), "checks");
  base::Mount(mux, "/api/v1/checks/",
              {
                  desk.Route<VerifyRequest>("verify").PlainBadBody().Call(VerifyCommand),
                  desk.Route<InstallerRequest>("status").PlainBadBody().Call(GetInstallStatus),
                  desk.Route<InstallerRequest>("install").PlainBadBody().Call(InstallItem),
                  desk.Route<InputRequest>("input").PlainBadBody().Call(AnswerInstallQuestion),
              });
}

}  // namespace routes
