// What the MCP server routes need of the registry of external MCP servers,
// beyond the three operations the database facade already uses. Listings
// come back with header and environment values, and the user-info and query
// values of addresses, masked.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"
#include "core/service/db_service.h"
#include "core/service/mcp_service_interface.h"
#include "utils/error.h"
#include "utils/json.h"

namespace controller {

class MCPRegistry : public service::MCPServiceInterface {
 public:
  virtual utils::Result<std::vector<service::MCPServerDTO>> GetAllMCPServers() = 0;
  // Refuses the whole save when an entry has a bad header; otherwise fails
  // naming every key whose write failed, after trying them all.
  virtual utils::Result<void> SaveMCPConfig(const std::map<std::string, config::MCPConfig>& configs) = 0;
  virtual utils::Result<void> UpdateMCPServer(std::string_view key, const config::MCPConfig& cfg) = 0;
  // The server's tools as {"name", "description", "inputSchema"} objects,
  // connecting included within `limit`.
  virtual utils::Result<utils::Json> GetTools(const std::string& key, std::chrono::milliseconds limit) = 0;
  // The texts of the tool's answer joined.
  virtual utils::Result<std::string> CallTool(const std::string& key, const std::string& tool,
                                              const utils::Json& arguments, std::chrono::milliseconds limit) = 0;
};

}  // namespace controller
