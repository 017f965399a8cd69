/*
 * Sorts one client message into answer, notification or request: answers go to the session,
 * notifications end silently, and requests are answered here for ping or by the tool dispatcher,
 * with "Method not found" when it declines.
 */
#include "mcp/server/mcp_server.h"

#include "mcp/server/jsonrpc.h"

namespace mcp {

std::optional<std::string> MCPServer::HandleMessage(const std::shared_ptr<ServerSession>& session,
                                                    const utils::Json& message, std::string_view raw) const {
  if (!message.is_object()) return jsonrpc::Failure("null", jsonrpc::kInvalidRequest, "Invalid Request");
  const bool has_id = message.contains("id");
  const bool valid_id = has_id && jsonrpc::IsRequestId(message["id"]);
  const auto invalid = [&] {
    return jsonrpc::Failure(valid_id ? jsonrpc::IdText(message, raw) : "null", jsonrpc::kInvalidRequest,
                            "Invalid Request");
  };
  if (!message.contains("method")) {
    // Without a method, only a valid id plus a result or an error makes an answer; it gets no
    // reply even when there is no session.
    if (valid_id && (message.contains("result") || message.contains("error"))) {
      if (session) session->OnResponse(message);
      return std::nullopt;
    }
    return invalid();
  }
  // An id that is present but invalid is refused here, so it isn't taken for a notification.
  if (!message["method"].is_string() || (has_id && !valid_id)) return invalid();
  const bool is_request = has_id;
  const std::string method = message["method"].get<std::string>();
  const utils::Json params = message.contains("params") ? message["params"] : utils::Json();
  if (!is_request) {
    // Notifications (initialized, cancelled, progress...) need no answer.
    return std::nullopt;
  }
  const std::string id = jsonrpc::IdText(message, raw);

  // The session sees the client's parameters first; the reply itself comes from tools_.Answer
  // below.
  if (method == "initialize" && session) session->OnInitialize(params);
  if (method == "ping") return jsonrpc::Success(id, utils::Json::object());
  CallContext ctx;
  ctx.session = session;
  if (auto answer = tools_.Answer(method, params, id, ctx)) return answer;
  return jsonrpc::Failure(id, jsonrpc::kMethodNotFound, "Method not found");
}

}  // namespace mcp
