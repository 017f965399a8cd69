// The user's running Chrome as a whole: whether it runs, restarting it with
// its last session, and the marker an update leaves when Chrome should be
// restarted at the next start of the program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "utils/error.h"

namespace eventbus {
class EventBus;
}  // namespace eventbus

namespace browser {

inline constexpr const char* kRestartMarkerName = ".chrome_restart_required";

// FindChromePath with the shorter error "chrome not found".
utils::Result<std::string> GetChromePath(std::string_view search_path = {});

// Whether a process of ours runs one of the Chrome executables.
bool IsChromeRunning();

// The browser that runs a profile now, or 0: the holder of Chromium's lock
// on the profile's user-data folder (a live process of this host that
// names the folder), or a browser started with the profile's extension
// copy, by this run of the program or an earlier one. An empty folder
// (the default profile) looks for the latter only.
pid_t ProfileBrowser(const std::filesystem::path& user_data_dir, const std::filesystem::path& plugin_dir);

// Ends the running Chrome (politely first), waits a second and starts it
// again with its last session; the new process is reaped in the background.
utils::Result<void> RestartChrome(std::string_view search_path = {});

// No display to open a window on: the browser has to run headless.
bool DefaultHeadless();
// Chromium refuses to start as root unless its sandbox is switched off.
bool DefaultNoSandbox();

// The marker in `dir` holds its creation time (RFC 3339); only its presence
// counts.
utils::Result<void> CreateRestartMarker(const std::filesystem::path& dir);
bool CheckRestartMarker(const std::filesystem::path& dir);
// A missing marker is no error.
utils::Result<void> RemoveRestartMarker(const std::filesystem::path& dir);

// The start-up check: when the marker is there, publishes
// "chrome-restart-required" (no payload) and removes it. Returns whether it
// was there. A null bus is the process-wide one.
bool NotifyRestartIfMarked(const std::filesystem::path& dir, eventbus::EventBus* bus = nullptr);

}  // namespace browser
