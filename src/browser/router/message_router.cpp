#include "browser/router/message_router.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "browser/router/router_steps.h"
#include "browser/ws/message_type.h"
#include "core/eventbus/bus.h"
#include "core/model/run_status.h"
#include "utils/format.h"
#include "utils/json_codec.h"
#include "utils/log.h"
#include "utils/log_mask.h"
#include "utils/numeric.h"
#include "utils/time.h"

namespace browser {

namespace router_steps {

std::string Text(const utils::Json& msg, const char* key) {
  if (!msg.is_object()) return {};
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::function<void()> Carry(std::function<void()> job) {
  auto ticket = utils::FlowBudget::Current();
  if (!ticket) return job;
  return [job = std::move(job), ticket = std::move(ticket)] {
    utils::FlowBudget::Charging charging(ticket);
    job();
  };
}

}  // namespace router_steps

namespace {

// What a message costs the program while it is handled, for every byte of
// its text: the lane's copy, its parsed tree (larger than the text when it
// holds many small values), the UI's forward and the task logger's copy.
constexpr size_t kCostPerByte = 4;

using router_steps::Carry;
using router_steps::Text;
using utils::Json;
using utils::JsonReader;

// The answer to a request that no worker could take.
constexpr const char* kBusyText = "server busy: request queue full, try again later";

}  // namespace

MessageRouter::MessageRouter(RouterServices services, ports::EventEmitter* emitter, Workers::Limits limits,
                             ClientBudget budget)
    : s_(services), emitter_(emitter), budget_(budget), workers_(limits) {}

MessageRouter::~MessageRouter() {
  // An approval waits on a person without a time limit: release every one
  // still open before the workers are joined, including one whose job is
  // only about to ask.
  std::unique_lock lock(approvals_mu_);
  closing_ = true;
  while (!approval_clients_.empty()) {
    std::set<std::string> clients(approval_clients_.begin(), approval_clients_.end());
    lock.unlock();
    if (s_.approvals)
      for (const auto& id : clients) s_.approvals->CancelRequestsForClient(id);
    lock.lock();
    approvals_cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return approval_clients_.empty(); });
  }
}

// ---- shared steps ----

void MessageRouter::EmitDesktopEvent(const std::string& topic, const Json& payload) {
  if (emitter_) emitter_->Emit(topic, payload);
}

void MessageRouter::ForwardToFrontend(const std::string& topic, const Json& payload,
                                      const browser::SendQueue::Tag& tag) {
  // Never waits: a UI that falls behind misses a busy client's progress,
  // it doesn't pace the extensions.
  s_.hub->ForwardToFrontends({{"type", topic}, {"payload", payload}}, tag);
}

// In a full UI queue a client's reports give way to others' by their
// source, and its run ends go after the rest of its reports.
static browser::SendQueue::Tag StepTag(const std::string& clientId, const Json& msg) {
  return {clientId, IsRunEnd(msg)};
}

void MessageRouter::StepUpdate(const std::string& clientId, std::string_view raw, const Json& msg) {
  EmitDesktopEvent("step-update", Json(utils::ValidUtf8(raw)));
  Json payload = msg;
  utils::NumbersToFloat(payload);
  ForwardToFrontend("step-update", payload, StepTag(clientId, msg));
}

// The UI reads numbers as doubles. Integers a double holds exactly are
// written the same either way, so the report itself goes out, lent to the
// envelope and taken back.
void MessageRouter::StepUpdate(const std::string& clientId, std::string_view raw, Json& msg) {
  if (utils::HasInexactIntegers(msg)) return StepUpdate(clientId, raw, std::as_const(msg));
  EmitDesktopEvent("step-update", Json(utils::ValidUtf8(raw)));
  const auto tag = StepTag(clientId, msg);
  Json envelope = Json::object();
  envelope["type"] = "step-update";
  envelope["payload"] = std::move(msg);
  s_.hub->ForwardToFrontends(envelope, tag);
  msg = std::move(envelope["payload"]);
}

void MessageRouter::ReplyToClient(const std::string& clientId, const std::string& messageId, const std::string& status,
                                  std::optional<Json> data, const std::string& error) {
  Json reply = {{"type", "response"}, {"messageId", messageId}, {"status", status}};
  if (data) reply["data"] = std::move(*data);
  if (!error.empty()) reply["error"] = error;
  auto r = s_.hub->SendToClientAuto(clientId, reply);
  if (!r) utils::Logf("[WS] Failed to send response ClientID: %s, Error: %v", clientId, r.error());
}

// The logger may wait on the database: it runs in the client's lane of the
// I/O workers, which keeps the client's reports in the order sent.
void MessageRouter::LogReport(const std::string& clientId, std::string_view raw, const Json* parsed) {
  auto* tl = s_.task_logger;
  if (!tl) return;
  std::function<void()> job;
  if (parsed) {
    job = [tl, clientId, text = std::string(raw), msg = *parsed] { tl->ProcessReport(clientId, text, msg); };
  } else {
    job = [tl, clientId, text = std::string(raw)] { tl->ProcessLogNoEmit(clientId, text); };
  }
  workers_.IoLane(clientId, Carry(std::move(job)));
}

void MessageRouter::LogReport(const std::string& clientId, std::string&& raw, Json&& parsed) {
  auto* tl = s_.task_logger;
  if (!tl) return;
  workers_.IoLane(clientId, Carry([tl, clientId, text = std::move(raw), msg = std::move(parsed)] {
                    tl->ProcessReport(clientId, text, msg);
                  }));
}

void MessageRouter::DefaultHandling(const std::string& clientId, std::string_view raw) {
  EmitDesktopEvent("step-update", Json(utils::ValidUtf8(raw)));
  LogReport(clientId, raw, nullptr);
}

void MessageRouter::ReplyUnreadable(const std::string& clientId, const Json& msg, const std::string& type,
                                    const utils::Error& error) {
  const std::string id = Text(msg, "messageId");
  if (id.empty()) return;
  ReplyToClient(clientId, id, "error", std::nullopt, utils::Format("Failed to parse %s message: %v", type, error));
}

void MessageRouter::BindClient(const std::string& clientId) {
  std::lock_guard lock(budgets_mu_);
  ++budgets_[clientId].connections;
}

void MessageRouter::ForgetClient(const std::string& clientId) {
  std::lock_guard lock(budgets_mu_);
  auto it = budgets_.find(clientId);
  if (it == budgets_.end()) return;
  if (it->second.connections > 1) {
    --it->second.connections;
    return;
  }
  budgets_.erase(it);
}

utils::FlowBudget::Ticket MessageRouter::TakeBudget(const std::string& clientId, size_t bytes) {
  std::shared_ptr<utils::FlowBudget> budget;
  {
    std::lock_guard lock(budgets_mu_);
    auto& b = budgets_[clientId].budget;
    if (!b) b = utils::FlowBudget::Make(budget_.jobs, budget_.bytes, budget_.shared, budget_.floor);
    budget = b;
  }
  return budget->Take(bytes);
}

void MessageRouter::PublishClients() {
  Json list = Json::array();
  for (const auto& c : s_.hub->GetClients()) list.push_back(ToJson(c));
  for (const auto& c : s_.hub->GetFrontendClients()) list.push_back(ToJson(c));
  if (s_.bus)
    s_.bus->Publish("clients-updated", std::move(list));
  else
    eventbus::Publish("clients-updated", std::move(list));
}

// ---- dispatch ----

void MessageRouter::RouteClientMessage(const std::string& clientId, std::string_view message) {
  // The client's lane keeps its messages in order while the hub's reader
  // goes back to the socket. A client with too much work in flight makes
  // its own reader wait here, which stops reading its socket, not others'.
  Post(clientId, message, TakeBudget(clientId, message.size() * kCostPerByte));
}

void MessageRouter::Post(const std::string& clientId, std::string_view message, utils::FlowBudget::Ticket ticket) {
  const size_t size = message.size();
  workers_.Serial(
      clientId,
      [this, clientId, text = std::string(message), ticket = std::move(ticket)]() mutable {
        utils::FlowBudget::Charging charging(ticket);
        try {
          Dispatch(clientId, text);
        } catch (const std::exception& e) {
          utils::Logf("[WS] ❌ Failed to handle message from %s: %s", clientId, e.what());
        } catch (...) {
          utils::Logf("[WS] ❌ Failed to handle message from %s", clientId);
        }
      },
      size);
}

// A task's debug signals keep their order in a lane of their own, on
// workers of their own: the coordinator may hold a signal until an agent
// answers, which must not hold the clients' lanes.
void MessageRouter::DebugLane(const std::string& taskId, std::function<void()> job) {
  workers_.DebugLane(taskId, Carry(std::move(job)));
}

void MessageRouter::Refuse(const std::string& clientId, const std::string& messageId) {
  if (!messageId.empty()) ReplyToClient(clientId, messageId, "error", std::nullopt, kBusyText);
}

std::span<const MessageRouter::Route> MessageRouter::Routes() {
  using R = MessageRouter;
  static constexpr Route kRoutes[] = {
      {"ping", &R::OnPing, Lane::kClient},
      // run reports
      {"task_status", &R::OnTaskStatus, Lane::kClient},
      {"task_step_start", &R::OnStepStart, Lane::kClient},
      {"task_step_complete", &R::OnStepComplete, Lane::kClient},
      {"task_step_progress", &R::OnStepProgress, Lane::kClient},
      {"task_debug_paused", &R::OnDebugPaused, Lane::kClient},
      {"task_finish", &R::OnTaskFinish, Lane::kClient},
      {"task_completed", &R::OnTaskCompleted, Lane::kClient},
      // recording and files
      {"record", &R::OnRecord, Lane::kClient},
      {"batch_record", &R::OnRecord, Lane::kClient},
      {"stop_record_request", &R::OnStopRecordRequest, Lane::kClient},
      {"save_file", &R::OnSaveFile, Lane::kClient},
      {"save_downloaded_file", &R::OnSaveDownloadedFile, Lane::kClient},
      // requests and approvals
      {"EXECUTE_AI_STEP", &R::OnExecuteAIStep, Lane::kBlocking},
      // The clipboard runs child processes that may take seconds: on the
      // waiting workers, in the client's order, so a copy lands before a
      // later read.
      {"get_clipboard", &R::OnGetClipboard, Lane::kBlockingInOrder},
      {"copy_text_to_system", &R::OnCopyText, Lane::kBlockingInOrder},
      {"copy_file_to_system", &R::OnCopyFile, Lane::kBlockingInOrder},
      {"get_blacklist", &R::OnGetBlacklist, Lane::kClient},
      {"get_connected_clients", &R::OnGetConnectedClients, Lane::kClient},
      {"request_local_resource_approval", &R::OnRequestApproval, Lane::kClient},
      {"cancel_local_resource_approval", &R::OnCancelApproval, Lane::kClient},
  };
  return kRoutes;
}

void MessageRouter::Dispatch(const std::string& clientId, std::string& raw) {
  auto parsed = utils::ParseJson(raw);
  std::string type;
  if (parsed) {
    JsonReader r(*parsed, "message");
    r.Field("type", type);
    if (!r.Done()) type.clear();
  }
  if (type.size() < 4 || type.size() > 31) return DefaultHandling(clientId, raw);
  const auto routes = Routes();
  const auto route = std::ranges::find(routes, std::string_view(type), &Route::type);
  if (route == routes.end()) return DefaultHandling(clientId, raw);
  const Handler handler = route->handler;
  Json& msg = *parsed;
  switch (route->lane) {
    case Lane::kClient:
      return (this->*handler)(clientId, raw, msg);
    case Lane::kBlockingInOrder:
      return workers_.BlockingLane(
          clientId, Carry([this, handler, clientId, raw = std::move(raw), msg = std::move(msg)]() mutable {
            (this->*handler)(clientId, raw, msg);
          }));
    case Lane::kBlocking: {
      std::string messageId = Text(msg, "messageId");
      workers_.Blocking(clientId,
                        Carry([this, handler, clientId, raw = std::move(raw), msg = std::move(msg)]() mutable {
                          (this->*handler)(clientId, raw, msg);
                        }),
                        [this, clientId, messageId = std::move(messageId)] { Refuse(clientId, messageId); });
      return;
    }
  }
}

// The hub answers it.
void MessageRouter::OnPing(const std::string&, std::string&, Json&) {}

}  // namespace browser
