/*
 * Asks MCP servers for their tools, over an event stream, streamable HTTP or a program's standard
 * input and output. FetchAllMCPTools gets the agent's servers from its manager, picks a transport
 * for each from the fields that are set, and keeps only the tool names; a failed server costs only
 * its own entry. The single-server functions set a time limit, create a client and pass it to
 * FetchWith, which starts it, initializes it and lists the tools in that order.
 */
#include "mcpclient/agentconfig/tool_fetcher.h"

#include <chrono>
#include <memory>

#include "mcpclient/agentconfig/claude_manager.h"
#include "mcpclient/agentconfig/codex_manager.h"
#include "mcpclient/agentconfig/json_file_managers.h"
#include "mcpclient/clients.h"
#include "utils/format.h"
#include "utils/log.h"

namespace agentconfig {

using utils::Json;

namespace {

constexpr auto kPerServerLimit = std::chrono::seconds(30);

// The limit covers starting, initializing and listing together. A caller's own deadline is passed
// on unchanged, so in FetchAllMCPTools the servers share it and a slow one leaves less for those
// after it; without one, three servers that never answer can take about 90 seconds.
mcpclient::Context Bounded(const mcpclient::Context& ctx) {
  return ctx.Deadline() ? ctx : ctx.WithTimeout(kPerServerLimit);
}

// The order matters: Client::Call refuses a client that wasn't started, and MCP wants initialize
// before the tool requests. The first failing step ends the fetch, so a list is either whole or
// absent.
utils::Result<std::vector<MCPToolInfo>> FetchWith(const mcpclient::Context& ctx, mcpclient::Client& client) {
  if (auto s = client.Start(ctx); !s) return utils::Fail(utils::Errorf("启动 MCP 客户端失败: %w", s.error()));
  mcpclient::InitializeRequest init;
  init.protocol_version = mcpclient::kProtocolVersion20241105;
  init.client_info = {"de-vav-izuvar", "1.0.0"};
  if (auto r = client.Initialize(ctx, init); !r)
    return utils::Fail(utils::Errorf("初始化 MCP 客户端失败: %w", r.error()));
  auto tools = client.ListTools(ctx);
  if (!tools) return utils::Fail(utils::Errorf("获取工具列表失败: %w", tools.error()));
  std::vector<MCPToolInfo> out;
  for (const auto& t : *tools) out.push_back({t.name, t.description, mcpclient::InputSchemaCore(t.input_schema)});
  return out;
}

// Three outcomes: an error from the manager, nullopt for a folder name that matches none, and the
// server map, possibly empty. Names must match exactly, dot included: "claude" is unknown. The
// working folder counts only for ".claude".
utils::Result<std::optional<MCPServerMap>> ServersFor(const std::string& config_dir, const std::string& working_dir) {
  MCPServerMap servers;
  if (config_dir == ".claude") {
    VELK_ASSIGN_OR_RETURN(servers, ClaudeManager().ListMCPServersForWorkingDir(working_dir));
  } else if (config_dir == ".codex") {
    VELK_ASSIGN_OR_RETURN(servers, CodexManager().ListMCPServers());
  } else if (config_dir == ".gemini") {
    VELK_ASSIGN_OR_RETURN(servers, GeminiManager().ListMCPServers());
  } else if (config_dir == ".qwen") {
    VELK_ASSIGN_OR_RETURN(servers, QwenManager().ListMCPServers());
  } else if (config_dir == "opencode") {
    VELK_ASSIGN_OR_RETURN(servers, OpenCodeManager().ListMCPServers());
  } else if (config_dir == "openclaw") {
    VELK_ASSIGN_OR_RETURN(servers, OpenClawManager().ListMCPServers());
  } else {
    utils::Logf("[FetchAllMCPTools] 未知的配置目录: %s", config_dir);
    return std::optional<MCPServerMap>();
  }
  return std::optional<MCPServerMap>(std::move(servers));
}

}  // namespace

Json MCPToolInfo::ToJson() const {
  Json out{{"name", name}, {"description", description}};
  // A default MCPToolInfo has an empty object here and writes no schema; one from FetchWith does
  // write it, since InputSchemaCore sets at least "type".
  if (!input_schema.is_null() && !input_schema.empty()) out["inputSchema"] = input_schema;
  return out;
}

namespace {

enum class Transport { kEventStream, kStreamable };

utils::Result<std::vector<MCPToolInfo>> FetchOverHTTP(const mcpclient::Context& ctx, const std::string& name,
                                                      const std::string& url,
                                                      const std::map<std::string, std::string>& headers,
                                                      Transport transport) {
  if (url.empty()) return utils::Fail(utils::Format("MCP 服务器 '%s' 没有配置 URL", name));
  mcpclient::Context bounded = Bounded(ctx);
  const mcpclient::HttpOptions opts{url, mcpclient::detail::Headers(headers.begin(), headers.end()),
                                    std::chrono::milliseconds(10000)};
  auto client =
      transport == Transport::kStreamable ? mcpclient::NewStreamableHTTPClient(opts) : mcpclient::NewSSEClient(opts);
  if (!client) return utils::Fail(utils::Errorf("创建 SSE 客户端失败: %w", client.error()));
  return FetchWith(bounded, **client);
}

}  // namespace

utils::Result<std::vector<MCPToolInfo>> FetchMCPToolsFromURL(const mcpclient::Context& ctx, const std::string& name,
                                                             const std::string& url,
                                                             const std::map<std::string, std::string>& headers) {
  return FetchOverHTTP(ctx, name, url, headers, Transport::kEventStream);
}

utils::Result<std::vector<MCPToolInfo>> FetchMCPToolsFromStreamableURL(
    const mcpclient::Context& ctx, const std::string& name, const std::string& url,
    const std::map<std::string, std::string>& headers) {
  return FetchOverHTTP(ctx, name, url, headers, Transport::kStreamable);
}

utils::Result<std::vector<MCPToolInfo>> FetchMCPToolsFromStdio(const mcpclient::Context& ctx, const std::string& name,
                                                               const std::string& command,
                                                               const std::vector<std::string>& args) {
  if (command.empty()) return utils::Fail(utils::Format("MCP 服务器 '%s' 没有配置命令", name));
  mcpclient::Context bounded = Bounded(ctx);
  mcpclient::StdioOptions opts;
  opts.command = command;
  opts.args = args;
  auto client = mcpclient::NewStdioClient(opts);
  if (!client) return utils::Fail(utils::Errorf("创建 stdio 客户端失败: %w", client.error()));
  VELK_ASSIGN_OR_RETURN(auto tools, FetchWith(bounded, **client));
  utils::Logf("[FetchMCPToolsFromStdio] 从 MCP 服务器 '%s' (%s) 获取到 %d 个工具", name, command, tools.size());
  return tools;
}

// An agent whose servers all fail gives an empty map, not nullopt, and a server that answers with
// no tools is kept with an empty list: a missing name means skipped or failed. Only a failure to
// read the server configuration makes the whole call fail.
utils::Result<std::optional<ToolNames>> FetchAllMCPTools(const mcpclient::Context& ctx, const std::string& config_dir,
                                                         const std::string& working_dir) {
  VELK_ASSIGN_OR_RETURN(auto servers, ServersFor(config_dir, working_dir));
  if (!servers || servers->empty()) return std::optional<ToolNames>();
  ToolNames out;
  for (const auto& [name, c] : *servers) {
    utils::Result<std::vector<MCPToolInfo>> tools;
    // The first match wins, so http_url beats url, and url beats command. A plain url goes to the
    // event stream unless type or transport asks for the other: type "http" goes to the streamable
    // client, an empty type with an empty transport does not.
    if (!c.http_url.empty()) {
      tools = FetchMCPToolsFromStreamableURL(ctx, name, c.http_url, c.headers);
    } else if (!c.url.empty() && (c.type == "http" || c.type == "remote" || c.transport == "streamable-http")) {
      tools = FetchMCPToolsFromStreamableURL(ctx, name, c.url, c.headers);
    } else if (!c.url.empty()) {
      tools = FetchMCPToolsFromURL(ctx, name, c.url, c.headers);
    } else if (c.command.empty()) {
      utils::Logf("[FetchAllMCPTools] 跳过 MCP '%s' (未配置 URL 或 Command)", name);
      continue;
    } else if (c.command.starts_with("http://") || c.command.starts_with("https://")) {
      // Given to the stdio client, such a value would be taken for a program to start.
      utils::Logf("[FetchAllMCPTools] 检测到 MCP '%s' 的 Command 字段可能是 URL (%s)，尝试 SSE 模式", name, c.command);
      tools = FetchMCPToolsFromURL(ctx, name, c.command);
    } else {
      tools = FetchMCPToolsFromStdio(ctx, name, c.command, c.args);
    }
    if (!tools) {
      utils::Logf("[FetchAllMCPTools] 获取 '%s' 的工具失败: %v", name, tools.error());
      continue;
    }
    std::vector<std::string> names;
    for (const auto& t : *tools) names.push_back(t.name);
    out[name] = std::move(names);
  }
  return std::optional<ToolNames>(std::move(out));
}

}  // namespace agentconfig
