// What the command line asks of the program before anything starts: run (the
// only arguments it takes are deep links and -v), print its version, its
// help ("help" as a word too) or the UI's signed-in address, or refuse an
// option or word it doesn't know.
#pragma once

#include <string>
#include <vector>

namespace host {

enum class CommandLineAction { kRun, kVersion, kHelp, kAddress, kUsageError };

struct CommandLine {
  CommandLineAction action = CommandLineAction::kRun;
  std::string bad_option;  // set with kUsageError
  bool verbose = false;    // -v: the log on the terminal too
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);

// "Usage: <program> [OPTION]... [velkhub://LINK]"
std::string UsageLine(const std::string& program);
std::string HelpText(const std::string& program);

// Exit status of a refused command line, as getopt-based programs use.
inline constexpr int kExitUsage = 2;

}  // namespace host
