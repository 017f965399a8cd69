#include "mcp/server/tool_registry.h"

#include <mutex>

#include "mcp/server/jsonrpc.h"
#include "utils/format.h"

namespace mcp {

void ToolRegistry::AddTool(Tool tool, ToolHandler handler) {
  std::unique_lock lock(mu_);
  handlers_[tool.name] = std::move(handler);
  tools_.push_back(std::move(tool));
}

void ToolRegistry::RegisterTo(ToolRegistrar& other) const {
  std::shared_lock lock(mu_);
  for (const auto& tool : tools_) {
    auto it = handlers_.find(tool.name);
    if (it != handlers_.end()) other.AddTool(tool, it->second);
  }
}

std::vector<Tool> ToolRegistry::Tools() const {
  std::shared_lock lock(mu_);
  return tools_;
}

void ToolRegistry::HandleHTTP(service::ResponseWriter& w, const service::Request& r) const {
  if (r.method != "POST") return service::HTTPError(w, "Method not allowed", 405);
  auto request = utils::ParseFirstJson(r.body);
  if (!request || !(request->is_object() || request->is_null()))
    return service::HTTPError(w, "Invalid JSON", 400);
  std::string answer = Dispatch(*request, jsonrpc::IdText(*request, r.body));
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(answer);
  w.Write("\n");
}

std::string ToolRegistry::Dispatch(const utils::Json& request, std::string_view id) const {
  std::string method;
  if (request.is_object() && request.contains("method") && request["method"].is_string())
    method = request["method"].get<std::string>();

  if (method == "initialize") {
    return jsonrpc::Success(id, utils::Json{
                                    {"capabilities", {{"tools", {{"listChanged", true}}}}},
                                    {"protocolVersion", "2024-11-05"},
                                    {"serverInfo", {{"name", kRegistryServerName}, {"version", "1.0.0"}}},
                                });
  }
  if (method == "notifications/initialized") return jsonrpc::Success(id, utils::Json::object());
  if (method == "tools/list") {
    utils::Json tools = utils::Json::array();
    for (const auto& t : Tools()) tools.push_back(ToJson(t));
    return jsonrpc::Success(id, utils::Json{{"tools", std::move(tools)}});
  }
  if (method != "tools/call") return jsonrpc::Failure(id, jsonrpc::kMethodNotFound, "Method not found");

  if (!request.contains("params") || !request["params"].is_object())
    return jsonrpc::Failure(id, jsonrpc::kInvalidParams, "Invalid params");
  const auto& params = request["params"];
  CallToolRequest call;
  if (params.contains("name") && params["name"].is_string()) call.name = params["name"].get<std::string>();
  call.arguments = params.contains("arguments") && params["arguments"].is_object() ? params["arguments"]
                                                                                   : utils::Json::object();
  ToolHandler handler;
  {
    std::shared_lock lock(mu_);
    if (auto it = handlers_.find(call.name); it != handlers_.end()) handler = it->second;
  }
  if (!handler) return jsonrpc::Failure(id, jsonrpc::kMethodNotFound, utils::Format("Tool not found: %s", call.name));
  auto result = handler(CallContext{}, call);
  if (!result) return jsonrpc::Failure(id, jsonrpc::kServerError, result.error().What());
  return jsonrpc::Success(id, ToJson(*result));
}

}  // namespace mcp
