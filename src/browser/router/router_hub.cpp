/*
 * Default forwarding to the UI clients, one send each; a failed send is logged and the others
 * still follow.
 */
#include "browser/router/router_hub.h"

#include "utils/log.h"

namespace browser {

void RouterHub::ForwardToFrontends(const utils::Json& message, const browser::SendQueue::Tag&) {
  for (const auto& ui : GetFrontendClients()) {
    auto r = SendToFrontendClient(ui.id, message);
    if (!r) utils::Logf("[WS] Failed to forward %s to frontend %s: %v", message.value("type", ""), ui.id, r.error());
  }
}

}  // namespace browser
