/*
 * Launches a detached shell that exchanges the executable on disk; StartSwap runs what SwapCommand
 * prepares from the script, its three paths and a filtered copy of this process's environment.
 */
#include "desktop/update/update_swap.h"

#include <unistd.h>

#include <cstring>

#include "utils/format.h"

extern char** environ;

namespace desktop {

// The last branch covers a failed move that left something at $exe: that is removed first so the
// old build can return.
const char* const kSwapScript = R"SH(sleep 1.5
old=$1 exe=$2 new=$3
rm -f -- "$old"
if [ -e "$exe" ]; then mv -f -- "$exe" "$old"; fi
if mv -f -- "$new" "$exe"; then
  chmod 0755 -- "$exe"
elif [ -e "$old" ] && [ ! -e "$exe" ]; then
  mv -f -- "$old" "$exe"
elif [ -e "$old" ]; then
  rm -f -- "$exe" && mv -f -- "$old" "$exe"
fi
exec "$exe"
)SH";

cmdutil::Command SwapCommand(const std::filesystem::path& new_file, const std::filesystem::path& executable) {
  cmdutil::Command cmd;
  cmd.path = "/bin/sh";
  const std::filesystem::path old = executable.parent_path() / (executable.filename().string() + ".old");
  // The name after the script fills $0, so the paths land in $1 to $3.
  cmd.args = {"-c", kSwapScript, "velk-update", old.string(), executable.string(), new_file.string()};
  cmd.dir = executable.parent_path().string();
  // The new build must start as a supervisor, not as a supervised child.
  std::vector<std::string> env;
  // The 14 characters include the equals sign, so a longer name such as MORVANE_CHILD_ID is kept.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "MORVANE_CHILD=", 14) != 0) env.emplace_back(*e);
  cmd.env = std::move(env);
  cmd.grouping = cmdutil::Grouping::kNewSession;
  cmd.parent_death = cmdutil::ParentDeath::kSurvive;
  return cmd;
}

utils::Result<int> StartSwap(const std::filesystem::path& new_file, const std::filesystem::path& executable) {
  auto proc = cmdutil::Start(SwapCommand(new_file, executable));
  if (!proc) return utils::Fail(utils::Errorf("failed to start update script: %w", proc.error()));
  return static_cast<int>(proc->pid());
}

}  // namespace desktop
