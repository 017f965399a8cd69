/*
 * Turns calls on the cloud's shared workflows into HTTP requests and the cloud's answers into
 * plain data. Each service call goes through one of the three request helpers, which build the URL
 * and body, and ends in Send, which adds the headers, runs the request and unwraps the answer's
 * envelope. What comes back is the raw "data" member, read either into a typed share answer or
 * through Dictionary, or dropped after a delete. The free functions at the end need no service:
 * they turn a downloaded workflow object into the document of a local copy.
 */
#include "cloud/workflow_share_service.h"

#include <algorithm>
#include <cctype>

#include "cloud/api_client.h"
#include "cloud/auth_service.h"
#include "core/config/config.h"
#include "core/i18n/i18n.h"
#include "utils/format.h"
#include "utils/http_client.h"
#include "utils/json_fields.h"
#include "utils/text.h"

namespace cloud {

using utils::Json;
using utils::Result;

namespace {

// Lets an object or null through and refuses other types. A missing "data" fails as if the input
// had ended early, while an explicit null comes back as a null Json, so callers must allow for
// null before they look up members.
Result<Json> Dictionary(const std::optional<Json>& data) {
  if (!data) return utils::Fail("Failed to parse response: unexpected end of JSON input");
  if (!data->is_null() && !data->is_object())
    return utils::Fail(utils::Format("Failed to parse response: %v", utils::TypeMismatch(*data, "an object")));
  return *data;
}

using namespace utils::field;

// One table serves both ReadJson and ToJson, so a renamed key changes in both directions at once.
constexpr utils::JsonFields kShareAnswerFields{
    "ShareWorkflowResponse", Put("workflow_id", &ShareWorkflowResponse::workflow_id),
    Omit("share_url", &ShareWorkflowResponse::share_url), Omit("share_key", &ShareWorkflowResponse::share_key)};

}  // namespace

Json ToJson(const ShareWorkflowResponse& r) { return kShareAnswerFields.Write(r); }
Result<void> ReadJson(const Json& v, ShareWorkflowResponse& out) { return kShareAnswerFields.Read(v, out); }

WorkflowShareService::WorkflowShareService(WorkflowShareOptions options) : options_(std::move(options)) {}

// Asked for again on each request, so a changed server address counts from the next call on
// without making a new service.
std::string WorkflowShareService::GetServerURL() const {
  return options_.base_url ? options_.base_url() : config::GetServerBaseURL();
}

// A failed lookup is turned into empty text here, so it never stops a call: Send then goes on
// without the Authorization header.
std::string WorkflowShareService::GetAuthToken() const {
  auto token = options_.token ? options_.token() : GetUserTokenFromFile();
  return token ? *token : std::string();
}

// Failures are worded by stage: a bad URL stops before anything is sent, then come the transport,
// the parsing, and last a refusal by the cloud itself. The HTTP status is not consulted; the
// envelope's success flag decides.
Result<WorkflowShareService::RawData> WorkflowShareService::Send(const std::string& method, const std::string& url,
                                                                 std::string body) const {
  utils::HttpRequest req;
  req.method = method;
  req.url = url;
  req.connect_timeout = options_.connect_timeout;
  req.timeout = options_.timeout;
  // The whole URL is checked because the base address comes from settings or options and is used
  // as it stands. A space or line break would cut the request line short. The unsigned type
  // matters: as signed chars, bytes from 0x80 up would be negative and fall under 0x20.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f || c == ' ')
      return utils::Fail("Failed to create request: net/url: invalid control character in URL");
  // Only POST carries a body; the GET and DELETE helpers pass an empty one.
  if (method == "POST") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  const std::string token = GetAuthToken();
  // A token that could end the header is never sent.
  if (!token.empty() && token.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos)
    req.headers.emplace_back("Authorization", "Bearer " + token);
  req.headers.emplace_back("Accept-Language", AcceptLanguage(i18n::GetLanguage()));

  // The count only picks the wording of a failure: above 0 an answer had begun and broke off, at 0
  // the request got none.
  long seen = 0;
  auto resp = HttpDoCapped(std::move(req), options_.max_answer_bytes, seen);
  if (!resp && seen > 0) return utils::Fail(utils::Format("Failed to read response: %v", resp.error()));
  if (!resp) return utils::Fail(utils::Format("Request failed: %v", resp.error()));
  // The cloud's texts go on into rows, logs and tool answers: only their
  // start is kept.
  auto envelope = utils::ParseJson(resp->body);
  if (!envelope) return utils::Fail(LogBodySnippet(utils::Format("Failed to parse response: %v", envelope.error())));
  bool success = false;
  std::string message, error;
  utils::JsonReader reader(*envelope, "StandardResponse");
  reader.Field("success", success).Field("message", message).Field("error", error);
  if (auto r = reader.Done(); !r)
    return utils::Fail(LogBodySnippet(utils::Format("Failed to parse response: %v", r.error())));
  // "error" wins over "message": {"success": false, "error": "", "message": "no such share"} fails
  // with "no such share".
  if (!success) return utils::Fail(LogBodySnippet(!error.empty() ? error : message));
  // Keeps two cases apart for the callers: no "data" gives nullopt, and "data": null gives an
  // optional that holds a null Json.
  const Json* data = envelope->is_object() ? reader.Find("data") : nullptr;
  if (!data) return RawData();
  return RawData(*data);
}

// Joins the pairs in the order given and skips those with an empty value. The pairs a=1, b="" and
// c=2 give "?a=1&c=2"; when all values are empty the URL still ends in a bare "?".
Result<WorkflowShareService::RawData> WorkflowShareService::MakeGetRequest(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) const {
  std::string url = GetServerURL() + path;
  std::string q;
  for (const auto& [k, v] : query) {
    if (v.empty()) continue;
    if (!q.empty()) q += '&';
    q += QueryEscape(k) + "=" + QueryEscape(v);
  }
  if (!query.empty()) url += "?" + q;
  return Send("GET", url, "");
}

Result<WorkflowShareService::RawData> WorkflowShareService::MakePostRequest(const std::string& path,
                                                                            const Json& body) const {
  return Send("POST", GetServerURL() + path, utils::DumpJson(body));
}

// Unlike in MakeGetRequest, an empty id is not skipped but sent as "?workflowId=".
Result<WorkflowShareService::RawData> WorkflowShareService::MakeDeleteRequest(const std::string& path,
                                                                              const std::string& workflow_id) const {
  return Send("DELETE", GetServerURL() + path + "?workflowId=" + QueryEscape(workflow_id), "");
}

Result<ShareWorkflowResponse> WorkflowShareService::ShareWorkflow(const Json& payload) const {
  VELK_ASSIGN_OR_RETURN(RawData data, MakePostRequest("/workflow/share", payload));
  if (!data) return utils::Fail("Failed to parse response: unexpected end of JSON input");
  ShareWorkflowResponse out;
  if (auto ok = ReadJson(*data, out); !ok)
    return utils::Fail(utils::Format("Failed to parse response: %v", ok.error()));
  return out;
}

Result<Json> WorkflowShareService::GetSharedWorkflow(const std::string& workflow_id,
                                                     const std::string& share_key) const {
  // Because empty values are skipped, a call without a share key sends workflow_id alone.
  VELK_ASSIGN_OR_RETURN(RawData data,
                        MakeGetRequest("/workflow/download", {{"workflow_id", workflow_id}, {"share_key", share_key}}));
  return Dictionary(data);
}

// Differs from ListMyWorkflows only in the path; both send the page and its size unchanged in a
// JSON body.
Result<Json> WorkflowShareService::ListPublicWorkflows(int64_t page, int64_t page_size) const {
  VELK_ASSIGN_OR_RETURN(RawData data,
                        MakePostRequest("/workflow/public", Json{{"page", page}, {"pageSize", page_size}}));
  return Dictionary(data);
}

Result<Json> WorkflowShareService::ListMyWorkflows(int64_t page, int64_t page_size) const {
  VELK_ASSIGN_OR_RETURN(RawData data, MakePostRequest("/workflow/my", Json{{"page", page}, {"pageSize", page_size}}));
  return Dictionary(data);
}

// Only success or failure counts here; any data in the answer is dropped.
Result<void> WorkflowShareService::DeleteSharedWorkflow(const std::string& workflow_id) const {
  VELK_TRY(MakeDeleteRequest("/workflow/delete", workflow_id));
  return {};
}

Result<Json> WorkflowShareService::ValidatePublicTasks(const std::optional<std::vector<std::string>>& task_ids) const {
  // An empty list goes out as [] and an absent one as null, so the two stay distinct in the
  // request.
  Json list = task_ids ? Json(*task_ids) : Json();
  VELK_ASSIGN_OR_RETURN(RawData data, MakePostRequest("/workflow/validate-tasks", Json{{"taskIds", list}}));
  return Dictionary(data);
}

namespace {

// The pointer leads into obj, so it is good only while obj lives and is not changed.
const Json* Member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A member of another type reads as empty text, just like a missing one, so a number under "name"
// leads to the fallback and not to an error.
std::string TextMember(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A real array under key wins; otherwise the text under key + "_json" is parsed. With {"nodes":
// null, "nodes_json": "[]"} the null is passed over and the text gives an empty list. A wrong type
// under key is no error by itself, and with neither form the result is an empty array, so the
// document's lists are never null.
Result<Json> GraphList(const Json& workflow, const char* key, const char* what) {
  if (const Json* list = Member(workflow, key); list && list->is_array()) return *list;
  const std::string text = TextMember(workflow, (std::string(key) + "_json").c_str());
  if (text.empty()) return Json::array();
  auto parsed = utils::ParseJson(text);
  if (!parsed) return utils::Fail(utils::Format("Failed to parse %s data: %v", what, parsed.error()));
  if (!parsed->is_array())
    return utils::Fail(
        utils::Format("Failed to parse %s data: %v", what, utils::TypeMismatch(*parsed, "an array of objects")));
  // The value sits inside parsed, so without the move a plain return would copy the whole list.
  return std::move(*parsed);
}

}  // namespace

std::string SharedWorkflowName(const Json& workflow, const std::string& fallback) {
  std::string name = TextMember(workflow, "name");
  return utils::IsBlank(name) ? fallback : name;
}

// Both lists are read before the document is built, so a broken one returns its error and no
// partial document.
Result<Json> LocalWorkflowDocument(const Json& workflow, const std::string& local_id, const std::string& remote_id,
                                   const std::string& name) {
  VELK_ASSIGN_OR_RETURN(Json nodes, GraphList(workflow, "nodes", "node"));
  VELK_ASSIGN_OR_RETURN(Json edges, GraphList(workflow, "edges", "edge"));
  std::string entry = TextMember(workflow, "entry_task_id");
  if (entry.empty()) entry = TextMember(workflow, "entryTaskId");
  Json doc = {{"workflowId", local_id},
              {"name", name},
              {"description", TextMember(workflow, "description")},
              {"remoteWorkflowId", remote_id},
              {"nodes", std::move(nodes)},
              {"edges", std::move(edges)},
              {"entryTaskId", entry}};
  // Only null or a missing key moves on to the second spelling. Unlike for the entry task, empty
  // text counts as a value: "cron_expression": "" is kept even when "cronExpression" holds a
  // schedule.
  for (const char* key : {"cron_expression", "cronExpression"}) {
    if (const Json* cron = Member(workflow, key); cron && !cron->is_null()) {
      doc["cronExpression"] = *cron;
      break;
    }
  }
  return doc;
}

}  // namespace cloud
