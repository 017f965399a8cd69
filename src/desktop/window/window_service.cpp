/*
 * Drives the main window and keeps its size, position and hidden flag on disk. Saves are either
 * debounced, where the latest values wait in pending_ until the timer thread writes them, or
 * immediate, where the waiting save is cancelled and the caller's thread writes. Both end in
 * WriteState, which updates the shared configuration state before saving it. Window actions copy
 * what they need from the window fields under a separate lock and call it after releasing that
 * lock.
 */
#include "desktop/window/window_service.h"

#include <mutex>
#include <shared_mutex>

#include "core/config/config.h"
#include "desktop/window/window_geometry.h"
#include "utils/log.h"
#include "utils/thread_start.h"

namespace desktop {

namespace {

bool ValidSize(int64_t w, int64_t h) { return w >= kMinWindowWidth && h >= kMinWindowHeight; }

}  // namespace

WindowService::WindowService(std::filesystem::path state_path, std::chrono::milliseconds save_debounce,
                             std::chrono::milliseconds settle_delay)
    : state_path_(std::move(state_path)), debounce_(save_debounce), settle_(settle_delay) {
  // Started in the body, once every member the loop uses exists. Without the thread, immediate
  // saves still work.
  if (auto timer = utils::StartThread("window-state", [this] { TimerLoop(); }))
    timer_ = std::move(*timer);
  else
    utils::Logf("[Window] moves and resizes will not be saved: %v", timer.error());
}

WindowService::~WindowService() {
  {
    // Set under the lock, so the loop cannot miss it between testing stopping_ and starting to
    // wait. A debounced save still waiting is not written.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void WindowService::SetWindow(std::shared_ptr<ports::WindowRuntime> window, std::function<void(bool)> save_state) {
  std::lock_guard lock(window_mu_);
  window_ = std::move(window);
  save_state_ = std::move(save_state);
}

std::shared_ptr<ports::WindowRuntime> WindowService::Window() const {
  std::lock_guard lock(window_mu_);
  return window_;
}

utils::Result<void> WindowService::WriteState(const SavedWindowState& s, bool geometry) {
  {
    std::unique_lock lock(config::StateMutex());
    auto& ws = config::GlobalState().window_state;
    if (geometry) {
      ws.width = s.width;
      ws.height = s.height;
      ws.x = s.x;
      ws.y = s.y;
    }
    ws.hidden = s.hidden;
  }
  return config::SaveState(state_path_);
}

utils::Result<void> WindowService::SaveWindowState(int64_t width, int64_t height, int64_t x, int64_t y, bool hidden) {
  {
    std::lock_guard lock(mu_);
    // A rejected size leaves an earlier pending save and its deadline as they were.
    if (!ValidSize(width, height)) return {};
    pending_ = {width, height, x, y, hidden};
    // Each accepted call moves the deadline: with the 500 ms default, calls at 0, 200 and 400 ms
    // lead to one write at about 900 ms.
    save_at_ = std::chrono::steady_clock::now() + debounce_;
  }
  timer_cv_.notify_all();
  return {};
}

void WindowService::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!save_at_) {
      timer_cv_.wait(lock);
      continue;
    }
    auto at = *save_at_;
    if (timer_cv_.wait_until(lock, at) != std::cv_status::timeout) continue;
    // The lock is retaken after the timeout, so another call may have changed the deadline by
    // then.
    if (!save_at_ || *save_at_ != at) continue;  // replaced or cancelled meanwhile
    save_at_.reset();
    SavedWindowState s = pending_;
    // Writing happens unlocked so that callers are not held up by the disk.
    lock.unlock();
    (void)WriteState(s, true);  // a debounced save drops its error
    lock.lock();
  }
}

utils::Result<void> WindowService::PersistWindowStateImmediately(int64_t width, int64_t height, int64_t x, int64_t y,
                                                                 bool hidden) {
  SavedWindowState s{width, height, x, y, hidden};
  {
    std::lock_guard lock(mu_);
    // Otherwise the timer would later write older values over these.
    save_at_.reset();
    pending_ = s;
  }
  return WriteState(s, true);
}

utils::Result<void> WindowService::ForceShowOnNextLaunch() {
  SavedWindowState s;
  {
    std::lock_guard lock(mu_);
    save_at_.reset();
    // pending_ may hold a newer geometry that has not reached the file, so it is preferred over
    // the configuration's.
    if (ValidSize(pending_.width, pending_.height)) {
      s = pending_;
    } else {
      std::shared_lock state_lock(config::StateMutex());
      const auto& ws = config::GlobalState().window_state;
      s = {ws.width, ws.height, ws.x, ws.y, ws.hidden};
    }
    if (ValidSize(s.width, s.height)) pending_ = s;
    s.hidden = false;
    pending_.hidden = false;
  }
  // If neither source has a usable size, only the hidden flag changes.
  return WriteState(s, ValidSize(s.width, s.height));
}

void WindowService::HideWindow() {
  std::shared_ptr<ports::WindowRuntime> window;
  std::function<void(bool)> save;
  {
    std::lock_guard lock(window_mu_);
    window = window_;
    save = save_state_;
  }
  if (!window) return;
  if (save) {
    save(true);
  } else {
    utils::Log("[WARN] HideWindow called but saveStateFunc is nil, saving directly without coord conversion");
    auto [w, h] = window->Size();
    auto [x, y] = window->Position();
    (void)SaveWindowState(w, h, x, y, true);
  }
  window->Hide();
}

void WindowService::ShowWindow() {
  std::shared_ptr<ports::WindowRuntime> window;
  std::function<void(bool)> save;
  {
    std::lock_guard lock(window_mu_);
    window = window_;
    save = save_state_;
  }
  if (!window) return;
  std::this_thread::sleep_for(settle_);
  if (window->IsMinimised()) window->Restore();
  window->UnMaximise();
  // Without known bounds the zero rectangle yields 1024 x 768 at (0, 0).
  ports::Rect bounds = window->PreferredScreenBounds().value_or(ports::Rect{});
  WindowGeometry g = DefaultCenteredGeometry({bounds.x, bounds.y, bounds.width, bounds.height});
  window->SetSize(g.width, g.height);
  window->SetPosition(g.x, g.y);
  utils::Logf("[WindowService] applying default geometry before show: %dx%d@(%d,%d)", g.width, g.height, g.x, g.y);
  window->Show();
  window->Focus();
  if (save) {
    save(false);
    return;
  }
  auto [w, h] = window->Size();
  auto [x, y] = window->Position();
  if (auto r = PersistWindowStateImmediately(w, h, x, y, false); !r)
    utils::Logf("failed to persist visible window state: %v", r.error());
}

void WindowService::BringToFront() {
  auto window = Window();
  if (!window) return;
  ShowWindow();
  window->SetAlwaysOnTop(true);
  window->SetAlwaysOnTop(false);
}

SavedWindowState WindowService::GetWindowState() const {
  std::shared_lock lock(config::StateMutex());
  const auto& ws = config::GlobalState().window_state;
  SavedWindowState s{ws.width, ws.height, ws.x, ws.y, ws.hidden};
  // Each side is replaced on its own: a stored 350 x 600 reads as 1024 x 600, and the stored
  // values stay untouched.
  if (s.width < kMinWindowWidth) s.width = kDefaultWindowWidth;
  if (s.height < kMinWindowHeight) s.height = kDefaultWindowHeight;
  return s;
}

int64_t WindowService::GetScreenHeight() {
  auto window = Window();
  return window ? window->GetScreenHeight() : 0;
}

}  // namespace desktop
