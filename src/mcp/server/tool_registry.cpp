#include "mcp/server/tool_registry.h"

#include <algorithm>

#include "mcp/server/jsonrpc.h"

namespace mcp {
namespace {

bool IsSupportedVersion(std::string_view v) {
  return std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), v) !=
         kSupportedProtocolVersions.end();
}

// A notification has a method and no id; a response has a result or an
// error and no method. Neither gets an answer.
bool WantsAnswer(const utils::Json& message) {
  if (!message.is_object()) return true;
  if (message.contains("method")) return message.contains("id");
  return !message.contains("result") && !message.contains("error");
}

}  // namespace

std::string NegotiatedProtocolVersion(const utils::Json& params) {
  if (params.is_object())
    if (auto v = params.find("protocolVersion");
        v != params.end() && v->is_string() && IsSupportedVersion(v->get_ref<const std::string&>()))
      return v->get<std::string>();
  return std::string(kSupportedProtocolVersions.back());
}

std::string ToolRegistry::Answer(const utils::Json& request, std::string_view raw) const {
  const std::string id = jsonrpc::IdText(request, raw);
  std::string method;
  if (request.is_object() && request.contains("method") && request["method"].is_string())
    method = request["method"].get<std::string>();
  const utils::Json params = request.is_object() && request.contains("params") ? request["params"] : utils::Json();

  if (method == "initialize") {
    return jsonrpc::Success(id, utils::Json{
                                    {"capabilities", {{"tools", {{"listChanged", true}}}}},
                                    {"protocolVersion", NegotiatedProtocolVersion(params)},
                                    {"serverInfo", {{"name", tools_.Name()}, {"version", "1.0.0"}}},
                                });
  }
  // Sent with an id it is a request after all, and older clients expect
  // the empty result they always had.
  if (method == "ping" || method == "notifications/initialized") return jsonrpc::Success(id, utils::Json::object());
  if (auto a = tools_.Answer(method, params, id, CallContext{})) return std::move(*a);
  return jsonrpc::Failure(id, jsonrpc::kMethodNotFound, "Method not found");
}

void ToolRegistry::HandleHTTP(host::ResponseWriter& w, const host::Request& r) const {
  // Stateless: no stream to open with GET, no session to end with DELETE.
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    return host::HTTPError(w, "Method not allowed", 405);
  }
  if (auto v = r.Header("MCP-Protocol-Version"); !v.empty() && !IsSupportedVersion(v))
    return host::HTTPError(w, "Unsupported MCP-Protocol-Version", 400);
  auto body = utils::ParseFirstJson(r.body);
  if (!body) return host::HTTPError(w, "Invalid JSON", 400);

  std::string answer;
  if (body->is_array()) {
    // A batch: every member a message, the answers in one array.
    const auto raws = jsonrpc::ElementTexts(r.body);
    if (body->empty() || raws.size() != body->size() ||
        !std::all_of(body->begin(), body->end(), [](const utils::Json& m) { return m.is_object(); }))
      return host::HTTPError(w, "Invalid JSON", 400);
    for (size_t i = 0; i < body->size(); ++i) {
      if (!WantsAnswer((*body)[i])) continue;
      answer += answer.empty() ? "[" : ",";
      answer += Answer((*body)[i], raws[i]);
    }
    if (!answer.empty()) answer += "]";
  } else if (body->is_object() || body->is_null()) {
    if (WantsAnswer(*body)) answer = Answer(*body, r.body);
  } else {
    return host::HTTPError(w, "Invalid JSON", 400);
  }

  if (answer.empty()) {
    w.WriteHeader(202);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(answer);
  w.Write("\n");
}

}  // namespace mcp
