/*
 * Runs the application without a window: Run blocks its caller until Quit is called from another
 * thread or a callback, dialogs become log lines, and the menu setup is ignored.
 */
#include "host/shell/headless_runtime.h"

#include "utils/format.h"
#include "utils/log.h"

namespace host {

void HeadlessRuntime::OnFrontendReady(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  ready_.push_back(std::move(callback));
}

// Later starts hand over through /api/deeplink, never to this shell.
void HeadlessRuntime::OnLaunchedWithURL(std::function<void(const std::string&)>) {}

utils::Result<void> HeadlessRuntime::Run() {
  std::function<void()> hook;
  {
    std::unique_lock lock(mu_);
    // The flag is checked before sleeping, so a Quit that came before Run still ends it at once.
    cv_.wait(lock, [&] { return quit_; });
    hook = std::move(shutdown_);
  }
  // Called with mu_ released, so the hook may call back into this object.
  if (hook) hook();
  return {};
}

void HeadlessRuntime::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

void HeadlessRuntime::Error(const std::string& title, const std::string& message) {
  utils::Logf("[Dialog] %s: %s", title, message);
}

void HeadlessRuntime::Info(const std::string& title, const std::string& message) {
  utils::Logf("[Dialog] %s: %s", title, message);
}

void HeadlessRuntime::SetupAppMenu(std::function<void()>) {}

void HeadlessRuntime::FireFrontendReady() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    // Copied rather than moved: the callbacks stay registered for another firing, and one may
    // register more without deadlocking.
    callbacks = ready_;
  }
  for (auto& cb : callbacks) cb();
}

void HeadlessRuntime::OnShutdown(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  shutdown_ = std::move(hook);
}

}  // namespace host
