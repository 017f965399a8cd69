// MCP over a child process's standard input and output: one JSON message a
// line each way. The child runs in its own process group and is ended, with
// everything it started, when the transport closes; standard error is kept
// in part to explain an early exit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcpclient/transport.h"

namespace mcpclient {

struct StdioOptions {
  std::string command;
  std::vector<std::string> args;
  // "KEY=value" entries; unset inherits our environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working folder; empty keeps ours
};

class StdioTransport final : public Transport {
 public:
  // Starts the program at once.
  static utils::Result<std::unique_ptr<StdioTransport>> Launch(const StdioOptions& opts);
  ~StdioTransport() override;

  void SetHandlers(MessageHandler on_message, ClosedHandler on_closed) override;
  utils::Result<void> Start(const Context& ctx) override;
  utils::Result<void> Send(const utils::Json& message, const Context& ctx) override;
  void Close() override;

  pid_t pid() const { return pid_; }

 private:
  StdioTransport() = default;
  // Runs on the thread that started the child, so that the child's
  // parent-death signal is tied to this transport's life, not the caller's.
  void Run(StdioOptions opts, int child_fds[3]);
  void ReadLoop();
  std::string StderrTail();

  MessageHandler on_message_;
  ClosedHandler on_closed_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool launched_ = false;  // Run has a result
  std::optional<utils::Error> launch_error_;
  bool started_ = false;  // Start called: deliver messages
  std::atomic<bool> closing_{false};
  bool reaped_ = false;
  std::string stderr_tail_;

  std::mutex write_mu_;
  int stdin_fd_ = -1;   // our end of the child's standard input
  int stdout_fd_ = -1;  // our ends of its output streams, read by Run
  int stderr_fd_ = -1;
  pid_t pid_ = -1;
  std::thread thread_;
};

}  // namespace mcpclient
