/*
 * Keeps tools as an ordered list plus a map from name to handler, and answers initialize,
 * tools/list and tools/call from them. AddTool fills both under one exclusive lock, while readers
 * share the lock and Call lets go of it before running a handler. The dialect decides how strictly
 * Call takes its parameters and which error code a failed handler gets.
 */
#include "mcp/server/tool_dispatch.h"

#include <algorithm>
#include <mutex>

#include "mcp/server/jsonrpc.h"
#include "utils/format.h"

namespace mcp {

void ToolDispatch::AddTool(Tool tool, ToolHandler handler) {
  std::unique_lock lock(mu_);
  // The first tool of a name stays. AddTool returns nothing, so the first repeated name is kept
  // for UniqueNames to report.
  if (std::any_of(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == tool.name; })) {
    if (repeated_.empty()) repeated_ = tool.name;
    return;
  }
  // Reads the name before the tool is moved into the list; the other order would index the map
  // with a moved-from string.
  handlers_[tool.name] = std::move(handler);
  tools_.push_back(std::move(tool));
}

utils::Result<void> ToolDispatch::UniqueNames() const {
  std::shared_lock lock(mu_);
  if (repeated_.empty()) return {};
  return utils::Fail(utils::Format("tool %q is registered twice", repeated_));
}

void ToolDispatch::SetStopToken(std::stop_token stop) {
  std::unique_lock lock(mu_);
  stop_ = std::move(stop);
}

std::vector<Tool> ToolDispatch::Tools() const {
  std::shared_lock lock(mu_);
  return tools_;
}

// The shared lock is held during other.AddTool, so other must not be this same object, whose
// AddTool wants the lock exclusively.
void ToolDispatch::RegisterTo(ToolRegistrar& other) const {
  std::shared_lock lock(mu_);
  for (const auto& tool : tools_) {
    auto it = handlers_.find(tool.name);
    if (it != handlers_.end()) other.AddTool(tool, it->second);
  }
}

std::optional<std::string> ToolDispatch::Answer(std::string_view method, const utils::Json& params,
                                                std::string_view id_text, const CallContext& ctx) const {
  if (method == "initialize") {
    return jsonrpc::Success(id_text, utils::Json{
                                         {"capabilities", {{"tools", {{"listChanged", true}}}}},
                                         {"protocolVersion", kProtocolVersion},
                                         {"serverInfo", {{"name", name_}, {"version", version_}}},
                                     });
  }
  if (method == "tools/list") {
    utils::Json tools = utils::Json::array();
    for (const auto& t : Tools()) tools.push_back(ToJson(t));
    return jsonrpc::Success(id_text, utils::Json{{"tools", std::move(tools)}});
  }
  if (method == "tools/call") return Call(params, id_text, ctx);
  return std::nullopt;
}

std::string ToolDispatch::Call(const utils::Json& params, std::string_view id_text, const CallContext& ctx) const {
  const bool plain = dialect_ == Dialect::kPlainRegistry;
  if (!params.is_object()) return jsonrpc::Failure(id_text, jsonrpc::kInvalidParams, "Invalid params");
  const bool text_name = params.contains("name") && params["name"].is_string();
  // A plain registry goes on with an empty name, which normally ends as an unknown tool below.
  if (!text_name && !plain) return jsonrpc::Failure(id_text, jsonrpc::kInvalidParams, "Invalid params");

  CallToolRequest call;
  if (text_name) call.name = params["name"].get<std::string>();
  if (params.contains("arguments")) call.arguments = params["arguments"];
  if (plain && !call.arguments.is_object()) call.arguments = utils::Json::object();

  ToolHandler handler;
  CallContext call_ctx = ctx;
  {
    // Released before the call, so long tools never block registration.
    std::shared_lock lock(mu_);
    if (auto it = handlers_.find(call.name); it != handlers_.end()) handler = it->second;
    // A caller's own stop token is kept; the server's fills in when the context's can't be
    // stopped, as in a default-made CallContext.
    if (!call_ctx.stop.stop_possible()) call_ctx.stop = stop_;
  }
  if (!handler) return jsonrpc::Failure(id_text, jsonrpc::kInvalidParams, utils::Format("Unknown tool: %s", call.name));
  auto result = handler(call_ctx, call);
  if (!result)
    return jsonrpc::Failure(id_text, plain ? jsonrpc::kServerError : jsonrpc::kInternalError, result.error().What());
  return jsonrpc::Success(id_text, ToJson(*result));
}

}  // namespace mcp
