// What the task market client needs of the registry of external MCP
// servers: the stored entries, and a way to add one.
#pragma once

#include <map>
#include <string>

#include "core/config/config.h"
#include "utils/error.h"

namespace cloud {

class MCPConfigProvider {
 public:
  virtual ~MCPConfigProvider() = default;
  virtual utils::Result<void> AddMCPServer(const std::string& key, const config::MCPConfig& cfg) = 0;
  // Fails when the entries can't be read, so that nobody takes an empty
  // registry for a real one and overwrites what is stored.
  virtual utils::Result<std::map<std::string, config::MCPConfig>> GetMCPConfig() = 0;
};

}  // namespace cloud
