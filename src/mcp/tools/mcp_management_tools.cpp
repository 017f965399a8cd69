/*
 * Offers tools that add, update, delete and list MCP server configurations, and one that lists the
 * configured AI providers. Rows pairs each tool's description and argument list with a handler,
 * and RegisterTools hands these rows to the registrar. Adding and updating share one parser, which
 * checks the key and decodes the configuration before the service is called. The handlers keep no
 * state between calls: they work through the service, database and logger members, and turn
 * failures into error texts. A missing service is an error, except when listing servers, where it
 * counts as an empty set.
 */
#include "mcp/tools/mcp_management_tools.h"

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/ai_models.h"
#include "mcp/tools/tool_args.h"
#include "utils/format.h"
#include "utils/json_codec.h"

namespace mcp {

using utils::Json;

namespace {

// Holds the parser's result on success; the other alternative of the variant is the error text.
struct KeyAndConfig {
  std::string key;
  config::MCPConfig config;
};

// An error text, or the key and the decoded configuration.
std::variant<std::string, KeyAndConfig> ParseKeyAndConfig(const Json& args) {
  // The checks run in a fixed order and the first failure is the one reported: object, key,
  // config_json, then decoding. Neither handler reaches the service with an empty key or an
  // undecoded configuration.
  if (!args.is_object()) return std::string("arguments must be a JSON object");
  std::string key = RequiredString(args, "key");
  if (key.empty()) return std::string("key is required");
  std::string text = RequiredString(args, "config_json");
  if (text.empty()) return std::string("config_json is required");
  // config_json is JSON carried inside a string argument, so it is decoded separately from the
  // arguments around it.
  auto cfg = utils::DecodeJson<config::MCPConfig>(text);
  if (!cfg) return utils::Format("Invalid config_json: %v", cfg.error());
  return KeyAndConfig{std::move(key), std::move(*cfg)};
}

}  // namespace

void MCPManagementTools::RegisterTools(ToolRegistrar& registrar) const { AddTools(registrar, Rows()); }

// The handlers work on a copy made here, so the service, database and logger members must be set
// before this is called; assigning them on the original later does not reach the handlers.
std::vector<ToolRow> MCPManagementTools::Rows() const {
  // Handlers outlive the registering object: each holds a copy.
  auto self = std::make_shared<const MCPManagementTools>(*this);
  // Each row gives the tool's name, its description and its arguments, followed by the bound
  // handler. The last value of an argument tells whether it is required, and the handlers still
  // check required arguments themselves.
  return {
      {{"add_mcp_server",
        "Add a new MCP (Model Context Protocol) server configuration. MCP servers provide external tools that can be "
        "invoked by 'ai' type or 'finish' type nodes in RPA task workflows. This operation tests the connection and "
        "fetches available tools from the server before saving. Fails if a server with the same key already exists.",
        {{"key", "string",
          "Unique identifier key for the MCP server. This key is used to reference the server in workflow node "
          "configurations. Type: string",
          true},
         {"config_json", "string",
          "MCP server configuration as a JSON string. Type: string (JSON object format). Required fields: name "
          "(string, display name), type (string, 'stdio' for command-line process or 'sse' for HTTP server). For "
          "stdio type: command (string, executable path), args (array of strings, command arguments), env (object, "
          "environment variables). For sse type: url (string, server URL). Optional: enabled (boolean, whether the "
          "server is active, default true)",
          true}}},
       BindTool(self, &MCPManagementTools::HandleAddMCPServer)},
      {{"delete_mcp_server",
        "Delete an existing MCP server configuration by its key. After deletion, workflow nodes referencing this "
        "server key will no longer be able to invoke its tools.",
        {{"key", "string", "The unique identifier key of the MCP server to delete. Type: string", true}}},
       BindTool(self, &MCPManagementTools::HandleDeleteMCPServer)},
      {{"update_mcp_server",
        "Update an existing MCP server configuration. This operation tests the connection with the new configuration "
        "and refreshes the list of available tools before saving. Use this to modify server settings such as "
        "command, URL, environment variables, or enabled status.",
        {{"key", "string", "The unique identifier key of the MCP server to update. Type: string", true},
         {"config_json", "string",
          "New MCP server configuration as a JSON string. Type: string (JSON object format). See add_mcp_server for "
          "field descriptions.",
          true}}},
       BindTool(self, &MCPManagementTools::HandleUpdateMCPServer)},
      {{"get_mcp_servers",
        "Retrieve MCP server configurations. Returns the configuration details including connection settings and "
        "available tools list. Can query a specific server by key or retrieve all configured servers.",
        {{"key", "string",
          "The unique identifier key of a specific MCP server to retrieve. Type: string (optional). If omitted, "
          "returns configurations for all MCP servers.",
          false}}},
       BindTool(self, &MCPManagementTools::HandleGetMCPServers)},
      {{"get_settings",
        "Retrieve system settings configuration. Returns information about configured AI providers and their "
        "supported models. This is useful for determining which AI providers are available for use in 'ai' type "
        "workflow nodes.",
        {}},
       BindTool(self, &MCPManagementTools::HandleGetSettings)},
  };
}

utils::Result<CallToolResult> MCPManagementTools::HandleAddMCPServer(const CallContext&,
                                                                     const CallToolRequest& req) const {
  auto parsed = ParseKeyAndConfig(req.arguments);
  // get_if gives null when the variant holds the other alternative, so passing this line means the
  // configuration is there and the std::get below cannot throw.
  if (auto* err = std::get_if<std::string>(&parsed)) return Err(*err);
  // key and cfg are references into parsed, not copies, so parsed has to live until the handler
  // returns.
  auto& [key, cfg] = std::get<KeyAndConfig>(parsed);
  logger->Logf("[MCPTools] Adding server '%s'...", key);
  // The service is tested after the arguments, so a caller with bad arguments hears about those
  // first, even when the service is missing.
  if (!mcp_service) return Err("Failed to add server: mcpService not initialized");
  if (auto r = mcp_service->AddMCPServer(key, cfg); !r) {
    logger->Logf("[MCPTools] Failed to add server '%s': %v", key, r.error());
    return Err(utils::Format("Failed to add server: %v", r.error()));
  }
  return Ok(utils::Format("MCP server '%s' added successfully.", key));
}

// Follows the same steps as HandleAddMCPServer and differs in its log lines and messages. The
// configuration given replaces the stored one as a whole, so callers should send every field they
// want to keep.
utils::Result<CallToolResult> MCPManagementTools::HandleUpdateMCPServer(const CallContext&,
                                                                        const CallToolRequest& req) const {
  auto parsed = ParseKeyAndConfig(req.arguments);
  if (auto* err = std::get_if<std::string>(&parsed)) return Err(*err);
  auto& [key, cfg] = std::get<KeyAndConfig>(parsed);
  logger->Logf("[MCPTools] Updating server '%s'...", key);
  if (!mcp_service) return Err("Failed to update server: mcpService not initialized");
  // The registry replaces an entry of the same key, so updating is adding.
  if (auto r = mcp_service->AddMCPServer(key, cfg); !r) {
    logger->Logf("[MCPTools] Failed to update server '%s': %v", key, r.error());
    return Err(utils::Format("Failed to update server: %v", r.error()));
  }
  return Ok(utils::Format("MCP server '%s' updated successfully.", key));
}

utils::Result<CallToolResult> MCPManagementTools::HandleDeleteMCPServer(const CallContext&,
                                                                        const CallToolRequest& req) const {
  // Deleting needs no configuration, so the key is checked here and not through ParseKeyAndConfig.
  // The object test comes first because the key is looked up in the arguments.
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::string key = RequiredString(req.arguments, "key");
  if (key.empty()) return Err("key is required");
  logger->Logf("[MCPTools] Deleting server '%s'...", key);
  if (!mcp_service) return Err("Failed to delete server: mcpService not initialized");
  // Whether an unknown key is an error is decided by the service; this handler passes on whatever
  // failure it reports.
  if (auto r = mcp_service->DeleteMCPServer(key); !r) {
    logger->Logf("[MCPTools] Failed to delete server '%s': %v", key, r.error());
    return Err(utils::Format("Failed to delete server: %v", r.error()));
  }
  return Ok(utils::Format("MCP server '%s' deleted successfully.", key));
}

utils::Result<CallToolResult> MCPManagementTools::HandleGetMCPServers(const CallContext&,
                                                                      const CallToolRequest& req) const {
  if (!req.arguments.is_object()) return Err("Arguments must be a JSON object");
  std::map<std::string, config::MCPConfig> servers;
  // Without a service the map stays empty: a request for all servers then gets an empty object,
  // and a request for one key gets "not found".
  if (mcp_service) {
    auto stored = mcp_service->GetMCPConfig();
    if (!stored) return Err(utils::Format("Failed to get MCP servers: %v", stored.error()));
    servers = std::move(*stored);
  }
  // The key is optional here although it is read with RequiredString: an empty result selects the
  // listing of all servers.
  std::string key = RequiredString(req.arguments, "key");
  if (!key.empty()) {
    auto it = servers.find(key);
    if (it == servers.end()) return Err(utils::Format("MCP server '%s' not found", key));
    // A single server is returned as its bare configuration, while the full listing below wraps
    // each configuration under its key. Callers have to expect both shapes.
    return Ok(utils::DumpJsonIndent(config::ToJson(it->second)));
  }
  // Starting from an object makes an empty listing print as {} and not as null. The entries are
  // added in key order, since servers is a std::map.
  Json all = Json::object();
  for (const auto& [k, c] : servers) all[k] = config::ToJson(c);
  return Ok(utils::DumpJsonIndent(all));
}

utils::Result<CallToolResult> MCPManagementTools::HandleGetSettings(const CallContext&, const CallToolRequest&) const {
  logger->Log("[MCPTools] Getting settings...");
  if (!db_service) return Err("Failed to get AI config: dbService not initialized");
  auto config = db_service->GetAIConfig();
  if (!config) {
    logger->Logf("[MCPTools] Failed to get AI config: %v", config.error());
    return Err(utils::Format("Failed to get AI config: %v", config.error()));
  }
  // Starts as null and becomes an array at the first match, so with no configured provider the
  // reply holds "configuredProviders": null and not an empty list.
  Json providers = nullptr;
  // Only the endpoint providers' names leave the system, with their fixed
  // models; the command lines are not named.
  for (const auto& [name, models] : model::AIModels()) {
    // A provider is listed when the stored configuration has an entry under its name; the entry's
    // content is not looked at. If the model table held a, b and c_cli and the configuration had b
    // and c_cli, only b would be listed.
    if (name.ends_with("_cli") || !config->contains(name)) continue;
    if (providers.is_null()) providers = Json::array();
    providers.push_back(Json{{"name", name}, {"models", models}});
  }
  return Ok(utils::DumpJsonIndent(Json{{"configuredProviders", providers}}));
}

}  // namespace mcp
