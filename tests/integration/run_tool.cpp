/*
 * Runs a program under timeout with its output going to a file, waits for it to end, then returns
 * that file's text.
 */
#include "integration/run_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include "utils/cmdutil/command.h"
#include "utils/fs.h"

extern char** environ;

namespace integration {

std::pair<bool, std::string> RunTool(const std::string& program, std::vector<std::string> args,
                                     const std::vector<std::string>& env_extra, const std::filesystem::path& out,
                                     const std::string& dir, int limit_s) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return {false, "cannot open " + out.string()};
  cmdutil::Command c;
  c.path = "timeout";
  // Limit 100, program node and args {"a.mjs"} become: timeout 100 node a.mjs. Past the limit,
  // timeout itself exits with 124.
  args.insert(args.begin(), {std::to_string(limit_s), program});
  c.args = std::move(args);
  c.dir = dir;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // A key in both lists appears twice, the inherited entry first.
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  c.env = env;
  c.stdout_fd = fd;
  // Sharing one descriptor shares its file offset, so neither stream overwrites the other.
  c.stderr_fd = fd;
  auto proc = cmdutil::Start(c);
  ::close(fd);
  if (!proc) return {false, proc.error().What()};
  auto status = proc->Wait();
  std::string output = utils::ReadFile(out).value_or("");
  return {status && status->Success(), output};
}

}  // namespace integration
