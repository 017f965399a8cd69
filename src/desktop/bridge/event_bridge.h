// Forwards a fixed list of event-bus topics to the UI: to the window as
// window-shell events and to every UI WebSocket client as
// {"type": topic, "payload": payload}, so the UI sees the same events in
// the program's window and in a browser tab. Step-edit requests go to one
// page only, since each page that gets one applies it.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <string_view>

#include "core/eventbus/bus.h"
#include "host/ports/event_emitter.h"
#include "utils/json.h"

namespace desktop {

// The bridged topics, in table order.
inline constexpr std::array<std::string_view, 35> kBridgedTopics = {
    "flow-ai-stream",
    "flow-ai-error",
    "flow-ai-complete",
    "cli-install-progress",
    "cli-install-input-request",
    "ai-stream-error",
    "ai-stream-complete",
    "ai-stream-chunk",
    "record-count-update",
    "update-available",
    "step-update",
    "task-statistics-update",
    "mcp:task_processing",
    "mcp:task_updated",
    "mcp:update_task_step",
    "mcp:insert_task_steps",
    "mcp:delete_task_steps",
    "mcp:debug_start",
    "mcp:debug_resume",
    "mcp:debug_step",
    "mcp:debug_stop",
    "mcp:debug_run_from_node",
    "app:deeplink",
    "chrome-restart-required",
    "mcp:workflow_debug_start",
    "workflow:debug_event",
    "workflow:node_run",
    "workflow:node_status",
    "workflow:execution_completed",
    "workflow_queue_update",
    "task:queue_update",
    "show-plugin-install-guide",
    "requirement:unread_count_updated",
    "clients-updated",
    "mcp-servers-updated",
};

// Topics that are requests one page carries out and answers.
inline constexpr std::array<std::string_view, 3> kOneRecipientTopics = {
    "mcp:update_task_step",
    "mcp:insert_task_steps",
    "mcp:delete_task_steps",
};

class EventBridge {
 public:
  // Sends one message to every connected UI client (the hub's
  // BroadcastToFrontend); may be empty.
  using SendToUIClients = std::function<void(const utils::Json& message)>;
  // Sends one message to a single UI client; false when none took it.
  using SendToOneUIClient = std::function<bool(const utils::Json& message)>;

  // `bus` defaults to the process-wide bus. Without `send_to_one`, requests
  // go to the window alone when there is one, else to every UI client.
  explicit EventBridge(SendToUIClients send_to_ui, eventbus::EventBus* bus = nullptr,
                       SendToOneUIClient send_to_one = {});

  // Subscribes one forwarder per topic; call once.
  void SubscribeToBus();
  // The window's emitter, once the window shell exists; it must outlive
  // the bridge's use (the process).
  void SetEventEmitter(ports::EventEmitter* events) { events_.store(events); }

  // What a forwarder does for one publication.
  void Forward(std::string_view topic, const utils::Json& payload) const;

 private:
  std::atomic<ports::EventEmitter*> events_{nullptr};
  const SendToUIClients send_to_ui_;
  const SendToOneUIClient send_to_one_;
  eventbus::EventBus* const bus_;
};

}  // namespace desktop
