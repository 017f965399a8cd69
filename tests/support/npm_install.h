// Tests that drive the program with a tool from npm (the MCP SDK, an agent
// command line) install it once into the build tree with a script of
// theirs; this runs that script and says why when the tool can't be had.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Runs `bash <script> <args...>`; true on success, else `why` is set.
bool RunNpmInstaller(const std::string& script, const std::vector<std::string>& args, std::string* why);

}  // namespace testsupport
