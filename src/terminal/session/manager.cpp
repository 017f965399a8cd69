/*
 * Keeps the terminal sessions in a table by id and decides when they end. Create empties the table
 * before it adds a session, so a new one replaces whatever ran before. Sessions also end through
 * Close, CloseAll or the sweep thread, which looks for those left disconnected too long. Methods
 * take sessions out of the table, or copy their pointers, under its lock and do the closing and
 * querying after releasing it.
 */
#include "terminal/session/manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "utils/format.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/thread_start.h"

namespace session {

namespace {

using namespace std::chrono_literals;

void CloseInOrder(const std::vector<std::shared_ptr<Session>>& sessions) {
  for (const auto& s : sessions) (void)s->Close();
}

}  // namespace

ManagerConfig DefaultManagerConfig() { return ManagerConfig{50, 24h, "", kDefaultBufferSize, 30s}; }

// Keeps the file's order, which matters because callers take the first entry as a default shell. A
// file that can't be opened gives an empty list, and the error_code overload makes a path that
// can't be examined count as unusable instead of throwing.
std::vector<std::string> ReadShellsFile(const std::filesystem::path& shells_file) {
  std::vector<std::string> out;
  std::ifstream in(shells_file);
  std::string line;
  while (std::getline(in, line)) {
    std::string path = utils::Trim(line);
    if (path.empty() || path.front() == '#') continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) continue;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

utils::Result<void> CheckWorkingDir(const std::string& cwd) {
  // Empty is valid: the terminal then starts in this process's own folder.
  if (cwd.empty()) return {};
  std::error_code ec;
  if (!std::filesystem::is_directory(cwd, ec))
    return utils::Fail(utils::Format("cwd %q is not an existing folder", cwd), utils::ErrorKind::kInvalid);
  return {};
}

Manager::Manager(ManagerConfig config) : settings_(std::move(config)) {
  // The fallbacks replace only values of zero or less, so a session_timeout of 0 means 5 minutes,
  // not "at once" or "never".
  if (settings_.max_sessions <= 0) settings_.max_sessions = 100;
  if (settings_.session_timeout <= 0ms) settings_.session_timeout = 5min;
  if (settings_.default_shell.empty()) {
    auto shells = GetAvailableShells();
    settings_.default_shell = shells.empty() ? "/bin/sh" : shells.front();
  }
  if (settings_.default_buffer_size <= 0) settings_.default_buffer_size = kDefaultBufferSize;
  if (settings_.cleanup_interval <= 0ms) settings_.cleanup_interval = 30s;
  // Started last because SweepLoop reads settings_ without a lock, so the values must be final by
  // now.
  if (auto sweeper = utils::StartThread("term-sweep", [this] { SweepLoop(); }))
    sweeper_ = std::move(*sweeper);
  else
    utils::Logf("[Terminal] idle sessions will not be closed: %v", sweeper.error());
}

Manager::~Manager() { Stop(); }

std::shared_ptr<Session> Manager::Create(const std::string& id, const std::string& shell, const std::string& cwd,
                                         std::uint16_t cols, std::uint16_t rows) {
  // Held from emptying the table until the new session is stored, so two simultaneous calls can't
  // both leave a session behind.
  std::unique_lock lock(table_->mu);
  std::vector<std::shared_ptr<Session>> previous;
  for (auto& [key, s] : table_->sessions) previous.push_back(std::move(s));
  table_->sessions.clear();
  if (!previous.empty()) {
    // The thread gets its own copy of the pointers. Once it has started, clearing ours leaves the
    // CloseInOrder at the end nothing to do; if it can't start, that call closes them on this
    // thread.
    auto closer = utils::StartDetached("term-close", [previous] { CloseInOrder(previous); });
    if (closer)
      previous.clear();
    else
      utils::Logf("[Terminal] closing the previous sessions here: %v", closer.error());
  }

  // The callback must recognise its own session, which doesn't exist yet
  // when the callback is made.
  auto self = std::make_shared<const Session*>(nullptr);
  // A weak pointer, so a callback that runs after the manager has gone finds no table and returns.
  std::weak_ptr<Table> weak = table_;
  auto s = NewSession(id, shell.empty() ? settings_.default_shell : shell, cwd, cols, rows,
                      settings_.default_buffer_size, [weak, id, self] {
                        auto table = weak.lock();
                        if (!table) return;
                        std::unique_lock lock(table->mu);
                        auto it = table->sessions.find(id);
                        // The id alone isn't enough: if session "a" is replaced by another "a",
                        // the late exit of the first must not remove the second. Reading *self
                        // under the lock is what makes it visible here, since Create sets it
                        // before unlocking.
                        if (it != table->sessions.end() && it->second.get() == *self) table->sessions.erase(it);
                      });
  *self = s.get();
  table_->sessions[id] = s;
  lock.unlock();
  // Their exit callbacks take the table's lock.
  CloseInOrder(previous);
  return s;
}

std::shared_ptr<Session> Manager::Get(const std::string& id) const {
  std::shared_lock lock(table_->mu);
  auto it = table_->sessions.find(id);
  return it == table_->sessions.end() ? nullptr : it->second;
}

utils::Result<void> Manager::Close(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock lock(table_->mu);
    auto it = table_->sessions.find(id);
    if (it == table_->sessions.end())
      return utils::Fail(utils::Format("session %s not found", id), utils::ErrorKind::kNotExist);
    s = std::move(it->second);
    // Erased before closing, so Get no longer hands out a session that is on its way out, and the
    // exit callback finds nothing left to remove.
    table_->sessions.erase(it);
  }
  return s->Close();
}

void Manager::CloseAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::unique_lock lock(table_->mu);
    for (auto& [key, s] : table_->sessions) all.push_back(std::move(s));
    table_->sessions.clear();
  }
  CloseInOrder(all);
}

std::vector<SessionInfo> Manager::List() const {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::shared_lock lock(table_->mu);
    for (const auto& [key, s] : table_->sessions) all.push_back(s);
  }
  std::vector<SessionInfo> out;
  out.reserve(all.size());
  // The copied pointers keep the sessions alive here, so one that ends meanwhile may still be
  // listed.
  for (const auto& s : all) out.push_back(s->GetInfo());
  return out;
}

void Manager::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  // The sweeper is joined before CloseAll so that no sweep runs alongside the final closing. A
  // repeated call finds nothing to join and closes only what was created since.
  if (sweeper_.joinable()) sweeper_.join();
  CloseAll();
}

std::string Manager::GetDefaultShell() const {
  // SHELL wins over the list here, whereas the constructor's fallback for default_shell looks only
  // at the list.
  if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
  auto shells = GetAvailableShells();
  return shells.empty() ? "/bin/sh" : shells.front();
}

std::vector<std::string> Manager::GetAvailableShells() const { return ReadShellsFile("/etc/shells"); }

utils::Result<void> Manager::CheckShell(const std::string& shell) const {
  auto shells = GetAvailableShells();
  // Paths are compared as text, so another spelling of a listed shell doesn't match. The default
  // shell passes even when the list lacks it.
  if (shell == GetDefaultShell() || std::find(shells.begin(), shells.end(), shell) != shells.end()) return {};
  return utils::Fail(utils::Format("shell %q is not one of the available shells", shell), utils::ErrorKind::kInvalid);
}

void Manager::SweepLoop() {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, settings_.cleanup_interval, [this] { return stopped_; })) {
    // Closing a shell can take seconds; with stop_mu_ free, Stop can set its flag meanwhile,
    // though its join still waits for the sweep to finish.
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

void Manager::Sweep() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::shared_lock lock(table_->mu);
    for (const auto& [key, s] : table_->sessions) all.push_back(s);
  }
  // With a timeout of 5 minutes, a sweep at 12:00:00 gives a limit of 11:55:00: a disconnected
  // session last active at 11:54:59 is closed, one at exactly 11:55:00 is kept until a later
  // sweep.
  const auto limit = utils::Time::Now().UnixNanos() -
                     std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.session_timeout).count();
  for (const auto& s : all) {
    auto info = s->GetInfo();
    // A session in another status is kept however long it has been idle. The entry isn't erased
    // here; that is left to the callback made in Create.
    if (info.status == "Disconnected" && info.last_active_at.UnixNanos() < limit) (void)s->Close();
  }
}

}  // namespace session
