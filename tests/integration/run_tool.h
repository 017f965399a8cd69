// Runs a program the way a user would from a terminal, for the tests that
// drive the program with a real peer (an agent command line, Node with an
// SDK): our environment plus some additions, its output into a file.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace integration {

// Runs `program args` in `dir` (ours when empty) for at most `limit_s`
// seconds, with `env_extra` ("KEY=value") over our environment; whether it
// succeeded, and its standard output and error, or why it could not run.
std::pair<bool, std::string> RunTool(const std::string& program, std::vector<std::string> args,
                                     const std::vector<std::string>& env_extra, const std::filesystem::path& out,
                                     const std::string& dir = "", int limit_s = 100);

}  // namespace integration
