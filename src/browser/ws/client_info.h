// What callers and the UI see of a connected WebSocket client.
#pragma once

#include <string>

#include "utils/json.h"

namespace browser {

// The name the UI connects under. The name alone makes no UI client: the
// connection must also come from the UI's own page (see WSManager::ServeWS);
// every other connection is a browser profile's extension.
inline constexpr const char* kFrontendClientName = "BrowserFrontend";

enum class ClientKind { kExtension, kFrontend };

struct ClientInfo {
  std::string id;
  std::string name;

  bool operator==(const ClientInfo&) const = default;
};

// {"id": ..., "name": ...}
inline utils::Json ToJson(const ClientInfo& c) { return utils::Json{{"id", c.id}, {"name", c.name}}; }

}  // namespace browser
