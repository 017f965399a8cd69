#include "desktop/bridge/event_bridge.h"

#include <algorithm>
#include <string>

namespace desktop {

EventBridge::EventBridge(SendToUIClients send_to_ui, eventbus::EventBus* bus, SendToOneUIClient send_to_one)
    : send_to_ui_(std::move(send_to_ui)),
      send_to_one_(std::move(send_to_one)),
      bus_(bus ? bus : &eventbus::GetInstance()) {}

void EventBridge::SubscribeToBus() {
  // In the order published: a node's "running" must not overtake its "success".
  for (std::string_view topic : kBridgedTopics)
    bus_->SubscribeInOrder(topic, "ui-bridge", [this, topic](const utils::Json& payload) { Forward(topic, payload); });
}

void EventBridge::Forward(std::string_view topic, const utils::Json& payload) const {
  utils::Json message = utils::Json::object();
  message["type"] = topic;
  message["payload"] = payload;
  auto* events = events_.load();
  if (std::find(kOneRecipientTopics.begin(), kOneRecipientTopics.end(), topic) != kOneRecipientTopics.end()) {
    // The window's page is a UI client too: a page on the socket takes the
    // request, the window only when no page is connected.
    if (send_to_one_ && send_to_one_(message)) return;
    if (events) return events->Emit(std::string(topic), payload);
    if (send_to_ui_) send_to_ui_(message);
    return;
  }
  if (events) events->Emit(std::string(topic), payload);
  if (send_to_ui_) send_to_ui_(message);
}

}  // namespace desktop
