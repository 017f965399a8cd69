// The process-wide line logger. Every library writes through Logf (or Log
// for text that must not be read as a format); each line carries the date,
// the time and the short source file with its line. Lines go to standard
// error until the host points the logger at its outputs (app.log and
// standard output). Callers of spdlog's own functions land in the same
// outputs once the host has set them.
#pragma once

#include <concepts>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "utils/format.h"

namespace utils {

// A message or format together with the place that logs it. Built
// implicitly from a string at the call site, so callers just write
// Logf("[WS] %s connected", name).
struct LogText {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> LogText(
      const S& s, std::source_location where = std::source_location::current())
      : text(s), where(where) {}
  std::string_view text;
  std::source_location where;
};

// Writes one finished line ("...\n" included) to wherever it goes.
using LogOutput = std::function<void(std::string_view line)>;

void LogAt(const std::source_location& where, std::string_view message);

inline void Log(LogText message) { LogAt(message.where, message.text); }

template <class... A>
void Logf(LogText format, const A&... args) {
  LogAt(format.where, Format(format.text, args...));
}

// Writes console text to standard output at once, beside the log, with
// secrets of a known shape masked as in the log.
void Print(std::string_view text);

// Replaces the outputs; each line goes to every output in order. An empty
// list sends lines to standard error again.
void SetLogOutputs(std::vector<LogOutput> outputs);

}  // namespace utils
