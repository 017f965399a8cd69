// The registry of terminal sessions: creates them with the configured
// defaults, finds, lists and closes them, knows the machine's shells, and
// sweeps idle ones. Creating a session ends every other, so it never
// holds more than one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "terminal/session/session.h"
#include "utils/error.h"

namespace session {

struct ManagerConfig {
  int max_sessions = 0;
  std::chrono::milliseconds session_timeout{0};
  std::string default_shell;  // empty: the first available shell
  std::int64_t default_buffer_size = 0;
  std::chrono::milliseconds cleanup_interval{0};
};

ManagerConfig DefaultManagerConfig();

class Manager {
 public:
  // NewManager: settles the defaults and starts the sweep.
  explicit Manager(ManagerConfig config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Never fails. Every other session is closed in the background.
  std::shared_ptr<Session> Create(const std::string& id, const std::string& shell, const std::string& cwd,
                                  std::uint16_t cols, std::uint16_t rows);
  // Null when the id is unknown.
  std::shared_ptr<Session> Get(const std::string& id) const;
  utils::Result<void> Close(const std::string& id);
  void CloseAll();
  std::vector<SessionInfo> List() const;
  // Ends the sweep, then closes every session. Later calls do nothing more
  // than CloseAll.
  void Stop();

  // $SHELL when set, else the first available shell, else "/bin/sh".
  std::string GetDefaultShell() const;
  std::vector<std::string> GetAvailableShells() const;
  // A shell a client may ask for: an available one or the default.
  utils::Result<void> CheckShell(const std::string& shell) const;

  const ManagerConfig& Settings() const { return settings_; }

 private:
  struct Table {
    std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  };

  void SweepLoop();
  void Sweep();

  // Shared with the close callbacks, which may outlive the manager.
  const std::shared_ptr<Table> table_ = std::make_shared<Table>();
  ManagerConfig settings_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::thread sweeper_;
};

// The shells listed in `shells_file` that exist as executable files, in
// the file's order, each once.
std::vector<std::string> ReadShellsFile(const std::filesystem::path& shells_file);

// Empty, or an existing folder.
utils::Result<void> CheckWorkingDir(const std::string& cwd);

}  // namespace session
