// Self-update: asks the cloud whether another build exists, offers it to
// the UI ("update-available"), remembers a version the user dismissed for
// 24 hours (update_dismiss.json), and on the UI's request downloads the
// announced build, unpacks it when it is a zip package, and hands it to the
// swap script before the program exits with code 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "host/ports/dialog_notifier.h"
#include "host/ports/window_controller.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace desktop {

class WindowService;

inline constexpr const char* kCurrentVersion = "v3.2.6";

// The cloud's announcement and the UI's payload. `sha256` (hex) is an
// optional addition: when the cloud sends it the download must match it.
struct UpdateInfo {
  std::string version;
  std::string download_url;
  std::string release_notes;
  std::string pub_date;
  std::string sha256;
};
utils::Json ToJson(const UpdateInfo& u);
utils::Result<void> ReadJson(const utils::Json& v, UpdateInfo& u);

struct UpdateServiceOptions {
  // The cloud's base URL; the check asks <base>/updates/latest.
  std::function<std::string()> server_base_url;
  // Extra certificates to trust (tests); empty uses the system's store.
  std::string ca_file;
  std::chrono::milliseconds check_connect_timeout{5'000};
  std::chrono::milliseconds check_timeout{15'000};
  std::chrono::milliseconds download_connect_timeout{10'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
  // A download slower than 1 KiB/s for this long is given up.
  std::chrono::seconds download_stall{60};
  std::chrono::milliseconds show_delay{500};
  // The program to replace; empty means the running executable.
  std::filesystem::path executable;
  // Where downloads go; empty means $TMPDIR, else /tmp.
  std::filesystem::path temp_dir;
  // Publishes on the event bus; empty means the process-wide bus.
  std::function<void(const std::string& topic, const utils::Json& payload)> publish;
  // Ends the process after the swap script has started.
  std::function<void(int code)> exit;
  // Chrome's restart marker, so the next start asks for a Chrome restart.
  std::function<bool()> is_chrome_running;
  std::function<utils::Result<void>()> create_restart_marker;
  std::function<utils::Result<void>()> restart_chrome;
  // Download progress: bytes received and the total (0 when unknown).
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
};

class UpdateService {
 public:
  explicit UpdateService(UpdateServiceOptions options = {});

  void SetWindow(ports::WindowController* window) { window_.store(window); }
  void SetDialog(ports::DialogNotifier* dialog) { dialog_.store(dialog); }
  void SetWindowState(WindowService* window_state) { window_state_.store(window_state); }
  void SetAppConfigDir(std::filesystem::path dir);

  // Both return at once and work on a thread of their own.
  void SilentCheckForUpdates();
  void CheckForUpdatesAction();
  std::string GetCurrentVersion() const { return kCurrentVersion; }
  std::string GetPendingUpdate() const;
  void DismissUpdate(const std::string& version);
  // Installs the update the last check announced, when `info_json` names
  // that same version and address. Returns only when the update did not
  // proceed (shown in an error dialog), or with an error while another
  // install runs; success ends the process.
  utils::Result<void> PerformUpdateFromFrontend(const std::string& info_json);
  utils::Result<void> RestartChrome();

  // The work of the two checks, on the caller's thread (tests).
  void RunSilentCheck();
  void RunCheckAction();
  bool IsDismissed(const std::string& version, const utils::Time& now = utils::Time::Now());

 private:
  utils::Result<UpdateInfo> DoCheck();
  void Offer(const UpdateInfo& info);
  void PerformUpdate(const UpdateInfo& info);
  void ShowError(const std::string& title, const std::string& message);
  void Publish(const std::string& topic, const utils::Json& payload);
  utils::Result<std::filesystem::path> ExecutablePath() const;
  void LoadDismissStateLocked();

  const UpdateServiceOptions options_;
  std::atomic<ports::WindowController*> window_{nullptr};
  std::atomic<ports::DialogNotifier*> dialog_{nullptr};
  std::atomic<WindowService*> window_state_{nullptr};

  std::atomic<bool> installing_{false};

  mutable std::mutex mu_;  // over the pending update and the folder
  std::optional<UpdateInfo> pending_;
  std::filesystem::path app_config_dir_;

  std::mutex dismiss_mu_;
  std::string dismiss_version_;
  utils::Time dismiss_at_;
  bool dismiss_loaded_ = false;
};

}  // namespace desktop
