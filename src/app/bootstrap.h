// The child process's life after its first server is up: start-up in a
// fixed order, the window shell's loop, and the way out.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "host/embed/file_tree.h"
#include "host/http/held_ports.h"
#include "utils/error.h"

namespace app {

struct ServiceContainer;

inline constexpr const char* kAppVersion = "v3.2.6";

// The UI asset server's share of the exit, after the services' (Shutdown).
inline constexpr std::chrono::milliseconds kAssetStopBudget{250};
// What closing the database may take when the exit's other steps have used
// up their budgets: moving the last rows into its file is worth a late exit.
inline constexpr std::chrono::milliseconds kDatabaseCloseFloor{250};

// Set before every quit this process starts; never cleared.
std::atomic<bool>& IsQuitting();

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread and every thread
// it starts, so that a signal watcher can take them. Call first in main.
void BlockQuitSignals();

// Runs until the user quits; an error ends the child with exit code 78.
// `embedded` must live as long as the process: a detached thread lays the
// files out from it. `held` lists the ports of servers started before it
// whose [::1] side another account holds.
utils::Result<void> Bootstrap(const embed::FileTree& embedded, const std::vector<std::string>& args,
                              const std::vector<host::HeldPort>& held = {});

// Starts the servers and the delayed jobs.
utils::Result<void> StartBackgroundTasks(ServiceContainer& c, const std::filesystem::path& config_dir);

// True (after telling the user) when the executable runs from the
// temporary folder.
bool CheckRunningInTemp();

// Removes every cache folder but the current version's.
void CleanupOldWebviewCache(const std::filesystem::path& dir, const std::string& version);

}  // namespace app
