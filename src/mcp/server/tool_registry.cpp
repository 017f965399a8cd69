#include "mcp/server/tool_registry.h"

#include "mcp/server/jsonrpc.h"

namespace mcp {

void ToolRegistry::HandleHTTP(host::ResponseWriter& w, const host::Request& r) const {
  if (r.method != "POST") return host::HTTPError(w, "Method not allowed", 405);
  auto request = utils::ParseFirstJson(r.body);
  if (!request || !(request->is_object() || request->is_null()))
    return host::HTTPError(w, "Invalid JSON", 400);
  const std::string id = jsonrpc::IdText(*request, r.body);
  std::string method;
  if (request->is_object() && request->contains("method") && (*request)["method"].is_string())
    method = (*request)["method"].get<std::string>();
  const utils::Json params =
      request->is_object() && request->contains("params") ? (*request)["params"] : utils::Json();

  std::string answer;
  if (method == "notifications/initialized") {
    answer = jsonrpc::Success(id, utils::Json::object());
  } else if (auto a = tools_.Answer(method, params, id, CallContext{})) {
    answer = std::move(*a);
  } else {
    answer = jsonrpc::Failure(id, jsonrpc::kMethodNotFound, "Method not found");
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(answer);
  w.Write("\n");
}

}  // namespace mcp
