/*
 * Wires the hub's hooks, the message router and the reconciler together. Messages go from the hub
 * to the router; plugin connects and all disconnects also reach the reconciler, and a run it finds
 * lost comes back through the fail callback. The reconciler is built before the hub is hooked and
 * dropped after it is unhooked, so no hook meets a missing one.
 */
#include "browser/router/ws_handlers.h"

#include "utils/json.h"
#include "utils/log.h"
#include "utils/thread_start.h"

namespace browser {
namespace {

// Built once, on the first call, and shared by the connect hook and the reconciler's snapshot
// request.
const utils::Json& GetRunningTasks() {
  static const utils::Json msg = {{"type", "get_running_tasks"}};
  return msg;
}

}  // namespace

WSHandlers::WSHandlers(ports::EventEmitter* emitter, RouterServices services,
                       TaskReconciler::ListExecutions listExecutions, WSHandlerOptions options)
    : router_(services, emitter, options.workers, options.budget) {
  RouterHub* hub = services.hub;
  logger::TaskLoggerInterface* tl = services.task_logger;

  TaskReconciler::Callbacks cb;
  // Calling an empty std::function throws, so a missing lister becomes one that reports no
  // executions.
  cb.list_executions = listExecutions ? std::move(listExecutions) : [] {
    return utils::Result<std::vector<db::TaskExecution>>(std::vector<db::TaskExecution>{});
  };
  cb.client_queues = [tl] { return tl ? tl->GetClientQueues() : std::map<std::string, logger::ClientQueueData>{}; };
  cb.connected_clients = [hub] {
    std::set<std::string> ids;
    for (const auto& c : hub->GetClients()) ids.insert(c.id);
    return ids;
  };
  // A failed request is asked again at the next tick.
  cb.request_snapshot = [hub](const std::string& id) { (void)hub->SendToPluginClient(id, GetRunningTasks()); };
  cb.fail = [this](model::RunStatus status, const model::RunError& reason, const db::TaskExecution& exec) {
    router_.FailLostExecution(exec, status, reason);
  };
  cb.now = std::move(options.now);
  cb.after = std::move(options.after);
  reconciler_ = std::make_unique<TaskReconciler>(std::move(cb));
  // The loop holds a bare pointer to the reconciler, so the destructor must join the thread before
  // it resets the reconciler.
  auto loop = utils::StartStoppable("reconcile", [r = reconciler_.get(), period = options.reconcile_period](
                                                     std::stop_token stop) { r->Run(period, stop); });
  if (loop)
    loop_ = std::move(*loop);
  else
    utils::Logf("[WSHandlers] 🚨 runs lost by their extension will not be found: %v", loop.error());

  // Each hook owns a share of the gate, so a copy of it that outlives this object can still ask
  // the gate and turn back without touching `this`.
  hub->SetOnClientConnected([this, gate = gate_](const std::string& id) {
    if (auto pass = gate->Enter()) OnClientConnected(id);
  });
  hub->SetOnClientDisconnected([this, gate = gate_](const std::string& id) {
    if (auto pass = gate->Enter()) OnClientDisconnected(id);
  });
  hub->SetOnMessage([this, gate = gate_](const std::string& id, std::string_view message) {
    if (auto pass = gate->Enter()) router_.RouteClientMessage(id, message);
  });
}

WSHandlers::~WSHandlers() {
  StopRouting();
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  reconciler_.reset();
}

// The destructor calls this again after an earlier call, so each step must bear repeating.
void WSHandlers::StopRouting() {
  RouterHub* hub = router_.services().hub;
  hub->SetOnMessage(nullptr);
  hub->SetOnClientConnected(nullptr);
  hub->SetOnClientDisconnected(nullptr);
  gate_->Close();
}

void WSHandlers::OnClientConnected(const std::string& clientId) {
  router_.BindClient(clientId);
  router_.PublishClients();
  RouterHub* hub = router_.services().hub;
  if (!hub->IsPluginClient(clientId)) return;
  // Told before the request goes out, so the reply can't come before the reconciler has heard of
  // the client.
  reconciler_->OnClientConnected(clientId);
  (void)hub->SendToPluginClient(clientId, GetRunningTasks());
}

// Runs for plugin and other clients alike; the approval and logger services may be null and are
// then skipped.
void WSHandlers::OnClientDisconnected(const std::string& clientId) {
  if (auto* approvals = router_.services().approvals) approvals->CancelRequestsForClient(clientId);
  if (auto* logger = router_.services().task_logger) logger->ForgetClientQueue(clientId);
  router_.ForgetClient(clientId);
  router_.PublishClients();
  reconciler_->OnClientDisconnected(clientId);
}

std::unique_ptr<WSHandlers> SetupWSHandlers(ports::EventEmitter* emitter, RouterServices services,
                                            TaskReconciler::ListExecutions listExecutions, WSHandlerOptions options) {
  return std::make_unique<WSHandlers>(emitter, services, std::move(listExecutions), std::move(options));
}

}  // namespace browser
