/*
 * Keeps MCP server entries in the database, turning each config into a row on saving and each row
 * back into a config, filed under its key, on reading. Args and env are stored as JSON text, the
 * other fields as they are. A failed fetch of the rows fails the whole read instead of giving an
 * empty map.
 */
#include "cloud/mcp_config_provider.h"

#include "core/db/repository.h"
#include "utils/json_codec.h"

namespace service {

utils::Result<void> StoredMCPConfig::AddMCPServer(const std::string& key, const config::MCPConfig& cfg) {
  db::MCPServer row;
  row.key = key;
  row.name = cfg.name;
  row.type = cfg.type;
  row.command = cfg.command;
  row.url = cfg.url;
  row.args = utils::DumpJson(cfg.args ? utils::Json(*cfg.args) : utils::Json());
  row.env = utils::DumpJson(cfg.env ? utils::Json(*cfg.env) : utils::Json());
  row.tools = cfg.tools;
  row.enabled = cfg.enabled;
  return db::SaveMCPServer(row);
}

utils::Result<std::map<std::string, config::MCPConfig>> StoredMCPConfig::GetMCPConfig() {
  VELK_ASSIGN_OR_RETURN(auto rows, db::GetAllMCPServers());
  std::map<std::string, config::MCPConfig> out;
  for (const auto& row : rows) {
    config::MCPConfig c;
    c.name = row.name;
    c.type = row.type;
    c.command = row.command;
    c.url = row.url;
    c.tools = row.tools;
    c.enabled = row.enabled;
    // A column this reader can't open (a sealed one) leaves the field out.
    if (auto args = utils::ParseJson(row.args)) (void)utils::ReadJson(*args, c.args);
    if (auto env = utils::ParseJson(row.env)) {
      // Drops whatever a failed read may already have filled in, so env comes out whole or absent.
      if (!utils::ReadJson(*env, c.env)) c.env.reset();
    }
    out[row.key] = std::move(c);
  }
  return out;
}

}  // namespace service
