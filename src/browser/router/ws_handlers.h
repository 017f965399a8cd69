// SetupWSHandlers: installs the extension message router on the hub,
// together with the hub's connect and disconnect hooks and the run
// reconciler, whose lost runs it feeds back into the router. Called once at
// start-up, after all services exist and before the HTTP server starts; the
// returned object lives until the process ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "browser/reconciler/task_reconciler.h"
#include "browser/router/message_router.h"
#include "utils/call_gate.h"

namespace browser {

struct WSHandlerOptions {
  std::chrono::nanoseconds reconcile_period = std::chrono::seconds(30);
  // Empty: the system clock and the reconciler's own timer.
  TaskReconciler::Clock now;
  TaskReconciler::After after;
  Workers::Limits workers;
  ClientBudget budget;
};

class WSHandlers {
 public:
  // `list_executions` gives the open task executions (the task logger's
  // ListNonTerminalTaskExecutions); empty means none.
  WSHandlers(ports::EventEmitter* emitter, RouterServices services, TaskReconciler::ListExecutions listExecutions,
             WSHandlerOptions options = {});
  // Unhooks the hub, waits for hook calls still inside, and stops the
  // reconciler.
  ~WSHandlers();
  WSHandlers(const WSHandlers&) = delete;
  WSHandlers& operator=(const WSHandlers&) = delete;

  // Unhooks the hub and waits for the hook calls still inside; the work
  // they gave the router goes on. For the orderly exit.
  void StopRouting();

  // The hub's client hooks.
  void OnClientConnected(const std::string& clientId);
  void OnClientDisconnected(const std::string& clientId);

  MessageRouter& router() { return router_; }
  TaskReconciler& reconciler() { return *reconciler_; }

 private:
  MessageRouter router_;
  // A reader may have taken the hooks just before they were unset.
  std::shared_ptr<utils::CallGate> gate_ = std::make_shared<utils::CallGate>();
  std::unique_ptr<TaskReconciler> reconciler_;
  std::jthread loop_;
};

std::unique_ptr<WSHandlers> SetupWSHandlers(ports::EventEmitter* emitter, RouterServices services,
                                            TaskReconciler::ListExecutions listExecutions,
                                            WSHandlerOptions options = {});

}  // namespace browser
