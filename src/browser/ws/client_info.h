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

// NOLINTBEGIN(readability-identifier-naming): the fields keep the names the design gives them
struct ClientInfo {
  std::string ID;
  std::string Name;

  bool operator==(const ClientInfo&) const = default;
};
// NOLINTEND(readability-identifier-naming)

// {"id": ..., "name": ...}
inline utils::Json ToJson(const ClientInfo& c) { return utils::Json{{"id", c.ID}, {"name", c.Name}}; }

}  // namespace browser
