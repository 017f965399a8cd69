// Sends a named event with one JSON payload to the window's UI script.
// Events emitted before the window shell runs are dropped.
#pragma once

#include <string>

#include "utils/json.h"

namespace ports {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void Emit(const std::string& name, const utils::Json& payload) = 0;
};

}  // namespace ports
