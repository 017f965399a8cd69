// The MCP server's own log, mcp_builtin.log in the configuration folder
// (rotated like app.log), mirrored to standard output. Every line reads "[MCP-BUILTIN] ", the date,
// the time, the logging file and line, then the message; share keys,
// tokens and other secrets in a message are masked before it is written.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/format.h"
#include "utils/log.h"

namespace host {
class RotatingFile;
}  // namespace host

namespace mcp {

class MCPLog {
 public:
  // Opens (creating it owner-only) the log file for appending; fails with
  // "failed to open mcp log file: %w".
  static utils::Result<std::shared_ptr<MCPLog>> Open(const std::filesystem::path& dir, bool mirror_stdout = true);
  ~MCPLog();
  MCPLog(const MCPLog&) = delete;
  MCPLog& operator=(const MCPLog&) = delete;

  void Log(utils::LogText message) { Write(message.where, message.text); }
  template <class... A>
  void Logf(utils::LogText format, const A&... args) {
    Write(format.where, utils::Format(format.text, args...));
  }

  const std::filesystem::path& Path() const { return path_; }

 private:
  MCPLog(std::unique_ptr<host::RotatingFile> file, std::filesystem::path path, bool mirror);
  void Write(const std::source_location& where, std::string_view message);

  std::mutex mu_;  // keeps lines whole on standard output
  std::unique_ptr<host::RotatingFile> file_;
  std::filesystem::path path_;
  bool mirror_;
};

}  // namespace mcp
