// The key/value settings rows as SystemService reaches them; the database
// facade provides them in the running program, a map does in tests.
#pragma once

#include <string>

#include "utils/error.h"

namespace service {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // A missing row is an error.
  virtual utils::Result<std::string> GetConfig(const std::string& key) = 0;
  virtual utils::Result<void> SetConfig(const std::string& key, const std::string& value,
                                        const std::string& description) = 0;
};

}  // namespace service
