#include "mcp/server/mcp_server.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "mcp/server/jsonrpc.h"
#include "utils/format.h"

namespace mcp {

void MCPServer::AddTool(Tool tool, ToolHandler handler) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == tool.name; });
  if (it != tools_.end()) *it = tool;
  else tools_.push_back(tool);
  handlers_[tool.name] = std::move(handler);
}

std::vector<Tool> MCPServer::Tools() const {
  std::shared_lock lock(mu_);
  return tools_;
}

std::optional<std::string> MCPServer::HandleMessage(const std::shared_ptr<ServerSession>& session,
                                                    const utils::Json& message, std::string_view raw) const {
  if (!message.is_object()) return jsonrpc::Failure("null", jsonrpc::kInvalidRequest, "Invalid Request");
  const bool is_request = message.contains("id") && !message["id"].is_null();
  if (!message.contains("method")) {
    if (is_request && (message.contains("result") || message.contains("error"))) {
      if (session) session->OnResponse(message);
      return std::nullopt;
    }
    return jsonrpc::Failure(jsonrpc::IdText(message, raw), jsonrpc::kInvalidRequest, "Invalid Request");
  }
  if (!message["method"].is_string())
    return jsonrpc::Failure(jsonrpc::IdText(message, raw), jsonrpc::kInvalidRequest, "Invalid Request");
  const std::string method = message["method"].get<std::string>();
  const utils::Json params = message.contains("params") ? message["params"] : utils::Json();
  if (!is_request) {
    // Notifications (initialized, cancelled, progress...) need no answer.
    return std::nullopt;
  }
  const std::string id = jsonrpc::IdText(message, raw);

  if (method == "initialize") {
    if (session) session->OnInitialize(params);
    std::string version = kProtocolVersion;
    return jsonrpc::Success(id, utils::Json{
                                    {"capabilities", {{"tools", {{"listChanged", true}}}}},
                                    {"protocolVersion", version},
                                    {"serverInfo", {{"name", name_}, {"version", version_}}},
                                });
  }
  if (method == "ping") return jsonrpc::Success(id, utils::Json::object());
  if (method == "tools/list") {
    utils::Json tools = utils::Json::array();
    for (const auto& t : Tools()) tools.push_back(ToJson(t));
    return jsonrpc::Success(id, utils::Json{{"tools", std::move(tools)}});
  }
  if (method != "tools/call") return jsonrpc::Failure(id, jsonrpc::kMethodNotFound, "Method not found");

  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    return jsonrpc::Failure(id, jsonrpc::kInvalidParams, "Invalid params");
  CallToolRequest call;
  call.name = params["name"].get<std::string>();
  call.arguments = params.contains("arguments") ? params["arguments"] : utils::Json();
  ToolHandler handler;
  {
    std::shared_lock lock(mu_);
    if (auto it = handlers_.find(call.name); it != handlers_.end()) handler = it->second;
  }
  if (!handler) return jsonrpc::Failure(id, jsonrpc::kInvalidParams, utils::Format("Unknown tool: %s", call.name));
  CallContext ctx;
  ctx.session = session;
  auto result = handler(ctx, call);
  if (!result) return jsonrpc::Failure(id, jsonrpc::kInternalError, result.error().What());
  return jsonrpc::Success(id, ToJson(*result));
}

}  // namespace mcp
