// What the database facade needs of the registry of external MCP servers:
// entries are stored, replaced and removed through it, so that it can test
// a server and keep its live connections in step with the rows.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/config/config.h"
#include "utils/error.h"

namespace store {

class MCPServiceInterface {
 public:
  virtual ~MCPServiceInterface() = default;
  // Stores the entry under `key` (replacing one of the same key) and, when
  // it is enabled, connects to it and records its tools. Refuses headers
  // that config::CheckMCPHeaders refuses; masked values keep stored ones.
  virtual utils::Result<void> AddMCPServer(std::string_view key, const config::MCPConfig& cfg) = 0;
  virtual utils::Result<void> DeleteMCPServer(std::string_view key) = 0;
  // Every stored entry by key, env values and the secrets of its address
  // masked; an error when the rows can't be read, never an empty map.
  virtual utils::Result<std::map<std::string, config::MCPConfig>> GetMCPConfig() = 0;
};

}  // namespace store
