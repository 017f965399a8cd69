#include "mcp/server/tool_registry.h"

#include <algorithm>
#include <charconv>

#include "mcp/server/jsonrpc.h"
#include "utils/format.h"
#include "utils/text.h"

namespace mcp {
namespace {

// Batches left the protocol with this version.
constexpr std::string_view kNoBatchesFrom = "2025-06-18";
// The version to assume for a client that sends no MCP-Protocol-Version.
constexpr std::string_view kVersionWithoutHeader = "2025-03-26";

bool IsSupportedVersion(std::string_view v) {
  return std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), v) !=
         kSupportedProtocolVersions.end();
}

enum class MessageKind { kInvalid, kRequest, kNotification, kResponse };

// A JSON-RPC 2.0 message as MCP has it: a request has a text method and
// a string or integer id, a notification a method and no id, a response
// an id (null only for an error) and either a result or an error.
MessageKind KindOf(const utils::Json& m) {
  if (!m.is_object()) return MessageKind::kInvalid;
  if (auto v = m.find("jsonrpc"); v == m.end() || *v != "2.0") return MessageKind::kInvalid;
  const auto id = m.find("id");
  if (auto method = m.find("method"); method != m.end()) {
    if (!method->is_string()) return MessageKind::kInvalid;
    if (id == m.end()) return MessageKind::kNotification;
    return jsonrpc::IsRequestId(*id) ? MessageKind::kRequest : MessageKind::kInvalid;
  }
  if (id == m.end() || m.contains("result") == m.contains("error")) return MessageKind::kInvalid;
  return jsonrpc::IsRequestId(*id) || (id->is_null() && m.contains("error")) ? MessageKind::kResponse
                                                                             : MessageKind::kInvalid;
}

// The refusal of a message that is no valid request, with its id when it
// has a valid one.
std::string InvalidRequest(const utils::Json& m, std::string_view raw) {
  const bool valid_id = m.is_object() && m.contains("id") && jsonrpc::IsRequestId(m["id"]);
  return jsonrpc::Failure(valid_id ? jsonrpc::IdText(m, raw) : "null", jsonrpc::kInvalidRequest, "Invalid Request");
}

// Whether the Accept header admits application/json. The most specific
// range that covers it decides (type/subtype, then type/*, then */*), and
// a weight of zero refuses it.
bool AcceptsJson(std::string_view accept) {
  int best = 0;
  bool accepted = false;
  for (size_t start = 0; start <= accept.size();) {
    size_t end = std::min(accept.find(',', start), accept.size());
    std::string_view item = accept.substr(start, end - start);
    start = end + 1;
    size_t semi = std::min(item.find(';'), item.size());
    const std::string range = utils::Lower(utils::TrimSpace(item.substr(0, semi)));
    const int specificity = range == "application/json" ? 3 : range == "application/*" ? 2 : range == "*/*" ? 1 : 0;
    if (specificity <= best) continue;
    double q = 1;
    for (std::string_view params = item.substr(semi); !params.empty();) {
      params.remove_prefix(1);
      std::string_view param = utils::TrimSpace(params.substr(0, params.find(';')));
      params.remove_prefix(std::min(params.find(';'), params.size()));
      if (param.size() > 2 && utils::Lower(param[0]) == 'q' && param[1] == '=')
        std::from_chars(param.data() + 2, param.data() + param.size(), q);
    }
    best = specificity;
    accepted = q > 0;
  }
  return accepted;
}

void WriteJson(host::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
  w.Write("\n");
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
  const std::string method = request["method"].get<std::string>();
  const utils::Json params = request.contains("params") ? request["params"] : utils::Json();

  if (method == "initialize") {
    // Stateless: there is no stream to tell a client that the list changed.
    return jsonrpc::Success(id, utils::Json{
                                    {"capabilities", {{"tools", {{"listChanged", false}}}}},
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

void ToolRegistry::AnswerBatch(host::ResponseWriter& w, const utils::Json& batch, std::string_view raw,
                               std::string_view version) const {
  if (version >= kNoBatchesFrom) {
    return WriteJson(w, 400,
                     jsonrpc::Failure("null", jsonrpc::kInvalidRequest,
                                      utils::Format("Invalid Request: protocol version %s has no batches", version)));
  }
  if (batch.empty()) return WriteJson(w, 400, jsonrpc::Failure("null", jsonrpc::kInvalidRequest, "Invalid Request"));
  const auto raws = jsonrpc::ElementTexts(raw);
  std::string answer;
  for (size_t i = 0; i < batch.size(); ++i) {
    const utils::Json& m = batch[i];
    const std::string_view m_raw = i < raws.size() ? raws[i] : std::string_view();
    std::string one;
    switch (KindOf(m)) {
      case MessageKind::kInvalid:
        one = InvalidRequest(m, m_raw);
        break;
      case MessageKind::kRequest:
        // The handshake opens a session, so it has to come alone.
        one = m["method"] == "initialize" ? jsonrpc::Failure(jsonrpc::IdText(m, m_raw), jsonrpc::kInvalidRequest,
                                                             "Invalid Request: initialize must not be part of a batch")
                                          : Answer(m, m_raw);
        break;
      case MessageKind::kNotification:
      case MessageKind::kResponse:
        continue;
    }
    answer += answer.empty() ? "[" : ",";
    answer += one;
  }
  if (answer.empty()) return w.WriteHeader(202);
  WriteJson(w, 200, answer + "]");
}

void ToolRegistry::HandleHTTP(host::ResponseWriter& w, const host::Request& r) const {
  // Stateless: no stream to open with GET, no session to end with DELETE.
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    return host::HTTPError(w, "Method not allowed", 405);
  }
  // Every answer here is JSON; a stream is never opened, so a client need
  // not accept one.
  if (!AcceptsJson(r.Header("Accept")))
    return host::HTTPError(w, "Not Acceptable: the client must accept application/json", 406);
  const std::string version = r.Header("MCP-Protocol-Version");
  if (!version.empty() && !IsSupportedVersion(version))
    return host::HTTPError(w, "Unsupported MCP-Protocol-Version", 400);
  // One JSON value and nothing after it but blanks.
  auto body = utils::ParseJson(r.body);
  if (!body) return WriteJson(w, 400, jsonrpc::Failure("null", jsonrpc::kParseError, "Parse error"));

  if (body->is_array()) return AnswerBatch(w, *body, r.body, version.empty() ? kVersionWithoutHeader : version);
  switch (KindOf(*body)) {
    case MessageKind::kInvalid:
      return WriteJson(w, 400, InvalidRequest(*body, r.body));
    case MessageKind::kRequest:
      return WriteJson(w, 200, Answer(*body, r.body));
    case MessageKind::kNotification:
    case MessageKind::kResponse:
      return w.WriteHeader(202);
  }
}

}  // namespace mcp
