// The extension message router: every message a WebSocket client sends
// (browser extensions and the UI) is handed to RouteClientMessage on that
// client's lane (its messages in order, on the router's workers), which runs
// the handler its "type" has in Routes() (message_router.cpp); the handlers
// live by topic in message_router_run_reports.cpp,
// message_router_recording_files.cpp and message_router_requests.cpp. Run reports
// become UI progress ("step-update"), run and log rows, debug signals,
// finisher post-processing and workflow advancement; requests (files,
// clipboard, AI steps, blacklist, client list, local-file approvals) are
// answered with a "response" to the sender. Work that waits runs on a
// bounded pool of its own; a request it can't take is answered with an
// error rather than dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "browser/finisher/ai_ports.h"
#include "browser/finisher/finish_processor.h"
#include "browser/router/approval_port.h"
#include "browser/router/debug_coordinator_port.h"
#include "browser/router/extension_ports.h"
#include "browser/router/router_hub.h"
#include "browser/router/run_end_listener.h"
#include "browser/router/workers.h"
#include "core/db/records.h"
#include "core/logger/task_logger_interface.h"
#include "core/model/sentence.h"
#include "host/ports/event_emitter.h"
#include "utils/byte_cap.h"
#include "utils/flow_budget.h"
#include "utils/json.h"

namespace eventbus {
class EventBus;
}  // namespace eventbus

namespace browser {

// The router's collaborators, as the composition root holds them. Only the
// hub is required; each missing one skips its steps or answers requests
// with a fixed "not initialized" text.
struct RouterServices {
  RouterHub* hub = nullptr;
  logger::TaskLoggerInterface* task_logger = nullptr;
  RecordedActionHandler* recorder = nullptr;
  finisher::FinishProcessor* finisher = nullptr;
  finisher::AIChatService* ai_service = nullptr;
  finisher::MCPToolService* mcp_service = nullptr;
  DebugCoordinatorPort* debug_coordinator = nullptr;
  LocalResourceApprovals* approvals = nullptr;
  CloudAPI* cloud = nullptr;  // only when an authentication service exists
  RunEndListener* run_ends = nullptr;
  RecordingControl* recording = nullptr;
  ExtensionFiles* files = nullptr;
  Clipboard* clipboard = nullptr;
  eventbus::EventBus* bus = nullptr;  // null: the process-wide bus
};

// What one client may have in flight (queued or being handled, across all
// the work its messages start) before its reader waits.
struct ClientBudget {
  size_t jobs = 1024;
  size_t bytes = 32u << 20;
  // Past `floor`, a client's bytes in flight are drawn from `shared` too
  // (the hub's cap), when set.
  utils::ByteCap* shared = nullptr;
  size_t floor = 256u << 10;
};

class MessageRouter {
 public:
  // A null emitter skips the desktop events.
  MessageRouter(RouterServices services, ports::EventEmitter* emitter, Workers::Limits limits = {},
                ClientBudget budget = {});
  // Cancels the approvals still waiting, then waits for the background
  // work still running.
  ~MessageRouter();
  MessageRouter(const MessageRouter&) = delete;
  MessageRouter& operator=(const MessageRouter&) = delete;

  // The hub's message hook: queues the message in the client's lane. Never
  // throws and never closes the connection. Waits while the client has its
  // whole budget in flight.
  void RouteClientMessage(const std::string& clientId, std::string_view message);
  // A connection under the id came or went; once the last one went, a
  // later one under the id starts afresh.
  void BindClient(const std::string& clientId);
  void ForgetClient(const std::string& clientId);

  // Publishes "clients-updated": the extension clients, then the UI clients.
  void PublishClients();

  // Ends a run the reconciler gave up on, through the same path as an
  // extension's own "task_status" report, and tells the workflow engine
  // unless it completed. Returns once the task logger has the report.
  void FailLostExecution(const db::TaskExecution& exec, model::RunStatus status, const model::RunError& reason);

  // Returns once no background work is queued or running (tests).
  void WaitIdle() { workers_.WaitIdle(); }

  const RouterServices& services() const { return s_; }

  // Where a message type's handler runs. Handlers on the client's lane
  // that wait hand their slow part to other workers themselves.
  enum class Lane {
    kClient,           // on the client's lane, in the order sent
    kBlockingInOrder,  // on the waiting workers, in the client's order
    kBlocking,         // on the waiting workers in no order; refused when full
  };
  // `raw` is the lane's own copy of the text and `msg` its parsed form; a
  // handler may take either.
  using Handler = void (MessageRouter::*)(const std::string& clientId, std::string& raw, utils::Json& msg);
  struct Route {
    std::string_view type;
    Handler handler;
    Lane lane;
  };
  // Every message type the router handles, one row each; any other type
  // is only shown to the window and logged.
  static std::span<const Route> Routes();

 private:
  void Dispatch(const std::string& clientId, std::string& raw);
  void DefaultHandling(const std::string& clientId, std::string_view raw);
  void StepUpdate(const std::string& clientId, std::string_view raw, const utils::Json& msg);
  // The same for a report the caller owns: lent to the forward, not copied.
  void StepUpdate(const std::string& clientId, std::string_view raw, utils::Json& msg);
  void EmitDesktopEvent(const std::string& topic, const utils::Json& payload);
  void ForwardToFrontend(const std::string& topic, const utils::Json& payload, const browser::SendQueue::Tag& tag);
  void ReplyToClient(const std::string& clientId, const std::string& messageId, const std::string& status,
                     std::optional<utils::Json> data, const std::string& error);
  void LogReport(const std::string& clientId, std::string_view raw, const utils::Json* parsed);
  void LogReport(const std::string& clientId, std::string&& raw, utils::Json&& parsed);
  void ReplyUnreadable(const std::string& clientId, const utils::Json& msg, const std::string& type,
                       const utils::Error& error);
  utils::FlowBudget::Ticket TakeBudget(const std::string& clientId, size_t bytes);
  void Post(const std::string& clientId, std::string_view message, utils::FlowBudget::Ticket ticket);
  void Refuse(const std::string& clientId, const std::string& messageId);
  void DebugLane(const std::string& taskId, std::function<void()> job);

  // The handlers, in the order of Routes().
  void OnPing(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnTaskStatus(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnStepStart(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnStepComplete(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnStepProgress(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnDebugPaused(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnTaskFinish(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnTaskCompleted(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnRecord(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnStopRecordRequest(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnSaveFile(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnSaveDownloadedFile(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnExecuteAIStep(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnGetClipboard(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnCopyText(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnCopyFile(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnGetBlacklist(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnGetConnectedClients(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnRequestApproval(const std::string& clientId, std::string& raw, utils::Json& msg);
  void OnCancelApproval(const std::string& clientId, std::string& raw, utils::Json& msg);

  // What the handlers share.
  void StepReport(const std::string& clientId, std::string& raw, utils::Json&& msg, const std::string& type);
  void ProcessFinish(const std::string& clientId, const std::string& messageId, finisher::FinishRequest req,
                     const std::string& taskError);
  void SaveFile(const std::string& clientId, std::string_view raw, const utils::Json& msg, bool downloaded);
  void FetchBlacklist(const std::string& clientId, const std::string& messageId);

  const RouterServices s_;
  ports::EventEmitter* const emitter_;
  const ClientBudget budget_;

  // A client's budget lasts while any connection under its id is open, so
  // one that goes doesn't hand a fresh budget to another still sending.
  struct Budget {
    std::shared_ptr<utils::FlowBudget> budget;
    size_t connections = 0;
  };
  std::mutex budgets_mu_;
  std::unordered_map<std::string, Budget> budgets_;

  // Clients with an approval job queued or waiting, so teardown can
  // release them.
  std::mutex approvals_mu_;
  std::condition_variable approvals_cv_;
  std::multiset<std::string> approval_clients_;
  bool closing_ = false;

  Workers workers_;  // last: its destructor waits for jobs that use the fields above
};

}  // namespace browser
