// Message boxes, for services that must tell the user something outside the
// UI (update failures and the like). Nothing is shown before the window
// shell runs.
#pragma once

#include <string>

namespace ports {

class DialogNotifier {
 public:
  virtual ~DialogNotifier() = default;
  virtual void Error(const std::string& title, const std::string& message) = 0;
  virtual void Info(const std::string& title, const std::string& message) = 0;
};

}  // namespace ports
