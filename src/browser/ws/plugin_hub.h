// The hub's sending side towards browser-extension clients, as the task
// dispatch uses it. WSManager implements it; tests give it a fake.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "browser/ws/client_info.h"
#include "utils/error.h"
#include "utils/json.h"

namespace browser {

enum class BroadcastMode {
  kSkipFull,    // a full queue skips that client
  kForceClose,  // wait a while for room, then close that client's connection
};

class PluginHub {
 public:
  virtual ~PluginHub() = default;

  // Queues without waiting: "client %s not found" or
  // "failed to send task to client %s: channel full".
  virtual utils::Result<void> SendToPluginClient(const std::string& client_id, const utils::Json& message) = 0;
  // Queues to one extension client; with none connected it may launch a
  // browser and wait for it. Says which client took the message.
  virtual utils::Result<ClientInfo> SendToAnyPluginClient(const utils::Json& message) = 0;
  // Fails only when the message can't be encoded.
  virtual utils::Result<void> BroadcastToPluginClients(const utils::Json& message, BroadcastMode mode) = 0;

  virtual int GetClientCount() const = 0;
  virtual std::vector<ClientInfo> GetClients() const = 0;
  // The clients of that name; when none has it exactly, those whose name
  // differs only in letter case, as profile names do not.
  virtual std::vector<ClientInfo> GetClientsByName(std::string_view name) const = 0;
};

}  // namespace browser
