// What the hub needs of the browser service: starting a browser profile
// when a task finds no extension connected.
#pragma once

#include <string>

#include "utils/error.h"

namespace browser {

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  // An empty name is the default profile; an empty URL opens no page. A
  // profile whose browser runs already is not started again: its
  // extension is on its way.
  virtual utils::Result<void> OpenBrowserWithUrl(const std::string& name, const std::string& url) = 0;
};

}  // namespace browser
