/*
 * Splits the program's output between the terminal and a sink. On a quiet terminal, CaptureStdout
 * puts a pipe in standard output's place; a detached thread reads it and passes each chunk to
 * Deliver, which calls the sink or holds the text until SetCapturedOutputSink sets one. The saved
 * terminal descriptor, the sink and the held text share one mutex. QuietConsole has to be asked
 * before the swap, since a pipe is no terminal.
 */
#include "host/logging/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "utils/thread_start.h"
#include "utils/write_all.h"

namespace host {
namespace {

// Text printed before app.log is open is held up to this much.
constexpr size_t kHeldLimit = 256 * 1024;

struct Captured {
  std::mutex mu;
  int console_fd = -1;  // the terminal, once standard output is captured
  std::function<void(std::string_view)> sink;
  std::string held;
};

// Never destroyed: the reader may still run while the process exits.
Captured& State() {
  static Captured* c = new Captured;
  return *c;
}

void Deliver(std::string_view text) {
  Captured& c = State();
  std::lock_guard lock(c.mu);
  if (c.sink) {
    c.sink(text);
    return;
  }
  // Keeps the earliest text and drops the rest: with 262,000 bytes held, a 4,096-byte chunk adds
  // only its first 144, reaching 262,144.
  if (c.held.size() < kHeldLimit) c.held.append(text.substr(0, kHeldLimit - c.held.size()));
}

void ReadCaptured(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    Deliver(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace

bool VerboseConsole() {
  const char* v = std::getenv(kVerboseEnv);
  return v && *v && std::string_view(v) != "0";
}

bool QuietConsole() {
  // Fixed by the first call, so a later change of the environment variable has no effect here.
  static const bool quiet = !VerboseConsole() && ::isatty(STDOUT_FILENO) == 1;
  return quiet;
}

void CaptureStdout() {
  if (!QuietConsole()) return;
  Captured& c = State();
  std::lock_guard lock(c.mu);
  if (c.console_fd >= 0) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  // The copy is numbered 3 or higher, so it can't land in a closed standard stream's slot.
  const int console = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (console < 0 || ::dup2(pipe_fds[1], STDOUT_FILENO) < 0) {
    if (console >= 0) ::close(console);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return;
  }
  ::close(pipe_fds[1]);
  if (!utils::StartDetached("stdout-read", [fd = pipe_fds[0]] { ReadCaptured(fd); })) {
    // Nobody would read the pipe: the terminal keeps the output.
    ::dup2(console, STDOUT_FILENO);
    ::close(console);
    ::close(pipe_fds[0]);
    return;
  }
  // Set only once the reader runs; until then WriteConsole falls back to standard output.
  c.console_fd = console;
  // A pipe would make stdio hold text back until its buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

void SetCapturedOutputSink(std::function<void(std::string_view)> sink) {
  Captured& c = State();
  std::lock_guard lock(c.mu);
  c.sink = std::move(sink);
  // Runs under the lock, so held text goes out ahead of newer chunks. The sink must not call
  // WriteConsole or ConsoleIsTerminal, which take the same mutex.
  if (c.sink && !c.held.empty()) c.sink(c.held);
  c.held.clear();
  c.held.shrink_to_fit();
}

void WriteConsole(std::string_view text) {
  int fd;
  {
    Captured& c = State();
    std::lock_guard lock(c.mu);
    fd = c.console_fd;
  }
  utils::WriteAll(fd < 0 ? STDOUT_FILENO : fd, text);
}

std::string SignedInAddress(std::string_view token) { return "http://127.0.0.1:9345/#/token/" + std::string(token); }

void ShowSignedInAddress(std::string_view token) {
  if (token.empty() || !ConsoleIsTerminal()) return;
  WriteConsole("VELK Agent UI: " + SignedInAddress(token) + "\n");
}

bool ConsoleIsTerminal() {
  int fd;
  {
    Captured& c = State();
    std::lock_guard lock(c.mu);
    fd = c.console_fd;
  }
  return ::isatty(fd >= 0 ? fd : STDOUT_FILENO) == 1;
}

void Attention(std::string_view sentence) {
  if (!QuietConsole()) return;
  std::string line(sentence);
  line += '\n';
  utils::WriteAll(STDERR_FILENO, line);
}

void AppendToAppLog(const std::filesystem::path& dir, std::string_view line) {
  const auto path = dir / "app.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  utils::WriteAll(fd, line);
  ::close(fd);
}

}  // namespace host
