// One shell in a pseudo terminal, known by an id the client chose, with
// the history of everything it printed and the disconnect signal of the
// connection attached to it. The registry creates and removes sessions;
// the terminal endpoint starts, pumps, writes to, resizes and closes them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "terminal/pty/pty.h"
#include "terminal/session/ring_buffer.h"
#include "terminal/session/signal.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

namespace session {

inline constexpr std::int64_t kDefaultBufferSize = 1 << 20;

enum class SessionStatus : int {
  kInitializing = 0,
  kActive = 1,
  kDisconnected = 2,
  kClosed = 3,
};

// "Initializing", "Active", "Disconnected", "Closed", else "Unknown".
std::string StatusText(SessionStatus s);

struct SessionInfo {
  std::string id;
  std::string shell;
  std::string cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string status;
  utils::Time created_at;
  utils::Time last_active_at;
  std::size_t buffer_len = 0;
};

utils::Json ToJson(const SessionInfo& info);

class Session {
 public:
  // NewSession: nothing starts yet. A buffer size of 0 or less means
  // kDefaultBufferSize; a size of 0 means 80 by 24.
  Session(std::string id, std::string shell, std::string cwd, std::uint16_t cols, std::uint16_t rows,
          std::int64_t buffer_size, std::function<void()> on_close);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& Shell() const { return shell_; }

  utils::Result<void> Start();
  // One chunk of output, also appended to the history. A reader that
  // names the signal it attached with is refused once another connection
  // has taken the session over.
  utils::Result<std::string> Read(const SignalPtr& attached = nullptr);
  utils::Result<std::size_t> Write(std::string_view data, std::chrono::milliseconds timeout = pty::kWriteTimeout);
  utils::Result<void> Resize(std::uint16_t cols, std::uint16_t rows);
  // Ends the shell and runs the close callback, once.
  utils::Result<void> Close();
  // Closes the session only while `attached` is still its disconnect
  // signal, checked and closed under one lock: a connection that ends
  // while a newer one takes over must not end the newer one's shell.
  // True when this call closed it.
  bool CloseIfAttached(const SignalPtr& attached);

  // Fires the attached connection's signal and hands out a new one. Reads
  // in flight are ended first, so whatever output they took is in the
  // history before the new connection replays it.
  utils::Result<SignalPtr> Reconnect();
  SignalPtr GetDisconnectCh() const;
  std::string GetBufferedOutput() const { return buffer_.ReadAll(); }
  SessionInfo GetInfo() const;
  SessionStatus Status() const;

 private:
  utils::Result<void> CloseLocked();

  mutable std::shared_mutex mu_;  // every field below except the history
  const std::string id_;
  std::shared_ptr<pty::PTY> pty_;
  RingBuffer buffer_;
  SessionStatus status_ = SessionStatus::kInitializing;
  utils::Time created_at_;
  utils::Time last_active_at_;
  const std::string shell_;
  const std::string cwd_;
  std::uint16_t cols_;
  std::uint16_t rows_;
  std::function<void()> on_close_;
  SignalPtr disconnect_;
  std::condition_variable_any reads_cv_;
  int reads_in_flight_ = 0;  // between the state check and the history append
  bool interrupting_ = false;
};

std::shared_ptr<Session> NewSession(std::string id, std::string shell, std::string cwd, std::uint16_t cols,
                                    std::uint16_t rows, std::int64_t buffer_size, std::function<void()> on_close);

}  // namespace session
