#include "mcp/server/mcp_server.h"

#include "mcp/server/jsonrpc.h"

namespace mcp {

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

  if (method == "initialize" && session) session->OnInitialize(params);
  if (method == "ping") return jsonrpc::Success(id, utils::Json::object());
  CallContext ctx;
  ctx.session = session;
  if (auto answer = tools_.Answer(method, params, id, ctx)) return answer;
  return jsonrpc::Failure(id, jsonrpc::kMethodNotFound, "Method not found");
}

}  // namespace mcp
