/*
 * Guards one shell's pseudo terminal with a state that decides which calls go through: Start makes
 * it active, and closing it is final. Read and Write pick up the terminal under the lock but do
 * their blocking work outside it, so a close or a takeover can get in meanwhile. Reads are
 * counted, which lets Reconnect drain those in flight before it returns the new disconnect signal.
 */
#include "terminal/session/session.h"

#include <mutex>

#include "utils/format.h"

namespace session {

std::string StatusText(SessionStatus s) {
  switch (s) {
    case SessionStatus::kInitializing:
      return "Initializing";
    case SessionStatus::kActive:
      return "Active";
    case SessionStatus::kDisconnected:
      return "Disconnected";
    case SessionStatus::kClosed:
      return "Closed";
  }
  return "Unknown";
}

utils::Json ToJson(const SessionInfo& info) {
  utils::Json j = utils::Json::object();
  j["id"] = info.id;
  j["shell"] = info.shell;
  j["cwd"] = info.cwd;
  j["cols"] = info.cols;
  j["rows"] = info.rows;
  j["status"] = info.status;
  j["created_at"] = info.created_at.Format();
  j["last_active_at"] = info.last_active_at.Format();
  j["buffer_len"] = info.buffer_len;
  return j;
}

// last_active_at_ copies created_at_, so the class must keep declaring created_at_ first: members
// are initialized in declaration order.
Session::Session(std::string id, std::string shell, std::string cwd, std::uint16_t cols, std::uint16_t rows,
                 std::int64_t buffer_size, std::function<void()> on_close)
    : id_(std::move(id)),
      buffer_(static_cast<std::size_t>(buffer_size > 0 ? buffer_size : kDefaultBufferSize)),
      created_at_(utils::Time::Now()),
      last_active_at_(created_at_),
      shell_(std::move(shell)),
      cwd_(std::move(cwd)),
      cols_(cols == 0 ? 80 : cols),
      rows_(rows == 0 ? 24 : rows),
      on_close_(std::move(on_close)),
      disconnect_(std::make_shared<Signal>()) {}

// A session dropped without Close still must not leave its shell behind.
Session::~Session() {
  // Unlike Close, this does not run the close callback.
  if (pty_) (void)pty_->Close();
}

// The lock is held through the launch, so a concurrent Close waits and then finds a terminal to
// end. A failed launch leaves pty_ null and the state unchanged.
utils::Result<void> Session::Start() {
  std::unique_lock lock(mu_);
  if (status_ != SessionStatus::kInitializing)
    return utils::Fail(utils::Format("cannot start session in %s state", StatusText(status_)));
  std::shared_ptr<pty::PTY> p = pty::NewPTY();
  if (auto started = p->Start(shell_, cwd_, cols_, rows_); !started)
    return utils::Fail(utils::Errorf("failed to start PTY: %w", started.error()));
  pty_ = std::move(p);
  status_ = SessionStatus::kActive;
  last_active_at_ = utils::Time::Now();
  return {};
}

utils::Result<std::string> Session::Read(const SignalPtr& attached) {
  std::shared_ptr<pty::PTY> p;
  {
    std::unique_lock lock(mu_);
    // Holds new reads back while Reconnect drains the old ones. State and signal are checked after
    // the wait, since both may change during it.
    reads_cv_.wait(lock, [this] { return !interrupting_; });
    if (status_ != SessionStatus::kActive)
      return utils::Fail(utils::Format("cannot read from session in %s state", StatusText(status_)));
    if (attached && attached != disconnect_) return utils::Fail("session taken over by another connection");
    p = pty_;
    ++reads_in_flight_;
  }
  // Runs unlocked because it may block until the shell prints; holding mu_ here would keep Close
  // and Reconnect out.
  auto chunk = p->Read();
  // Must come before the count drops: Reconnect waits for zero, and the replay after it has to
  // include this chunk.
  if (chunk && !chunk->empty()) buffer_.Write(*chunk);
  std::unique_lock lock(mu_);
  if (chunk && !chunk->empty()) last_active_at_ = utils::Time::Now();
  if (--reads_in_flight_ == 0) reads_cv_.notify_all();
  return chunk;
}

// The shared lock covers only the state check, so a slow write does not hold up other calls. A
// failed write leaves last_active_at_ as it was.
utils::Result<std::size_t> Session::Write(std::string_view data, std::chrono::milliseconds timeout) {
  std::shared_ptr<pty::PTY> p;
  {
    std::shared_lock lock(mu_);
    if (status_ != SessionStatus::kActive)
      return utils::Fail(utils::Format("cannot write to session in %s state", StatusText(status_)));
    p = pty_;
  }
  VELK_ASSIGN_OR_RETURN(std::size_t n, p->Write(data, timeout));
  std::unique_lock lock(mu_);
  last_active_at_ = utils::Time::Now();
  return n;
}

utils::Result<void> Session::Resize(std::uint16_t cols, std::uint16_t rows) {
  std::unique_lock lock(mu_);
  if (status_ != SessionStatus::kActive)
    return utils::Fail(utils::Format("cannot resize session in %s state", StatusText(status_)));
  VELK_TRY(pty_->Resize(cols, rows));
  // Stored only once the terminal has accepted the size, so GetInfo does not report a refused one.
  cols_ = cols;
  rows_ = rows;
  last_active_at_ = utils::Time::Now();
  return {};
}

utils::Result<void> Session::Close() {
  std::unique_lock lock(mu_);
  return CloseLocked();
}

bool Session::CloseIfAttached(const SignalPtr& attached) {
  std::unique_lock lock(mu_);
  if (status_ == SessionStatus::kClosed || disconnect_ != attached) return false;
  (void)CloseLocked();
  return true;
}

// The close callback takes the registry's lock, so the order is always
// session, then registry.
utils::Result<void> Session::CloseLocked() {
  if (status_ == SessionStatus::kClosed) return {};
  utils::Result<void> result;
  if (pty_) result = pty_->Close();
  // Set even when the terminal's close failed. That error goes to the first caller alone; later
  // calls return success.
  status_ = SessionStatus::kClosed;
  // Runs with mu_ held, so the callback must not call back into this session.
  if (on_close_) on_close_();
  return result;
}

utils::Result<SignalPtr> Session::Reconnect() {
  std::unique_lock lock(mu_);
  switch (status_) {
    case SessionStatus::kInitializing:
      return utils::Fail(utils::Format("cannot reconnect session in %s state", StatusText(status_)));
    case SessionStatus::kClosed:
      return utils::Fail("cannot reconnect closed session");
    case SessionStatus::kActive:
    case SessionStatus::kDisconnected:
      break;
    default:
      return utils::Fail("cannot reconnect session in unknown state");
  }
  // Fire runs its callbacks on this thread while mu_ is held; one that called into this session
  // would deadlock.
  disconnect_->Fire();
  disconnect_ = std::make_shared<Signal>();
  status_ = SessionStatus::kActive;
  last_active_at_ = utils::Time::Now();
  // The previous connection's pump may be waiting in a read; a chunk it
  // took now would reach neither the replay nor the new connection.
  interrupting_ = true;
  pty_->InterruptReads();
  // The wait gives up mu_, which the reads need to count themselves out. A Close can slip in then,
  // hence the state checks below.
  reads_cv_.wait(lock, [this] { return reads_in_flight_ == 0; });
  if (status_ == SessionStatus::kActive) pty_->ResumeReads();
  interrupting_ = false;
  reads_cv_.notify_all();
  if (status_ == SessionStatus::kClosed) return utils::Fail("cannot reconnect closed session");
  return disconnect_;
}

SignalPtr Session::GetDisconnectCh() const {
  std::shared_lock lock(mu_);
  return disconnect_;
}

SessionInfo Session::GetInfo() const {
  std::shared_lock lock(mu_);
  return SessionInfo{id_, shell_, cwd_, cols_, rows_, StatusText(status_), created_at_, last_active_at_, buffer_.Len()};
}

SessionStatus Session::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

std::shared_ptr<Session> NewSession(std::string id, std::string shell, std::string cwd, std::uint16_t cols,
                                    std::uint16_t rows, std::int64_t buffer_size, std::function<void()> on_close) {
  return std::make_shared<Session>(std::move(id), std::move(shell), std::move(cwd), cols, rows, buffer_size,
                                   std::move(on_close));
}

}  // namespace session
