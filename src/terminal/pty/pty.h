// A shell in a pseudo terminal: start it at a size, read its output in
// chunks, write its input, resize it, and end it together with everything
// it started. Sessions use only this interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/cmdutil/command.h"
#include "utils/error.h"

namespace pty {

// Chunks are at most this long.
inline constexpr std::size_t kReadChunk = 8192;
// How long a write waits for a shell that reads nothing.
inline constexpr std::chrono::milliseconds kWriteTimeout{10'000};

// The end of the output: the shell and everything holding the terminal
// have gone, or the terminal was closed.
const utils::Error& ErrEOF();
bool IsEOF(const utils::Error& err);
// A read that InterruptReads ended before any output came.
const utils::Error& ErrReadInterrupted();
bool IsReadInterrupted(const utils::Error& err);

class PTY {
 public:
  virtual ~PTY() = default;

  // Ends the shell's process tree and releases the terminal; a second call
  // does nothing.
  virtual utils::Result<void> Close() = 0;
  virtual int Pid() const = 0;
  // Blocks until output arrives: 1 to kReadChunk bytes, or ErrEOF.
  virtual utils::Result<std::string> Read() = 0;
  virtual utils::Result<void> Resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Runs `program` (a path, or a name looked up on PATH) with no arguments
  // in `cwd` (empty: ours).
  virtual utils::Result<void> Start(const std::string& program, const std::string& cwd, std::uint16_t cols,
                                    std::uint16_t rows) = 0;
  // The same with arguments, for programs that must be answered at a
  // terminal's prompts (installers asking for a password).
  virtual utils::Result<void> StartCommand(const std::string& program, const std::vector<std::string>& args,
                                           const std::string& cwd, std::uint16_t cols, std::uint16_t rows) = 0;
  // Blocks until the shell has ended.
  virtual utils::Result<void> Wait() = 0;
  // The same, with how it ended (unknown, code -1, when it was reaped elsewhere).
  virtual utils::Result<cmdutil::ExitStatus> WaitStatus() = 0;
  // Writes all of `data`; returns the count written. A shell that stops
  // reading fails the write once `timeout` has passed, so the caller is
  // never held for ever.
  virtual utils::Result<std::size_t> Write(std::string_view data,
                                           std::chrono::milliseconds timeout = kWriteTimeout) = 0;

  // Ends the reads pending now with ErrReadInterrupted (a read that already
  // has output returns it). Reads started later wait for nothing until
  // ResumeReads; callers keep new reads away in between.
  virtual void InterruptReads() = 0;
  virtual void ResumeReads() = 0;
};

// The pseudo terminal of this platform.
std::unique_ptr<PTY> NewPTY();

}  // namespace pty
