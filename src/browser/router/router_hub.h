// What the extension message router needs of the WebSocket hub: replies and
// forwards to single clients, the client lists, and the three hooks it
// installs. WSManagerHub adapts the real hub; tests give a fake.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/ws/client_info.h"
#include "browser/ws/send_queue.h"
#include "utils/error.h"
#include "utils/json.h"

namespace browser {
class WSManager;
}  // namespace browser

namespace browser {

class RouterHub {
 public:
  using MessageHook = std::function<void(const std::string& client_id, std::string_view message)>;
  using ClientHook = std::function<void(const std::string& client_id)>;

  virtual ~RouterHub() = default;

  // Queue without waiting; "client %s not found" or a full-queue error.
  virtual utils::Result<void> SendToClientAuto(const std::string& client_id, const utils::Json& message) = 0;
  virtual utils::Result<void> SendToFrontendClient(const std::string& client_id, const utils::Json& message) = 0;
  virtual utils::Result<void> SendToPluginClient(const std::string& client_id, const utils::Json& message) = 0;

  // Queues `message` to every UI client without waiting. `tag` names its
  // source and whether it may give way to others in a full queue.
  virtual void ForwardToFrontends(const utils::Json& message, const browser::SendQueue::Tag& tag = {});

  virtual std::vector<ClientInfo> GetClients() const = 0;          // extensions
  virtual std::vector<ClientInfo> GetFrontendClients() const = 0;  // UI
  virtual bool IsPluginClient(const std::string& client_id) const = 0;

  virtual void SetOnMessage(MessageHook hook) = 0;
  virtual void SetOnClientConnected(ClientHook hook) = 0;
  virtual void SetOnClientDisconnected(ClientHook hook) = 0;
};

class WSManagerHub : public RouterHub {
 public:
  explicit WSManagerHub(browser::WSManager& hub) : hub_(hub) {}

  utils::Result<void> SendToClientAuto(const std::string& client_id, const utils::Json& message) override;
  utils::Result<void> SendToFrontendClient(const std::string& client_id, const utils::Json& message) override;
  utils::Result<void> SendToPluginClient(const std::string& client_id, const utils::Json& message) override;
  void ForwardToFrontends(const utils::Json& message, const browser::SendQueue::Tag& tag = {}) override;
  std::vector<ClientInfo> GetClients() const override;
  std::vector<ClientInfo> GetFrontendClients() const override;
  bool IsPluginClient(const std::string& client_id) const override;
  void SetOnMessage(MessageHook hook) override;
  void SetOnClientConnected(ClientHook hook) override;
  void SetOnClientDisconnected(ClientHook hook) override;

 private:
  browser::WSManager& hub_;
};

}  // namespace browser
