/*
 * Carries server entries between the cloud's provider interface and the MCP registry. Additions go
 * in with the enabled flag forced off, and reads copy the registry's masked listing field by
 * field, keyed by the server's key.
 */
#include "mcpclient/registry/market_mcp_config.h"

namespace mcpclient {

utils::Result<void> MarketMCPConfig::AddMCPServer(const std::string& key, const config::MCPConfig& cfg) {
  config::MCPConfig stored = cfg;
  // A server from the cloud runs nothing until the user enables it.
  stored.enabled = false;
  // With the flag off the registry returns right after storing, so no connection is attempted.
  return registry_.AddMCPServer(key, stored);
}

utils::Result<std::map<std::string, config::MCPConfig>> MarketMCPConfig::GetMCPConfig() {
  VELK_ASSIGN_OR_RETURN(auto rows, registry_.GetAllMCPServers());
  std::map<std::string, config::MCPConfig> out;
  for (auto& row : rows) {
    config::MCPConfig c;
    c.name = std::move(row.name);
    c.type = std::move(row.type);
    c.command = std::move(row.command);
    c.url = std::move(row.url);
    c.args = std::move(row.args);
    c.env = std::move(row.env);
    c.enabled = row.enabled;
    out[row.key] = std::move(c);
  }
  return out;
}

}  // namespace mcpclient
