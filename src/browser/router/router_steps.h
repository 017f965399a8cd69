// Small steps the message router's handler files share; only those files
// include this.
#pragma once

#include <functional>
#include <string>

#include "utils/json.h"

namespace browser::router_steps {

// The source the debug signals from an extension's reports carry.
inline constexpr const char* kPluginSource = "ws/plugin";

// A string field of a message; missing, null or not a string reads as empty.
std::string Text(const utils::Json& msg, const char* key);

// Wraps `job` so that it holds the budget ticket of the message being
// dispatched on this thread until it is destroyed, and charges what it
// hands on (log rows) to it: the client's share comes back only when all
// its work is done, whichever workers run it.
std::function<void()> Carry(std::function<void()> job);

}  // namespace browser::router_steps
