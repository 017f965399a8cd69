// ChromeLogWriter: where a launched Chrome's output goes. Chunks pass to
// the WebSocket log behind a prefix, minus the updater and allocator noise
// Chrome prints on every start.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace browser {

struct ChromeLogWriter {
  std::string prefix;
  // Where kept lines go; unset means the WebSocket log.
  std::function<void(std::string_view line)> sink;

  // Never fails and always takes the whole chunk. A chunk holding any of
  // the noise markers is dropped whole; others are logged as they come,
  // without one trailing newline.
  size_t Write(std::string_view chunk) const;
};

}  // namespace browser
