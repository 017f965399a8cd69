// The connection log of the MCP registry: one file in the configuration
// folder, private to the user, appended to while a connection is made and
// rotated like app.log.
// Addresses are written without user-info or query.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace host {
class RotatingFile;
}  // namespace host

namespace mcpclient {

inline constexpr const char* kMCPDebugLogName = "mcp_debug.log";

class MCPDebugLog {
 public:
  // Opens <dir>/mcp_debug.log; an empty folder, a link or a file that can't
  // be opened leaves it silent.
  explicit MCPDebugLog(const std::filesystem::path& dir);
  ~MCPDebugLog();
  MCPDebugLog(const MCPDebugLog&) = delete;
  MCPDebugLog& operator=(const MCPDebugLog&) = delete;

  void Line(const std::string& text);

 private:
  std::unique_ptr<host::RotatingFile> file_;
};

}  // namespace mcpclient
