// ws.log: the traffic log of the WebSocket hub, also written by the browser
// service. Each line goes whole to ws.log in the configuration folder
// (rotated like app.log) and, cut to 256 bytes, to standard output behind
// "[WS] ". Client names are browser profile names and are logged only
// through MaskName; tokens are never logged.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/format.h"

namespace host {
class RotatingFile;
}  // namespace host

namespace browser {

// One log destination pair. The process has one (WSLog); tests make their own.
class WSLogger {
 public:
  using Console = std::function<void(std::string_view line)>;

  // An empty path means console only. A null console writes to stdout.
  WSLogger(const std::filesystem::path& file, Console console);
  ~WSLogger();
  WSLogger(const WSLogger&) = delete;
  WSLogger& operator=(const WSLogger&) = delete;

  bool HasFile() const { return file_ != nullptr; }
  void Write(std::string_view message);

 private:
  std::unique_ptr<host::RotatingFile> file_;
  Console console_;
};

inline constexpr size_t kWSConsoleLineLimit = 256;

// Opens ws.log in the configuration folder once per process; later calls
// do nothing.
void InitWSLogger();

void WSLogText(std::string_view message);

template <class... A>
void WSLog(std::string_view format, const A&... args) {
  WSLogText(utils::Format(format, args...));
}

// A profile name as it may appear in logs: never the name itself, but a
// short stable fingerprint so that lines of one client can be matched.
// "BrowserFrontend", the UI's fixed name, is shown as it is.
std::string MaskName(std::string_view name);

}  // namespace browser
