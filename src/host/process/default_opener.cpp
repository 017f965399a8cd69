/*
 * Screens a target by its text alone, then hands it to xdg-open as a single argument. Both public
 * openers run their check before Spawn, which does none itself, so a new caller must check first.
 */
#include "host/process/default_opener.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "utils/cmdutil/command.h"
#include "utils/log.h"
#include "utils/text.h"

namespace host {
namespace {

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Without the cast, UTF-8 bytes would be negative where char is signed and count as controls,
    // refusing non-ASCII paths.
    return u < 0x20 || u == 0x7f;
  });
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && utils::EqualFold(s.substr(0, prefix.size()), prefix);
}

// What the opener starts (a browser, an editor) is the user's: it keeps
// running when we end, and files it makes get the user's umask, not ours.
utils::Result<void> Spawn(std::string_view target) {
  cmdutil::Command cmd;
  cmd.path = "xdg-open";
  cmd.args = {std::string(target)};
  cmd.stderr_fd = STDERR_FILENO;
  cmdutil::ConfigureUserCommand(cmd);
  auto proc = cmdutil::Start(cmd);
  if (!proc) return std::unexpected(proc.error());
  // The opener has already started here, so a failed reap is logged and the caller still gets
  // success.
  if (auto r = proc->ReapInBackground(); !r) utils::Logf("xdg-open started, not reaped: %v", r.error());
  return {};
}

}  // namespace

bool IsWebAddress(std::string_view target) {
  std::string_view rest;
  if (StartsWithNoCase(target, "http://"))
    rest = target.substr(7);
  else if (StartsWithNoCase(target, "https://"))
    rest = target.substr(8);
  else
    return false;
  if (rest.empty() || rest.front() == '/') return false;
  return !HasControl(target) && target.find(' ') == std::string_view::npos;
}

utils::Result<void> CheckOpenTarget(std::string_view target) {
  // Blanks pass here, unlike in a web address: "/tmp/a b" stays one argument.
  if (!target.empty() && target.front() == '/' && !HasControl(target)) return {};
  if (IsWebAddress(target)) return {};
  return utils::Fail("only absolute paths and http(s) addresses can be opened", utils::ErrorKind::kInvalid);
}

utils::Result<void> OpenWithDefaultApp(std::string_view target) {
  VELK_TRY(CheckOpenTarget(target));
  return Spawn(target);
}

utils::Result<void> OpenURL(std::string_view url) {
  if (!IsWebAddress(url)) return utils::Fail("only http(s) addresses can be opened", utils::ErrorKind::kInvalid);
  return Spawn(url);
}

}  // namespace host
