/*
 * Speaks MCP's JSON-RPC to one server over a transport. Call files a slot under a new id, sends
 * the request and waits; OnMessage, called by the transport, fills the slot with the same id, and
 * queues the server's own requests for the responder thread, which runs AnswerServerRequests. One
 * mutex, mu_, guards the slots, the queue and the closed and stopping state, and one condition
 * variable wakes both callers and the responder. Start comes first, then Initialize, then the tool
 * calls; Close ends the waiting calls and the thread.
 */
#include "mcpclient/client.h"

#include <chrono>
#include <set>

#include "utils/format.h"
#include "utils/log.h"
#include "utils/thread_start.h"

namespace mcpclient {

using utils::Json;

namespace {

// Nothing here wakes cv_ when a context is cancelled, so Call looks again at least this often; a
// cancel is noticed within about 50 ms.
constexpr auto kPollSlice = std::chrono::milliseconds(50);
constexpr auto kReplyTimeout = std::chrono::seconds(10);

bool IsResponse(const Json& m) {
  return m.is_object() && m.contains("id") && !m.contains("method") && (m.contains("result") || m.contains("error"));
}

utils::Error RpcError(const std::string& method, const Json& err) {
  std::string message = "unknown error";
  int64_t code = 0;
  if (err.is_object()) {
    if (auto it = err.find("message"); it != err.end() && it->is_string()) message = it->get<std::string>();
    if (auto it = err.find("code"); it != err.end() && it->is_number_integer()) code = it->get<int64_t>();
  }
  return utils::Error(utils::Format("%s: %s (code %d)", method, message, code));
}

std::string StringField(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Json DefaultClientCapabilities() { return Json{{"roots", Json{{"listChanged", true}}}, {"sampling", Json::object()}}; }

// Keeps "type", empty when missing, and the other three only when they hold something: {"type":
// "object", "properties": {}, "title": "x"} gives {"type": "object"}.
Json InputSchemaCore(const Json& schema) {
  Json out = Json::object();
  out["type"] = schema.is_object() ? StringField(schema, "type") : "";
  if (!schema.is_object()) return out;
  for (const char* key : {"properties", "required", "$defs"}) {
    auto it = schema.find(key);
    if (it != schema.end() && !it->is_null() && !it->empty()) out[key] = *it;
  }
  return out;
}

std::string CallToolResult::Text() const {
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& item : content)
    if (StringField(item, "type") == "text") out += StringField(item, "text");
  return out;
}

// The handlers hold `this`, so the client must stay at one address, and the transport must have
// stopped calling them before the members go; the destructor closes it first.
Client::Client(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {
  transport_->SetHandlers([this](const Json& m) { OnMessage(m); }, [this](const utils::Error& why) { OnClosed(why); });
}

Client::~Client() { Close(); }

utils::Result<void> Client::Start(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return utils::Fail(utils::Errorf("client closed: %w", *closed_));
    if (started_) return {};
  }
  // Called without mu_, since the transport may deliver a message or report a close before this
  // returns, and both handlers take that lock.
  VELK_TRY(transport_->Start(ctx));
  std::lock_guard lk(mu_);
  VELK_ASSIGN_OR_RETURN(responder_, utils::StartThread("mcp-answer", [this] { AnswerServerRequests(); }));
  started_ = true;
  return {};
}

// Only the first call does the work; a later one returns at once. stopping_ and closed_ are set
// before the wake-up, so waiting calls fail and the responder leaves its loop; the join comes last
// and without mu_, which the responder needs to see stopping_. The responder must not call this,
// as it would join itself.
void Client::Close() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (!closed_) closed_ = utils::Error("client closed");
  }
  cv_.notify_all();
  transport_->Close();
  if (responder_.joinable()) responder_.join();
}

void Client::OnClosed(const utils::Error& why) {
  {
    std::lock_guard lk(mu_);
    // The first reason stays, so a Close that follows a broken connection doesn't hide it.
    if (!closed_) closed_ = why;
  }
  cv_.notify_all();
}

void Client::OnMessage(const Json& message) {
  if (message.is_array()) {
    for (const auto& m : message) OnMessage(m);
    return;
  }
  if (!message.is_object()) return;
  if (IsResponse(message)) {
    const Json& id = message["id"];
    if (!id.is_number_integer()) return;
    std::lock_guard lk(mu_);
    auto it = pending_.find(id.get<int64_t>());
    if (it == pending_.end()) return;  // a call that gave up already
    it->second->response = message;
    pending_.erase(it);
    // All, not one: callers and the responder wait on the same variable, and a single wake-up
    // could go to the wrong one.
    cv_.notify_all();
    return;
  }
  if (message.contains("method") && message.contains("id")) {
    // The size of what we keep of it; the id and method are all we answer.
    Json kept{{"id", message["id"]}, {"method", message["method"]}};
    const size_t size = kept.dump().size();
    std::lock_guard lk(mu_);
    if (stopping_) return;
    if (server_requests_.size() >= kMaxServerRequests || server_request_bytes_ + size > kMaxServerRequestBytes) {
      // Once per backlog: a flood must not flood the log too.
      if (!dropping_logged_)
        utils::Logf("[MCPClient] dropping the server's requests: %d waiting (%d bytes) for an answer",
                    server_requests_.size(), server_request_bytes_);
      dropping_logged_ = true;
      return;
    }
    server_request_bytes_ += size;
    server_requests_.emplace_back(std::move(kept), size);
    cv_.notify_all();
  }
  // Notifications (log lines, list changes, progress) need nothing from us.
}

// Runs on its own thread, so that a slow Send doesn't hold up the transport's deliveries. Stopping
// wins over waiting requests, which are then left unanswered.
void Client::AnswerServerRequests() {
  for (;;) {
    Json request;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !server_requests_.empty(); });
      if (stopping_) return;
      request = std::move(server_requests_.front().first);
      server_request_bytes_ -= server_requests_.front().second;
      server_requests_.pop_front();
      if (server_requests_.empty()) dropping_logged_ = false;
    }
    std::string method = StringField(request, "method");
    Json reply{{"jsonrpc", "2.0"}, {"id", request["id"]}};
    if (method == "ping") {
      reply["result"] = Json::object();
    } else if (method == "roots/list") {
      reply["result"] = Json{{"roots", Json::array()}};
    } else {
      reply["error"] = Json{{"code", -32601}, {"message", "Method not found"}};
    }
    // Sent with mu_ released, so messages can still come in; no caller's deadline applies here, so
    // each answer gets its own.
    auto sent = transport_->Send(reply, Context::Background().WithTimeout(kReplyTimeout));
    if (!sent) utils::Logf("[MCPClient] answer to %s failed: %v", method, sent.error());
  }
}

utils::Result<Json> Client::Call(const Context& ctx, const std::string& method, Json params) {
  auto slot = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_) return utils::Fail(utils::Errorf("%s: connection closed: %w", method, *closed_));
    if (!started_) return utils::Fail(utils::Format("%s: client not started", method));
    id = ++next_id_;
    // Filed before sending: an answer can arrive before Send returns, and OnMessage drops one
    // whose id it doesn't find.
    pending_[id] = slot;
  }
  Json msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  if (auto sent = transport_->Send(msg, ctx); !sent) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return utils::Fail(utils::Errorf("%s: %w", method, sent.error()));
  }

  std::unique_lock lk(mu_);
  // The answer is tested first, so one that arrived just before a close or a timeout still counts.
  // A call that gives up takes its slot out, and a late answer is then ignored.
  while (!slot->response) {
    if (closed_) {
      pending_.erase(id);
      return utils::Fail(utils::Errorf("%s: connection closed: %w", method, *closed_));
    }
    if (ctx.Done()) {
      pending_.erase(id);
      return utils::Fail(utils::Errorf("%s: %w", method, ctx.Err()));
    }
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPollSlice);
    // With 20 ms left the wait is 20 ms, not 50.
    if (auto left = ctx.Remaining(); left && *left < wait) wait = *left;
    cv_.wait_for(lk, wait);
  }
  Json response = std::move(*slot->response);
  lk.unlock();
  // An "error" of null counts as success; with no "result" beside it the caller gets an empty
  // object.
  if (auto it = response.find("error"); it != response.end() && !it->is_null())
    return utils::Fail(RpcError(method, *it));
  return response.value("result", Json::object());
}

utils::Result<void> Client::Notify(const Context& ctx, const std::string& method) {
  Json msg{{"jsonrpc", "2.0"}, {"method", method}};
  if (auto sent = transport_->Send(msg, ctx); !sent) return utils::Fail(utils::Errorf("%s: %w", method, sent.error()));
  return {};
}

utils::Result<InitializeResult> Client::Initialize(const Context& ctx, const InitializeRequest& req) {
  Json info{{"name", req.client_info.name}, {"version", req.client_info.version}};
  Json params{{"protocolVersion", req.protocol_version},
              {"capabilities", req.capabilities.is_null() ? Json::object() : req.capabilities},
              {"clientInfo", info}};
  VELK_ASSIGN_OR_RETURN(Json result, Call(ctx, "initialize", std::move(params)));
  if (!result.is_object()) return utils::Fail(utils::TypeMismatch("initialize: answer", result, "an object"));
  InitializeResult out;
  out.protocol_version = StringField(result, "protocolVersion");
  if (out.protocol_version.empty()) return utils::Fail("initialize: the server named no protocol version");
  out.capabilities = result.value("capabilities", Json::object());
  out.server_info = result.value("serverInfo", Json::object());
  out.instructions = StringField(result, "instructions");
  // Set before the notification, so that everything after the initialize answer goes out with the
  // version known to the transport.
  transport_->SetProtocolVersion(out.protocol_version);
  VELK_TRY(Notify(ctx, "notifications/initialized"));
  return out;
}

// Gives all pages or an error: tools from earlier pages are not returned when a later one fails.
utils::Result<std::vector<Tool>> Client::ListTools(const Context& ctx) {
  std::vector<Tool> tools;
  std::string cursor;
  std::set<std::string> seen;
  size_t bytes = 0;
  for (;;) {
    Json params = Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    VELK_ASSIGN_OR_RETURN(Json page, Call(ctx, "tools/list", std::move(params)));
    bytes += page.dump().size();
    if (bytes > kMaxToolListBytes)
      return utils::Fail(utils::Format("tools/list: the tool list is larger than %d bytes", kMaxToolListBytes));
    auto list = page.is_object() ? page.find("tools") : page.end();
    if (page.is_object() && list != page.end() && !list->is_null()) {
      if (!list->is_array()) return utils::Fail(utils::TypeMismatch("tools/list: tools", *list, "an array"));
      for (const auto& t : *list) {
        if (!t.is_object()) return utils::Fail(utils::TypeMismatch("tools/list: tool", t, "an object"));
        Tool tool;
        tool.name = StringField(t, "name");
        tool.description = StringField(t, "description");
        if (auto s = t.find("inputSchema"); s != t.end() && s->is_object()) tool.input_schema = *s;
        tools.push_back(std::move(tool));
      }
    }
    std::string next = StringField(page, "nextCursor");
    if (next.empty()) return tools;
    // A server that hands back a cursor it gave before would page forever.
    if (next == cursor) return utils::Fail("tools/list: the server repeated its page cursor");
    // Cursors A, B, A pass the test above, as neighbours differ; the second A is already in the
    // set and ends the paging.
    if (!seen.insert(next).second) return utils::Fail("tools/list: the server's page cursors go round in a cycle");
    cursor = std::move(next);
  }
}

// Two kinds of failure: a JSON-RPC error or a lost connection fails the call, while a tool that
// reports its own failure comes back as a success with is_error set, so callers must look at both.
utils::Result<CallToolResult> Client::CallTool(const Context& ctx, const std::string& name, const Json& arguments) {
  Json params{{"name", name}};
  params["arguments"] = arguments.is_null() ? Json::object() : arguments;
  VELK_ASSIGN_OR_RETURN(Json result, Call(ctx, "tools/call", std::move(params)));
  CallToolResult out;
  if (!result.is_object()) return utils::Fail(utils::TypeMismatch("tools/call: answer", result, "an object"));
  if (auto c = result.find("content"); c != result.end() && c->is_array()) out.content = *c;
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) out.is_error = e->get<bool>();
  if (auto s = result.find("structuredContent"); s != result.end()) out.structured_content = *s;
  return out;
}

utils::Result<void> Client::Ping(const Context& ctx) {
  VELK_TRY(Call(ctx, "ping", Json()));
  return {};
}

}  // namespace mcpclient
