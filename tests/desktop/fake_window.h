// A window that records what was done to it, for tests of the services
// that drive the main window.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/ports/managed_window.h"

namespace testsupport {

// Setters and actions append a line of text to one ordered log, so a test can check what was
// called and in which order, while getters answer from public fields the test fills in. Callbacks
// are only stored: no method here runs them, so a test plays the user by calling them itself.
class FakeWindow : public ports::ManagedWindow {
 public:
  // Returns a copy taken under the lock, so a test can inspect it while another thread still
  // records.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void Record(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }

  void Focus() override { Record("Focus"); }
  void Show() override { Record("Show"); }
  int64_t GetScreenHeight() override { return screen ? screen->height : 0; }
  void Hide() override { Record("Hide"); }
  bool IsMinimised() override { return minimised; }
  std::pair<int64_t, int64_t> Position() override { return {x, y}; }
  std::optional<ports::Rect> PreferredScreenBounds() override { return screen; }
  void Restore() override {
    minimised = false;
    Record("Restore");
  }
  void SetAlwaysOnTop(bool on) override { Record(on ? "OnTop" : "NotOnTop"); }
  // Updates the fields that Position reads, then logs for example "SetPosition 10,20"; the moved
  // callbacks do not run.
  void SetPosition(int64_t nx, int64_t ny) override {
    x = nx;
    y = ny;
    Record("SetPosition " + std::to_string(nx) + "," + std::to_string(ny));
  }
  void SetSize(int64_t nw, int64_t nh) override {
    w = nw;
    h = nh;
    Record("SetSize " + std::to_string(nw) + "x" + std::to_string(nh));
  }
  std::pair<int64_t, int64_t> Size() override { return {w, h}; }
  void UnMaximise() override { Record("UnMaximise"); }
  // A second registration replaces the first here, while moved and resized callbacks add up.
  void OnCloseAttempt(std::function<bool()> cb) override { on_close = std::move(cb); }
  void OnMoved(std::function<void()> cb) override { on_moved.push_back(std::move(cb)); }
  void OnResized(std::function<void()> cb) override { on_resized.push_back(std::move(cb)); }

  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<ports::Rect> screen;
  bool minimised = false;
  int64_t x = 0, y = 0, w = 1024, h = 768;
  std::function<bool()> on_close;
  std::vector<std::function<void()>> on_moved, on_resized;
};

}  // namespace testsupport
