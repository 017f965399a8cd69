// The one place through which the rest of the program shows, hides and
// raises the main window, and records its geometry and visibility in
// window_state.json. Before the main window hands over its runtime every
// window action does nothing; the saved state works from the start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/ports/window_runtime.h"
#include "utils/error.h"

namespace desktop {

struct SavedWindowState {
  int64_t width = 0, height = 0, x = 0, y = 0;
  bool hidden = false;
};

class WindowService {
 public:
  // `state_path` is <config>/window_state.json.
  explicit WindowService(std::filesystem::path state_path,
                         std::chrono::milliseconds save_debounce = std::chrono::milliseconds(500),
                         std::chrono::milliseconds settle_delay = std::chrono::milliseconds(50));
  ~WindowService();
  WindowService(const WindowService&) = delete;
  WindowService& operator=(const WindowService&) = delete;

  // Called once while the main window is created. `save_state` reads the
  // window's geometry and saves it with the given hidden flag; may be empty.
  void SetWindow(std::shared_ptr<ports::WindowRuntime> window, std::function<void(bool hidden)> save_state);

  // Debounced: a burst of calls writes the file once, with the last values.
  // Sizes below 400 x 300 are ignored.
  utils::Result<void> SaveWindowState(int64_t width, int64_t height, int64_t x, int64_t y, bool hidden);
  utils::Result<void> PersistWindowStateImmediately(int64_t width, int64_t height, int64_t x, int64_t y, bool hidden);
  // Makes the next start show the window (used before an update restarts).
  utils::Result<void> ForceShowOnNextLaunch();

  void HideWindow();
  // Restores, applies the default centred geometry, shows, focuses and
  // saves the window as visible.
  void ShowWindow();
  // ShowWindow, then a moment of always-on-top to raise it above others.
  void BringToFront();

  // The saved state; sizes below the minimum read as 1024 x 768.
  SavedWindowState GetWindowState() const;
  int64_t GetScreenHeight();
  std::string Name() const { return "WindowService"; }

 private:
  std::shared_ptr<ports::WindowRuntime> Window() const;
  utils::Result<void> WriteState(const SavedWindowState& s, bool geometry);
  void TimerLoop();

  const std::filesystem::path state_path_;
  const std::chrono::milliseconds debounce_;
  const std::chrono::milliseconds settle_;

  // Taken before the state lock of the configuration, never inside it.
  mutable std::mutex mu_;
  std::condition_variable timer_cv_;
  std::optional<std::chrono::steady_clock::time_point> save_at_;  // the pending timer
  SavedWindowState pending_;
  bool stopping_ = false;
  std::thread timer_;

  mutable std::mutex window_mu_;  // over the two fields below only
  std::shared_ptr<ports::WindowRuntime> window_;
  std::function<void(bool)> save_state_;
};

}  // namespace desktop
