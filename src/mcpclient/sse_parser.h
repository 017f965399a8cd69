// Incremental reader of a server-sent event stream: bytes in, whole events
// out, however the bytes were split by the network.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "mcpclient/transport.h"

namespace mcpclient {

struct SSEEvent {
  std::string event = "message";
  std::string data;
  std::string id;
};

class SSEParser {
 public:
  using EventHandler = std::function<void(const SSEEvent&)>;
  // A line or an event's data beyond `max_bytes` ends the stream's use.
  explicit SSEParser(size_t max_bytes = kMaxMessageBytes) : max_bytes_(max_bytes) {}
  // False, now and later, once a line or an event grew past the limit; the
  // caller then drops the stream.
  bool Feed(std::string_view chunk, const EventHandler& on_event);
  size_t MaxBytes() const { return max_bytes_; }

 private:
  void Line(std::string_view line, const EventHandler& on_event);

  const size_t max_bytes_;
  bool overflow_ = false;
  std::string line_;
  bool last_cr_ = false;
  SSEEvent current_;
  bool has_data_ = false;
};

}  // namespace mcpclient
