#include "desktop/bridge/event_bridge.h"

#include <string>

namespace app {

EventBridge::EventBridge(SendToUIClients send_to_ui, eventbus::EventBus* bus)
    : send_to_ui_(std::move(send_to_ui)), bus_(bus ? bus : &eventbus::GetInstance()) {}

void EventBridge::SubscribeToBus() {
  for (std::string_view topic : kBridgedTopics)
    bus_->Subscribe(topic, [this, topic](const utils::Json& payload) { Forward(topic, payload); });
}

void EventBridge::Forward(std::string_view topic, const utils::Json& payload) const {
  if (auto* events = events_.load()) events->Emit(std::string(topic), payload);
  if (!send_to_ui_) return;
  utils::Json message = utils::Json::object();
  message["type"] = topic;
  message["payload"] = payload;
  send_to_ui_(message);
}

}  // namespace app
