// Asking the MCP servers an agent has configured which tools they offer:
// one short client connection per server, one server after another. The
// Gemini CLI and Qwen Code sessions use it to fill their server listings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mcpclient/context.h"
#include "utils/error.h"
#include "utils/json.h"

namespace agentconfig {

struct MCPToolInfo {
  std::string name;
  std::string description;
  utils::Json input_schema = utils::Json::object();  // "type", "properties", "required", "$defs"

  // {"name", "description", "inputSchema"}, the schema left out when empty.
  utils::Json ToJson() const;
};

// When `ctx` has no deadline, each call gets 30 seconds of its own.
utils::Result<std::vector<MCPToolInfo>> FetchMCPToolsFromURL(const mcpclient::Context& ctx, const std::string& name,
                                                             const std::string& url,
                                                             const std::map<std::string, std::string>& headers = {});
// The same over streamable HTTP.
utils::Result<std::vector<MCPToolInfo>> FetchMCPToolsFromStreamableURL(
    const mcpclient::Context& ctx, const std::string& name, const std::string& url,
    const std::map<std::string, std::string>& headers = {});
utils::Result<std::vector<MCPToolInfo>> FetchMCPToolsFromStdio(const mcpclient::Context& ctx, const std::string& name,
                                                               const std::string& command,
                                                               const std::vector<std::string>& args);

using ToolNames = std::map<std::string, std::vector<std::string>>;

// Server name -> tool names for the agent named by its configuration folder
// (".claude", ".codex", ".gemini", ".qwen", "opencode", "openclaw"). A
// server that fails is logged and left out; an unknown folder or an agent
// with no servers gives nullopt.
utils::Result<std::optional<ToolNames>> FetchAllMCPTools(const mcpclient::Context& ctx, const std::string& config_dir,
                                                         const std::string& working_dir);

}  // namespace agentconfig
