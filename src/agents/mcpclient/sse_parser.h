// Incremental reader of a server-sent event stream: bytes in, whole events
// out, however the bytes were split by the network.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mcpclient {

struct SSEEvent {
  std::string event = "message";
  std::string data;
  std::string id;
};

class SSEParser {
 public:
  using EventHandler = std::function<void(const SSEEvent&)>;
  void Feed(std::string_view chunk, const EventHandler& on_event);

 private:
  void Line(std::string_view line, const EventHandler& on_event);

  std::string line_;
  bool last_cr_ = false;
  SSEEvent current_;
  bool has_data_ = false;
};

}  // namespace mcpclient
