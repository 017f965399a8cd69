#include "host/process/message_box.h"

#include <unistd.h>

#include <cstdlib>

#include "host/logging/console.h"
#include "utils/cmdutil/command.h"
#include "utils/log.h"

namespace host {

namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

void WriteStderr(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void ShowMessage(const std::string& title, const std::string& text) {
  utils::Logf("[Message] %s: %s", title, text);
  // Unless a quiet terminal keeps the log in app.log, the line above is on
  // the console already: the message is said once.
  if (QuietConsole()) WriteStderr(title + "\n\n" + text + "\n");
  if (!HasDisplay()) return;

  cmdutil::Command cmd;
  cmd.path = "zenity";
  // --no-markup: the text carries error details, not markup.
  cmd.args = {"--error", "--no-markup", "--title=" + title, "--text=" + text};
  auto proc = cmdutil::Start(cmd);
  if (!proc) {
    utils::Logf("[Message] zenity unavailable: %v", proc.error());
    return;
  }
  proc->Wait();
}

}  // namespace host
