/*
 * Passes each call on to the same-named method of the hub behind it, adding no check, lock or
 * state of its own. The result of a send comes back as the hub gave it, so a failure is left to
 * the caller to judge. Hooks are moved through, empty ones included, which is how
 * WSHandlers::StopRouting can unhook itself by passing nullptr.
 */
#include "browser/router/router_hub.h"
#include "browser/ws/ws_manager.h"

namespace browser {

utils::Result<void> WSManagerHub::SendToClientAuto(const std::string& client_id, const utils::Json& message) {
  return hub_.SendToClientAuto(client_id, message);
}
utils::Result<void> WSManagerHub::SendToFrontendClient(const std::string& client_id, const utils::Json& message) {
  return hub_.SendToFrontendClient(client_id, message);
}
utils::Result<void> WSManagerHub::SendToPluginClient(const std::string& client_id, const utils::Json& message) {
  return hub_.SendToPluginClient(client_id, message);
}
void WSManagerHub::ForwardToFrontends(const utils::Json& message, const browser::SendQueue::Tag& tag) {
  hub_.ForwardToFrontends(message, tag);
}
std::vector<ClientInfo> WSManagerHub::GetClients() const { return hub_.GetClients(); }
std::vector<ClientInfo> WSManagerHub::GetFrontendClients() const { return hub_.GetFrontendClients(); }
bool WSManagerHub::IsPluginClient(const std::string& client_id) const { return hub_.IsPluginClient(client_id); }
void WSManagerHub::SetOnMessage(MessageHook hook) { hub_.SetOnMessage(std::move(hook)); }
void WSManagerHub::SetOnClientConnected(ClientHook hook) { hub_.SetOnClientConnected(std::move(hook)); }
void WSManagerHub::SetOnClientDisconnected(ClientHook hook) { hub_.SetOnClientDisconnected(std::move(hook)); }

}  // namespace browser
