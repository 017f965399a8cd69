/*
 * Builds each log line once from local time, the call's file and line and the redacted message,
 * then hands the same text to the rotating file and, when mirroring, to standard output.
 */
#include "mcp/server/mcp_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "core/secrets/redact.h"
#include "host/logging/rotating_file.h"
#include "utils/write_all.h"

namespace mcp {
namespace {

using utils::WriteAll;

}  // namespace

utils::Result<std::shared_ptr<MCPLog>> MCPLog::Open(const std::filesystem::path& dir, bool mirror_stdout) {
  auto path = dir / "mcp_builtin.log";
  auto file = host::OpenRotatingFile(path, host::kAppLogLimit);
  if (!file) return utils::Fail(utils::Errorf("failed to open mcp log file: %w", file.error()));
  // The constructor is private, so std::make_shared can't reach it and plain new is needed.
  return std::shared_ptr<MCPLog>(new MCPLog(std::move(*file), path, mirror_stdout));
}

MCPLog::MCPLog(std::unique_ptr<host::RotatingFile> file, std::filesystem::path path, bool mirror)
    : file_(std::move(file)), path_(std::move(path)), mirror_(mirror) {}

// Defined here, where RotatingFile is a complete type; the header only declares it, and unique_ptr
// can't delete an incomplete type.
MCPLog::~MCPLog() = default;

void MCPLog::Write(const std::source_location& where, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, so January prints as 01.
  std::snprintf(stamp, sizeof stamp, "[MCP-BUILTIN] %04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string_view file = where.file_name();
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = stamp;
  line.append(file);
  line += ':' + std::to_string(where.line()) + ": ";
  line += secrets::RedactSecrets(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)file_->Write(line);
  if (!mirror_) return;
  std::lock_guard lock(mu_);
  WriteAll(STDOUT_FILENO, line);
}

}  // namespace mcp
