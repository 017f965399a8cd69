#include "host/process/default_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>

#include "utils/cmdutil/command.h"
#include "utils/format.h"
#include "utils/log.h"
#include "utils/text.h"

extern char** environ;

namespace host {
namespace {

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && utils::EqualFold(s.substr(0, prefix.size()), prefix);
}

utils::Result<void> Spawn(std::string_view target) {
  std::string arg(target);
  char program[] = "xdg-open";
  char* argv[] = {program, arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  // Its own session, so it outlives us and gets no terminal signals of
  // ours; default signal handling whatever this process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int err = posix_spawnp(&pid, program, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return utils::Fail(utils::Error::FromErrno("exec: \"xdg-open\"", err));

  if (auto r = cmdutil::Process(pid).ReapInBackground(); !r) utils::Logf("xdg-open started, not reaped: %v", r.error());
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
  if (!target.empty() && target.front() == '/' && !HasControl(target)) return {};
  if (IsWebAddress(target)) return {};
  return utils::Fail("only absolute paths and http(s) addresses can be opened", utils::ErrorKind::Invalid);
}

utils::Result<void> OpenWithDefaultApp(std::string_view target) {
  VELK_TRY(CheckOpenTarget(target));
  return Spawn(target);
}

utils::Result<void> OpenURL(std::string_view url) {
  if (!IsWebAddress(url)) return utils::Fail("only http(s) addresses can be opened", utils::ErrorKind::Invalid);
  return Spawn(url);
}

}  // namespace host
