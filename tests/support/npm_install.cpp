/*
 * Runs a bash install script as a child process and turns each way it can fail into a message for
 * the caller.
 */
#include "support/npm_install.h"

#include "utils/cmdutil/command.h"

namespace testsupport {

bool RunNpmInstaller(const std::string& script, const std::vector<std::string>& args, std::string* why) {
  if (!cmdutil::LookPath("node")) {
    *why = "node is not installed";
    return false;
  }
  cmdutil::Command c;
  // The script's path comes first, so bash takes the remaining arguments as the script's own.
  c.path = "bash";
  c.args = {script};
  c.args.insert(c.args.end(), args.begin(), args.end());
  auto p = cmdutil::Start(c);
  if (!p) {
    *why = p.error().What();
    return false;
  }
  auto st = p->Wait();
  if (!st || !st->Success()) {
    *why = "the npm packages could not be installed by " + script + " (its log lies beside the install folder)";
    return false;
  }
  return true;
}

}  // namespace testsupport
