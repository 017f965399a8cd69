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

namespace app {

struct WSHandlerOptions {
  std::chrono::nanoseconds reconcilePeriod = std::chrono::seconds(30);
  // Empty: the system clock and the reconciler's own timer.
  taskReconciler::Clock now;
  taskReconciler::After after;
  Workers::Limits workers;
};

class WSHandlers {
 public:
  // `listExecutions` gives the open task executions (the task logger's
  // ListNonTerminalTaskExecutions); empty means none.
  WSHandlers(ports::EventEmitter* emitter, RouterServices services, taskReconciler::ListExecutions listExecutions,
             WSHandlerOptions options = {});
  // Stops the reconciler and unhooks the hub; the hub must no longer be
  // delivering messages.
  ~WSHandlers();
  WSHandlers(const WSHandlers&) = delete;
  WSHandlers& operator=(const WSHandlers&) = delete;

  // The hub's client hooks.
  void OnClientConnected(const std::string& clientId);
  void OnClientDisconnected(const std::string& clientId);

  MessageRouter& router() { return router_; }
  taskReconciler& reconciler() { return *reconciler_; }

 private:
  MessageRouter router_;
  std::unique_ptr<taskReconciler> reconciler_;
  std::jthread loop_;
};

std::unique_ptr<WSHandlers> SetupWSHandlers(ports::EventEmitter* emitter, RouterServices services,
                                            taskReconciler::ListExecutions listExecutions,
                                            WSHandlerOptions options = {});

}  // namespace app
