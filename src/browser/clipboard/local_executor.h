// The desktop clipboard for browser tasks: reading and writing text, and
// offering local files the way file managers paste them (a text/uri-list).
// It drives wl-copy/wl-paste under Wayland and xclip under X11, each
// started from an argument vector with the data on standard input; without
// a display it fails with a clear error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "browser/router/extension_ports.h"
#include "utils/error.h"

namespace browser {

// Where the clipboard lives and which programs reach it.
struct ClipboardEnvironment {
  std::string wayland_display;  // WAYLAND_DISPLAY
  std::string display;          // DISPLAY
  std::string wl_copy = "wl-copy";
  std::string wl_paste = "wl-paste";
  std::string xclip = "xclip";
  // A clipboard tool that hangs (a display that stopped answering) is
  // killed after this long.
  std::chrono::milliseconds timeout{5000};

  // The display variables of this process, the programs by name.
  static ClipboardEnvironment FromProcess();
};

class LocalExecutor : public browser::Clipboard {
 public:
  // Reads the process's display variables at each call.
  LocalExecutor() = default;
  explicit LocalExecutor(ClipboardEnvironment env) : env_(std::move(env)) {}

  // An error of kind NotExist when the clipboard holds no text.
  utils::Result<std::string> GetClipboard() override;
  utils::Result<void> SetClipboard(const std::string& text) override;
  // "no files to copy" for an empty list.
  utils::Result<void> SetClipboardFiles(const std::vector<std::string>& paths) override;

 private:
  ClipboardEnvironment env() const { return env_ ? *env_ : ClipboardEnvironment::FromProcess(); }

  std::optional<ClipboardEnvironment> env_;
};

// The file list as text/uri-list: one percent-encoded file:// URI per
// absolute path, each line ending in CR LF.
std::string FileUriList(const std::vector<std::string>& paths);

}  // namespace browser
