// The task market's way into the registry of external MCP servers: a
// download registers the servers it brings through the registry itself, so
// their environment is sealed like every other entry's, and always stored
// disabled; a share reads the entries (masked) to ship their settings.
#pragma once

#include <map>
#include <string>

#include "cloud/mcp_config_provider.h"
#include "mcpclient/registry/mcp_service.h"

namespace mcpclient {

class MarketMCPConfig : public cloud::MCPConfigProvider {
 public:
  explicit MarketMCPConfig(MCPService& registry) : registry_(registry) {}
  utils::Result<void> AddMCPServer(const std::string& key, const config::MCPConfig& cfg) override;
  utils::Result<std::map<std::string, config::MCPConfig>> GetMCPConfig() override;

 private:
  MCPService& registry_;
};

}  // namespace mcpclient
