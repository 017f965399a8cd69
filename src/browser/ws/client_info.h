// What callers and the UI see of a connected WebSocket client.
#pragma once

#include <string>

#include "utils/json.h"

namespace browser {

// The name of the UI's connections; every other name is a browser profile's
// extension.
inline constexpr const char* kFrontendClientName = "BrowserFrontend";

struct ClientInfo {
  std::string ID;
  std::string Name;

  bool operator==(const ClientInfo&) const = default;
};

// {"id": ..., "name": ...}
inline utils::Json ToJson(const ClientInfo& c) { return utils::Json{{"id", c.ID}, {"name", c.Name}}; }

}  // namespace browser
