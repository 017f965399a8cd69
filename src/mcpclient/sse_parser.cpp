/*
 * Turns bytes into events one character at a time: Feed gathers a line across calls, Line folds
 * its field into the current event, and a blank line hands that event to the callback.
 */
#include "mcpclient/sse_parser.h"

namespace mcpclient {

bool SSEParser::Feed(std::string_view chunk, const EventHandler& on_event) {
  if (overflow_) return false;
  for (char c : chunk) {
    // "\r\n" split across two chunks is still one line end.
    if (last_cr_ && c == '\n') {
      last_cr_ = false;
      continue;
    }
    last_cr_ = c == '\r';
    if (c == '\r' || c == '\n') {
      Line(line_, on_event);
      line_.clear();
    } else {
      line_ += c;
    }
    if (line_.size() > max_bytes_ || current_.data.size() > max_bytes_) {
      overflow_ = true;
      line_.clear();
      current_ = SSEEvent{};
      return false;
    }
  }
  return true;
}

void SSEParser::Line(std::string_view line, const EventHandler& on_event) {
  if (line.empty()) {
    // An event without any data field is dropped, even if its name or id was set.
    if (has_data_) {
      if (!current_.data.empty() && current_.data.back() == '\n') current_.data.pop_back();
      on_event(current_);
    }
    current_ = SSEEvent{};
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;  // a comment, often a keep-alive
  std::string_view field = line, value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    current_.data.append(value);
    // Each data field adds a line end and the blank line takes the last one off, so "data: a" and
    // "data: b" arrive as "a\nb".
    current_.data += '\n';
    has_data_ = true;
  } else if (field == "event") {
    current_.event = value.empty() ? "message" : std::string(value);
  } else if (field == "id") {
    current_.id = value;
  }
}

}  // namespace mcpclient
